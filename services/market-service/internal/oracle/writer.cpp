// The oracle's indented writer: byte by byte, into a string, with a stack
// of its own instead of recursion.
#include <string>
#include <vector>

#include "oracle/tree.hpp"

namespace ferok::json {
inline namespace oracle {

namespace {

void putHex4(std::string& out, unsigned v) {
    static const char kDigits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(v >> shift) & 15];
}

}  // namespace

// Returns false and appends nothing when t is not valid UTF-8. Under kIndented it also escapes <,
// > and &, and U+2028 and U+2029; any other escaping leaves those as they are.
bool appendQuoted(std::string& out, std::string_view t, Escaping escaping) {
    if (!isValidUtf8(t)) return false;
    const bool indented = escaping == Escaping::kIndented;
    out += '"';
    for (size_t i = 0; i < t.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(t[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || (indented && (c == '<' || c == '>' || c == '&'))) {
                    putHex4(out, c);
                } else if (indented && c == 0xe2 && t.substr(i, 3) == "\xe2\x80\xa8") {
                    putHex4(out, 0x2028);
                    i += 2;
                } else if (indented && c == 0xe2 && t.substr(i, 3) == "\xe2\x80\xa9") {
                    putHex4(out, 0x2029);
                    i += 2;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return true;
}

namespace {

// An open container: its value and how many of its members or elements
// are written.
struct Open {
    Value v;
    // Index of the next member or element to write; when it equals the container's size, the
    // container is closed.
    size_t done;
};

bool write(const Value& root, std::string& out) {
    std::vector<Open> open;
    // Writes v whole, or opens it (a non-empty container) for the loop.
    auto start = [&](const Value& v) {
        switch (v.kind()) {
            case Kind::kNull: out += "null"; return true;
            case Kind::kBool: out += v.boolean() ? "true" : "false"; return true;
            case Kind::kNumber: out += v.literal(); return true;
            case Kind::kString: return appendQuoted(out, v.text(), Escaping::kIndented);
            case Kind::kArray:
            case Kind::kObject:
                if (v.size() == 0) {
                    out += v.isArray() ? "[]" : "{}";
                } else {
                    out += v.isArray() ? '[' : '{';
                    open.push_back({v, 0});
                }
                return true;
        }
        return true;
    };
    if (!start(root)) return false;
    // Each pass either closes the innermost open container or writes one more child of it, so
    // depth costs heap space in the vector rather than call stack.
    while (!open.empty()) {
        Open& o = open.back();
        const Value v = o.v;
        // Popping before indenting puts the bracket at its parent's depth. For a top-level array,
        // zero containers are left open, so "]" starts its line at column 0.
        if (o.done == v.size()) {
            open.pop_back();
            out += '\n';
            out.append(2 * open.size(), ' ');
            out += v.isArray() ? ']' : '}';
            continue;
        }
        const size_t i = o.done++;  // o is not used after start(), which may push
        out += i == 0 ? "\n" : ",\n";
        // Children sit two spaces per open container: those of the root at two, their own children
        // at four.
        out.append(2 * open.size(), ' ');
        if (v.isArray()) {
            if (!start(v.elements()[i])) return false;
        } else {
            const Member& m = v.members()[i];
            // Member names go through the same UTF-8 check, so a bad name stops the write like a
            // bad string value.
            if (!appendQuoted(out, m.name.text(), Escaping::kIndented)) return false;
            out += ": ";
            if (!start(m.value)) return false;
        }
    }
    return true;
}

}  // namespace

Status writeIndented(const Value& v, std::string& out) {
    // On failure, out is cut back to this length: partial output goes and whatever the caller had
    // in out before stays.
    const size_t mark = out.size();
    if (!write(v, out)) {
        out.resize(mark);
        return Error("invalid UTF-8");
    }
    return Status::success();
}

Status writeIndented(const Value& v, Sink& sink) {
    // The whole text is built first, so invalid UTF-8 fails before anything reaches the sink. It
    // is then handed over in 1 MiB slices, and the last slice may be shorter.
    constexpr size_t kPiece = size_t{1} << 20;
    std::string text;
    if (Status s = writeIndented(v, text); !s) return s;
    for (size_t at = 0; at < text.size(); at += kPiece) {
        if (Status s = sink.write(std::string_view(text).substr(at, kPiece)); !s) return s;
    }
    return Status::success();
}

}  // namespace oracle
}  // namespace ferok::json
