#include <cstring>
#include <vector>

#include "json/json.hpp"

namespace ferok::json {

namespace {

// What the indented writer does with each byte: 0 copy, 1 short escape,
// 2 \u00XX, 3 maybe the start of U+2028 / U+2029.
struct EscapeTable {
    unsigned char action[256] = {};
    char shortForm[256] = {};
    constexpr EscapeTable() {
        for (int c = 0; c < 0x20; ++c) action[c] = 2;
        const char pairs[][2] = {{'\b', 'b'}, {'\t', 't'}, {'\n', 'n'}, {'\f', 'f'},
                                 {'\r', 'r'}, {'"', '"'},  {'\\', '\\'}};
        for (const auto& p : pairs) {
            action[static_cast<unsigned char>(p[0])] = 1;
            shortForm[static_cast<unsigned char>(p[0])] = p[1];
        }
        action['<'] = action['>'] = action['&'] = 2;
        action[0xe2] = 3;
    }
};
constexpr EscapeTable kEscape;

void appendHex4(std::string& out, unsigned v) {
    static const char kHex[] = "0123456789abcdef";
    char b[6] = {'\\', 'u', kHex[(v >> 12) & 15], kHex[(v >> 8) & 15], kHex[(v >> 4) & 15], kHex[v & 15]};
    out.append(b, 6);
}

bool writeString(std::string_view t, bool valid, std::string& out) {
    if (!valid) return false;
    out += '"';
    const unsigned char* p = reinterpret_cast<const unsigned char*>(t.data());
    const unsigned char* end = p + t.size();
    const unsigned char* run = p;
    while (p < end) {
        unsigned char a = kEscape.action[*p];
        if (a == 0) {
            ++p;
            continue;
        }
        if (a == 3 && !(end - p >= 3 && p[1] == 0x80 && (p[2] == 0xa8 || p[2] == 0xa9))) {
            ++p;
            continue;
        }
        out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
        if (a == 1) {
            char b[2] = {'\\', kEscape.shortForm[*p]};
            out.append(b, 2);
            ++p;
        } else if (a == 2) {
            appendHex4(out, *p);
            ++p;
        } else {
            appendHex4(out, p[2] == 0xa8 ? 0x2028 : 0x2029);
            p += 3;
        }
        run = p;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    out += '"';
    return true;
}

struct Frame {
    const Value* elements;
    const Member* members;  // null for an array
    size_t i;
    size_t n;
};

}  // namespace

Status writeIndented(const Value& root, std::string& out) {
    const size_t mark = out.size();
    std::vector<Frame> stack;

    // Writes a scalar or an empty container whole, or opens a container
    // and leaves its members to the loop.
    auto start = [&](const Value& v) -> bool {
        switch (v.kind()) {
            case Kind::kNull: out += "null"; return true;
            case Kind::kBool: out += v.boolean() ? "true" : "false"; return true;
            case Kind::kNumber: out += v.literal(); return true;
            case Kind::kString: return writeString(v.text(), v.isValidUtf8(), out);
            case Kind::kArray:
                if (v.size() == 0) {
                    out += "[]";
                } else {
                    out += '[';
                    stack.push_back({v.elements().data(), nullptr, 0, v.size()});
                }
                return true;
            case Kind::kObject:
                if (v.size() == 0) {
                    out += "{}";
                } else {
                    out += '{';
                    stack.push_back({nullptr, v.members().data(), 0, v.size()});
                }
                return true;
        }
        return true;
    };

    bool ok = start(root);
    while (ok && !stack.empty()) {
        Frame& f = stack.back();
        if (f.i == f.n) {
            out += '\n';
            out.append(2 * (stack.size() - 1), ' ');
            out += f.members != nullptr ? '}' : ']';
            stack.pop_back();
            continue;
        }
        if (f.i > 0) out += ',';
        out += '\n';
        out.append(2 * stack.size(), ' ');
        const Value* v;
        if (f.members != nullptr) {
            const Member& m = f.members[f.i];
            if (!writeString(m.name.text(), m.name.isValidUtf8(), out)) {
                ok = false;
                break;
            }
            out += ": ";
            v = &m.value;
        } else {
            v = &f.elements[f.i];
        }
        ++f.i;
        ok = start(*v);  // may push, so f is not used after this
    }
    if (!ok) {
        out.resize(mark);
        return Error("invalid UTF-8");
    }
    return Status::success();
}

}  // namespace ferok::json
