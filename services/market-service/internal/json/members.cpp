#include "json/members.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "json/text.hpp"

namespace ferok::json {

bool nameLess(const Member& a, const Member& b) {
    std::string_view x = a.name.text(), y = b.name.text();
    return text::bytesLess(x.data(), x.size(), y.data(), y.size());
}

namespace {

// The key of a name: its first eight bytes (text::prefixKey).
uint64_t prefixKey(std::string_view n) { return text::prefixKey(n.data(), n.size()); }

// Keeps, of each run of equal names in sorted m, only the last member (the
// first with keepFirst). same(a, b) compares positions not yet written.
template <typename Same>
size_t dropDuplicates(Member* m, size_t n, bool keepFirst, Same same) {
    size_t w = 0;
    while (w + 1 < n && !same(w, w + 1)) ++w;  // nothing moves before the first repeat
    if (w + 1 >= n) return n;
    if (keepFirst) {
        // Slots below w hold kept members, so r - 1 >= w is still as read.
        ++w;
        for (size_t r = w; r < n; ++r) {
            if (same(r - 1, r)) continue;
            m[w++] = m[r];
        }
        return w;
    }
    for (size_t r = w; r < n; ++r) {
        if (r + 1 < n && same(r, r + 1)) continue;
        m[w++] = m[r];
    }
    return w;
}

struct SortKey {
    uint64_t w[3];  // name bytes [depth, depth + 24), zero-padded
    uint32_t at;    // input position
    uint32_t rest;  // level << 8 | name bytes left from depth, capped at 25
};
static_assert(sizeof(SortKey) == sizeof(Member));


}  // namespace

// sortMembers for large objects, writing the result to dst (room for n
// members) and returning how many it wrote. n must be below 2^32.
//
// Sorting 32-byte (key, position) pairs is far cheaper than moving members
// around and chasing their names. The key is 24 name bytes from some depth
// on: all pairs are sorted on the first 24 bytes, then each run that still
// ties (same bytes, both names longer) on the next 24, and so on. A name
// that ends inside the window sorts before the longer ones (it is their
// prefix) and equal names go by input position, which keeps the sort
// stable. The pairs are sorted in dst itself, then each slot is replaced
// by the member it names: slot j is read before anything is written to it,
// so no third array is needed.
size_t sortLargeInto(const Member* m, size_t n, Member* dst, bool keepFirst) {
    constexpr size_t kWindow = 24;
    SortKey* keys = reinterpret_cast<SortKey*>(static_cast<void*>(dst));
    // rest holds the window's level (depth / 24) above its low byte, so
    // keys from different levels never look alike.
    auto fill = [&](SortKey& k, size_t depth) {
        std::string_view t = m[k.at].name.text();
        t = t.substr(std::min(depth, t.size()));
        for (size_t i = 0; i < 3; ++i) k.w[i] = prefixKey(t.substr(std::min(8 * i, t.size())));
        k.rest = static_cast<uint32_t>((depth / kWindow) << 8 | std::min(t.size(), kWindow + 1));
    };
    auto isLong = [](const SortKey& k) { return (k.rest & 0xff) > kWindow; };
    auto sameWindow = [](const SortKey& a, const SortKey& b) {
        return a.w[0] == b.w[0] && a.w[1] == b.w[1] && a.w[2] == b.w[2];
    };
    for (size_t i = 0; i < n; ++i) {
        keys[i].at = static_cast<uint32_t>(i);
        fill(keys[i], 0);
    }
    struct Run {
        size_t begin, end, depth;
    };
    std::vector<Run> work{{0, n, 0}};
    bool first = true;
    while (!work.empty()) {
        Run run = work.back();
        work.pop_back();
        if (!first) {
            for (size_t i = run.begin; i < run.end; ++i) fill(keys[i], run.depth);
        }
        first = false;
        std::sort(keys + run.begin, keys + run.end, [&](const SortKey& a, const SortKey& b) {
            for (size_t i = 0; i < 3; ++i) {
                if (a.w[i] != b.w[i]) return a.w[i] < b.w[i];
            }
            bool aLong = isLong(a), bLong = isLong(b);
            if (aLong || bLong) return !aLong && bLong;  // two long ones tie for now
            return a.rest != b.rest ? a.rest < b.rest : a.at < b.at;
        });
        for (size_t i = run.begin; i < run.end;) {
            size_t j = i + 1;
            if (isLong(keys[i])) {
                while (j < run.end && sameWindow(keys[j], keys[i]) && isLong(keys[j])) ++j;
                if (j - i > 1) work.push_back({i, j, run.depth + kWindow});
            }
            i = j;
        }
    }
    // Mark all but the last (or first) of each name. Neighbours with the
    // same window and rest are compared whole: names over 24 bytes may come
    // from runs with different prefixes, and the level in rest wraps for
    // names beyond 2^24 windows, so equal keys prove nothing by themselves.
    // Equal keys of distinct names are rare; real repeats are what costs.
    auto same = [&](size_t a, size_t b) {
        return sameWindow(keys[a], keys[b]) && keys[a].rest == keys[b].rest &&
               m[keys[a].at].name.text() == m[keys[b].at].name.text();
    };
    if (keepFirst) {
        for (size_t j = n; j-- > 1;) {
            if (same(j - 1, j)) keys[j].rest = UINT32_MAX;
        }
    } else {
        for (size_t j = 0; j + 1 < n; ++j) {
            if (same(j, j + 1)) keys[j].rest = UINT32_MAX;
        }
    }
    size_t w = 0;
    for (size_t j = 0; j < n; ++j) {
        SortKey k = keys[j];
        if (k.rest == UINT32_MAX) continue;
        std::memcpy(static_cast<void*>(dst + w), static_cast<const void*>(m + k.at), sizeof(Member));
        ++w;
    }
    return w;
}

// Sorts members by name bytes keeping, for each name, only the member that
// came last. Returns the new count. Stability is what makes "last" mean
// last in input order. Small objects (nearly all of them) are
// insertion-sorted on prefix keys, which settles most comparisons with one
// integer compare. The parser sends large ones to sortLargeInto instead;
// this stable_sort path serves made objects.
size_t sortMembers(Member* m, size_t n, bool keepFirst) {
    if (n < 2) return n;
    if (n > 16) {
        size_t i = 1;
        while (i < n && nameLess(m[i - 1], m[i])) ++i;
        if (i == n) return n;
        std::stable_sort(m, m + n, nameLess);
        return dropDuplicates(m, n, keepFirst, [m](size_t a, size_t b) { return !nameLess(m[a], m[b]); });
    }
    uint64_t key[16];
    for (size_t i = 0; i < n; ++i) key[i] = prefixKey(m[i].name.text());
    auto less = [&](uint64_t ka, const Member& a, uint64_t kb, const Member& b) {
        return ka != kb ? ka < kb : nameLess(a, b);
    };
    for (size_t i = 1; i < n; ++i) {
        uint64_t k = key[i];
        if (less(key[i - 1], m[i - 1], k, m[i])) continue;  // in place already
        Member x = m[i];
        size_t j = i;
        while (j > 0 && less(k, x, key[j - 1], m[j - 1])) {
            m[j] = m[j - 1];
            key[j] = key[j - 1];
            --j;
        }
        m[j] = x;
        key[j] = k;
    }
    return dropDuplicates(m, n, keepFirst, [&](size_t a, size_t b) { return !less(key[a], m[a], key[b], m[b]); });
}

}  // namespace ferok::json
