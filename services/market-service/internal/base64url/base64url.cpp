#include "base64url/base64url.hpp"

#include <array>
#include <cstdint>

namespace ferok::base64url {
namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr uint8_t kInvalid = 0xFF;
constexpr uint8_t kSkip = 0xFE;

constexpr std::array<uint8_t, 256> makeTable() {
    std::array<uint8_t, 256> t{};
    for (auto& v : t) v = kInvalid;
    for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = i;
    t['\r'] = kSkip;
    t['\n'] = kSkip;
    return t;
}

constexpr std::array<uint8_t, 256> kTable = makeTable();

// The unpadded text of bytes into o, which has room for it; returns the end.
char* encodeInto(std::string_view bytes, char* o) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    size_t n = bytes.size();
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = kAlphabet[v & 63];
    }
    if (n - i == 1) {
        uint32_t v = uint32_t{p[i]} << 16;
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
    } else if (n - i == 2) {
        uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
    }
    return o;
}

size_t unpaddedSize(size_t n) { return (n / 3) * 4 + (n % 3 == 0 ? 0 : n % 3 + 1); }

}  // namespace

std::string encode(std::string_view bytes) {
    std::string out(unpaddedSize(bytes.size()), '\0');
    encodeInto(bytes, out.data());
    return out;
}

bool decode(std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size() / 4 * 3 + 3);
    uint32_t acc = 0;
    int have = 0;  // sextets in acc
    for (unsigned char c : text) {
        uint8_t v = kTable[c];
        if (v == kSkip) continue;
        if (v == kInvalid) return false;
        acc = (acc << 6) | v;
        if (++have == 4) {
            out.push_back(static_cast<char>((acc >> 16) & 0xFF));
            out.push_back(static_cast<char>((acc >> 8) & 0xFF));
            out.push_back(static_cast<char>(acc & 0xFF));
            acc = 0;
            have = 0;
        }
    }
    switch (have) {
        case 0:
            return true;
        case 1:
            return false;  // six bits cannot make a byte
        case 2:
            out.push_back(static_cast<char>((acc >> 4) & 0xFF));
            return true;
        default:  // 3
            out.push_back(static_cast<char>((acc >> 10) & 0xFF));
            out.push_back(static_cast<char>((acc >> 2) & 0xFF));
            return true;
    }
}

bool decodeCanonical(std::string_view text, std::string& out) {
    for (unsigned char c : text) {
        if (kTable[c] >= 64) return false;  // line breaks are no part of this form
    }
    if (!decode(text, out)) return false;
    // Two characters carry one byte and four spare bits, three carry two
    // bytes and two spare bits; those bits must be the zeros encode writes.
    switch (text.size() % 4) {
        case 2: return (kTable[static_cast<unsigned char>(text.back())] & 0x0F) == 0;
        case 3: return (kTable[static_cast<unsigned char>(text.back())] & 0x03) == 0;
        default: return true;
    }
}

// The standard alphabet differs from the URL-safe one in two characters
// alone, so both forms go through the one codec above.
// Made in a block of its final size: the text may be secret (a private
// key file), so no copy of it is left behind in freed memory.
std::string encodeStandard(std::string_view bytes) {
    const size_t n = unpaddedSize(bytes.size());
    std::string out(n + (4 - n % 4) % 4, '=');
    encodeInto(bytes, out.data());
    for (size_t i = 0; i < n; ++i) {
        if (out[i] == '-') out[i] = '+';
        if (out[i] == '_') out[i] = '/';
    }
    return out;
}

bool decodeStandard(std::string_view text, std::string& out) {
    if (text.size() % 4 != 0) return false;
    size_t n = text.size();
    while (n > 0 && n + 2 > text.size() && text[n - 1] == '=') --n;
    std::string url(text.substr(0, n));
    for (char& c : url) {
        if (c == '-' || c == '_') return false;
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    // Padding makes the length a multiple of four, never more.
    if (n % 4 == 1 || (n % 4 == 0 && n != text.size())) return false;
    return decodeCanonical(url, out);
}

std::optional<std::string> decode(std::string_view text) {
    std::string out;
    if (!decode(text, out)) return std::nullopt;
    return out;
}

}  // namespace ferok::base64url
