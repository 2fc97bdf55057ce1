/*
 * Turns bytes, member names, input offsets and value kinds into the text of reader messages and
 * paths. quoteByte and quoteName escape what they show with hex digits from kHex. appendPathStep
 * uses quoteName for any name that is not a short identifier. positionOf maps an offset to a line
 * and column counted from 1 by finding line feeds, and kindName gives each Kind a noun with its
 * article. The functions share no state and may be called in any order.
 */
#include "json/messages.hpp"

#include "json/json.hpp"

#include <cstddef>
#include <cstring>

#include "json/escape.hpp"

namespace ferok::json {

std::string quoteByte(unsigned char b) {
    std::string s = "'";
    switch (b) {
        case '\'': s += "\\'"; break;
        case '\\': s += "\\\\"; break;
        case '\a': s += "\\a"; break;
        case '\b': s += "\\b"; break;
        case '\f': s += "\\f"; break;
        case '\n': s += "\\n"; break;
        case '\r': s += "\\r"; break;
        case '\t': s += "\\t"; break;
        case '\v': s += "\\v"; break;
        default:
            if (b < 0x20 || b == 0x7f) {
                s += "\\x";
                s += kHex.digit[b >> 4];
                s += kHex.digit[b & 15];
            } else if ((b >= 0x80 && b <= 0xa0) || b == 0xad) {
                s += "\\u00";
                s += kHex.digit[b >> 4];
                s += kHex.digit[b & 15];
            } else if (b < 0x80) {
                s += static_cast<char>(b);
            } else {
                s += static_cast<char>(0xc0 | (b >> 6));
                s += static_cast<char>(0x80 | (b & 0x3f));
            }
    }
    s += '\'';
    return s;
}


std::string quoteName(std::string_view name) {
    constexpr size_t kShown = 64;
    bool cut = name.size() > kShown;
    if (cut) {
        size_t n = kShown;
        while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xc0) == 0x80) --n;
        name = name.substr(0, n);
    }
    std::string s = "\"";
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        unsigned code = c;
        if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) < 0xa0) {
            code = static_cast<unsigned char>(name[++i]);  // U+0080 to U+009F
        } else if (c == '"' || c == '\\') {
            s += '\\';
            s += static_cast<char>(c);
            continue;
        } else if (c >= 0x20 && c != 0x7f) {
            s += static_cast<char>(c);
            continue;
        }
        // Only C0 bytes, DEL and the C1 case above reach this point.
        s += "\\u00";
        s += kHex.digit[code >> 4];
        s += kHex.digit[code & 15];
    }
    s += '"';
    if (cut) s += "...";
    return s;
}

namespace {

bool isIdentifier(std::string_view name) {
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    // Names over 64 bytes never count as identifiers, so they take the bracketed form, cut by
    // quoteName.
    if (name.empty() || name.size() > 64 || !letter(name[0])) return false;
    for (char c : name) {
        if (!letter(c) && !(c >= '0' && c <= '9')) return false;
    }
    return true;
}

}  // namespace

void appendPathStep(std::string& path, std::string_view name) {
    if (isIdentifier(name)) {
        path += '.';
        path += name;
    } else {
        path += '[';
        path += quoteName(name);
        path += ']';
    }
}

Position positionOf(std::string_view input, size_t offset) {
    size_t line = 1;
    size_t lineStart = 0;
    // Each memchr jumps to the next LF before offset. Input "a\nbc" with offset 3 finds the LF at
    // 1, so the line is 2, lineStart is 2 and the column is 2.
    for (size_t q = 0; q < offset;) {
        const void* nl = std::memchr(input.data() + q, '\n', offset - q);
        if (nl == nullptr) break;
        q = static_cast<size_t>(static_cast<const char*>(nl) - input.data()) + 1;
        ++line;
        lineStart = q;
    }
    return {line, offset - lineStart + 1};
}

const char* kindName(Kind k) {
    switch (k) {
        case Kind::kNull: return "null";
        case Kind::kBool: return "a boolean";
        case Kind::kNumber: return "a number";
        case Kind::kString: return "a string";
        case Kind::kArray: return "an array";
        case Kind::kObject: return "an object";
    }
    // Reached only for a value outside the enumerators.
    return "";
}

}  // namespace ferok::json
