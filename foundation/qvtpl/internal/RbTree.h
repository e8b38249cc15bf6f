// An intrusive red-black tree ordered by an unsigned 32-bit key.
//
// The caller provides the nodes and owns their memory: an element derives from RbNode (or has
// it as its first member) and carries its payload after the key. The tree never allocates and
// cannot fail. Equal keys are kept in insertion order: a new node goes after every node with the
// same key. The tree does not lock; its owner guards it.
#pragma once

#include <cstdint>

namespace qvtpl::internal {

struct RbNode {
    // Address of the parent with the colour in bit 0 (1 black, 0 red). The root's parent is the
    // tree's header, whose own parent word is below 2.
    std::uintptr_t parentAndColour = 0;
    RbNode* left = nullptr;   // smaller keys
    RbNode* right = nullptr;  // keys equal or greater
    std::uint32_t key = 0;
};

class RbTree {
public:
    RbTree() noexcept = default;
    // Nodes point at the header: a tree stays where it was made.
    RbTree(const RbTree&) = delete;
    RbTree& operator=(const RbTree&) = delete;

    bool empty() const noexcept { return header_.left == nullptr; }
    RbNode* root() const noexcept { return header_.left; }

    // Links `node` (its key set, not in any tree) by its key and rebalances.
    void insert(RbNode* node) noexcept;

    // Unlinks `node` (which is in this tree), rebalances and clears its three link words.
    void erase(RbNode* node) noexcept;

    // The next node in key order; for null the first (smallest) node; null after the last.
    RbNode* successor(const RbNode* node) const noexcept;

    // The first node whose key is not below `key`, or null.
    RbNode* lowerBound(std::uint32_t key) const noexcept;

    // The first node inserted with `key` among those still in the tree, or null.
    RbNode* find(std::uint32_t key) const noexcept;

private:
    static RbNode* parentOf(const RbNode* n) noexcept {
        return reinterpret_cast<RbNode*>(n->parentAndColour & ~std::uintptr_t(1));
    }
    static bool isBlack(const RbNode* n) noexcept {
        return n == nullptr || (n->parentAndColour & 1) != 0;
    }
    static void setParent(RbNode* n, const RbNode* parent) noexcept {
        n->parentAndColour = reinterpret_cast<std::uintptr_t>(parent) | (n->parentAndColour & 1);
    }
    static void setBlack(RbNode* n, bool black) noexcept {
        n->parentAndColour = (n->parentAndColour & ~std::uintptr_t(1)) | (black ? 1 : 0);
    }
    static RbNode* leftmost(RbNode* n) noexcept;

    // The link of `parent` (the header or a node) that holds `child`.
    RbNode*& slotOf(RbNode* parent, const RbNode* child) noexcept;
    static RbNode*& link(RbNode* n, bool right) noexcept { return right ? n->right : n->left; }
    void rotate(RbNode* x, bool towardRight) noexcept;
    void eraseFixup(RbNode* x, RbNode* parent) noexcept;

    // The header: its parent word is 0 and its left link is the root.
    RbNode header_;
};

}  // namespace qvtpl::internal
