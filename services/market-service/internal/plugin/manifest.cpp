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

// Escaped length of text (without quotes); text is valid UTF-8.
size_t escapedSize(std::string_view t) {
    size_t n = t.size();
    const char* p = t.data();
    const char* end = p + t.size();
    for (;;) {
        p = json::text::findEscapeNeeded(p, end);
        if (p == end) return n;
        unsigned char c = static_cast<unsigned char>(*p++);
        bool shortForm = c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
        n += shortForm ? 1 : 5;
    }
}

char* putEscaped(char* o, std::string_view t) {
    const char* p = t.data();
    const char* end = p + t.size();
    for (;;) {
        const char* q = json::text::findEscapeNeeded(p, end);
        std::memcpy(o, p, static_cast<size_t>(q - p));
        o += q - p;
        if (q == end) return o;
        unsigned char c = static_cast<unsigned char>(*q);
        p = q + 1;
        *o++ = '\\';
        switch (c) {
            case '"': *o++ = '"'; break;
            case '\\': *o++ = '\\'; break;
            case '\b': *o++ = 'b'; break;
            case '\t': *o++ = 't'; break;
            case '\n': *o++ = 'n'; break;
            case '\f': *o++ = 'f'; break;
            case '\r': *o++ = 'r'; break;
            default:
                *o++ = 'u';
                *o++ = '0';
                *o++ = '0';
                *o++ = kHex[c >> 4];
                *o++ = kHex[c & 15];
        }
    }
}

inline char* putString(char* o, const json::Value& s) {
    *o++ = '"';
    std::string_view t = s.text();
    if (s.isPlainText()) {
        std::memcpy(o, t.data(), t.size());
        o += t.size();
    } else {
        o = putEscaped(o, t);
    }
    *o++ = '"';
    return o;
}

// One open container during a walk. skip is the member left out (the
// top-level integrity member), otherwise null.
struct Frame {
    const json::Value* elements;
    const json::Member* members;  // null for an array
    const json::Member* skip;
    size_t i;
    size_t n;
    bool wrote;  // a member or element has been written
};

Frame frameOf(const json::Value& v, const json::Member* skip) {
    if (v.isObject()) return {nullptr, v.members().data(), skip, 0, v.size(), false};
    return {v.elements().data(), nullptr, nullptr, 0, v.size(), false};
}

// Both passes walk the tree in writing order with an explicit stack, so
// the first error met is the one writing would meet, and depth costs heap
// rather than call stack. The size is exact: a non-empty container costs
// its opening bracket plus one byte per member or element, which is the
// ',' after it or, for the last, the closing bracket.
Result<size_t> measure(const json::Value& root, const json::Member* skip) {
    std::vector<Frame> stack;
    stack.push_back(frameOf(root, skip));
    size_t total = root.size() - (skip != nullptr ? 1 : 0) == 0 ? 2 : 1;
    auto string = [&](const json::Value& s) -> bool {
        if (s.isPlainText()) {
            total += s.size() + 2;
            return true;
        }
        if (!s.isValidUtf8()) return false;
        total += escapedSize(s.text()) + 2;
        return true;
    };
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.i == f.n) {
            stack.pop_back();
            continue;
        }
        const json::Value* v;
        if (f.members != nullptr) {
            const json::Member& m = f.members[f.i++];
            if (&m == f.skip) continue;
            if (!string(m.name)) return Error("invalid UTF-8");
            total += 2;  // ':' and the separator
            v = &m.value;
        } else {
            v = &f.elements[f.i++];
            total += 1;
        }
        switch (v->kind()) {
            case json::Kind::kString:
                if (!string(*v)) return Error("invalid UTF-8");
                break;
            case json::Kind::kArray:
            case json::Kind::kObject:
                if (v->size() == 0) {
                    total += 2;
                } else {
                    total += 1;
                    stack.push_back(frameOf(*v, nullptr));  // f is not used after this
                }
                break;
            default:
                return Error("manifest may only contain objects, arrays and strings");
        }
    }
    return total;
}

// Every value was checked by measure and o has exactly the room needed.
char* write(char* o, const json::Value& root, const json::Member* skip) {
    std::vector<Frame> stack;
    *o++ = '{';
    stack.push_back(frameOf(root, skip));
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.i == f.n) {
            *o++ = f.members != nullptr ? '}' : ']';
            stack.pop_back();
            continue;
        }
        const json::Value* v;
        if (f.members != nullptr) {
            const json::Member& m = f.members[f.i++];
            if (&m == f.skip) continue;
            if (f.wrote) *o++ = ',';
            o = putString(o, m.name);
            *o++ = ':';
            v = &m.value;
        } else {
            if (f.wrote) *o++ = ',';
            v = &f.elements[f.i++];
        }
        f.wrote = true;
        if (v->isString()) {
            o = putString(o, *v);
        } else if (v->size() == 0) {
            *o++ = v->isObject() ? '{' : '[';
            *o++ = v->isObject() ? '}' : ']';
        } else {
            *o++ = v->isObject() ? '{' : '[';
            stack.push_back(frameOf(*v, nullptr));
        }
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
