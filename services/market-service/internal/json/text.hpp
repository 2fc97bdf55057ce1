// Byte-scanning helpers shared by the JSON reader and the writers (here
// and in plugin/manifest). Every function reads only inside [p, end).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ferok::json::text {

inline constexpr uint64_t kOnes = 0x0101010101010101ull;
inline constexpr uint64_t kHighs = 0x8080808080808080ull;

inline uint64_t load8(const char* p) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    return x;
}

// High bit set in each byte of x that is zero. Bits above the lowest set
// one may be spurious (borrows), the lowest one never is; callers only use
// the lowest.
inline uint64_t zeroBytes(uint64_t x) { return (x - kOnes) & ~x & kHighs; }

// High bit set in bytes of x that are '"', '\' or below 0x20 (lowest exact).
inline uint64_t escapeBytes(uint64_t x) {
    return zeroBytes(x ^ (kOnes * '"')) | zeroBytes(x ^ (kOnes * '\\')) | ((x - kOnes * 0x20) & ~x & kHighs);
}

inline size_t lowestByte(uint64_t mask) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return static_cast<size_t>(__builtin_clzll(mask)) / 8;
#else
    return static_cast<size_t>(__builtin_ctzll(mask)) / 8;
#endif
}

// First byte in [p, end) that is '"', '\', below 0x20 or 0x80 and above;
// end when there is none.
inline const char* findStringSpecial(const char* p, const char* end) {
    while (end - p >= 8) {
        uint64_t x = load8(p);
        uint64_t m = escapeBytes(x) | (x & kHighs);
        if (m != 0) return p + lowestByte(m);
        p += 8;
    }
    while (p < end) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
        ++p;
    }
    return end;
}

// First byte in [p, end) that is '"', '\' or below 0x20; end when none.
inline const char* findEscapeNeeded(const char* p, const char* end) {
    while (end - p >= 8) {
        uint64_t m = escapeBytes(load8(p));
        if (m != 0) return p + lowestByte(m);
        p += 8;
    }
    while (p < end) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20) return p;
        ++p;
    }
    return end;
}

// Length (2 to 4) of the well-formed UTF-8 sequence starting at p with a
// lead byte of 0x80 or above, or 0 when that byte begins none (a stray
// continuation byte, an overlong form, a surrogate, above U+10FFFF, or a
// sequence cut short).
inline size_t utf8SequenceLength(const char* p, const char* end) {
    auto at = [&](size_t i) { return static_cast<unsigned char>(p[i]); };
    auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
    unsigned char c = at(0);
    size_t avail = static_cast<size_t>(end - p);
    if (c < 0xC2) return 0;
    if (c < 0xE0) return avail >= 2 && cont(at(1)) ? 2 : 0;
    if (c < 0xF0) {
        if (avail < 3) return 0;
        unsigned char c1 = at(1);
        unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
        unsigned char hi = c == 0xED ? 0x9F : 0xBF;
        return c1 >= lo && c1 <= hi && cont(at(2)) ? 3 : 0;
    }
    if (c < 0xF5) {
        if (avail < 4) return 0;
        unsigned char c1 = at(1);
        unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
        unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
        return c1 >= lo && c1 <= hi && cont(at(2)) && cont(at(3)) ? 4 : 0;
    }
    return 0;
}

}  // namespace ferok::json::text
