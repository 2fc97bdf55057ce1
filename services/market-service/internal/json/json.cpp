#include "json/json.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "json/text.hpp"

namespace ferok::json {

// Bump allocator for node arrays and decoded text. Blocks grow to 8 MiB;
// anything large gets a block of its own so big strings and containers do
// not strand half-used blocks. The outermost container's nodes are not
// copied here when they can stay where the parser gathered them: its
// scratch vector is adopted whole instead, which keeps a single huge
// container from existing twice.
namespace {

// Blocks of 2 MiB and more are mapped on huge-page boundaries and marked
// for transparent huge pages: first touching fresh memory is what a large
// document costs most, and huge pages take one fault per 2 MiB instead of
// one per 4 KiB.
constexpr size_t kHugePage = size_t{2} << 20;

struct BlockFree {
    size_t mapped = 0;  // length of the mapping, or 0 for new[]
    void operator()(char* p) const {
        if (mapped != 0) {
            ::munmap(p, mapped);
        } else {
            delete[] p;
        }
    }
};
using Block = std::unique_ptr<char[], BlockFree>;

// Marks the huge-page-aligned part of [p, p + n) for transparent huge pages.
void adviseHuge(void* p, size_t n) {
#ifdef MADV_HUGEPAGE
    const uintptr_t start = (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHugePage - 1);
    if (end > start) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
    (void)p;
    (void)n;
#endif
}

Block newBlock(size_t n) {
    if (n >= kHugePage) {
        const size_t len = (n + kHugePage - 1) & ~(kHugePage - 1);
        // Over-map by one huge page and trim, to start on a boundary.
        void* raw = ::mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw != MAP_FAILED) {
            const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
            const uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
            if (aligned > start) ::munmap(raw, aligned - start);
            const uintptr_t tail = aligned + len;
            const uintptr_t end = start + len + kHugePage;
            if (end > tail) ::munmap(reinterpret_cast<void*>(tail), end - tail);
            char* p = reinterpret_cast<char*>(aligned);
#ifdef MADV_HUGEPAGE
            (void)::madvise(p, len, MADV_HUGEPAGE);
#endif
            return Block(p, BlockFree{len});
        }
    }
    return Block(new char[n]);
}

}  // namespace

struct Document::Arena {
    std::vector<Block> blocks;
    char* cur = nullptr;
    char* lim = nullptr;
    size_t nextBlock = 16 * 1024;
    std::vector<Value> rootValues;
    std::vector<Member> rootMembers;

    char* allocate(size_t n, size_t align) {
        uintptr_t c = (reinterpret_cast<uintptr_t>(cur) + (align - 1)) & ~static_cast<uintptr_t>(align - 1);
        uintptr_t l = reinterpret_cast<uintptr_t>(lim);
        if (cur != nullptr && c <= l && n <= l - c) {
            cur = reinterpret_cast<char*>(c + n);
            return reinterpret_cast<char*>(c);
        }
        return allocateSlow(n);
    }

    char* allocateSlow(size_t n) {
        if (n > nextBlock / 4) return dedicated(n);
        size_t size = nextBlock;
        if (nextBlock < (size_t{8} << 20)) nextBlock *= 2;
        blocks.push_back(newBlock(size));
        char* b = blocks.back().get();
        cur = b + n;
        lim = b + size;
        return b;
    }

    // Free space at the end of the current block, made at least `room`
    // bytes (by starting a new block) when it is smaller. Nothing is
    // allocated until commit(); allocate() must not be called in between.
    char* tail(size_t room) {
        if (cur == nullptr || static_cast<size_t>(lim - cur) < room) allocateSlow(0);
        return cur;
    }
    char* tailEnd() const { return lim; }
    void commit(size_t n) { cur += n; }

    // A block of n bytes of its own, leaving the current block as it is.
    char* dedicated(size_t n) {
        blocks.push_back(newBlock(n));
        return blocks.back().get();
    }
    // Frees the block made just before the latest one (a string buffer
    // that was outgrown).
    void dropBeforeLast() { blocks.erase(blocks.end() - 2); }

    template <typename T>
    T* copyOf(const T* src, size_t n) {
        if (n == 0) return nullptr;
        T* dst = reinterpret_cast<T*>(allocate(n * sizeof(T), alignof(T)));
        std::memcpy(static_cast<void*>(dst), static_cast<const void*>(src), n * sizeof(T));
        return dst;
    }
};

namespace {

bool nameLess(const Member& a, const Member& b) {
    std::string_view x = a.name.text(), y = b.name.text();
    return text::bytesLess(x.data(), x.size(), y.data(), y.size());
}

// The first eight bytes of a name, zero-padded, as a big-endian number:
// comparing keys orders names by bytes except when the keys are equal.
uint64_t prefixKey(std::string_view n) {
    auto be64 = [](uint64_t x) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        return x;
#else
        return __builtin_bswap64(x);
#endif
    };
    const char* p = n.data();
    size_t len = n.size();
    if (len >= 8) return be64(text::load8(p));
    if (len >= 4) {
        // Two overlapping 4-byte loads; the overlap holds equal bytes.
        uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + len - 4, 4);
        uint64_t hi = be64(a) & 0xffffffff00000000ull;
        uint64_t lo = (be64(b) >> 32) << (8 * (8 - len));
        return hi | lo;
    }
    uint64_t k = 0;
    for (size_t i = 0; i < len; ++i) k |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (56 - 8 * i);
    return k;
}

// Keeps, of each run of equal names in sorted m, only the last member.
template <typename Same>
size_t dropEarlierDuplicates(Member* m, size_t n, Same same) {
    size_t w = 0;
    while (w + 1 < n && !same(w, w + 1)) ++w;  // nothing moves before the first repeat
    if (w + 1 >= n) return n;
    for (size_t r = w; r < n; ++r) {
        if (r + 1 < n && same(r, r + 1)) continue;
        m[w++] = m[r];
    }
    return w;
}

// sortMembers for large objects, writing the result to dst (room for n
// members) and returning how many it wrote. n must be below 2^32.
//
// Sorting 32-byte (key, position) pairs is far cheaper than moving members
// around and chasing their names. The key is 24 name bytes from some depth
// on: all pairs are sorted on the first 24 bytes, then each run that still
// ties (same bytes, both names longer) on the next 24, and so on. A name
// that ends inside the window sorts before the longer ones (it is their
// prefix) and equal names go by input position, which keeps the sort
// stable. The pairs are sorted in dst itself, then each slot is replaced
// by the member it names: slot j is read before anything is written to it,
// so no third array is needed.
struct SortKey {
    uint64_t w[3];  // name bytes [depth, depth + 24), zero-padded
    uint32_t at;    // input position
    uint32_t rest;  // level << 8 | name bytes left from depth, capped at 25
};
static_assert(sizeof(SortKey) == sizeof(Member));

size_t sortLargeInto(const Member* m, size_t n, Member* dst) {
    constexpr size_t kWindow = 24;
    SortKey* keys = reinterpret_cast<SortKey*>(static_cast<void*>(dst));
    // rest holds the window's level (depth / 24) above its low byte, so
    // keys from different levels never look alike.
    auto fill = [&](SortKey& k, size_t depth) {
        std::string_view t = m[k.at].name.text();
        t = t.substr(std::min(depth, t.size()));
        for (size_t i = 0; i < 3; ++i) k.w[i] = prefixKey(t.substr(std::min(8 * i, t.size())));
        k.rest = static_cast<uint32_t>((depth / kWindow) << 8 | std::min(t.size(), kWindow + 1));
    };
    auto isLong = [](const SortKey& k) { return (k.rest & 0xff) > kWindow; };
    auto sameWindow = [](const SortKey& a, const SortKey& b) {
        return a.w[0] == b.w[0] && a.w[1] == b.w[1] && a.w[2] == b.w[2];
    };
    for (size_t i = 0; i < n; ++i) {
        keys[i].at = static_cast<uint32_t>(i);
        fill(keys[i], 0);
    }
    struct Run {
        size_t begin, end, depth;
    };
    std::vector<Run> work{{0, n, 0}};
    bool first = true;
    while (!work.empty()) {
        Run run = work.back();
        work.pop_back();
        if (!first) {
            for (size_t i = run.begin; i < run.end; ++i) fill(keys[i], run.depth);
        }
        first = false;
        std::sort(keys + run.begin, keys + run.end, [&](const SortKey& a, const SortKey& b) {
            for (size_t i = 0; i < 3; ++i) {
                if (a.w[i] != b.w[i]) return a.w[i] < b.w[i];
            }
            bool aLong = isLong(a), bLong = isLong(b);
            if (aLong || bLong) return !aLong && bLong;  // two long ones tie for now
            return a.rest != b.rest ? a.rest < b.rest : a.at < b.at;
        });
        for (size_t i = run.begin; i < run.end;) {
            size_t j = i + 1;
            if (isLong(keys[i])) {
                while (j < run.end && sameWindow(keys[j], keys[i]) && isLong(keys[j])) ++j;
                if (j - i > 1) work.push_back({i, j, run.depth + kWindow});
            }
            i = j;
        }
    }
    // Mark all but the last of each name. Neighbours at level 0 with the
    // same window and length are the same name; deeper ones (names over 24
    // bytes) may come from runs with different prefixes, so they are
    // compared whole.
    for (size_t j = 0; j + 1 < n; ++j) {
        if (sameWindow(keys[j], keys[j + 1]) && keys[j].rest == keys[j + 1].rest &&
            (keys[j].rest <= kWindow || m[keys[j].at].name.text() == m[keys[j + 1].at].name.text())) {
            keys[j].rest = UINT32_MAX;
        }
    }
    size_t w = 0;
    for (size_t j = 0; j < n; ++j) {
        SortKey k = keys[j];
        if (k.rest == UINT32_MAX) continue;
        std::memcpy(static_cast<void*>(dst + w), static_cast<const void*>(m + k.at), sizeof(Member));
        ++w;
    }
    return w;
}

// Sorts members by name bytes keeping, for each name, only the member that
// came last. Returns the new count. Stability is what makes "last" mean
// last in input order. Small objects (nearly all of them) are
// insertion-sorted on prefix keys, which settles most comparisons with one
// integer compare. The parser sends large ones to sortLargeInto instead;
// this stable_sort path serves made objects.
size_t sortMembers(Member* m, size_t n) {
    if (n < 2) return n;
    if (n > 16) {
        size_t i = 1;
        while (i < n && nameLess(m[i - 1], m[i])) ++i;
        if (i == n) return n;
        std::stable_sort(m, m + n, nameLess);
        return dropEarlierDuplicates(m, n, [m](size_t a, size_t b) { return !nameLess(m[a], m[b]); });
    }
    uint64_t key[16];
    for (size_t i = 0; i < n; ++i) key[i] = prefixKey(m[i].name.text());
    auto less = [&](uint64_t ka, const Member& a, uint64_t kb, const Member& b) {
        return ka != kb ? ka < kb : nameLess(a, b);
    };
    for (size_t i = 1; i < n; ++i) {
        uint64_t k = key[i];
        if (less(key[i - 1], m[i - 1], k, m[i])) continue;  // in place already
        Member x = m[i];
        size_t j = i;
        while (j > 0 && less(k, x, key[j - 1], m[j - 1])) {
            m[j] = m[j - 1];
            key[j] = key[j - 1];
            --j;
        }
        m[j] = x;
        key[j] = k;
    }
    return dropEarlierDuplicates(m, n, [&](size_t a, size_t b) { return !less(key[a], m[a], key[b], m[b]); });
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

struct HexTable {
    signed char v[256];
    constexpr HexTable() : v() {
        for (int c = 0; c < 256; ++c) v[c] = -1;
        for (int c = 0; c < 10; ++c) v['0' + c] = static_cast<signed char>(c);
        for (int c = 0; c < 6; ++c) v['a' + c] = v['A' + c] = static_cast<signed char>(10 + c);
    }
};
constexpr HexTable kHexTable;

inline int hexValue(unsigned char c) { return kHexTable.v[c]; }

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

size_t escapedSizeOf(std::string_view t);

}  // namespace

// Reads one value with an explicit stack of open containers instead of
// recursion. Elements of open containers wait on two scratch stacks (one
// for array elements, one for object members); a closing bracket moves its
// container's run off the top of the stack into the arena in one copy.
class Parser {
public:
    static constexpr size_t kHeader = Value::kHeaderSize;

    Parser(std::string_view in, Document::Arena& arena)
        : p_(in.data()), end_(in.data() + in.size()), arena_(arena) {
        // The scratch stacks get room up front for what the input can hold
        // (a value takes at least two bytes, a member five), so that they
        // never grow by copying; room not used is never touched and costs
        // no memory. The largest container is adopted as it stands.
        constexpr size_t kCap = size_t{1} << 30;
        if (in.size() >= kHugePage) {
            try {
                values_.reserve(std::min(in.size() / 2, kCap / sizeof(Value)));
                members_.reserve(std::min(in.size() / 5, kCap / sizeof(Member)));
            } catch (const std::bad_alloc&) {
                // Address space is limited (ulimit -v): grow as needed instead.
            }
            adviseHuge(values_.data(), values_.capacity() * sizeof(Value));
            adviseHuge(members_.data(), members_.capacity() * sizeof(Member));
        }
    }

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
        // Most calls find no white space at all; indented input has long
        // runs of it, taken sixteen bytes at a time.
        if (p_ < end_ && static_cast<unsigned char>(*p_) > ' ') return;
        p_ = text::skipWhiteSpace(p_, end_);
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
    Member* m = members_.data() + start;
    size_t count = members_.size() - start;
    if (count > 16 && count <= UINT32_MAX) {
        size_t i = 1;
        while (i < count && nameLess(m[i - 1], m[i])) ++i;
        if (i < count) {
            Member* dst = reinterpret_cast<Member*>(arena_.allocate(count * sizeof(Member), alignof(Member)));
            size_t n = sortLargeInto(m, count, dst);
            if (outermost) {
                members_ = std::vector<Member>();  // the scratch is not needed any more
            } else {
                members_.resize(start);
            }
            return Value(dst, n, Kind::kObject, 0);
        }
    }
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
    // [s, q) is known good. Decode straight into the free end of the
    // arena's current block; only a string that outgrows it gets a block
    // of its own.
    char* buf = arena_.tail(256);
    char* lim = arena_.tailEnd();
    bool inTail = true;
    char* o = buf;
    const char* r = s;
    size_t extra = 0;  // bytes that escaping for output adds, see Value::escapedSize

    // Makes room for n more bytes, doubling into a block of the string's
    // own when the tail is outgrown (dropping the previous such block).
    auto room = [&](size_t n) {
        if (static_cast<size_t>(lim - o) >= n) return;
        size_t used = static_cast<size_t>(o - buf);
        size_t capacity = std::max(used + n, 2 * static_cast<size_t>(lim - buf));
        char* nb = arena_.dedicated(capacity);
        std::memcpy(nb, buf, used);
        if (!inTail) arena_.dropBeforeLast();
        buf = nb;
        o = nb + used;
        lim = nb + capacity;
        inTail = false;
    };

    room(kHeader + static_cast<size_t>(q - s));
    o += kHeader;
    text::copyBytes(o, s, static_cast<size_t>(q - s));
    o += q - s;
    r = q;

    for (;;) {
        if (r < end_ && *r == '\\') {
            room(4);  // back-to-back escapes skip the scan
        } else {
            const char* t = text::findStringSpecial(r, end_);
            room(static_cast<size_t>(t - r) + 4);  // the run and what follows it
            text::copyBytes(o, r, static_cast<size_t>(t - r));
            o += t - r;
            r = t;
            if (r == end_) return unexpectedEof();
        }
        unsigned char c = static_cast<unsigned char>(*r);
        if (c == '"') break;
        if (c >= 0x80) {
            size_t n = text::utf8SequenceLength(r, end_);
            if (n != 0) {
                text::copyBytes(o, r, n);
                o += n;
                r += n;
                continue;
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
            case '"': *o++ = '"'; ++extra; break;
            case '\\': *o++ = '\\'; ++extra; break;
            case '/': *o++ = '/'; break;
            case 'b': *o++ = '\b'; ++extra; break;
            case 'f': *o++ = '\f'; ++extra; break;
            case 'n': *o++ = '\n'; ++extra; break;
            case 'r': *o++ = '\r'; ++extra; break;
            case 't': *o++ = '\t'; ++extra; break;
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
                if (cp == '"' || cp == '\\' || cp == '\b' || cp == '\t' || cp == '\n' || cp == '\f' || cp == '\r') {
                    extra += 1;
                } else if (cp < 0x20) {
                    extra += 5;
                }
                o = putUtf8(o, cp);
                break;
            }
            default:
                return invalid(r, "in string escape code");
        }
        ++r;
    }
    size_t used = static_cast<size_t>(o - buf) - kHeader;
    if (inTail) arena_.commit(kHeader + used);
    uint64_t escaped = used + extra;
    std::memcpy(buf, &escaped, kHeader);
    out = Value(buf + kHeader, used, Kind::kString, extra != 0 ? Value::kEscapeFlag : 0);
    p_ = r + 1;
    return true;
}

namespace {

// The size of t written with the escapes output needs (see
// Value::escapedSize).
size_t escapedSizeOf(std::string_view t) {
    size_t n = t.size();
    const char* p = t.data();
    const char* end = p + t.size();
    for (;;) {
        p = text::findEscapeNeeded(p, end);
        if (p == end) return n;
        char c = *p++;
        bool shortForm = c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
        n += shortForm ? 1 : 5;
    }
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
    // Like decoded text, made text needing escapes carries its escaped
    // size in a header just before it.
    char* p = arena_->allocate(Value::kHeaderSize + t.size(), 1);
    uint64_t escaped = escapedSizeOf(t);
    std::memcpy(p, &escaped, Value::kHeaderSize);
    std::memcpy(p + Value::kHeaderSize, t.data(), t.size());
    uint64_t flags = (escaped != t.size() ? Value::kEscapeFlag : 0) | (isValidUtf8(t) ? 0 : Value::kInvalidFlag);
    return Value(p + Value::kHeaderSize, t.size(), Kind::kString, flags);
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
