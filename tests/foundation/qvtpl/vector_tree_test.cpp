// The status-aware vector and the intrusive red-black tree.
#include "foundation/qvtpl/Vector.h"
#include "foundation/qvtpl/internal/RbTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/qverr/internal/Allocation.h"
#include "foundation/qvtpl/BasicString.h"

using qverr::Status;
using qvtpl::Vector;
using qvtpl::internal::RbNode;
using qvtpl::internal::RbTree;

namespace {

// Copies through begin and end so the whole content can be compared with a std::vector.
std::vector<std::uint32_t> items(const Vector<std::uint32_t>& v) {
    return std::vector<std::uint32_t>(v.begin(), v.end());
}

TEST(VectorGrowth, CapacityGrowsByHalfFromEight) {
    Status st;
    Vector<std::uint32_t> v;
    std::vector<std::uint64_t> capacities;
    for (std::uint32_t i = 0; i < 40; ++i) {
        v.pushBack(i, st);
        if (capacities.empty() || capacities.back() != v.capacity()) {
            capacities.push_back(v.capacity());
        }
    }
    // The first allocation holds 8 elements, and each growth multiplies by 1.5, rounded down: 27 *
    // 1.5 = 40.5 gives 40.
    EXPECT_EQ((std::vector<std::uint64_t>{8, 12, 18, 27, 40}), capacities);
    EXPECT_EQ(39u, v[39]);

    // An insertion larger than the growth step takes exactly the new size.
    Vector<std::uint16_t> w;
    const std::vector<std::uint16_t> many(100, 7);
    // The 100 elements needed exceed the growth step, so the capacity becomes exactly 100.
    w.append(many.data(), many.data() + many.size(), st);
    EXPECT_EQ(100u, w.capacity());
    EXPECT_EQ(0, st.code());
}

TEST(VectorInsert, KeepsOrderAlsoFromItsOwnElements) {
    struct Case {
        std::uint64_t reserve;   // capacity before the insertion
        std::uint64_t position;
        std::uint64_t from;      // source range inside the vector
        std::uint64_t to;
    };
    // In the first case, capacity 5 with 5 elements forces a reallocation while the source still
    // points into the old block. With capacity 16 the insertion is in place, and the move that
    // opens the gap can shift the source.
    const Case cases[] = {
        {5, 2, 0, 3},  // grows
        {16, 2, 0, 3}, // in place, source before and across the insertion point
        {16, 1, 3, 5}, // in place, source entirely behind the insertion point
        {16, 5, 1, 4}, // at the end
        {16, 0, 0, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.reserve << " at " << c.position);
        Status st;
        Vector<std::uint32_t> v;
        v.reserve(c.reserve, st);
        const std::vector<std::uint32_t> start{10, 11, 12, 13, 14};
        v.append(start.data(), start.data() + start.size(), st);
        std::vector<std::uint32_t> expected = start;
        expected.insert(expected.begin() + c.position, start.begin() + c.from,
                        start.begin() + c.to);
        // The source range is taken from v itself. The expected result comes from inserting an
        // independent copy, so the two must agree.
        v.insert(c.position, v.data() + c.from, v.data() + c.to, st);
        EXPECT_EQ(0, st.code());
        EXPECT_EQ(expected, items(v));
    }
}

TEST(VectorFailure, ExhaustedMemoryAndErrorsLeaveTheVectorUnchanged) {
    Status st;
    Vector<std::uint32_t> v;
    const std::vector<std::uint32_t> start{1, 2, 3, 4, 5, 6, 7, 8};
    v.append(start.data(), start.data() + start.size(), st);
    // Eight elements fill the first allocation exactly, so each operation below must allocate.
    ASSERT_EQ(8u, v.capacity());
    const std::uint32_t* block = v.data();
    {
        qverr::internal::ScopedAllocationFailure noMemory(0);
        v.pushBack(9, st);
        // Each operation gets a fresh status, so each failure is checked on its own rather than
        // being skipped by an earlier error.
        EXPECT_EQ(-52000, st.code());
        Status st2;
        v.insert(0, start.data(), start.data() + 2, st2);
        EXPECT_EQ(-52000, st2.code());
        Status st3;
        v.resize(100, st3);
        EXPECT_EQ(-52000, st3.code());
    }
    EXPECT_EQ(start, items(v));
    EXPECT_EQ(block, v.data());
    // st still holds -52000, so this pushBack does nothing even with memory available again.
    v.pushBack(9, st);  // the error given in stops it
    EXPECT_EQ(start, items(v));

    Status tooMany;
    Vector<std::uint64_t> huge;
    // The count times 8 bytes exceeds 64 bits. The request fails before any allocation, and the
    // capacity stays 0.
    huge.reserve(~std::uint64_t(0) / 4, tooMany);  // byte size would overflow
    EXPECT_EQ(-52000, tooMany.code());
    EXPECT_EQ(0u, huge.capacity());
}

TEST(VectorElements, StringsMoveAlongAndAreDestroyed) {
    Status st;
    Vector<qvtpl::BasicString> names;
    // Reserving on an empty vector takes the requested count exactly, below the usual first 8.
    names.reserve(4, st);
    EXPECT_EQ(4u, names.capacity());
    for (int i = 0; i < 20; ++i) {
        qvtpl::BasicString s;
        s.assign(std::to_string(i).c_str(), st);
        names.pushBack(std::move(s), st);
    }
    // The value pushed comes from the vector's own storage. It must be taken out before any
    // reallocation, and it arrives at the end as "3".
    names.pushBack(std::move(names[3]), st);  // an element of the vector itself, at growth
    ASSERT_EQ(21u, names.size());
    EXPECT_STREQ("3", names[20].c_str());
    // Removes the first two elements and shifts the rest down.
    names.erase(0, 2);
    EXPECT_STREQ("2", names[0].c_str());
    EXPECT_EQ(19u, names.size());
    // Growing default-constructs empty strings at the end; shrinking to 1 destroys the surplus.
    names.resize(25, st);
    EXPECT_TRUE(names[24].empty());
    names.resize(1, st);
    EXPECT_EQ(1u, names.size());
    EXPECT_EQ(0, st.code());
    // Releases the block as well, so the capacity and data return to their defaults.
    names.clearAndFree();
    EXPECT_EQ(0u, names.capacity());
    EXPECT_EQ(nullptr, names.data());
}

// ---------------------------------------------------------------------------------------------
// Tree

struct Entry : RbNode {
    int order = 0;  // insertion order, to check that equal keys stay in it
};

// successor(nullptr) gives the first node and returns null after the last, so the loop visits
// every node in key order.
std::vector<std::pair<std::uint32_t, int>> walk(const RbTree& tree) {
    std::vector<std::pair<std::uint32_t, int>> out;
    for (RbNode* n = tree.successor(nullptr); n != nullptr; n = tree.successor(n)) {
        out.emplace_back(n->key, static_cast<Entry*>(n)->order);
    }
    return out;
}

// The low bit of parentAndColour holds the colour, set for black, and the other bits the parent
// pointer; pointer alignment keeps that bit free.
RbNode* parentOf(const RbNode* n) {
    return reinterpret_cast<RbNode*>(n->parentAndColour & ~std::uintptr_t(1));
}
bool isBlack(const RbNode* n) {
    // A null child counts as black.
    return n == nullptr || (n->parentAndColour & 1) != 0;
}

// Checks links, colours and black heights below n; returns the black height.
int checkSubtree(const RbNode* n, const RbNode* parent, int* failures) {
    // Null leaves count 1, so every path's height includes its leaf and both sides compare on
    // equal terms.
    if (n == nullptr) {
        return 1;
    }
    if (parentOf(n) != parent) {
        ++*failures;
    }
    if (!isBlack(n) && (!isBlack(n->left) || !isBlack(n->right))) {
        ++*failures;  // a red node with a red child
    }
    const int l = checkSubtree(n->left, n, failures);
    const int r = checkSubtree(n->right, n, failures);
    // Unequal black heights on the two sides break the balance rule.
    if (l != r) {
        ++*failures;
    }
    return l + (isBlack(n) ? 1 : 0);
}

void expectValid(const RbTree& tree) {
    const RbNode* root = tree.root();
    if (root == nullptr) {
        return;
    }
    int failures = 0;
    EXPECT_TRUE(isBlack(root));
    // The root's parent is a header whose own word is below 2, so it carries at most a colour bit
    // and no parent pointer.
    EXPECT_LT(parentOf(root)->parentAndColour, 2u);  // the header marks itself
    checkSubtree(root, parentOf(root), &failures);
    EXPECT_EQ(0, failures);
}

TEST(RbTreeOrder, EqualKeysFollowTheirInsertionOrder) {
    RbTree tree;
    Entry e[3];
    const std::uint32_t keys[] = {5, 3, 5};
    for (int i = 0; i < 3; ++i) {
        e[i].key = keys[i];
        e[i].order = i;
        tree.insert(&e[i]);
    }
    // The second 5 lands after the first, so equal keys keep insertion order, and find returns the
    // earliest of them.
    EXPECT_EQ((std::vector<std::pair<std::uint32_t, int>>{{3, 1}, {5, 0}, {5, 2}}), walk(tree));
    EXPECT_EQ(&e[0], tree.find(5));
    // lowerBound gives the first node whose key is not less than the argument: 4 yields the first
    // 5, and 6 yields null.
    EXPECT_EQ(&e[0], tree.lowerBound(4));
    EXPECT_EQ(nullptr, tree.find(4));
    EXPECT_EQ(nullptr, tree.lowerBound(6));
    expectValid(tree);
}

TEST(RbTreeOrder, ErasingTheOnlyNodeEmptiesTheTree) {
    RbTree tree;
    Entry only;
    only.key = 0xFFFFFFFFu;  // keys compare unsigned
    tree.insert(&only);
    EXPECT_EQ(&only, tree.root());
    tree.erase(&only);
    EXPECT_EQ(nullptr, tree.root());
    EXPECT_TRUE(tree.empty());
    EXPECT_EQ(nullptr, tree.successor(nullptr));
    // erase clears the removed node's word and links, so the node can be inserted again.
    EXPECT_EQ(0u, only.parentAndColour);
    EXPECT_EQ(nullptr, only.left);
    EXPECT_EQ(nullptr, only.right);
}

TEST(RbTreeOrder, StaysBalancedAndOrderedThroughInsertsAndErases) {
    std::mt19937 random(12345);
    std::uniform_int_distribution<std::uint32_t> keyOf(0, 40);  // many equal keys
    constexpr int kCount = 600;
    std::vector<std::unique_ptr<Entry>> entries;
    RbTree tree;
    std::vector<std::pair<std::uint32_t, int>> expected;
    for (int i = 0; i < kCount; ++i) {
        entries.push_back(std::make_unique<Entry>());
        Entry* e = entries.back().get();
        // Every seventh key is set at or above 0x80000000, so signed comparison would put these
        // first and the walk check would differ.
        e->key = i % 7 == 0 ? 0x80000000u + keyOf(random) : keyOf(random);
        e->order = i;
        tree.insert(e);
        expected.emplace_back(e->key, i);
        if (i % 50 == 0) {
            expectValid(tree);
        }
    }
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    EXPECT_EQ(expected, walk(tree));
    expectValid(tree);

    std::vector<Entry*> order;
    for (auto& e : entries) {
        order.push_back(e.get());
    }
    std::shuffle(order.begin(), order.end(), random);
    for (int i = 0; i < kCount; ++i) {
        Entry* e = order[i];
        tree.erase(e);
        EXPECT_EQ(nullptr, e->left);
        // (key, order) pairs are unique because order is, so exactly the erased node's entry is
        // removed.
        expected.erase(std::find(expected.begin(), expected.end(),
                                 std::make_pair(e->key, e->order)));
        if (i % 25 == 0) {
            expectValid(tree);
            EXPECT_EQ(expected, walk(tree));
        }
        // Re-inserting some erased nodes puts them after the equal keys still present.
        if (i % 40 == 0) {
            // The new order exceeds every earlier one, and upper_bound places the pair after all
            // equal keys, matching where the tree puts the re-inserted node.
            e->order = kCount + i;
            tree.insert(e);
            auto at = std::upper_bound(expected.begin(), expected.end(), e->key,
                                       [](std::uint32_t k, const auto& p) { return k < p.first; });
            expected.insert(at, std::make_pair(e->key, e->order));
            // The loop stops at kCount, so these appended nodes are never erased again and stay in
            // the tree for the final checks.
            order.push_back(e);
        }
    }
    EXPECT_EQ(expected, walk(tree));
    expectValid(tree);
}

}  // namespace
