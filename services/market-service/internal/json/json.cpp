#include "json/json.hpp"

#include <algorithm>
#include <cstring>

#include "json/text.hpp"

namespace ferok::json {

// Bump allocator for node arrays and decoded text. Blocks grow to 1 MiB;
// anything large gets a block of its own so big strings and containers do
// not strand half-used blocks. The outermost container's nodes are not
// copied here: the parser's scratch vector is adopted whole instead, which
// keeps a single huge object from existing twice.
struct Document::Arena {
    std::vector<std::unique_ptr<char[]>> blocks;
    char* cur = nullptr;
    char* lim = nullptr;
    size_t nextBlock = 16 * 1024;
    std::vector<Value> rootValues;
    std::vector<Member> rootMembers;

    char* allocate(size_t n, size_t align) {
        uintptr_t c = (reinterpret_cast<uintptr_t>(cur) + (align - 1)) & ~static_cast<uintptr_t>(align - 1);
        if (cur != nullptr && n <= reinterpret_cast<uintptr_t>(lim) - c) {
            cur = reinterpret_cast<char*>(c + n);
            return reinterpret_cast<char*>(c);
        }
        return allocateSlow(n);
    }

    char* allocateSlow(size_t n) {
        if (n > nextBlock / 4) {
            blocks.emplace_back(new char[n]);
            return blocks.back().get();
        }
        size_t size = nextBlock;
        if (nextBlock < (size_t{1} << 20)) nextBlock *= 2;
        blocks.emplace_back(new char[size]);
        char* b = blocks.back().get();
        cur = b + n;
        lim = b + size;
        return b;
    }

    // Gives back the unused tail of the latest allocation when possible.
    void shrinkLast(char* p, size_t capacity, size_t used) {
        if (p + capacity == cur) cur = p + used;
    }

    template <typename T>
    T* copyOf(const T* src, size_t n) {
        if (n == 0) return nullptr;
        T* dst = reinterpret_cast<T*>(allocate(n * sizeof(T), alignof(T)));
        std::memcpy(static_cast<void*>(dst), static_cast<const void*>(src), n * sizeof(T));
        return dst;
    }
};

namespace {

bool nameLess(const Member& a, const Member& b) { return a.name.text() < b.name.text(); }

// Sorts members by name bytes keeping, for each name, only the member that
// came last. Returns the new count. Stability is what makes "last" mean
// last in input order.
size_t sortMembers(Member* m, size_t n) {
    if (n < 2) return n;
    size_t i = 1;
    while (i < n && nameLess(m[i - 1], m[i])) ++i;
    if (i == n) return n;  // already strictly ascending, the common case
    if (n <= 16) {
        for (; i < n; ++i) {
            Member x = m[i];
            size_t j = i;
            while (j > 0 && nameLess(x, m[j - 1])) {
                m[j] = m[j - 1];
                --j;
            }
            m[j] = x;
        }
    } else {
        std::stable_sort(m, m + n, nameLess);
    }
    size_t w = 0;
    for (size_t r = 0; r < n; ++r) {
        if (r + 1 < n && !nameLess(m[r], m[r + 1])) continue;  // a later one has this name
        m[w++] = m[r];
    }
    return w;
}

std::string quoteByte(unsigned char b) {
    static const char kHex[] = "0123456789abcdef";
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
                s += kHex[b >> 4];
                s += kHex[b & 15];
            } else if ((b >= 0x80 && b <= 0xa0) || b == 0xad) {
                s += "\\u00";
                s += kHex[b >> 4];
                s += kHex[b & 15];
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

int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char* putUtf8(char* o, uint32_t cp) {
    if (cp < 0x80) {
        *o++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *o++ = static_cast<char>(0xc0 | (cp >> 6));
        *o++ = static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        *o++ = static_cast<char>(0xe0 | (cp >> 12));
        *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        *o++ = static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        *o++ = static_cast<char>(0xf0 | (cp >> 18));
        *o++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        *o++ = static_cast<char>(0x80 | (cp & 0x3f));
    }
    return o;
}

inline bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Flags a string value gets from its text alone (for text not produced by
// the reader, which knows them already).
uint64_t textFlags(std::string_view t);

}  // namespace

// Reads one value with an explicit stack of open containers instead of
// recursion. Elements of open containers wait on two scratch stacks (one
// for array elements, one for object members); a closing bracket moves its
// container's run off the top of the stack into the arena in one copy.
class Parser {
public:
    Parser(std::string_view in, Document::Arena& arena)
        : p_(in.data()), end_(in.data() + in.size()), arena_(arena) {}

    bool run(Value& out);
    const char* position() const { return p_; }
    std::string takeError() { return std::move(error_); }

private:
    struct Frame {
        size_t start;
        bool object;
    };

    bool parseString(Value& out);
    bool parseStringSlow(const char* s, const char* q, Value& out);
    bool parseNumber(Value& out);
    bool parseLiteral(const char* word);
    Value closeArray(size_t start, bool outermost);
    Value closeObject(size_t start, bool outermost);

    void skipSpace() {
        // Indented input has long runs of spaces; take them eight at a time.
        while (end_ - p_ >= 8 && text::load8(p_) == text::kOnes * ' ') p_ += 8;
        while (p_ < end_ && isSpace(*p_)) ++p_;
    }

    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }
    bool unexpectedEof() { return fail("unexpected EOF"); }
    bool invalid(const char* at, const char* context) {
        return fail("invalid character " + quoteByte(static_cast<unsigned char>(*at)) + " " + context);
    }

    const char* p_;
    const char* end_;
    Document::Arena& arena_;
    std::vector<Value> values_;
    std::vector<Member> members_;
    std::vector<Frame> frames_;
    std::string error_;
};

bool Parser::run(Value& out) {
    Value v;
    skipSpace();
    if (p_ == end_) return fail("EOF");

value:
    skipSpace();
    if (p_ == end_) return unexpectedEof();
    switch (*p_) {
        case '"':
            ++p_;
            if (!parseString(v)) return false;
            goto have_value;
        case '{':
            if (frames_.size() == kMaxDepth) return fail("exceeded max depth");
            ++p_;
            skipSpace();
            if (p_ == end_) return unexpectedEof();
            if (*p_ == '}') {
                ++p_;
                v = Value(nullptr, 0, Kind::kObject, 0);
                goto have_value;
            }
            if (*p_ != '"') return invalid(p_, "looking for beginning of object key string");
            frames_.push_back({members_.size(), true});
            goto key;
        case '[':
            if (frames_.size() == kMaxDepth) return fail("exceeded max depth");
            ++p_;
            skipSpace();
            if (p_ == end_) return unexpectedEof();
            if (*p_ == ']') {
                ++p_;
                v = Value(nullptr, 0, Kind::kArray, 0);
                goto have_value;
            }
            frames_.push_back({values_.size(), false});
            goto value;
        case 't':
            if (!parseLiteral("true")) return false;
            v = Value::boolean(true);
            goto have_value;
        case 'f':
            if (!parseLiteral("false")) return false;
            v = Value::boolean(false);
            goto have_value;
        case 'n':
            if (!parseLiteral("null")) return false;
            v = Value();
            goto have_value;
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            if (!parseNumber(v)) return false;
            goto have_value;
        default:
            return invalid(p_, "looking for beginning of value");
    }

key:  // at the opening quote of a member name
    {
        ++p_;
        Value name;
        if (!parseString(name)) return false;
        members_.push_back({name, Value()});
        skipSpace();
        if (p_ == end_) return unexpectedEof();
        if (*p_ != ':') return invalid(p_, "after object key");
        ++p_;
        goto value;
    }

have_value:
    if (frames_.empty()) {
        out = v;
        return true;
    }
    if (frames_.back().object) {
        members_.back().value = v;
        skipSpace();
        if (p_ == end_) return unexpectedEof();
        if (*p_ == ',') {
            ++p_;
            skipSpace();
            if (p_ == end_) return unexpectedEof();
            if (*p_ != '"') return invalid(p_, "looking for beginning of object key string");
            goto key;
        }
        if (*p_ == '}') {
            ++p_;
            size_t start = frames_.back().start;
            frames_.pop_back();
            v = closeObject(start, frames_.empty());
            goto have_value;
        }
        return invalid(p_, "after object key:value pair");
    }
    values_.push_back(v);
    skipSpace();
    if (p_ == end_) return unexpectedEof();
    if (*p_ == ',') {
        ++p_;
        goto value;
    }
    if (*p_ == ']') {
        ++p_;
        size_t start = frames_.back().start;
        frames_.pop_back();
        v = closeArray(start, frames_.empty());
        goto have_value;
    }
    return invalid(p_, "after array element");
}

Value Parser::closeArray(size_t start, bool outermost) {
    size_t n = values_.size() - start;
    if (outermost) {
        arena_.rootValues = std::move(values_);
        return Value(arena_.rootValues.data(), n, Kind::kArray, 0);
    }
    Value* dst = arena_.copyOf(values_.data() + start, n);
    values_.resize(start);
    return Value(dst, n, Kind::kArray, 0);
}

Value Parser::closeObject(size_t start, bool outermost) {
    size_t n = sortMembers(members_.data() + start, members_.size() - start);
    if (outermost) {
        members_.resize(start + n);
        arena_.rootMembers = std::move(members_);
        return Value(arena_.rootMembers.data(), n, Kind::kObject, 0);
    }
    Member* dst = arena_.copyOf(members_.data() + start, n);
    members_.resize(start);
    return Value(dst, n, Kind::kObject, 0);
}

bool Parser::parseLiteral(const char* word) {
    // word[0] matched already.
    for (size_t i = 1; word[i] != '\0'; ++i) {
        ++p_;
        if (p_ == end_) return unexpectedEof();
        if (*p_ != word[i]) {
            std::string context = std::string("in literal ") + word + " (expecting '" + word[i] + "')";
            return invalid(p_, context.c_str());
        }
    }
    ++p_;
    return true;
}

bool Parser::parseNumber(Value& out) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const char* s = p_;
    if (*p_ == '-') {
        ++p_;
        if (p_ == end_) return unexpectedEof();
        if (!digit(*p_)) return invalid(p_, "in numeric literal");
    }
    if (*p_ == '0') {
        ++p_;
    } else {
        while (p_ < end_ && digit(*p_)) ++p_;
    }
    if (p_ < end_ && *p_ == '.') {
        ++p_;
        if (p_ == end_) return unexpectedEof();
        if (!digit(*p_)) return invalid(p_, "after decimal point in numeric literal");
        while (p_ < end_ && digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
        ++p_;
        if (p_ == end_) return unexpectedEof();
        if (*p_ == '+' || *p_ == '-') {
            ++p_;
            if (p_ == end_) return unexpectedEof();
        }
        if (!digit(*p_)) return invalid(p_, "in exponent of numeric literal");
        while (p_ < end_ && digit(*p_)) ++p_;
    }
    out = Value(s, static_cast<size_t>(p_ - s), Kind::kNumber, 0);
    return true;
}

bool Parser::parseString(Value& out) {
    // Most strings are plain or valid UTF-8 without escapes: those stay a
    // view into the input.
    const char* s = p_;
    const char* q = s;
    for (;;) {
        q = text::findStringSpecial(q, end_);
        if (q == end_) return unexpectedEof();
        unsigned char c = static_cast<unsigned char>(*q);
        if (c == '"') {
            out = Value(s, static_cast<size_t>(q - s), Kind::kString, 0);
            p_ = q + 1;
            return true;
        }
        if (c >= 0x80) {
            size_t n = text::utf8SequenceLength(q, end_);
            if (n != 0) {
                q += n;
                continue;
            }
        }
        return parseStringSlow(s, q, out);
    }
}

bool Parser::parseStringSlow(const char* s, const char* q, Value& out) {
    // [s, q) is known good. Find where the string stops (its closing quote,
    // a control byte or the end of input) to size the buffer: decoding
    // never makes text longer except that an ill-formed byte (1 byte)
    // becomes U+FFFD (3 bytes), handled by regrowing once to the bound.
    const char* stop = q;
    for (;;) {
        stop = text::findEscapeNeeded(stop, end_);
        if (stop == end_ || *stop != '\\') break;
        stop = end_ - stop > 2 ? stop + 2 : end_;
    }
    size_t capacity = static_cast<size_t>(stop - s);
    bool grown = false;
    char* buf = arena_.allocate(capacity, 1);
    std::memcpy(buf, s, static_cast<size_t>(q - s));
    char* o = buf + (q - s);
    uint64_t flags = 0;
    const char* r = q;

    for (;;) {
        const char* t = text::findStringSpecial(r, end_);
        std::memcpy(o, r, static_cast<size_t>(t - r));
        o += t - r;
        r = t;
        if (r == end_) return unexpectedEof();
        unsigned char c = static_cast<unsigned char>(*r);
        if (c == '"') break;
        if (c >= 0x80) {
            size_t n = text::utf8SequenceLength(r, end_);
            if (n != 0) {
                std::memcpy(o, r, n);
                o += n;
                r += n;
                continue;
            }
            if (!grown) {
                grown = true;
                size_t bigger = 3 * capacity;
                char* nb = arena_.allocate(bigger, 1);
                std::memcpy(nb, buf, static_cast<size_t>(o - buf));
                o = nb + (o - buf);
                buf = nb;
                capacity = bigger;
            }
            *o++ = '\xef';
            *o++ = '\xbf';
            *o++ = '\xbd';
            ++r;
            continue;
        }
        if (c < 0x20) return invalid(r, "in string literal");
        // A backslash.
        ++r;
        if (r == end_) return unexpectedEof();
        switch (*r) {
            case '"': *o++ = '"'; flags |= Value::kEscapeFlag; break;
            case '\\': *o++ = '\\'; flags |= Value::kEscapeFlag; break;
            case '/': *o++ = '/'; break;
            case 'b': *o++ = '\b'; flags |= Value::kEscapeFlag; break;
            case 'f': *o++ = '\f'; flags |= Value::kEscapeFlag; break;
            case 'n': *o++ = '\n'; flags |= Value::kEscapeFlag; break;
            case 'r': *o++ = '\r'; flags |= Value::kEscapeFlag; break;
            case 't': *o++ = '\t'; flags |= Value::kEscapeFlag; break;
            case 'u': {
                uint32_t cp = 0;
                for (int i = 1; i <= 4; ++i) {
                    if (end_ - r <= i) {
                        r = end_;
                        return unexpectedEof();
                    }
                    int h = hexValue(static_cast<unsigned char>(r[i]));
                    if (h < 0) return invalid(r + i, "in \\u hexadecimal character escape");
                    cp = cp << 4 | static_cast<uint32_t>(h);
                }
                r += 4;
                if (cp >= 0xd800 && cp <= 0xdbff) {
                    // Only a directly following \u low surrogate completes
                    // the pair; otherwise this escape alone is replaced.
                    uint32_t lo = 0;
                    bool pair = end_ - r > 6 && r[1] == '\\' && r[2] == 'u';
                    for (int i = 3; pair && i <= 6; ++i) {
                        int h = hexValue(static_cast<unsigned char>(r[i]));
                        if (h < 0) pair = false;
                        lo = lo << 4 | static_cast<uint32_t>(h);
                    }
                    if (pair && lo >= 0xdc00 && lo <= 0xdfff) {
                        cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
                        r += 6;
                    } else {
                        cp = 0xfffd;
                    }
                } else if (cp >= 0xdc00 && cp <= 0xdfff) {
                    cp = 0xfffd;
                }
                if (cp < 0x20 || cp == '"' || cp == '\\') flags |= Value::kEscapeFlag;
                o = putUtf8(o, cp);
                break;
            }
            default:
                return invalid(r, "in string escape code");
        }
        ++r;
    }
    size_t used = static_cast<size_t>(o - buf);
    arena_.shrinkLast(buf, capacity, used);
    out = Value(buf, used, Kind::kString, flags);
    p_ = r + 1;
    return true;
}

namespace {

uint64_t textFlags(std::string_view t) {
    uint64_t flags = 0;
    if (text::findEscapeNeeded(t.data(), t.data() + t.size()) != t.data() + t.size()) flags |= 0x10;
    if (!isValidUtf8(t)) flags |= 0x20;
    return flags;
}

}  // namespace

bool isValidUtf8(std::string_view s) {
    const char* p = s.data();
    const char* end = p + s.size();
    while (p < end) {
        while (end - p >= 8 && (text::load8(p) & text::kHighs) == 0) p += 8;
        if (p == end) break;
        if (static_cast<unsigned char>(*p) < 0x80) {
            ++p;
            continue;
        }
        size_t n = text::utf8SequenceLength(p, end);
        if (n == 0) return false;
        p += n;
    }
    return true;
}

Document::Document() : arena_(std::make_unique<Arena>()) {}
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

Result<Document> Document::parse(std::string_view input) {
    Document doc;
    Parser parser(input, *doc.arena_);
    Value root;
    if (!parser.run(root)) return Error(parser.takeError());
    doc.root_ = root;
    const char* after = parser.position();
    doc.rest_ = std::string_view(after, static_cast<size_t>(input.data() + input.size() - after));
    return doc;
}

bool Document::onlyWhiteSpaceFollows() const {
    for (char c : rest_) {
        if (!isSpace(c)) return false;
    }
    return true;
}

Value Document::makeString(std::string_view t) {
    static_assert(Value::kEscapeFlag == 0x10 && Value::kInvalidFlag == 0x20);
    const char* p = arena_->copyOf(t.data(), t.size());
    return Value(p, t.size(), Kind::kString, textFlags(t));
}

Value Document::makeObject(std::initializer_list<std::pair<std::string_view, Value>> members) {
    return makeObject(std::span<const std::pair<std::string_view, Value>>(members.begin(), members.size()));
}

Value Document::makeObject(std::span<const std::pair<std::string_view, Value>> members) {
    if (members.empty()) return Value(nullptr, 0, Kind::kObject, 0);
    std::vector<Member> m;
    m.reserve(members.size());
    for (const auto& [name, v] : members) m.push_back({makeString(name), v});
    size_t n = sortMembers(m.data(), m.size());
    return Value(arena_->copyOf(m.data(), n), n, Kind::kObject, 0);
}

Value Document::withMember(const Value& object, std::string_view name, Value v) {
    std::span<const Member> old = object.members();
    auto it = std::lower_bound(old.begin(), old.end(), name,
                               [](const Member& m, std::string_view n) { return m.name.text() < n; });
    size_t at = static_cast<size_t>(it - old.begin());
    bool replace = it != old.end() && it->name.text() == name;
    size_t n = old.size() + (replace ? 0 : 1);
    Member* dst = reinterpret_cast<Member*>(arena_->allocate(n * sizeof(Member), alignof(Member)));
    std::copy(old.begin(), it, dst);
    dst[at] = {makeString(name), v};
    std::copy(it + (replace ? 1 : 0), old.end(), dst + at + 1);
    return Value(dst, n, Kind::kObject, 0);
}

const Value* Value::find(std::string_view name) const {
    std::span<const Member> m = members();
    auto it = std::lower_bound(m.begin(), m.end(), name,
                               [](const Member& a, std::string_view n) { return a.name.text() < n; });
    if (it == m.end() || it->name.text() != name) return nullptr;
    return &it->value;
}

}  // namespace ferok::json
