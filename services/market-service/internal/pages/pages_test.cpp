#include "pages/pages.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>

namespace ferok::pages {
namespace {

TEST(Mapping, HugeAlignedStartsOnABoundaryAndRoundsUp) {
    struct Case {
        size_t ask, want;
    };
    const Case cases[] = {
        {1, kHugePage},
        {kHugePage, kHugePage},
        {kHugePage + 1, 2 * kHugePage},
        {5 * kHugePage - 7, 5 * kHugePage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ask);
        Mapping m = Mapping::hugeAligned(c.ask);
        ASSERT_TRUE(m);
        EXPECT_EQ(m.size(), c.want);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(m.data()) % kHugePage, 0u);
        // Fresh memory, writable to its last byte.
        EXPECT_EQ(m.data()[0], 0);
        EXPECT_EQ(m.data()[m.size() - 1], 0);
        m.data()[m.size() - 1] = 'x';
    }
}

TEST(Mapping, ResizeKeepsTheContentsAndMovesOwnership) {
    Mapping m;
    EXPECT_FALSE(m);
    ASSERT_TRUE(m.resize(kPage));
    std::memcpy(m.data(), "payload", 7);
    ASSERT_TRUE(m.resize(64 * kHugePage));
    EXPECT_EQ(m.size(), 64 * kHugePage);
    EXPECT_EQ(std::memcmp(m.data(), "payload", 7), 0);
    EXPECT_EQ(m.data()[m.size() - 1], 0);

    Mapping moved = std::move(m);
    EXPECT_FALSE(m);
    ASSERT_TRUE(moved);
    EXPECT_EQ(std::memcmp(moved.data(), "payload", 7), 0);

    const size_t n = moved.size();
    char* p = moved.release();
    EXPECT_FALSE(moved);
    EXPECT_EQ(moved.size(), 0u);
    EXPECT_EQ(std::memcmp(p, "payload", 7), 0);
    unmap(p, n);
}

// Growing past the first page and past the size marked for huge pages
// keeps every element; shrinking, moving and taking the memory keep the
// first ones.
TEST(Array, KeepsItsElementsAsItGrowsShrinksAndMoves) {
    struct Item {
        uint64_t a, b;
    };
    Array<Item> items;
    EXPECT_EQ(items.size(), 0u);
    constexpr uint64_t n = (uint64_t{8} << 20) / sizeof(Item) + 3;
    for (uint64_t i = 0; i < n; ++i) items.push_back({i, ~i});
    ASSERT_EQ(items.size(), n);
    EXPECT_GE(items.capacity(), n);
    uint64_t wrong = 0;
    for (uint64_t i = 0; i < n; ++i) wrong += items[i].a != i || items[i].b != ~i;
    EXPECT_EQ(wrong, 0u);

    items.shrink(5);
    items.push_back({99, 0});
    Array<Item> moved = std::move(items);
    EXPECT_EQ(items.size(), 0u);
    ASSERT_EQ(moved.size(), 6u);
    EXPECT_EQ(moved[4].a, 4u);
    EXPECT_EQ(moved.back().a, 99u);
    EXPECT_EQ(moved.end() - moved.begin(), 6);

    Mapping memory = moved.takeMemory();
    EXPECT_EQ(moved.size(), 0u);
    ASSERT_TRUE(memory);
    EXPECT_EQ(reinterpret_cast<const Item*>(memory.data())[4].a, 4u);
}

// Scratch below the limit is heap memory; at the limit, or grown to it, a
// mapping, with the contents kept; released heap memory is a mapping the
// caller can unmap.
TEST(Mapping, SmallScratchFromTheHeap) {
    struct Case {
        size_t size;
        bool heap;
    } cases[] = {{1, true}, {kPage, true}, {kHeapScratchLimit - kPage, true}, {kHeapScratchLimit, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Mapping m = Mapping::scratch(c.size);
        ASSERT_TRUE(m);
        EXPECT_EQ(m.size(), c.size);
        EXPECT_EQ(m.fromHeap(), c.heap);
        m.data()[0] = 'a';
        m.data()[c.size - 1] = 'z';
    }

    Mapping grown;
    ASSERT_TRUE(grown.resize(kPage));
    EXPECT_TRUE(grown.fromHeap());
    std::memcpy(grown.data(), "payload", 7);
    ASSERT_TRUE(grown.resize(kHeapScratchLimit / 2));
    EXPECT_TRUE(grown.fromHeap());
    ASSERT_TRUE(grown.resize(kHeapScratchLimit));
    EXPECT_FALSE(grown.fromHeap());
    EXPECT_EQ(grown.size(), kHeapScratchLimit);
    EXPECT_EQ(std::memcmp(grown.data(), "payload", 7), 0);

    Mapping small = Mapping::scratch(100);
    std::memcpy(small.data(), "payload", 7);
    char* p = small.release();
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(small);
    EXPECT_EQ(std::memcmp(p, "payload", 7), 0);
    unmap(p, 100);
}

TEST(Mapping, AnywhereRefusesWhatTheKernelCannotMap) {
    Mapping m = Mapping::anywhere(~size_t{0} & ~(kPage - 1));
    EXPECT_FALSE(m);
    EXPECT_EQ(m.size(), 0u);
}

// Only whole small pages inside the range are given back; the bytes of
// partly covered pages at either end survive.
TEST(ReleasePages, ZeroesOnlyWholePagesInside) {
    Mapping m = Mapping::anywhere(4 * kPage);
    ASSERT_TRUE(m);
    std::memset(m.data(), 'a', m.size());
    releasePages(m.data() + 10, 3 * kPage);
    EXPECT_EQ(m.data()[kPage - 1], 'a');
    EXPECT_EQ(m.data()[kPage], 0);
    EXPECT_EQ(m.data()[3 * kPage - 1], 0);
    EXPECT_EQ(m.data()[3 * kPage], 'a');
    EXPECT_EQ(m.data()[3 * kPage + 9], 'a');
    // Less than a page: nothing is released.
    releasePages(m.data() + 1, kPage);
    EXPECT_EQ(m.data()[1], 'a');
    EXPECT_EQ(m.data()[kPage - 1], 'a');
}

}  // namespace
}  // namespace ferok::pages
