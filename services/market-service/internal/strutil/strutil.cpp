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

// Length of the well-formed UTF-8 sequence s starts with (1 to 4), or 0,
// and its code point.
size_t utf8Sequence(std::string_view s, char32_t& cp) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const unsigned c = p[0];
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    size_t len;
    unsigned lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;  // no overlong forms
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (s.size() < len || p[1] < lo || p[1] > hi) return 0;
    char32_t v = c & (0x7F >> len);
    for (size_t i = 1; i < len; ++i) {
        if (i > 1 && (p[i] & 0xC0) != 0x80) return 0;
        v = v << 6 | (p[i] & 0x3F);
    }
    cp = v;
    return len;
}

}  // namespace

std::string escapeForTerminal(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        char32_t cp = 0;
        const size_t n = utf8Sequence(s, cp);
        if (n == 0 || cp < 0x20 || cp == 0x7F) {
            const auto b = static_cast<unsigned char>(s[0]);
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 15];
            s.remove_prefix(1);
        } else if (cp >= 0x80 && cp <= 0x9F) {
            out += "\\u{";
            out += kHex[cp >> 4];
            out += kHex[cp & 15];
            out += '}';
            s.remove_prefix(n);
        } else {
            out.append(s.substr(0, n));
            s.remove_prefix(n);
        }
    }
    return out;
}

std::string_view trimSpace(std::string_view s) {
    while (size_t n = leadingSpace(s)) s.remove_prefix(n);
    while (size_t n = trailingSpace(s)) s.remove_suffix(n);
    return s;
}

bool IsPkcs11Uri(std::string_view text) {
    constexpr std::string_view kScheme = "pkcs11:";
    if (text.size() < kScheme.size()) return false;
    for (size_t i = 0; i < kScheme.size(); ++i) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
        if (c != kScheme[i]) return false;
    }
    return true;
}

std::string pathInMessage(std::string_view path) {
    // The whole URI is hidden, not only its pin-value: a PIN may also sit
    // in an attribute misspelt or percent-encoded.
    if (IsPkcs11Uri(path)) return "a PKCS#11 URI (not shown)";
    return std::string(path);
}

std::string concat(std::initializer_list<std::string_view> pieces) {
    size_t n = 0;
    for (std::string_view p : pieces) n += p.size();
    std::string out;
    out.reserve(n);
    for (std::string_view p : pieces) out.append(p);
    return out;
}

}  // namespace ferok::strutil
