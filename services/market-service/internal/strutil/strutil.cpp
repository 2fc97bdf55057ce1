#include "strutil/strutil.hpp"

namespace ferok::strutil {
namespace {

// Length of the Unicode white-space character that s starts with, or 0.
size_t leadingSpace(std::string_view s) {
    if (s.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(s[0]);
    switch (b0) {
        case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
            return 1;
        default:
            break;
    }
    if (s.size() >= 2 && b0 == 0xC2) {
        const auto b1 = static_cast<unsigned char>(s[1]);
        if (b1 == 0x85 || b1 == 0xA0) return 2;  // U+0085, U+00A0
    }
    if (s.size() >= 3) {
        const auto b1 = static_cast<unsigned char>(s[1]);
        const auto b2 = static_cast<unsigned char>(s[2]);
        if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
        if (b0 == 0xE2 && b1 == 0x80 &&
            ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
            return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
        if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
        if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
    }
    return 0;
}

// Every encoding above is a complete sequence, so matching the suffix bytes
// is the same as decoding the last character.
size_t trailingSpace(std::string_view s) {
    for (size_t n : {size_t{1}, size_t{2}, size_t{3}}) {
        if (s.size() >= n && leadingSpace(s.substr(s.size() - n)) == n) return n;
    }
    return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
    while (size_t n = leadingSpace(s)) s.remove_prefix(n);
    while (size_t n = trailingSpace(s)) s.remove_suffix(n);
    return s;
}

}  // namespace ferok::strutil
