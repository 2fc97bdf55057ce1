// Byte-scanning helpers shared by the JSON reader and the writers (here
// and in plugin/manifest). Every function reads only inside [p, end).
//
// Each scan has two forms that must agree on every input: the word form
// (eight-byte words) and the byte form in namespace scalar, the plain
// definition. The fuzz target scan_fuzz checks that they agree.
//
// Which form the scans below take is the one seam, kScans, chosen when the
// build is configured: FEROK_SCANS=word|byte (CMake), which gives every
// file FEROK_SCANS_WORD or FEROK_SCANS_BYTE; word is what ships. Without
// either (a file compiled outside the build) the scans take words.
//
// Sixteen-byte SSE2 forms were measured side by side against the word
// forms and gained less than a tenth on every shape (docs/reading.md):
// they are gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(FEROK_SCANS_WORD) && defined(FEROK_SCANS_BYTE)
#error "FEROK_SCANS_WORD and FEROK_SCANS_BYTE exclude each other"
#endif

namespace ferok::json::text {

// The forms the scans can take (see above), and the one this file was
// compiled with.
enum class Scans : uint8_t { kWord, kByte };
#if defined(FEROK_SCANS_BYTE)
inline constexpr Scans kScans = Scans::kByte;
#else
inline constexpr Scans kScans = Scans::kWord;
#endif

// The form the library itself was compiled with (text.cpp): kScans as the
// library sees it, for tests that the configured form reached it.
Scans scansBuilt();
// "word" or "byte", as FEROK_SCANS names the form.
const char* scansName(Scans s);

inline constexpr uint64_t kOnes = 0x0101010101010101ull;
inline constexpr uint64_t kHighs = 0x8080808080808080ull;

inline uint64_t load8(const char* p) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    return x;
}

inline void store8(char* p, uint64_t x) { std::memcpy(p, &x, 8); }

// Eight bytes with the first one in the lowest bits, on every byte order:
// the word scans below rely on borrows running from earlier bytes to later
// ones only, which holds in this order.
inline uint64_t loadLittle8(const char* p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return __builtin_bswap64(load8(p));
#else
    return load8(p);
#endif
}

// Copies n bytes between distinct buffers. JSON text is mostly short runs,
// for which this beats a call to memcpy.
inline void copyBytes(char* dst, const char* src, size_t n) {
    if (n >= 8) {
        if (n > 32) {
            std::memcpy(dst, src, n);
        } else if (n > 16) {
            uint64_t a = load8(src), b = load8(src + 8), c = load8(src + n - 16), d = load8(src + n - 8);
            store8(dst, a);
            store8(dst + 8, b);
            store8(dst + n - 16, c);
            store8(dst + n - 8, d);
        } else {
            uint64_t a = load8(src), b = load8(src + n - 8);
            store8(dst, a);
            store8(dst + n - 8, b);
        }
    } else if (n >= 4) {
        uint32_t a, b;
        std::memcpy(&a, src, 4);
        std::memcpy(&b, src + n - 4, 4);
        std::memcpy(dst, &a, 4);
        std::memcpy(dst + n - 4, &b, 4);
    } else if (n > 0) {
        char a = src[0], b = src[n / 2], c = src[n - 1];
        dst[0] = a;
        dst[n / 2] = b;
        dst[n - 1] = c;
    }
}

// The first eight bytes of p[0, n), zero-padded, as a big-endian number:
// comparing keys orders byte strings, except that equal keys need a closer
// look. Reads only inside [p, p + n).
inline uint64_t prefixKey(const char* p, size_t n) {
    // The first byte highest, on every byte order.
    auto big4 = [](const char* q) {
        auto at = [q](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(q[i])); };
        return at(0) << 24 | at(1) << 16 | at(2) << 8 | at(3);
    };
    if (n >= 8) return __builtin_bswap64(loadLittle8(p));
    if (n >= 4) {
        // Two overlapping 4-byte loads; the overlap holds equal bytes.
        const uint64_t hi = static_cast<uint64_t>(big4(p)) << 32;
        const uint64_t lo = static_cast<uint64_t>(big4(p + n - 4)) << (8 * (8 - n));
        return hi | lo;
    }
    uint64_t k = 0;
    for (size_t i = 0; i < n; ++i) k |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (56 - 8 * i);
    return k;
}

// True when a sorts before b by bytes. Names are short; an inline loop
// beats memcmp for them.
inline bool bytesLess(const char* a, size_t an, const char* b, size_t bn) {
    size_t n = an < bn ? an : bn;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x = load8(a + i), y = load8(b + i);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        if (x != y) return x < y;
#else
        if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
#endif
    }
    for (; i < n; ++i) {
        if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    return an < bn;
}

// High bit set in each byte of x that is zero. Bits above the lowest set
// one may be spurious (borrows), the lowest one never is; callers only use
// the lowest, of words read with loadLittle8.
inline uint64_t zeroBytes(uint64_t x) { return (x - kOnes) & ~x & kHighs; }

// High bit set in bytes of x that are '"', '\' or below 0x20 (lowest exact).
inline uint64_t escapeBytes(uint64_t x) {
    return zeroBytes(x ^ (kOnes * '"')) | zeroBytes(x ^ (kOnes * '\\')) | ((x - kOnes * 0x20) & ~x & kHighs);
}

// Index of the first byte flagged in a mask of a loadLittle8 word.
inline size_t lowestByte(uint64_t mask) { return static_cast<size_t>(__builtin_ctzll(mask)) / 8; }

namespace scalar {

inline bool isStringSpecial(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }
inline bool needsEscape(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }
inline bool isHtmlEscapeCandidate(unsigned char c) {
    return needsEscape(c) || c == '<' || c == '>' || c == '&' || c == 0xe2;
}
inline bool isWhiteSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

template <typename Stop>
inline const char* findFirst(const char* p, const char* end, Stop stop) {
    while (p < end && !stop(static_cast<unsigned char>(*p))) ++p;
    return p;
}

inline const char* findStringSpecial(const char* p, const char* end) { return findFirst(p, end, isStringSpecial); }
inline const char* findEscapeNeeded(const char* p, const char* end) { return findFirst(p, end, needsEscape); }
inline const char* findHtmlEscapeCandidate(const char* p, const char* end) {
    return findFirst(p, end, isHtmlEscapeCandidate);
}
inline const char* skipWhiteSpace(const char* p, const char* end) {
    while (p < end && isWhiteSpace(*p)) ++p;
    return p;
}

}  // namespace scalar

// The word forms.
inline const char* findStringSpecialWords(const char* p, const char* end) {
    while (end - p >= 8) {
        uint64_t x = loadLittle8(p);
        uint64_t m = escapeBytes(x) | (x & kHighs);
        if (m != 0) return p + lowestByte(m);
        p += 8;
    }
    return scalar::findStringSpecial(p, end);
}

inline const char* findEscapeNeededWords(const char* p, const char* end) {
    while (end - p >= 8) {
        uint64_t m = escapeBytes(loadLittle8(p));
        if (m != 0) return p + lowestByte(m);
        p += 8;
    }
    return scalar::findEscapeNeeded(p, end);
}

// First byte in [p, end) that is '"', '\', below 0x20 or 0x80 and above;
// end when there is none.
inline const char* findStringSpecial(const char* p, const char* end) {
    if constexpr (kScans == Scans::kByte) return scalar::findStringSpecial(p, end);
    return findStringSpecialWords(p, end);
}

// First byte in [p, end) that the indented writer may have to escape:
// '"', '\', below 0x20, '<', '>', '&', or 0xE2 (which starts U+2028 and
// U+2029); end when none.
inline const char* findHtmlEscapeCandidate(const char* p, const char* end) {
    return scalar::findHtmlEscapeCandidate(p, end);
}

// First byte in [p, end) that is '"', '\' or below 0x20; end when none.
inline const char* findEscapeNeeded(const char* p, const char* end) {
    if constexpr (kScans == Scans::kByte) return scalar::findEscapeNeeded(p, end);
    return findEscapeNeededWords(p, end);
}

// First byte in [p, end) that is not space, tab, CR or LF; end when none.
inline const char* skipWhiteSpace(const char* p, const char* end) {
    return scalar::skipWhiteSpace(p, end);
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

// Writes code point cp (at most U+10FFFF, no surrogate) as UTF-8 at o;
// returns the end of what it wrote.
inline char* putUtf8(char* o, uint32_t cp) {
    if (cp < 0x80) {
        *o++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *o++ = static_cast<char>(0xc0 | (cp >> 6));
        *o++ = static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        *o++ = static_cast<char>(0xe0 | (cp >> 12));
        *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        *o++ = static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        *o++ = static_cast<char>(0xf0 | (cp >> 18));
        *o++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        *o++ = static_cast<char>(0x80 | (cp & 0x3f));
    }
    return o;
}

}  // namespace ferok::json::text
