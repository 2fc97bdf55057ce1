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
