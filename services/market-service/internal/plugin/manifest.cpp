#include "plugin/manifest.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "json/text.hpp"

namespace ferok::plugin {

namespace {

constexpr std::string_view kIntegrity = "integrity";

const char kHex[] = "0123456789abcdef";

// What each byte becomes: 0 itself, a letter for a short escape, 'u' for
// \u00XX.
struct EscapeTable {
    char v[256] = {};
    constexpr EscapeTable() {
        for (int c = 0; c < 0x20; ++c) v[c] = 'u';
        const char pairs[][2] = {{'\b', 'b'}, {'\t', 't'}, {'\n', 'n'}, {'\f', 'f'},
                                 {'\r', 'r'}, {'"', '"'},  {'\\', '\\'}};
        for (const auto& p : pairs) v[static_cast<unsigned char>(p[0])] = p[1];
    }
};
constexpr EscapeTable kEscape;

char* putEscaped(char* o, std::string_view t) {
    const char* p = t.data();
    const char* end = p + t.size();
    while (p < end) {
        // Long plain runs go by the fast scan, dense escapes byte by byte.
        if (kEscape.v[static_cast<unsigned char>(*p)] == 0) {
            const char* q = json::text::findEscapeNeeded(p, end);
            json::text::copyBytes(o, p, static_cast<size_t>(q - p));
            o += q - p;
            p = q;
            if (p == end) break;
        }
        unsigned char c = static_cast<unsigned char>(*p++);
        char e = kEscape.v[c];
        *o++ = '\\';
        *o++ = e;
        if (e == 'u') {
            *o++ = '0';
            *o++ = '0';
            *o++ = kHex[c >> 4];
            *o++ = kHex[c & 15];
        }
    }
    return o;
}

inline char* putString(char* o, const json::Value& s) {
    *o++ = '"';
    std::string_view t = s.text();
    if (s.isPlainText()) {
        json::text::copyBytes(o, t.data(), t.size());
        o += t.size();
    } else {
        o = putEscaped(o, t);
    }
    *o++ = '"';
    return o;
}

// One open container during a walk: the members or elements still to go.
struct Cursor {
    const void* at;
    const void* end;
    bool object;
};

Cursor cursorOf(const json::Value& v) {
    if (v.isObject()) return {v.members().data(), v.members().data() + v.size(), true};
    return {v.elements().data(), v.elements().data() + v.size(), false};
}

// Both passes walk the tree in writing order with an explicit stack, so
// the first error met is the one writing would meet, and depth costs heap
// rather than call stack. skip is the member left out (the top-level
// integrity member).
//
// The size is exact: a non-empty container costs its opening bracket plus
// one byte per member or element, which is the ',' after it or, for the
// last, the closing bracket; an empty one costs 2.
Result<size_t> measure(const json::Value& root, const json::Member* skip) {
    std::vector<Cursor> stack;
    stack.reserve(64);
    stack.push_back(cursorOf(root));
    size_t total = root.size() == 1 ? 2 : 1;  // only the skipped member: "{}"
    bool badText = false;
    // Adds a leaf value (or opens a container and returns it); false for a
    // value the payload may not hold.
    auto leaf = [&](const json::Value& v, const json::Value*& down) -> bool {
        switch (v.kind()) {
            case json::Kind::kString:
                badText |= !v.isValidUtf8();
                total += v.escapedSize() + 2;
                return true;
            case json::Kind::kArray:
            case json::Kind::kObject:
                total += v.size() == 0 ? 2 : 1;
                if (v.size() != 0) down = &v;
                return true;
            default:
                return false;
        }
    };
    while (!stack.empty()) {
        Cursor& c = stack.back();
        const json::Value* down = nullptr;
        if (c.object) {
            const json::Member* m = static_cast<const json::Member*>(c.at);
            const json::Member* end = static_cast<const json::Member*>(c.end);
            for (; m != end && down == nullptr; ++m) {
                if (m == skip) continue;
                if (!m->name.isValidUtf8()) return Error("invalid UTF-8");
                total += m->name.escapedSize() + 4;  // quotes, ':' and the separator
                if (!leaf(m->value, down)) return Error("manifest may only contain objects, arrays and strings");
                if (badText) return Error("invalid UTF-8");
            }
            c.at = m;
        } else {
            const json::Value* e = static_cast<const json::Value*>(c.at);
            const json::Value* end = static_cast<const json::Value*>(c.end);
            for (; e != end && down == nullptr; ++e) {
                total += 1;
                if (!leaf(*e, down)) return Error("manifest may only contain objects, arrays and strings");
                if (badText) return Error("invalid UTF-8");
            }
            c.at = e;
        }
        if (down != nullptr) {
            stack.push_back(cursorOf(*down));  // c is not used after this
        } else {
            stack.pop_back();
        }
    }
    return total;
}

// Every value was checked by measure and o has exactly the room needed.
// Each member or element is followed by ','; closing a container turns
// its last ',' into the bracket, so the bytes written match measure's
// count at every step.

inline char* close(char* o, char bracket) {
    if (o[-1] == ',') {
        o[-1] = bracket;
        return o;
    }
    *o++ = bracket;
    return o;
}

// Writes a value that needs no cursor (a string or an empty container),
// or opens a container and returns false.
inline bool putLeaf(char*& o, const json::Value& v) {
    if (v.isString()) {
        o = putString(o, v);
    } else if (v.size() == 0) {
        *o++ = v.isObject() ? '{' : '[';
        *o++ = v.isObject() ? '}' : ']';
    } else {
        *o++ = v.isObject() ? '{' : '[';
        return false;
    }
    *o++ = ',';
    return true;
}

char* write(char* o, const json::Value& root, const json::Member* skip) {
    std::vector<Cursor> stack;
    stack.reserve(64);
    *o++ = '{';
    stack.push_back({root.members().data(), root.members().data() + root.size(), true});
    while (!stack.empty()) {
        Cursor& c = stack.back();
        const json::Value* down = nullptr;
        if (c.object) {
            const json::Member* m = static_cast<const json::Member*>(c.at);
            const json::Member* end = static_cast<const json::Member*>(c.end);
            for (; m != end; ++m) {
                if (m == skip) continue;
                o = putString(o, m->name);
                *o++ = ':';
                if (!putLeaf(o, m->value)) {
                    down = &m->value;
                    ++m;
                    break;
                }
            }
            c.at = m;
        } else {
            const json::Value* e = static_cast<const json::Value*>(c.at);
            const json::Value* end = static_cast<const json::Value*>(c.end);
            for (; e != end; ++e) {
                if (!putLeaf(o, *e)) {
                    down = e;
                    ++e;
                    break;
                }
            }
            c.at = e;
        }
        if (down != nullptr) {
            stack.push_back(cursorOf(*down));
            continue;
        }
        o = close(o, c.object ? '}' : ']');
        stack.pop_back();
        if (!stack.empty()) *o++ = ',';
    }
    return o;
}

}  // namespace

Result<std::string> CanonicalPayloadOf(const json::Value& manifest) {
    if (!manifest.isObject()) return Error("manifest must be an object");
    std::span<const json::Member> members = manifest.members();
    auto it = std::lower_bound(members.begin(), members.end(), kIntegrity,
                               [](const json::Member& m, std::string_view n) { return m.name.text() < n; });
    if (it == members.end() || it->name.text() != kIntegrity) return Error("manifest integrity is missing");
    const json::Member* integrity = &*it;

    Result<size_t> size = measure(manifest, integrity);
    if (!size.ok()) return size.error();
    std::string out(size.value(), '\0');
    char* end = write(out.data(), manifest, integrity);
    // A miscount would already have written out of bounds; stop hard
    // rather than return a payload that might be signed.
    if (end != out.data() + out.size()) std::abort();
    return out;
}

Result<std::string> CanonicalManifestPayload(std::string_view manifest) {
    Result<json::Document> doc = json::Document::parse(manifest);
    if (!doc.ok()) return doc.error();
    if (!doc.value().onlyWhiteSpaceFollows()) return Error("trailing JSON value");
    return CanonicalPayloadOf(doc.value().root());
}

}  // namespace ferok::plugin
