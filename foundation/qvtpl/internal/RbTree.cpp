#include "foundation/qvtpl/internal/RbTree.h"

namespace qvtpl::internal {

RbNode* RbTree::leftmost(RbNode* n) noexcept {
    if (n != nullptr) {
        while (n->left != nullptr) {
            n = n->left;
        }
    }
    return n;
}

RbNode*& RbTree::slotOf(RbNode* parent, const RbNode* child) noexcept {
    if (parent == &header_ || parent->left == child) {
        return parent->left;
    }
    return parent->right;
}

// Rotation at x towards one side: x's child c on the other side takes x's place, x becomes c's
// child on that side, and c's former child on that side becomes x's child on the other side.
// Parent words keep their colour bits: a rotation changes no colour.
void RbTree::rotate(RbNode* x, bool towardRight) noexcept {
    RbNode* c = link(x, !towardRight);
    RbNode* parent = parentOf(x);
    RbNode* moved = link(c, towardRight);
    link(x, !towardRight) = moved;
    if (moved != nullptr) {
        setParent(moved, x);
    }
    slotOf(parent, x) = c;
    setParent(c, parent);
    link(c, towardRight) = x;
    setParent(x, c);
}

void RbTree::insert(RbNode* node) noexcept {
    node->left = nullptr;
    node->right = nullptr;
    if (header_.left == nullptr) {
        header_.left = node;
        node->parentAndColour = reinterpret_cast<std::uintptr_t>(&header_) | 1;
        return;
    }
    RbNode* parent = header_.left;
    for (;;) {
        RbNode*& next = node->key < parent->key ? parent->left : parent->right;
        if (next == nullptr) {
            next = node;
            break;
        }
        parent = next;
    }
    node->parentAndColour = reinterpret_cast<std::uintptr_t>(parent);  // red

    RbNode* x = node;
    while (parentOf(x) != &header_ && !isBlack(parentOf(x))) {
        RbNode* p = parentOf(x);
        RbNode* g = parentOf(p);  // p is red, so not the root: g is a node
        const bool parentIsRight = p == g->right;
        RbNode* uncle = link(g, !parentIsRight);
        if (!isBlack(uncle)) {
            setBlack(p, true);
            setBlack(uncle, true);
            setBlack(g, false);
            x = g;
            continue;
        }
        if (x == link(p, !parentIsRight)) {  // inner grandchild
            rotate(p, parentIsRight);
            p = x;
        }
        rotate(g, !parentIsRight);
        setBlack(p, true);  // the new top of the subtree
        setBlack(g, false);
        break;
    }
    setBlack(header_.left, true);
}

void RbTree::erase(RbNode* z) noexcept {
    RbNode* x = nullptr;
    RbNode* xParent = nullptr;
    bool removedBlack = false;
    if (z->left != nullptr && z->right != nullptr) {
        // The successor y takes z's place, links and colour; y's right child takes y's place.
        RbNode* y = leftmost(z->right);
        removedBlack = isBlack(y);
        x = y->right;
        if (parentOf(y) == z) {
            xParent = y;
        } else {
            xParent = parentOf(y);
            xParent->left = x;
            if (x != nullptr) {
                setParent(x, xParent);
            }
            y->right = z->right;
            setParent(y->right, y);
        }
        slotOf(parentOf(z), z) = y;
        y->parentAndColour = z->parentAndColour;
        y->left = z->left;
        setParent(y->left, y);
    } else {
        x = z->left != nullptr ? z->left : z->right;
        removedBlack = isBlack(z);
        xParent = parentOf(z);
        slotOf(xParent, z) = x;
        if (x != nullptr) {
            setParent(x, xParent);
        }
    }
    if (removedBlack) {
        eraseFixup(x, xParent);
    }
    z->parentAndColour = 0;
    z->left = nullptr;
    z->right = nullptr;
}

void RbTree::eraseFixup(RbNode* x, RbNode* parent) noexcept {
    while (x != header_.left && isBlack(x)) {
        // x is never alone below its parent here: the sibling w carries x's missing black.
        const bool xIsRight = x != parent->left;
        RbNode* w = link(parent, !xIsRight);
        if (!isBlack(w)) {
            setBlack(w, true);
            setBlack(parent, false);
            rotate(parent, xIsRight);
            w = link(parent, !xIsRight);
        }
        if (isBlack(w->left) && isBlack(w->right)) {
            setBlack(w, false);
            x = parent;
            parent = parentOf(x);
            continue;
        }
        if (isBlack(link(w, !xIsRight))) {  // only the inner child is red
            setBlack(link(w, xIsRight), true);
            setBlack(w, false);
            rotate(w, !xIsRight);
            w = link(parent, !xIsRight);
        }
        setBlack(w, isBlack(parent));
        setBlack(parent, true);
        setBlack(link(w, !xIsRight), true);
        rotate(parent, xIsRight);
        x = header_.left;
    }
    if (x != nullptr) {
        setBlack(x, true);
    }
}

RbNode* RbTree::successor(const RbNode* node) const noexcept {
    if (node == nullptr) {
        return leftmost(header_.left);
    }
    if (node->right != nullptr) {
        return leftmost(node->right);
    }
    const RbNode* n = node;
    RbNode* p = parentOf(n);
    while (p != &header_ && n == p->right) {
        n = p;
        p = parentOf(p);
    }
    return p == &header_ ? nullptr : p;
}

RbNode* RbTree::lowerBound(std::uint32_t key) const noexcept {
    RbNode* result = nullptr;
    for (RbNode* n = header_.left; n != nullptr;) {
        if (n->key < key) {
            n = n->right;
        } else {
            result = n;
            n = n->left;
        }
    }
    return result;
}

RbNode* RbTree::find(std::uint32_t key) const noexcept {
    RbNode* n = lowerBound(key);
    return n != nullptr && n->key == key ? n : nullptr;
}

}  // namespace qvtpl::internal
