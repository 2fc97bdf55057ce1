/*
 * Serializes a Value tree as indented JSON, either appended to a std::string or streamed to a Sink
 * in chunks. writeTree walks the tree with an explicit stack of Frames rather than recursion, and
 * calls writeString for every member name and string value. One template serves both outputs
 * because std::string and ChunkOut share +=, append(p, n) and append(n, c). A string that is not
 * valid UTF-8 stops the walk and becomes an "invalid UTF-8" error. plainRunEnd and
 * writeRequiredEscape are byte-level helpers built on the required escape table rather than the
 * html one.
 */
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "json/json.hpp"
#include "json/escape.hpp"
#include "json/text.hpp"

namespace ferok::json {

namespace {

template <class Out>
void appendHex4(Out& out, unsigned v) {
    const char* d = kHex.digit;
    char b[6] = {'\\', 'u', d[(v >> 12) & 15], d[(v >> 8) & 15], d[(v >> 4) & 15], d[v & 15]};
    out.append(b, 6);
}

// Returns false and writes nothing when the text is not valid UTF-8. run marks the start of the
// pending unescaped bytes, which go out in one append before each escape and once at the end.
template <class Out>
bool writeString(std::string_view t, bool valid, Out& out) {
    if (!valid) return false;
    out += '"';
    const unsigned char* p = reinterpret_cast<const unsigned char*>(t.data());
    const unsigned char* end = p + t.size();
    const unsigned char* run = p;
    while (p < end) {
        char a = kEscape.html[*p];
        if (a == 0) {
            p = reinterpret_cast<const unsigned char*>(text::findHtmlEscapeCandidate(
                reinterpret_cast<const char*>(p), reinterpret_cast<const char*>(end)));
            continue;
        }
        if (a == 'L' && !(end - p >= 3 && p[1] == 0x80 && (p[2] == 0xa8 || p[2] == 0xa9))) {
            ++p;
            continue;
        }
        out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
        if (a == 'u') {
            appendHex4(out, *p);
            ++p;
        } else if (a != 'L') {
            char b[2] = {'\\', a};
            out.append(b, 2);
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

// Output gathered in a buffer and handed to a sink whenever it holds a
// chunk's worth, so that the output never has to fit in memory at once.
// After a sink error nothing more is handed on; the error is kept.
class ChunkOut {
public:
    explicit ChunkOut(Sink& sink) : sink_(sink), buf_(new char[kChunk]) {}
    ChunkOut& operator+=(char c) {
        if (used_ == kChunk) flush();
        buf_[used_++] = c;
        return *this;
    }
    ChunkOut& operator+=(std::string_view s) { return append(s.data(), s.size()); }
    // A piece that does not fit in the room left flushes the buffer first. A piece of a whole
    // chunk or more then goes straight to the sink unsplit. With 10 bytes free, a 20-byte piece
    // flushes and lands at the start of the empty buffer.
    ChunkOut& append(const char* p, size_t n) {
        if (n > kChunk - used_) {
            flush();
            if (n >= kChunk) {
                pass(std::string_view(p, n));
                return *this;
            }
        }
        text::copyBytes(buf_.get() + used_, p, n);
        used_ += n;
        return *this;
    }
    ChunkOut& append(size_t n, char c) {
        while (n > 0) {
            if (used_ == kChunk) flush();
            const size_t k = std::min(n, kChunk - used_);
            std::memset(buf_.get() + used_, c, k);
            used_ += k;
            n -= k;
        }
        return *this;
    }
    Status finish() {
        flush();
        return status_;
    }

private:
    static constexpr size_t kChunk = 1 << 20;
    void flush() {
        pass(std::string_view(buf_.get(), used_));
        used_ = 0;
    }
    // Empty chunks never reach the sink. Once status_ holds an error, every later chunk is
    // dropped.
    void pass(std::string_view chunk) {
        if (status_.ok() && !chunk.empty()) status_ = sink_.write(chunk);
    }
    Sink& sink_;
    std::unique_ptr<char[]> buf_;
    size_t used_ = 0;
    Status status_;
};

// One open container: members is set for an object and elements for an array; i is the next child
// to write and n the child count.
struct Frame {
    const Value* elements;
    const Member* members;  // null for an array
    size_t i;
    size_t n;
};

// Indents two spaces per level, with each child on its own line and each closing bracket at its
// opener's depth. {"a":[1]} becomes "{", "  \"a\": [", "    1", "  ]", "}". Returns false at the
// first invalid string, leaving the partial output in out.
template <class Out>
bool writeTree(const Value& root, Out& out) {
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
        // The frame is still on the stack, so stack.size() - 1 indents the bracket one level less
        // than the children.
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
            // Sorted members point all over the input; fetch a few ahead.
            if (f.i + 8 < f.n) {
                __builtin_prefetch(f.members[f.i + 8].name.text().data());
                __builtin_prefetch(f.members[f.i + 8].value.text().data());
            }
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
    return ok;
}

}  // namespace

// On failure the string is cut back to its size before the call, so out is left as it was.
Status writeIndented(const Value& root, std::string& out) {
    const size_t mark = out.size();
    if (!writeTree(root, out)) {
        out.resize(mark);
        return Error("invalid UTF-8");
    }
    return Status::success();
}

// By the time a UTF-8 failure is found, earlier chunks may already be in the sink. finish still
// flushes, and the UTF-8 error takes precedence over any sink error.
Status writeIndented(const Value& root, Sink& sink) {
    ChunkOut out(sink);
    const bool ok = writeTree(root, out);
    Status s = out.finish();
    if (!ok) return Error("invalid UTF-8");
    return s;
}

const char* plainRunEnd(const char* p, const char* end) {
    // Dense escapes go byte by byte, long plain runs by the fast scan.
    if (p == end || kEscape.required[static_cast<unsigned char>(*p)] != 0) return p;
    return text::findEscapeNeeded(p, end);
}

size_t writeRequiredEscape(unsigned char c, char* out) {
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
