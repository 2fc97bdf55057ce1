#include "json/canonical.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <vector>

#include "json/escape.hpp"
#include "json/json.hpp"
#include "json/text.hpp"

namespace ferok::json {

namespace {

// The four hex digits at p as a number, or -1.
int32_t hex4(const char* p) {
    int32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        const int h = kHex.value[static_cast<unsigned char>(p[i])];
        if (h < 0) return -1;
        v = v << 4 | h;
    }
    return v;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The first eight bytes of a name, zero-padded, as a big-endian number:
// keys order names by bytes, except that equal keys need a closer look.
// Names hold no zero byte (it would be a control character).
uint64_t prefixKey(const char* p, size_t n) {
    uint64_t k = 0;
    const size_t m = n < 8 ? n : 8;
    for (size_t i = 0; i < m; ++i) k |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (56 - 8 * i);
    return k;
}

// The key of name bytes [at, at + 8).
uint64_t keyAt(const char* name, size_t n, size_t at) { return n > at ? prefixKey(name + at, n - at) : 0; }

using Record = CanonicalObject::Record;

// Byte i (0 to 15) of a record's sixteen key bytes.
unsigned keyByte(const Record& r, unsigned i) {
    const uint64_t k = i < 8 ? r.key : r.key2;
    return static_cast<unsigned>(k >> (56 - 8 * (i & 7))) & 0xff;
}

// Sorts a few records: fewer moves and compares than std::sort's set-up.
template <class Less>
void insertionSort(Record* b, Record* e, const Less& less) {
    for (Record* i = b + 1; i < e; ++i) {
        if (!less(*i, i[-1])) continue;
        const Record v = *i;
        Record* j = i;
        do {
            *j = j[-1];
            --j;
        } while (j != b && less(v, j[-1]));
        *j = v;
    }
}

// Sorts [b, e) by (key, key2), then by less among equal keys: a radix sort
// in place, byte by byte from the first, with no scratch, since a copy of
// a million records would cost more memory than the text they describe.
// Small buckets, and those whose sixteen bytes all tie, are sorted by less.
// With runBoth, many records are sorted in two halves, given to it: each
// half whole buckets of the first split that leaves no bucket with most of
// the records.
template <class Less>
void sortByKeys(Record* b, Record* e, unsigned byte, const Less& less, const RunBoth* runBoth = nullptr) {
    constexpr size_t kSmall = 32;
    constexpr size_t kInHalvesFrom = size_t{1} << 16;
    for (;;) {
        const auto n = static_cast<size_t>(e - b);
        if (n <= kSmall) return insertionSort(b, e, less);
        if (byte == 16) return std::sort(b, e, less);
        size_t count[256] = {};
        uint64_t differ = 0, differ2 = 0;
        for (const Record* r = b; r != e; ++r) {
            ++count[keyByte(*r, byte)];
            differ |= r->key ^ b->key;
            differ2 |= r->key2 ^ b->key2;
        }
        if (count[keyByte(*b, byte)] == n) {
            // All share this byte: go on from the first byte they do not
            // all share, found in the same pass.
            const unsigned skip = differ != 0 ? static_cast<unsigned>(std::countl_zero(differ)) / 8
                                  : differ2 != 0 ? 8 + static_cast<unsigned>(std::countl_zero(differ2)) / 8
                                                 : 16;
            byte = std::max(byte + 1, skip);
            continue;
        }
        unsigned lo = 0, hi = 255;
        while (count[lo] == 0) ++lo;
        while (count[hi] == 0) --hi;
        Record* next[256];
        Record* end[256];
        Record* at = b;
        for (unsigned d = lo; d <= hi; ++d) {
            next[d] = at;
            at += count[d];
            end[d] = at;
        }
        // Each record goes straight to its bucket, displacing one that is
        // then placed in turn, until one belongs where the cycle began.
        for (unsigned d = lo; d <= hi; ++d) {
            while (next[d] != end[d]) {
                Record v = *next[d];
                for (unsigned vd = keyByte(v, byte); vd != d; vd = keyByte(v, byte)) std::swap(v, *next[vd]++);
                *next[d]++ = v;
            }
        }
        ++byte;
        // The buckets but the largest are sorted by recursion, the largest
        // here, so that the stack stays shallow.
        unsigned largest = lo;
        for (unsigned d = lo; d <= hi; ++d)
            if (count[d] > count[largest]) largest = d;
        // Halves are made of the buckets when no one of them holds most of
        // the records; else inside the one that does.
        if (runBoth != nullptr && n >= kInHalvesFrom && count[largest] <= n - n / 4) {
            // The buckets up to about half the records, and the rest.
            unsigned split = lo;
            size_t inFirst = 0;
            for (; split < hi && inFirst + count[split] <= n / 2; ++split) inFirst += count[split];
            if (split == lo) inFirst = count[split++];
            Record* const middle = b + inFirst;
            auto sortBuckets = [&count, &less, byte](unsigned from, unsigned to, Record* first) {
                return [&count, &less, byte, from, to, first] {
                    Record* r = first;
                    for (unsigned d = from; d < to; ++d) {
                        sortByKeys(r, r + count[d], byte, less);
                        r += count[d];
                    }
                };
            };
            (*runBoth)(sortBuckets(lo, split, b), sortBuckets(split, hi + 1, middle));
            return;
        }
        Record* from = b;
        Record* largestFrom = b;
        for (unsigned d = lo; d <= hi; ++d) {
            if (d == largest)
                largestFrom = from;
            else
                sortByKeys(from, from + count[d], byte, less);
            from += count[d];
        }
        b = largestFrom;
        e = largestFrom + count[largest];
    }
}

}  // namespace

CanonicalObject::CanonicalObject() = default;
CanonicalObject::CanonicalObject(CanonicalObject&&) noexcept = default;
CanonicalObject& CanonicalObject::operator=(CanonicalObject&&) noexcept = default;
CanonicalObject::~CanonicalObject() = default;

// One pass over the input, writing canonical text as it goes. Arrays,
// strings and literals come out in input order, so they are written once
// where they end up. An object's members are written in input order too,
// each with a record of where it went; when the object closes with its
// names out of order or repeated, its text is put in order from a copy.
// The outermost object is left as it is: its sorted records say in which
// order to take its members.
class CanonicalReader {
public:
    CanonicalReader(std::string_view in, char* out, const CanonicalObject::Options& options)
        : in_(in.data()), p_(in.data()), end_(in.data() + in.size()), out_(out), o_(out), highWater_(out),
          workLimit_(16 * in.size() + (size_t{1} << 20)), literalsOnlyIn_(options.literalsOnlyIn),
          noRepeats_(options.noRepeats), nothingAfter_(options.nothingAfter),
          wellFormedOnly_(options.wellFormedOnly), runBoth_(options.runBoth ? &options.runBoth : nullptr),
          growthLimit_(in.size() / 2) {}

    bool run();
    pages::Array<CanonicalObject::Record>& members() { return records_; }
    size_t used() const { return static_cast<size_t>(o_ - out_); }
    // How far the text's memory was ever written.
    size_t written() const { return static_cast<size_t>(std::max(highWater_, o_) - out_); }

private:
    struct Frame {
        uint64_t start;    // offset of the opening bracket
        size_t firstRecord;
        size_t compactAt;  // member count at which repeats are next dropped
        bool object;
        bool unsorted;     // records were sorted already: the text must follow
    };

    void skipSpace() { p_ = text::skipWhiteSpace(p_, end_); }
    uint64_t offset() const { return static_cast<uint64_t>(o_ - out_); }

    bool less(const CanonicalObject::Record& a, const CanonicalObject::Record& b) const {
        if (a.key != b.key) return a.key < b.key;
        if (a.key2 != b.key2) return a.key2 < b.key2;
        if (a.nameSize() <= 16 && b.nameSize() <= 16) return a.nameSize() < b.nameSize();
        return text::bytesLess(nameOf(a), a.nameSize(), nameOf(b), b.nameSize());
    }
    const char* nameOf(const CanonicalObject::Record& r) const { return (r.inInput() ? in_ : out_) + r.start() + 1; }
    // The end of the outermost object: what the options ask of the rest.
    bool done() {
        if (noRepeats_ && repeated_) return false;
        if (nothingAfter_) skipSpace();
        return !nothingAfter_ || p_ == end_;
    }
    bool name();
    bool decodedName();
    bool string();
    bool number();
    bool literal(const char* word, size_t n);
    // restoreKeys: the records are sorted again later, so their keys must
    // be those of their names' first bytes again.
    size_t sortAndDropRepeats(size_t first, bool restoreKeys);
    bool closeObject(Frame& f);

    const char* in_;
    const char* p_;
    const char* end_;
    const char* memberIn_ = nullptr;  // where the open outermost member starts in the input
    char* out_;
    char* o_;
    char* highWater_;  // the furthest o_ was before going back
    std::vector<Frame> frames_;
    // A million records fault in a few dozen huge pages, once: growing
    // moves them, it does not copy them into fresh memory.
    pages::Array<CanonicalObject::Record> records_;
    // Scratch of sortAndDropRepeats, kept for the next object.
    struct Run {
        CanonicalObject::Record* b;
        CanonicalObject::Record* e;
        size_t depth;
    };
    std::vector<bool> repeat_;
    std::vector<Run> runs_;
    std::unique_ptr<char[]> copy_;
    size_t copySize_ = 0;
    size_t work_ = 0;
    size_t workLimit_;
    bool sawLiteral_ = false;
    std::string_view literalsOnlyIn_;
    bool noRepeats_;
    bool nothingAfter_;
    bool wellFormedOnly_;
    const RunBoth* runBoth_;
    // U+FFFD takes three bytes for the one it replaces: the text may grow
    // past the input by this much (the memory is sized for it), no more.
    size_t growth_ = 0;
    size_t growthLimit_;
    bool replaceByte() {
        if (wellFormedOnly_ || growth_ + 2 > growthLimit_) return false;
        growth_ += 2;
        std::memcpy(o_, "\xef\xbf\xbd", 3);
        o_ += 3;
        return true;
    }
    bool repeated_ = false;   // a repeat was dropped
    bool inAllowed_ = false;  // inside the member literals are allowed in
    bool literalAllowed() const { return literalsOnlyIn_.empty() || (inAllowed_ && frames_.size() > 0); }
};

bool CanonicalReader::run() {
    skipSpace();
    if (p_ == end_ || *p_ != '{') return false;
    frames_.reserve(64);
    goto open;

value:
    skipSpace();
    if (p_ == end_) return false;
    switch (*p_) {
        case '{':
        case '[':
        open:
            if (frames_.size() >= kMaxDepth) return false;
            {
                const bool object = *p_ == '{';
                frames_.push_back({offset(), records_.size(), 65536, object, false});
                *o_++ = *p_++;
                skipSpace();
                if (p_ == end_) return false;
                if (*p_ == (object ? '}' : ']')) {
                    *o_++ = *p_++;
                    frames_.pop_back();
                    if (frames_.empty()) return done();  // {}: no members
                    goto after;
                }
                if (object) goto member;
                goto value;
            }
        case '"':
            if (!string()) return false;
            goto after;
        case 't':
            if (!literal("true", 4)) return false;
            goto after;
        case 'f':
            if (!literal("false", 5)) return false;
            goto after;
        case 'n':
            if (!literal("null", 4)) return false;
            goto after;
        default:
            if (!number()) return false;
            goto after;
    }

member:
    if (*p_ != '"') return false;
    {
        const uint64_t start = offset();
        const char* read = p_;
        if (frames_.size() == 1) memberIn_ = p_;
        if (!name()) return false;
        const uint64_t size = offset() - start - 2;
        if (frames_.size() == 1) sawLiteral_ = false;
        skipSpace();
        if (p_ == end_ || *p_ != ':') return false;
        *o_++ = ':';
        ++p_;
        if (start >= (uint64_t{1} << 40)) return false;
        if (frames_.size() == 1) inAllowed_ = std::string_view(out_ + start + 1, size) == literalsOnlyIn_;
        const char* name = out_ + start + 1;
        records_.push_back({size << CanonicalObject::Record::kNameShift | start << 2, prefixKey(name, size),
                            keyAt(name, size, 8), 0, static_cast<uint32_t>(read - in_)});
    }
    goto value;

after:
    {
        Frame& f = frames_.back();
        if (f.object) {
            CanonicalObject::Record& r = records_.back();
            r.size = static_cast<uint32_t>(offset() - r.start());
            if (frames_.size() == 1) {
                if (sawLiteral_) r.at |= 1;
                // A member written as it was read is taken from the input,
                // and its room here is used again.
                const uint64_t start = r.start();
                const size_t n = r.size;
                const auto from = static_cast<uint64_t>(memberIn_ - in_);
                if (static_cast<size_t>(p_ - memberIn_) == n && from < (uint64_t{1} << 39) &&
                    std::memcmp(out_ + start, memberIn_, n) == 0) {
                    r.at = (r.at & ~(((uint64_t{1} << 39) - 1) << 2)) | from << 2 | 2;
                    highWater_ = std::max(highWater_, o_);
                    o_ = out_ + start;
                }
            }
            if (records_.size() - f.firstRecord >= f.compactAt) {
                // Many members: drop repeats now, so that an object of the
                // same few names over and over keeps few records.
                const size_t count = records_.size() - f.firstRecord;
                const size_t kept = sortAndDropRepeats(f.firstRecord, true);
                f.unsorted = true;
                // Names that hardly repeat are sorted once, at the end.
                f.compactAt = kept > count / 2 ? SIZE_MAX : std::max<size_t>(65536, 2 * kept);
            }
            skipSpace();
            if (p_ == end_) return false;
            if (*p_ == ',') {
                *o_++ = ',';
                ++p_;
                skipSpace();
                if (p_ == end_) return false;
                goto member;
            }
            if (*p_ != '}') return false;
            ++p_;
            if (frames_.size() == 1) {
                *o_++ = '}';
                bool ordered = !f.unsorted;
                for (size_t i = 1; ordered && i < records_.size(); ++i) ordered = less(records_[i - 1], records_[i]);
                if (!ordered) sortAndDropRepeats(0, false);
                return done();
            }
            if (!closeObject(f) || (noRepeats_ && repeated_)) return false;
            frames_.pop_back();
            goto after;
        }
        skipSpace();
        if (p_ == end_) return false;
        if (*p_ == ',') {
            *o_++ = ',';
            ++p_;
            goto value;
        }
        if (*p_ != ']') return false;
        *o_++ = ']';
        ++p_;
        frames_.pop_back();
        goto after;
    }
}

// Sorts the records from first on by name and, of each name, keeps the
// last (the one latest in the input); returns how many are left.
//
// Names are compared eight bytes at a time through the records' keys, so
// that sorting touches the text only once per record and level: records
// are sorted by the key of bytes [depth, depth + 8); where keys tie and
// the names go on, the tied run is sorted again by the next eight bytes.
size_t CanonicalReader::sortAndDropRepeats(size_t first, bool restoreKeys) {
    Record* const base = records_.data() + first;
    const size_t n = records_.size() - first;
    // repeat[i]: record i has the name of record i + 1, which is read later.
    std::vector<bool>& repeat = repeat_;
    repeat.assign(n, false);
    std::vector<Run>& runs = runs_;
    runs.assign(1, Run{base, base + n, 0});
    size_t firstRepeat = n;
    while (!runs.empty()) {
        const Run run = runs.back();
        runs.pop_back();
        const size_t depth = run.depth;
        // A name that ends in these sixteen bytes ranks by its size; the
        // others rank after it, in input order until the next bytes decide.
        auto rank = [depth](const Record& r) {
            return r.nameSize() <= depth + 16 ? r.nameSize() : SIZE_MAX;
        };
        sortByKeys(run.b, run.e, 0, [&](const Record& x, const Record& y) {
            if (x.key != y.key) return x.key < y.key;
            if (x.key2 != y.key2) return x.key2 < y.key2;
            const size_t rx = rank(x), ry = rank(y);
            if (rx != ry) return rx < ry;
            return x.read < y.read;
        }, run.b == base && run.e == base + n ? runBoth_ : nullptr);
        for (Record* r = run.b; r != run.e;) {
            Record* t = r + 1;
            while (t != run.e && t->key == r->key && t->key2 == r->key2) ++t;
            // Of tied names, those ending here come first, equal ones next
            // to each other; those that go on sit at the end of the tie.
            Record* goOn = r;
            while (goOn != t && rank(*goOn) != SIZE_MAX) {
                if (goOn + 1 != t && goOn[1].nameSize() == goOn->nameSize()) {
                    repeat[goOn - base] = true;
                    firstRepeat = std::min(firstRepeat, static_cast<size_t>(goOn - base));
                }
                ++goOn;
            }
            if (t - goOn > 1) {
                for (Record* q = goOn; q != t; ++q) {
                    q->key = keyAt(nameOf(*q), q->nameSize(), depth + 16);
                    q->key2 = keyAt(nameOf(*q), q->nameSize(), depth + 24);
                }
                runs.push_back({goOn, t, depth + 16});
            }
            r = t;
        }
    }
    // Records before the first repeat stay where they are, unless their
    // keys must be restored.
    const size_t from = restoreKeys ? 0 : firstRepeat;
    Record* w = base + from;
    for (size_t i = from; i < n; ++i) {
        if (repeat[i]) continue;  // a later one of this name follows
        *w = base[i];
        if (restoreKeys) {
            w->key = prefixKey(nameOf(*w), w->nameSize());
            w->key2 = keyAt(nameOf(*w), w->nameSize(), 8);
        }
        ++w;
    }
    const auto kept = static_cast<size_t>(w - base);
    if (kept != n) repeated_ = true;
    records_.shrink(first + kept);
    return kept;
}

bool CanonicalReader::closeObject(Frame& f) {
    const size_t first = f.firstRecord;
    bool ordered = !f.unsorted;
    for (size_t i = first + 1; ordered && i < records_.size(); ++i) ordered = less(records_[i - 1], records_[i]);
    if (ordered) {
        *o_++ = '}';
        records_.shrink(first);
        return true;
    }
    sortAndDropRepeats(first, false);
    // The members kept, in order, go to a copy and then back in place of
    // the object's text; repeats dropped take no room in the copy.
    size_t n = 0;
    for (size_t i = first; i < records_.size(); ++i) n += records_[i].size + size_t{1};
    work_ += n;
    if (work_ > workLimit_) return false;
    if (n > copySize_) {
        copySize_ = std::max(n, 2 * copySize_);
        copy_.reset(new char[copySize_]);
    }
    char* w = copy_.get();
    for (size_t i = first; i < records_.size(); ++i) {
        const CanonicalObject::Record& r = records_[i];
        const size_t len = r.size;
        std::memcpy(w, out_ + r.start(), len);
        w += len;
        *w++ = ',';
    }
    w[-1] = '}';
    std::memcpy(out_ + f.start + 1, copy_.get(), n);
    highWater_ = std::max(highWater_, o_);
    o_ = out_ + f.start + 1 + n;
    records_.shrink(first);
    return true;
}

// A member name: written as it is, which is its canonical form.
bool CanonicalReader::name() {
    const char* s = p_;
    const char* q = p_ + 1;
    for (;;) {
        q = text::findStringSpecial(q, end_);
        if (q == end_) return false;
        const unsigned char c = static_cast<unsigned char>(*q);
        if (c == '"') break;
        if (c == '\\') return decodedName();
        if (c < 0x80) return false;  // a control character
        const size_t n = text::utf8SequenceLength(q, end_);
        if (n == 0) return decodedName();
        q += n;
    }
    ++q;
    const size_t n = static_cast<size_t>(q - s);
    if (n - 2 >= (size_t{1} << 23)) return false;
    text::copyBytes(o_, s, n);
    o_ += n;
    p_ = q;
    return true;
}

// A name holding escapes or bytes that are not UTF-8, decoded as a string
// is. Names sort by their decoded bytes, so it is kept only when its
// canonical text is those bytes: one holding a character that canonical
// text escapes (a quote, a backslash, a control character) is left to the
// tree reading.
bool CanonicalReader::decodedName() {
    const char* const at = o_;
    if (!string()) return false;
    const auto n = static_cast<size_t>(o_ - at);
    return n - 2 < (size_t{1} << 23) && std::memchr(at + 1, '\\', n - 2) == nullptr;
}

bool CanonicalReader::string() {
    *o_++ = '"';
    const char* q = p_ + 1;
    for (;;) {
        const char* s = q;
        q = text::findStringSpecial(q, end_);
        text::copyBytes(o_, s, static_cast<size_t>(q - s));
        o_ += q - s;
        if (q == end_) return false;
        const unsigned char c = static_cast<unsigned char>(*q);
        if (c == '"') {
            *o_++ = '"';
            p_ = q + 1;
            return true;
        }
        if (c >= 0x80) {
            const size_t n = text::utf8SequenceLength(q, end_);
            if (n == 0) {
                if (!replaceByte()) return false;
                ++q;
                continue;
            }
            text::copyBytes(o_, q, n);
            o_ += n;
            q += n;
            continue;
        }
        if (c < 0x20 || end_ - q < 2) return false;
        const char e = q[1];
        switch (e) {
            case '"':
            case '\\':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                // Already the short form the canonical text uses.
                o_[0] = '\\';
                o_[1] = e;
                o_ += 2;
                q += 2;
                break;
            case '/':
                *o_++ = '/';
                q += 2;
                break;
            case 'u': {
                if (end_ - q < 6) return false;
                int32_t cp = hex4(q + 2);
                if (cp < 0) return false;
                q += 6;
                if (cp >= 0xd800 && cp <= 0xdbff) {
                    // Only a \u low half right after it makes a pair; the
                    // default reading replaces this one alone otherwise
                    // and reads on from the next byte.
                    const int32_t lo = end_ - q >= 6 && q[0] == '\\' && q[1] == 'u' ? hex4(q + 2) : -1;
                    if (lo >= 0xdc00 && lo <= 0xdfff) {
                        cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
                        q += 6;
                    } else if (wellFormedOnly_) {
                        return false;
                    } else {
                        cp = 0xfffd;
                    }
                } else if (cp >= 0xdc00 && cp <= 0xdfff) {
                    if (wellFormedOnly_) return false;
                    cp = 0xfffd;
                }
                const auto u = static_cast<uint32_t>(cp);
                const char e = u < 0x80 ? kEscape.required[u] : 0;
                if (e == 0) {
                    o_ = text::putUtf8(o_, u);
                } else if (e == 'u') {
                    const char hex[6] = {'\\', 'u', '0', '0', kHex.digit[u >> 4], kHex.digit[u & 15]};
                    std::memcpy(o_, hex, 6);
                    o_ += 6;
                } else {
                    o_[0] = '\\';
                    o_[1] = e;
                    o_ += 2;
                }
                break;
            }
            default:
                return false;
        }
    }
}

bool CanonicalReader::number() {
    const char* s = p_;
    const char* q = p_;
    if (*q == '-') ++q;
    if (q == end_) return false;
    if (*q == '0') {
        ++q;
    } else if (*q >= '1' && *q <= '9') {
        while (q != end_ && isDigit(*q)) ++q;
    } else {
        return false;
    }
    if (q != end_ && *q == '.') {
        ++q;
        if (q == end_ || !isDigit(*q)) return false;
        while (q != end_ && isDigit(*q)) ++q;
    }
    if (q != end_ && (*q == 'e' || *q == 'E')) {
        ++q;
        if (q != end_ && (*q == '+' || *q == '-')) ++q;
        if (q == end_ || !isDigit(*q)) return false;
        while (q != end_ && isDigit(*q)) ++q;
    }
    if (!literalAllowed()) return false;
    const size_t n = static_cast<size_t>(q - s);
    std::memcpy(o_, s, n);
    o_ += n;
    p_ = q;
    sawLiteral_ = true;
    return true;
}

bool CanonicalReader::literal(const char* word, size_t n) {
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0 || !literalAllowed()) return false;
    std::memcpy(o_, word, n);
    o_ += n;
    p_ += n;
    sawLiteral_ = true;
    return true;
}

// Outside strings canonical text holds only brackets, braces, ',' and ':'
// but for literals; inside, '"' comes only escaped.
bool CanonicalObject::textHoldsLiteral(std::string_view canonical) {
    const char* p = canonical.data();
    const char* const end = p + canonical.size();
    while (p < end) {
        switch (*p++) {
            case '{':
            case '}':
            case '[':
            case ']':
            case ',':
            case ':':
                break;
            case '"':
                while (p < end && *p != '"') p += *p == '\\' ? 2 : 1;
                ++p;
                break;
            default:
                return true;
        }
    }
    return false;
}

size_t CanonicalObject::lowerBound(std::string_view n) const {
    size_t lo = 0, hi = size();
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (name(mid) < n) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

size_t CanonicalObject::find(std::string_view n) const {
    const size_t at = lowerBound(n);
    return at < size() && name(at) == n ? at : size();
}

std::string_view CanonicalObject::flatten(size_t without) {
    const size_t n = size();
    // It goes over the records when, written in order, it never reaches
    // a record not read yet; else after the text, in memory written once
    // already, so that it takes no fresh pages.
    size_t length = 1;  // '{', then each member with what comes before it
    bool overRecords = n > 0;
    for (size_t i = 0; i < n; ++i) {
        if (i == without) continue;
        length += members_[i].size + (length > 1 ? 1 : 0);
        overRecords = overRecords && length <= (i + 1) * sizeof(Record);
    }
    ++length;  // '}'
    overRecords = overRecords && length <= members_.capacity() * sizeof(Record);
    const size_t written = std::min(memory_.size(), (std::max(written_, copiedEnd_) + pages::kPage - 1) & ~(pages::kPage - 1));
    if (!overRecords && length > written - copiedEnd_) return {};
    char* const start = overRecords ? reinterpret_cast<char*>(members_.data()) : text_ + copiedEnd_;
    char* w = start;
    for (size_t i = 0; i < n; ++i) {
        if (i + 8 < n) __builtin_prefetch(base(members_[i + 8]) + members_[i + 8].start());
        const Record r = members_[i];  // read before its bytes may be written over
        if (i == without) continue;
        const char before = w == start ? '{' : ',';
        *w++ = before;
        std::memcpy(w, base(r) + r.start(), r.size);
        w += r.size;
    }
    if (w == start) *w++ = '{';
    *w = '}';
    if (overRecords) {
        flat_ = members_.takeMemory();
        pages::releasePages(flat_.data() + length, flat_.size() - length);
    } else {
        members_ = pages::Array<Record>();
        copiedEnd_ += length;
    }
    return std::string_view(start, length);
}

bool CanonicalObject::detachFromInput(size_t limit) {
    size_t total = 0;
    for (const Record& r : members_)
        if (r.inInput()) total += r.size;
    if (total == 0) return true;
    // The copies go after the closing brace, so that nothing the text
    // ends with (closeBrace, commaFollows) changes.
    if (total > limit || total > memory_.size() - copiedEnd_) return false;
    for (Record& r : members_) {
        if (!r.inInput()) continue;
        std::memcpy(text_ + copiedEnd_, input_ + r.start(), r.size);
        r.at = (r.at & ~((((uint64_t{1} << 39) - 1) << 2) | 2)) | uint64_t{copiedEnd_} << 2;
        copiedEnd_ += r.size;
    }
    return true;
}

std::optional<CanonicalObject> CanonicalObject::read(std::string_view input, const Options& options) {
    if (input.size() >= (uint64_t{1} << 32)) return std::nullopt;  // records hold 32-bit sizes
    // The canonical text is never longer than the input but for U+FFFD in
    // place of bytes that are not UTF-8, which may add half as much again:
    // white space goes, escapes shrink or stay, repeats go. The mapping
    // costs only what is written to it.
    const size_t length = (input.size() + input.size() / 2 + 64 + pages::kPage - 1) & ~(pages::kPage - 1);
    CanonicalObject c;
    c.memory_ = pages::Mapping::anywhere(length);
    if (!c.memory_) throw std::bad_alloc();
    if (length >= (size_t{8} << 20)) pages::markHuge(c.memory_.data(), length);
    c.text_ = c.memory_.data();
    CanonicalReader reader(input, c.text_, options);
    if (!reader.run()) return std::nullopt;
    c.used_ = reader.used();
    c.copiedEnd_ = c.used_;
    c.written_ = reader.written();
    c.input_ = input.data();
    c.inputSize_ = input.size();
    c.members_ = std::move(reader.members());
    return c;
}

}  // namespace ferok::json
