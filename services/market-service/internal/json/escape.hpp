// The engine's one hex table and one escape table, shared by the reader,
// the writers, the messages and the canonical payload, and the one
// canonical escaper (writeRequiredEscape).
#pragma once

#include <cstddef>
#include <cstring>

#include "json/text.hpp"

namespace ferok::json {

// Hex digits both ways: digit[v] is the lower-case digit of v (0 to 15);
// value[c] is the value of the hex digit c (either case), or -1.
struct HexTable {
    char digit[17] = "0123456789abcdef";
    signed char value[256] = {};
    constexpr HexTable() {
        for (int c = 0; c < 256; ++c) value[c] = -1;
        for (int c = 0; c < 10; ++c) value['0' + c] = static_cast<signed char>(c);
        for (int c = 0; c < 6; ++c) value['a' + c] = value['A' + c] = static_cast<signed char>(10 + c);
    }
};
// Not inline: each file gets its own copy, addressed directly rather than
// through the global offset table, as a table of its own would be.
constexpr HexTable kHex;

// What a byte of a string's text becomes between quotes.
//
// required[c]: the escapes JSON requires, as the canonical payload writes
// them: 0 the byte itself, a letter for its short escape (\b \t \n \f \r
// \" \\), 'u' for \u00XX (the other bytes below 0x20).
// html[c]: the escapes of the indented writer, which also writes '<', '>'
// and '&' as \u00XX ('u'), and marks 0xE2 with 'L' since it may start
// U+2028 or U+2029, which it writes as \u2028 and \u2029.
struct EscapeTable {
    char required[256] = {};
    char html[256] = {};
    constexpr EscapeTable() {
        for (int c = 0; c < 0x20; ++c) required[c] = 'u';
        const char pairs[][2] = {{'\b', 'b'}, {'\t', 't'}, {'\n', 'n'}, {'\f', 'f'},
                                 {'\r', 'r'}, {'"', '"'},  {'\\', '\\'}};
        for (const auto& p : pairs) required[static_cast<unsigned char>(p[0])] = p[1];
        for (int c = 0; c < 256; ++c) html[c] = required[c];
        html[0x3c] = html[0x3e] = html[0x26] = 'u';  // < > &
        html[0xe2] = 'L';
    }
};
constexpr EscapeTable kEscape;  // not inline, as kHex

// Escaping as canonical JSON text has it, only where JSON requires it:
// the canonical builder's for decoded text and the integrity block's.
//
// plainRunEnd returns the end of the run of bytes from p on that a string
// holds as they are: the first '"', '\' or byte below 0x20 in [p, end),
// or end.
inline const char* plainRunEnd(const char* p, const char* end) {
    // Dense escapes go byte by byte, long plain runs by the fast scan.
    if (p == end || kEscape.required[static_cast<unsigned char>(*p)] != 0) return p;
    return text::findEscapeNeeded(p, end);
}

// writeRequiredEscape writes the escape of such a byte c to out: \b \t \n
// \f \r \" \\ or \u00xx (lower-case hex); returns its size, 2 or 6 (out
// has room for 6).
inline size_t writeRequiredEscape(unsigned char c, char* out) {
    const char e = kEscape.required[c];
    out[0] = '\\';
    if (e != 'u') {
        out[1] = e;
        return 2;
    }
    const char u[5] = {'u', '0', '0', kHex.digit[c >> 4], kHex.digit[c & 15]};
    std::memcpy(out + 1, u, 5);
    return 6;
}

}  // namespace ferok::json
