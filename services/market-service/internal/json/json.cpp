#include "json/json.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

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

// Keeps, of each run of equal names in sorted m, only the last member (the
// first with keepFirst). same(a, b) compares positions not yet written.
template <typename Same>
size_t dropDuplicates(Member* m, size_t n, bool keepFirst, Same same) {
    size_t w = 0;
    while (w + 1 < n && !same(w, w + 1)) ++w;  // nothing moves before the first repeat
    if (w + 1 >= n) return n;
    if (keepFirst) {
        // Slots below w hold kept members, so r - 1 >= w is still as read.
        ++w;
        for (size_t r = w; r < n; ++r) {
            if (same(r - 1, r)) continue;
            m[w++] = m[r];
        }
        return w;
    }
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

size_t sortLargeInto(const Member* m, size_t n, Member* dst, bool keepFirst) {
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
    // Mark all but the last (or first) of each name. Neighbours with the
    // same window and rest are compared whole: names over 24 bytes may come
    // from runs with different prefixes, and the level in rest wraps for
    // names beyond 2^24 windows, so equal keys prove nothing by themselves.
    // Equal keys of distinct names are rare; real repeats are what costs.
    auto same = [&](size_t a, size_t b) {
        return sameWindow(keys[a], keys[b]) && keys[a].rest == keys[b].rest &&
               m[keys[a].at].name.text() == m[keys[b].at].name.text();
    };
    if (keepFirst) {
        for (size_t j = n; j-- > 1;) {
            if (same(j - 1, j)) keys[j].rest = UINT32_MAX;
        }
    } else {
        for (size_t j = 0; j + 1 < n; ++j) {
            if (same(j, j + 1)) keys[j].rest = UINT32_MAX;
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
size_t sortMembers(Member* m, size_t n, bool keepFirst = false) {
    if (n < 2) return n;
    if (n > 16) {
        size_t i = 1;
        while (i < n && nameLess(m[i - 1], m[i])) ++i;
        if (i == n) return n;
        std::stable_sort(m, m + n, nameLess);
        return dropDuplicates(m, n, keepFirst, [m](size_t a, size_t b) { return !nameLess(m[a], m[b]); });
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
    return dropDuplicates(m, n, keepFirst, [&](size_t a, size_t b) { return !less(key[a], m[a], key[b], m[b]); });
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

    Parser(std::string_view in, Document::Arena& arena, const ParseOptions& options)
        : begin_(in.data()),
          p_(in.data()),
          end_(in.data() + in.size()),
          arena_(arena),
          strict_(options.strict),
          keepFirst_(!options.strict && options.duplicates == Duplicates::kKeepFirst),
          pathRoot_(options.pathRoot) {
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
    Error takeError() { return Error(std::move(error_), code_); }

    // Strict reading: fails unless only white space follows the value.
    bool checkNothingFollows();
    // Strict reading, after a failure: an object still open may hold a
    // repeated name before the failure's position; that offence, being the
    // first in the input, replaces the error.
    void preferEarlierDuplicate();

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
    bool closeObject(size_t start, bool outermost, Value& out);

    void skipSpace() {
        // Most calls find no white space at all; indented input has long
        // runs of it, taken sixteen bytes at a time.
        if (p_ < end_ && static_cast<unsigned char>(*p_) > ' ') return;
        p_ = text::skipWhiteSpace(p_, end_);
    }

    bool fail(std::string message, int code, const char* at) {
        error_ = std::move(message);
        code_ = code;
        errorAt_ = at;
        return false;
    }
    bool unexpectedEof() { return fail("unexpected EOF", kSyntaxError, end_); }
    bool invalid(const char* at, const char* context) {
        return fail("invalid character " + quoteByte(static_cast<unsigned char>(*at)) + " " + context,
                    kSyntaxError, at);
    }
    bool tooDeep() { return fail("exceeded max depth", kDepthError, p_); }

    // Strict offences. what names the offence; the position and path are
    // added here.
    bool strictFail(std::string what, int code, const char* at, const std::string& path, bool after = false);
    bool badUtf8(const char* at, bool inName);
    // True when [at, end) is shorter than a \uXXXX escape and could begin one.
    bool cutInsideEscape(const char* at) const {
        static constexpr char kShape[] = "\\uxxxx";
        if (end_ - at >= 6) return false;
        for (const char* q = at; q < end_; ++q) {
            char want = kShape[q - at];
            if (want == 'x' ? hexValue(static_cast<unsigned char>(*q)) < 0 : *q != want) return false;
        }
        return true;
    }
    bool loneSurrogate(const char* backslash, bool inName);
    // Index in members_ of the earliest member whose name repeats an
    // earlier one in [begin, end), or SIZE_MAX.
    size_t firstRepeat(size_t begin, size_t end) const;
    // End in members_ of the members of the object frame at index f.
    size_t membersEnd(size_t f) const;
    // Path of the value being read inside the first `frames` open frames.
    std::string pathOf(size_t frames) const;
    bool duplicateAt(size_t frame, size_t member);

    const char* begin_;
    const char* p_;
    const char* end_;
    Document::Arena& arena_;
    const bool strict_;
    const bool keepFirst_;
    const std::string_view pathRoot_;
    std::vector<Value> values_;
    std::vector<Member> members_;
    std::vector<size_t> nameAt_;  // strict: input offset of each name in members_
    std::vector<Frame> frames_;
    std::string error_;
    bool inName_ = false;  // the string being read is a member name
    int code_ = 0;
    const char* errorAt_ = nullptr;
};

bool Parser::run(Value& out) {
    Value v;
    skipSpace();
    if (p_ == end_) return fail("EOF", kSyntaxError, p_);

value:
    skipSpace();
    if (p_ == end_) return unexpectedEof();
    switch (*p_) {
        case '"':
            ++p_;
            if (!parseString(v)) return false;
            goto have_value;
        case '{':
            if (frames_.size() == kMaxDepth) return tooDeep();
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
            if (frames_.size() == kMaxDepth) return tooDeep();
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
        if (strict_) nameAt_.push_back(static_cast<size_t>(p_ - begin_));
        ++p_;
        Value name;
        inName_ = true;
        if (!parseString(name)) return false;
        inName_ = false;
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
            size_t start = frames_.back().start;
            if (strict_ && members_.size() - start <= 16) {
                size_t r = firstRepeat(start, members_.size());
                if (r != SIZE_MAX) return duplicateAt(frames_.size() - 1, r);
            }
            ++p_;
            frames_.pop_back();
            if (!closeObject(start, frames_.empty(), v)) return false;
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

namespace {

// A member name as a message shows it: quoted, control characters (C0,
// DEL, C1) escaped, cut to 64 bytes on a character boundary.
std::string quoteName(std::string_view name) {
    static const char kHex[] = "0123456789abcdef";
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
        s += "\\u00";
        s += kHex[code >> 4];
        s += kHex[code & 15];
    }
    s += '"';
    if (cut) s += "...";
    return s;
}

bool isIdentifier(std::string_view name) {
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (name.empty() || name.size() > 64 || !letter(name[0])) return false;
    for (char c : name) {
        if (!letter(c) && !(c >= '0' && c <= '9')) return false;
    }
    return true;
}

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

}  // namespace

bool Parser::strictFail(std::string what, int code, const char* at, const std::string& path, bool after) {
    size_t line = 1;
    const char* lineStart = begin_;
    for (const char* q = begin_; q < at; ++q) {
        q = static_cast<const char*>(std::memchr(q, '\n', static_cast<size_t>(at - q)));
        if (q == nullptr) break;
        ++line;
        lineStart = q + 1;
    }
    size_t column = static_cast<size_t>(at - lineStart) + 1;
    what += " at line " + std::to_string(line) + ", column " + std::to_string(column) + (after ? " (after " : " (in ") +
            path + ")";
    return fail(std::move(what), code, at);
}

bool Parser::badUtf8(const char* at, bool inName) {
    static const char kHex[] = "0123456789abcdef";
    unsigned char c = static_cast<unsigned char>(*at);
    std::string what = "invalid UTF-8 byte 0x";
    what += kHex[c >> 4];
    what += kHex[c & 15];
    what += inName ? " in member name" : " in string";
    return strictFail(std::move(what), kInvalidUtf8, at, pathOf(inName ? frames_.size() - 1 : frames_.size()));
}

bool Parser::loneSurrogate(const char* backslash, bool inName) {
    std::string what = "lone surrogate " + std::string(backslash, 6) + (inName ? " in member name" : " in string");
    return strictFail(std::move(what), kLoneSurrogate, backslash,
                      pathOf(inName ? frames_.size() - 1 : frames_.size()));
}

size_t Parser::membersEnd(size_t f) const {
    for (size_t i = f + 1; i < frames_.size(); ++i) {
        if (frames_[i].object) return frames_[i].start;
    }
    return members_.size();
}

std::string Parser::pathOf(size_t frames) const {
    std::string path(pathRoot_);
    for (size_t f = 0; f < frames; ++f) {
        if (frames_[f].object) {
            appendPathStep(path, members_[membersEnd(f) - 1].name.text());
            continue;
        }
        size_t end = values_.size();
        for (size_t i = f + 1; i < frames_.size(); ++i) {
            if (!frames_[i].object) {
                end = frames_[i].start;
                break;
            }
        }
        path += '[';
        path += std::to_string(end - frames_[f].start);
        path += ']';
    }
    return path;
}

size_t Parser::firstRepeat(size_t begin, size_t end) const {
    const size_t n = end - begin;
    if (n < 2) return SIZE_MAX;
    size_t first = SIZE_MAX;
    auto name = [&](size_t i) { return members_[i].name.text(); };
    if (n <= 16) {
        for (size_t j = begin + 1; j < end && first == SIZE_MAX; ++j) {
            for (size_t i = begin; i < j; ++i) {
                if (name(i) == name(j)) {
                    first = j;
                    break;
                }
            }
        }
        return first;
    }
    // Stably sorted, each run of equal names starts with its first
    // occurrence; every later one is a repeat, the earliest of them wins.
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = begin + i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        std::string_view x = name(a), y = name(b);
        return text::bytesLess(x.data(), x.size(), y.data(), y.size());
    });
    for (size_t k = 1; k < n; ++k) {
        if (name(order[k - 1]) == name(order[k])) first = std::min(first, order[k]);
    }
    return first;
}

bool Parser::duplicateAt(size_t frame, size_t member) {
    std::string_view name = members_[member].name.text();
    std::string path = pathOf(frame);
    appendPathStep(path, name);
    return strictFail("duplicate member name " + quoteName(name), kDuplicateName, begin_ + nameAt_[member], path);
}

bool Parser::checkNothingFollows() {
    const char* q = text::skipWhiteSpace(p_, end_);
    if (q == end_) return true;
    return strictFail("trailing data", kTrailingData, q, std::string(pathRoot_), true);
}

void Parser::preferEarlierDuplicate() {
    if (!strict_) return;
    size_t bestFrame = 0, best = SIZE_MAX;
    const char* bestAt = errorAt_;
    for (size_t f = 0; f < frames_.size(); ++f) {
        if (!frames_[f].object) continue;
        size_t r = firstRepeat(frames_[f].start, membersEnd(f));
        if (r != SIZE_MAX && begin_ + nameAt_[r] < bestAt) {
            bestFrame = f;
            best = r;
            bestAt = begin_ + nameAt_[r];
        }
    }
    if (best != SIZE_MAX) duplicateAt(bestFrame, best);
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

// Small objects were checked for repeats by the strict reading before
// this; large ones are checked here only when sorting found a repeat, since
// the happy path then costs nothing extra.
bool Parser::closeObject(size_t start, bool outermost, Value& out) {
    Member* m = members_.data() + start;
    size_t count = members_.size() - start;
    if (count > 16) {
        size_t i = 1;
        while (i < count && nameLess(m[i - 1], m[i])) ++i;
        if (i < count && strict_ && count > UINT32_MAX) {
            size_t r = firstRepeat(start, members_.size());
            if (r != SIZE_MAX) {
                frames_.push_back({start, true});
                return duplicateAt(frames_.size() - 1, r);
            }
        }
        if (i < count && count <= UINT32_MAX) {
            Member* dst = reinterpret_cast<Member*>(arena_.allocate(count * sizeof(Member), alignof(Member)));
            size_t n = sortLargeInto(m, count, dst, keepFirst_);
            if (strict_ && n < count) {
                frames_.push_back({start, true});  // the object is open again for the message
                return duplicateAt(frames_.size() - 1, firstRepeat(start, members_.size()));
            }
            if (outermost) {
                members_ = std::vector<Member>();  // the scratch is not needed any more
            } else {
                members_.resize(start);
            }
            if (strict_) nameAt_.resize(start);
            out = Value(dst, n, Kind::kObject, 0);
            return true;
        }
    }
    size_t n = sortMembers(members_.data() + start, members_.size() - start, keepFirst_);
    if (strict_) nameAt_.resize(start);
    if (outermost) {
        members_.resize(start + n);
        arena_.rootMembers = std::move(members_);
        out = Value(arena_.rootMembers.data(), n, Kind::kObject, 0);
        return true;
    }
    Member* dst = arena_.copyOf(members_.data() + start, n);
    members_.resize(start);
    out = Value(dst, n, Kind::kObject, 0);
    return true;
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
            if (strict_) return badUtf8(r, inName_);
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
                        // Input cut inside what may yet be the low half is
                        // a syntax error, reported when reading reaches it.
                        if (strict_ && !cutInsideEscape(r + 1)) return loneSurrogate(r - 5, inName_);
                        cp = 0xfffd;
                    }
                } else if (cp >= 0xdc00 && cp <= 0xdfff) {
                    if (strict_) return loneSurrogate(r - 5, inName_);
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

Result<Document> Document::parse(std::string_view input, const ParseOptions& options) {
    if (input.size() > options.maxInputSize) {
        return Error("input is larger than the limit of " + std::to_string(options.maxInputSize) + " bytes", kTooLarge);
    }
    Document doc;
    Parser parser(input, *doc.arena_, options);
    Value root;
    if (!parser.run(root) || (options.strict && !parser.checkNothingFollows())) {
        parser.preferEarlierDuplicate();
        return parser.takeError();
    }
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
