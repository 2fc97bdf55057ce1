#include "json/canonical.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "json/escape.hpp"
#include "json/messages.hpp"
#include "json/text.hpp"

namespace ferok::json {

namespace {

using Record = CanonicalText::Record;

// Offsets in the text's memory and sizes fit their fields: the text is at
// most three bytes for each input byte (U+FFFD for one that is not UTF-8).
static_assert(3 * uint64_t{kMaxInputSize} + 64 < (uint64_t{1} << 34), "offsets must fit 34 bits");

using text::prefixKey;

// The canonical bytes between the quotes of record r's name, whose text
// (the opening quote first) is at member.
std::string_view nameAt(const char* member, const Record& r) {
    const char* p = member + 1;
    if (r.nameSize != Record::kLongName) return std::string_view(p, r.nameSize);
    const char* q = p;
    while (*q != '"') q += *q == '\\' ? 2 : 1;
    return std::string_view(p, static_cast<size_t>(q - p));
}

// The bytes a name's canonical text stands for, read by the one decoder:
// canonical text is JSON text. quote is the name's opening quote.
std::string decodeName(const char* quote, size_t size) {
    return ReaderCore::decodeStringAt(std::string_view(quote, size + 2), 0);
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

unsigned keyByte(const Record& r, unsigned i) { return static_cast<unsigned>(r.key >> (56 - 8 * i)) & 0xff; }

// Sorts [b, e) by key, then by less among equal keys: a radix sort in
// place, byte by byte from the first, with no scratch, since a copy of a
// million records would cost more memory than the text they describe.
// Small buckets, and those whose eight bytes all tie, are sorted by less.
template <class Less>
void sortByKeys(Record* b, Record* e, unsigned byte, const Less& less) {
    constexpr size_t kSmall = 32;
    for (;;) {
        const auto n = static_cast<size_t>(e - b);
        if (n <= kSmall) return insertionSort(b, e, less);
        if (byte == 8) return std::sort(b, e, less);
        size_t count[256] = {};
        uint64_t differ = 0;
        for (const Record* r = b; r != e; ++r) {
            ++count[keyByte(*r, byte)];
            differ |= r->key ^ b->key;
        }
        if (count[keyByte(*b, byte)] == n) {
            // All share this byte: go on from the first byte they do not
            // all share, found in the same pass.
            const unsigned skip = differ != 0 ? static_cast<unsigned>(std::countl_zero(differ)) / 8 : 8;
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

// Where watched values are: a node per name on a watched path, the
// outermost object being node 0.
struct WatchNode {
    std::string_view name;
    int parent;
};

}  // namespace

// The visitor of the reader that writes canonical text.
class CanonicalBuilder {
public:
    // How many times a byte may be copied to put the objects around it in
    // order; deeper objects out of order are put in order when the text is
    // walked instead.
    static constexpr unsigned kMaxCopies = 4;

    CanonicalBuilder(std::string_view in, CanonicalText& c, const CanonicalText::Options& options)
        : in_(in.data()), c_(c), out_(c.text_), o_(c.text_), strict_(options.read.strict),
          noting_(!options.read.strict && options.read.findings != nullptr) {
        nodes_.push_back({{}, -1});
        for (const auto& path : options.watch) {
            int node = 0;
            for (std::string_view name : path) {
                int child = -1;
                for (size_t i = 0; i < nodes_.size(); ++i)
                    if (nodes_[i].parent == node && nodes_[i].name == name) child = static_cast<int>(i);
                if (child < 0) {
                    nodes_.push_back({name, node});
                    child = static_cast<int>(nodes_.size() - 1);
                }
                node = child;
            }
            c.seenNode_.push_back(static_cast<size_t>(node));
        }
        c.seen_.assign(nodes_.size(), CanonicalText::Seen());
    }

    void attach(ReaderCore& reader) { reader_ = &reader; }

    void objectBegin() { open(true); }
    void arrayBegin() { open(false); }
    void plainString(bool isName, const char* quote, size_t n) {
        if (isName) {
            nameBegin(quote);
            key_ = prefixKey(quote + 1, n);
            keyBytes_ = 8;
            sharePrefix(quote + 1, n);
        } else {
            startValue(Kind::kString, quote);
        }
        text::copyBytes(o_, quote, n + 2);
        o_ += n + 2;
        isName ? nameEnd() : scalarEnd(false);
    }
    void stringBegin(bool isName, const char* quote) {
        if (isName) {
            nameBegin(quote);
            sharePrefix(quote + 1, 0);  // what an escape stands for is not compared
        } else {
            startValue(Kind::kString, quote);
        }
        inName_ = isName;
        *o_++ = '"';
    }
    void stringRun(const char* p, size_t n) {
        text::copyBytes(o_, p, n);
        o_ += n;
        if (inName_) addToKey(p, n);
    }
    void stringEscape(uint32_t cp) {
        const char e = cp < 0x80 ? kEscape.required[cp] : 0;
        char* const at = o_;
        if (e == 0) {
            o_ = text::putUtf8(o_, cp);
        } else {
            o_ += writeRequiredEscape(static_cast<unsigned char>(cp), o_);
        }
        if (!inName_) return;
        if (e != 0) {
            escaped_ = true;
            const char c = static_cast<char>(cp);
            addToKey(&c, 1);
        } else {
            addToKey(at, static_cast<size_t>(o_ - at));
        }
    }
    void stringReplacement() {
        std::memcpy(o_, "\xef\xbf\xbd", 3);
        if (inName_) addToKey(o_, 3);
        o_ += 3;
    }
    void stringEnd(bool isName) {
        *o_++ = '"';
        inName_ = false;
        isName ? nameEnd() : scalarEnd(false);
    }
    void scalar(Kind kind, const char* p, size_t n) {
        startValue(kind, p);
        std::memcpy(o_, p, n);
        o_ += n;
        scalarEnd(true);
    }
    size_t memberEnd();
    void elementEnd();
    size_t objectEnd();
    void arrayEnd();
    size_t openRepeat(size_t depth);

    char* end() const { return o_; }

private:
    struct Frame {
        Frame(uint64_t start_, size_t firstRecord_, size_t compactAt_, bool object_, int watch_)
            : start(start_), firstRecord(firstRecord_), compactAt(compactAt_), watch(watch_), object(object_) {}
        uint64_t start = 0;      // offset of the opening bracket
        size_t firstRecord = 0;  // objects: their members' records, from here
        size_t compactAt = 0;    // member count at which repeats are next dropped (strict: looked for)
        size_t sortedEnd = 0;    // records [firstRecord, firstRecord + sortedEnd) are sorted, each name once
        // A large object's records, in memory of their own; its members
        // whose text is canonical in the input stay there (see memberEnd).
        pages::Array<Record>* own = nullptr;  // in ownArrays_
        const char* memberIn = nullptr;  // the open member, in the input
        bool merging = false;    // a name already among those is replaced where it is
        unsigned copies = 0; // the most times a byte of its text was copied to put an object in order
        size_t count = 0;    // members or elements read
        int watch = -1;      // the watch node of this value
        // The bytes all its names share, read so far: the first name's in
        // the input, and how many of them.
        const char* prefix = nullptr;
        size_t prefixSize = 0;
        bool object = false;
        bool unsorted = false;  // its records were sorted already: the text must follow
        bool literal = false;   // holds a number, boolean or null
        bool deferred = false;  // holds a deferred object: the text must stay where it is
    };

    uint64_t offset() const { return static_cast<uint64_t>(o_ - out_); }
    // Notes the records and deferred objects' entries held now in the
    // work's peaks.
    void noteHeld() {
        const uint64_t held = records_.size() + c_.deferredRecords_.size() + ownHeld_;
        c_.work_.recordsHeld = std::max(c_.work_.recordsHeld, held);
        const uint64_t bytes = held * sizeof(Record) + c_.deferred_.size() * sizeof(CanonicalText::Deferred);
        c_.work_.bytesHeld = std::max(c_.work_.bytesHeld, bytes);
    }
    // Where the second of a pair may start, at most, in a Deferred's count.
    static constexpr uint64_t kPairOffsetLimit = uint64_t{1} << 28;
    // Where an open object's member records are, from its firstRecord.
    pages::Array<Record>& arrayOf(const Frame& f) { return f.own ? *f.own : records_; }
    // From this many members an object inside another keeps its records in
    // memory of their own and leaves members canonical in the input there.
    static constexpr size_t kOwnRecordsFrom = 4096;
    static_assert(kOwnRecordsFrom < (size_t{1} << 28), "a deferred object's records are counted in 28 bits");
    // Up to this many members, such an object is put in order when it
    // closes, like a smaller one: its records cost more than its text.
    // A larger one is put in order when the text is walked, so that its
    // text is not held twice.
    static constexpr size_t kCopyOwnUpTo = size_t{1} << 16;
    void open(bool object) {
        startValue(object ? Kind::kObject : Kind::kArray, reader_->position() - 1);
        // The line its closing bracket stands on.
        c_.indentationBound_ += 1 + 2 * frames_.size();
        // Built where it stays: a frame built aside and copied in costs
        // more than the rest of opening, one bracket in two of deep arrays.
        // Findings keep every member, to report.
        frames_.emplace_back(offset(), records_.size(), noting_ ? SIZE_MAX : size_t{1} << 16, object,
                             std::exchange(openWatch_, -1));
        *o_++ = object ? '{' : '[';
    }
    // A value begins: the ',' before an element, and what is watched.
    void startValue(Kind kind, const char* at) {
        if (!frames_.empty() && !frames_.back().object) {
            if (frames_.back().count > 0) *o_++ = ',';
            c_.indentationBound_ += 1 + 2 * frames_.size();  // an element's line
        }
        openWatch_ = -1;
        if (frames_.empty()) {
            c_.rootKind_ = kind;
            if (kind == Kind::kObject) openWatch_ = 0;
            return;
        }
        if (pendingWatch_ < 0) return;
        const int node = std::exchange(pendingWatch_, -1);
        // A new occurrence replaces what was noted of the old one, and of
        // everything inside it.
        for (size_t i = 0; i < nodes_.size(); ++i) {
            for (int a = static_cast<int>(i); a >= 0; a = nodes_[static_cast<size_t>(a)].parent) {
                if (a == node) {
                    c_.seen_[i] = CanonicalText::Seen();
                    break;
                }
            }
        }
        c_.seen_[static_cast<size_t>(node)] = {true, kind, static_cast<size_t>(at - in_), 0};
        if (kind == Kind::kObject) openWatch_ = node;
    }
    void scalarEnd(bool literal) {
        valueLiteral_ = literal;
        valueDeferred_ = false;
        valueCopies_ = 0;
    }
    void nameBegin(const char* quote) {
        Frame& f = frames_.back();
        c_.indentationBound_ += 2 + 2 * frames_.size();  // a member's line, and the space after ':'
        if (f.count > 0) *o_++ = ',';
        f.memberIn = quote;
        nameQuote_ = quote;
        nameStart_ = offset();
        key_ = 0;
        keyBytes_ = 0;
        escaped_ = false;
    }
    // Narrows the open object's shared prefix to what the name [p, p + n)
    // shares with its first name.
    void sharePrefix(const char* p, size_t n) {
        Frame& f = frames_.back();
        if (f.count == 0) {
            f.prefix = p;
            f.prefixSize = n;
            return;
        }
        size_t k = 0;
        const size_t m = std::min(n, f.prefixSize);
        while (k < m && p[k] == f.prefix[k]) ++k;
        f.prefixSize = k;
    }
    void addToKey(const char* p, size_t n) {
        for (size_t i = 0; i < n && keyBytes_ < 8; ++i, ++keyBytes_)
            key_ |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (56 - 8 * keyBytes_);
    }
    void nameEnd() {
        *o_++ = ':';
        const uint64_t nameSize = offset() - nameStart_ - 3;
        Record r{};
        r.key = key_;
        r.inputAt = static_cast<uint64_t>(nameQuote_ - in_);
        r.nameSize = std::min(nameSize, Record::kLongName);
        r.escaped = escaped_;
        r.textAt = nameStart_;
        arrayOf(frames_.back()).push_back(r);
        if (frames_.back().own) ++ownHeld_;
        noteHeld();
        const Frame& f = frames_.back();
        if (f.watch >= 0) {
            const std::string_view name(out_ + nameStart_ + 1, nameSize);
            for (size_t i = 0; i < nodes_.size(); ++i)
                if (nodes_[i].parent == f.watch && nodes_[i].name == name && !escaped_) pendingWatch_ = static_cast<int>(i);
        }
    }

    // The canonical bytes between a record's quotes. A long name is
    // scanned for its end: its bytes are counted as read.
    std::string_view nameText(const Record& r) {
        const std::string_view t = nameAt(nameQuoteOf(r), r);
        if (r.nameSize == Record::kLongName) c_.work_.read += t.size();
        return t;
    }
    const char* nameQuoteOf(const Record& r) const { return r.inInput ? in_ + r.inputAt : out_ + r.textAt; }
    // A name read in one step: plain and shorter than kLongName, so that
    // its bytes are where its record says, no scan or decoding needed.
    static bool readInOneStep(const Record& r) { return !r.escaped && r.nameSize != Record::kLongName; }
    std::string decodedName(const Record& r) {
        const std::string_view t = nameText(r);
        c_.work_.read += t.size();
        return decodeName(t.data() - 1, t.size());
    }
    size_t decodedSize(const Record& r) {
        if (readInOneStep(r)) return r.nameSize;
        return r.escaped ? decodedName(r).size() : nameText(r).size();
    }
    uint64_t keyAt(const Record& r, size_t depth) {
        if (r.escaped) {
            const std::string d = decodedName(r);
            return d.size() > depth ? prefixKey(d.data() + depth, d.size() - depth) : 0;
        }
        const std::string_view t = nameText(r);
        c_.work_.read += 8;
        return t.size() > depth ? prefixKey(t.data() + depth, t.size() - depth) : 0;
    }
    // x < y by bytes, the bytes compared counted as read.
    bool bytesLess(std::string_view x, std::string_view y) {
        c_.work_.read += std::min(x.size(), y.size()) + 1;
        return text::bytesLess(x.data(), x.size(), y.data(), y.size());
    }
    // By decoded bytes; keys must be those of the first eight.
    bool nameLess(const Record& a, const Record& b) {
        if (a.key != b.key) return a.key < b.key;
        if (!a.escaped && !b.escaped) return bytesLess(nameText(a), nameText(b));
        return bytesLess(decodedName(a), decodedName(b));
    }
    // True when each of the records from first on names less than the
    // next: in order, and no name twice.
    bool inOrder(pages::Array<Record>& a, size_t first) {
        for (size_t i = first + 1; i < a.size(); ++i)
            if (!nameLess(a[i - 1], a[i])) return false;
        return true;
    }
    // Sorts the records from first on by name, ties in input order, and
    // marks in repeat_ each one whose name the next one has; returns the
    // input offset of the earliest second occurrence of a name, or
    // kNoRepeat. Keys are left as they were.
    // With prefix, the bytes every name shares: the records are keyed past
    // them first, in the order they are in (the text's, so the reading goes
    // straight through memory). With restoreKeys, the keys are those of
    // the first eight bytes again at the end.
    size_t sortMarkingRepeats(pages::Array<Record>& a, size_t first, size_t last, size_t prefix = 0,
                              bool restoreKeys = false);
    // sortMarkingRepeats of n records whose names are all read in one
    // step (readInOneStep).
    size_t sortPlainMarkingRepeats(Record* base, size_t n, size_t prefix, bool restoreKeys);
    // With [0, plain) of base sorted and marked, the others, whose names
    // are not read in one step, read each once, sorted and merged in,
    // their repeats marked; returns the input offset of the earliest
    // second occurrence among those, or kNoRepeat.
    size_t mergeInReadOnce(Record* base, size_t plain, size_t n);
    // Sorts the records from first on and keeps, of each name, the last.
    void sortAndDropRepeats(pages::Array<Record>& a, size_t first, size_t prefix, bool restoreKeys);
    // Sorting's first step for many records most of whose names start
    // with one byte: they and the others become runs of their own, the
    // many keyed past the bytes they all share.
    void splitOffMost(Record* base, size_t n, size_t depth, bool restoreKeys);
    // The strict reading's look, in a large open object, for a name read
    // twice so far: the input offset of its earliest second occurrence,
    // or kNoRepeat; says when to look again.
    size_t repeatSoFar(Frame& f);
    // Drops repeats from the open object's records (or finds, by a sample,
    // too few to be worth it), and says when to look again.
    void compact(Frame& f);
    // True when a few of the records read since the last compaction name
    // a member kept by it.
    bool repeatsSampled(const Frame& f);
    // The record among those the last compaction kept (sorted, each name
    // once) with r's name, or nullptr.
    Record* keptNamed(const Frame& f, const Record& r);
    // Notes each name given more than once among the records from first
    // on, as sortMarkingRepeats marked them: once, at its last (kept)
    // occurrence, with how often.
    void noteRepeats(pages::Array<Record>& a, size_t first);
    // Drops the records from first on that sortMarkingRepeats marked.
    void dropMarked(pages::Array<Record>& a, size_t first);

    const char* const in_;
    CanonicalText& c_;
    char* const out_;
    char* o_;
    const bool strict_;
    const bool noting_;  // findings are noted: repeats too
    ReaderCore* reader_ = nullptr;
    std::vector<Frame> frames_;
    // A million records fault in a few dozen huge pages, once: growing
    // moves them, it does not copy them into fresh memory.
    pages::Array<Record> records_;
    std::vector<bool> repeat_;
    std::vector<std::unique_ptr<pages::Array<Record>>> ownArrays_;
    // Scratch of sortMarkingRepeats, kept for the next object.
    struct Run {
        Record* b;
        Record* e;
        size_t depth;
    };
    std::vector<Run> runs_;
    std::vector<Run> rekeyed_;
    std::vector<char> copy_;
    std::string names_;  // scratch of mergeInReadOnce
    std::vector<WatchNode> nodes_;
    size_t ownHeld_ = 0;     // records in own arrays (ownArrays_ and the result's)
    int pendingWatch_ = -1;  // the node of the member whose name was just read
    int openWatch_ = -1;     // the node of the container about to open
    const char* nameQuote_ = nullptr;
    uint64_t nameStart_ = 0;
    uint64_t key_ = 0;
    size_t keyBytes_ = 0;
    bool escaped_ = false;
    bool inName_ = false;
    // What the value just read holds, for its container.
    bool valueLiteral_ = false;
    bool valueDeferred_ = false;
    unsigned valueCopies_ = 0;

    friend class CanonicalText;
};

size_t CanonicalBuilder::sortMarkingRepeats(pages::Array<Record>& a, size_t first, size_t last, size_t prefix,
                                            bool restoreKeys) {
    const size_t n = last - first;
    repeat_.assign(n, false);
    if (n < 2) return kNoRepeat;
    Record* const base = a.data() + first;
    c_.work_.sorted += n;
    // The sort below reads names afresh, eight bytes a round while they
    // tie: at no cost for most names, but an escaped name would be decoded
    // whole and a long one scanned to its end each round. Those are sorted
    // apart, each read once, and merged in.
    Record* const plainEnd = std::partition(base, base + n, readInOneStep);
    const auto plain = static_cast<size_t>(plainEnd - base);
    if (plain == n) return sortPlainMarkingRepeats(base, n, prefix, restoreKeys);
    size_t firstRepeat = plain < 2 ? kNoRepeat : sortPlainMarkingRepeats(base, plain, prefix, restoreKeys);
    firstRepeat = std::min(firstRepeat, mergeInReadOnce(base, plain, n));
    return firstRepeat;
}

size_t CanonicalBuilder::mergeInReadOnce(Record* base, size_t plain, size_t n) {
    // Their bytes, each name read once: an escaped name decoded, a long
    // one scanned to its end. No two of the three kinds name the same
    // member: an escaped name holds a byte no other does, and a long one
    // is longer than any plain one.
    struct Named {
        Record r;
        size_t at, size;  // its bytes: [at, at + size) of names_ (escaped) or after its quote (long)
    };
    std::vector<Named> named;
    named.reserve(n - plain);
    names_.clear();
    for (size_t i = plain; i < n; ++i) {
        const Record& r = base[i];
        if (r.escaped) {
            const size_t at = names_.size();
            names_ += decodedName(r);
            named.push_back({r, at, names_.size() - at});
        } else {
            named.push_back({r, 1, nameText(r).size()});
        }
    }
    auto bytesOf = [&](const Named& x) {
        return x.r.escaped ? std::string_view(names_).substr(x.at, x.size)
                           : std::string_view(nameQuoteOf(x.r) + x.at, x.size);
    };
    // The bytes they all share are passed over: each comparison reads at
    // most the bytes the two share past those, and one more.
    size_t shared = named.empty() ? 0 : named[0].size;
    for (const Named& x : named) {
        const std::string_view a = bytesOf(named[0]).substr(0, shared), b = bytesOf(x);
        const size_t k = static_cast<size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
        c_.work_.read += k + 1;
        shared = k;
    }
    std::sort(named.begin(), named.end(), [&](const Named& x, const Named& y) {
        const std::string_view bx = bytesOf(x).substr(shared), by = bytesOf(y).substr(shared);
        c_.work_.read += std::min(bx.size(), by.size()) + 1;
        if (const int c = bx.compare(by); c != 0) return c < 0;
        return x.r.inputAt < y.r.inputAt;
    });
    c_.work_.sorted += named.size();
    const size_t m = named.size();
    std::vector<bool> sameNext(m, false);
    size_t firstRepeat = kNoRepeat;
    for (size_t i = 0; i + 1 < m; ++i) {
        const std::string_view bx = bytesOf(named[i]), by = bytesOf(named[i + 1]);
        c_.work_.read += std::min(bx.size(), by.size()) + 1;
        if (bx == by) {
            sameNext[i] = true;
            firstRepeat = std::min<size_t>(firstRepeat, named[i + 1].r.inputAt);
        }
    }
    // Merged from the back, each record written once: the plain records
    // are [0, plain) of base, in order, and base[w] is free once the
    // larger of the two last goes there. The marks of repeats move with
    // their records; equal names stay next to each other, being of one
    // kind.
    size_t i = plain, j = m, w = n;
    while (j > 0) {
        const Named& y = named[j - 1];
        bool takePlain = false;
        if (i > 0) {
            const Record& x = base[i - 1];
            takePlain = !bytesLess(nameAt(nameQuoteOf(x), x), bytesOf(y));
        }
        --w;
        if (takePlain) {
            --i;
            base[w] = base[i];
            repeat_[w] = repeat_[i];
        } else {
            --j;
            base[w] = y.r;
            repeat_[w] = sameNext[j];
        }
    }
    return firstRepeat;
}

size_t CanonicalBuilder::sortPlainMarkingRepeats(Record* const base, size_t n, size_t prefix, bool restoreKeys) {
    if (n <= 32) {
        // A few names, compared whole.
        insertionSort(base, base + n, [&](const Record& x, const Record& y) {
            if (nameLess(x, y)) return true;
            if (nameLess(y, x)) return false;
            return x.inputAt < y.inputAt;
        });
        size_t firstRepeat = kNoRepeat;
        for (size_t i = 0; i + 1 < n; ++i) {
            if (!nameLess(base[i], base[i + 1])) {
                repeat_[i] = true;
                firstRepeat = std::min<size_t>(firstRepeat, base[i + 1].inputAt);
            }
        }
        return firstRepeat;
    }
    // Bytes all names share tell nothing: the keys start after them.
    const size_t start = prefix;
    if (start > 0) {
        for (size_t i = 0; i < n; ++i) base[i].key = keyAt(base[i], start);
    }
    std::vector<Run>& runs = runs_;
    std::vector<Run>& rekeyed = rekeyed_;
    runs.assign(1, {base, base + n, start});
    rekeyed.clear();
    splitOffMost(base, n, start, restoreKeys);
    size_t firstRepeat = kNoRepeat;
    while (!runs.empty()) {
        const Run run = runs.back();
        runs.pop_back();
        const size_t depth = run.depth;
        // A name that ends in these eight bytes ranks by its size; the
        // others rank after it, in input order until the next bytes decide.
        auto rank = [&](const Record& r) {
            const size_t s = decodedSize(r);
            return s <= depth + 8 ? s : SIZE_MAX;
        };
        sortByKeys(run.b, run.e, 0, [&](const Record& x, const Record& y) {
            if (x.key != y.key) return x.key < y.key;
            const size_t rx = rank(x), ry = rank(y);
            if (rx != ry) return rx < ry;
            return x.inputAt < y.inputAt;
        });
        for (Record* r = run.b; r != run.e;) {
            Record* t = r + 1;
            while (t != run.e && t->key == r->key) ++t;
            // Of tied names, those ending here come first, equal ones next
            // to each other; those that go on sit at the end of the tie.
            Record* goOn = r;
            while (goOn != t && rank(*goOn) != SIZE_MAX) {
                if (goOn + 1 != t && rank(goOn[1]) == rank(*goOn)) {
                    repeat_[static_cast<size_t>(goOn - base)] = true;
                    firstRepeat = std::min<size_t>(firstRepeat, goOn[1].inputAt);
                }
                ++goOn;
            }
            if (t - goOn > 1) {
                for (Record* q = goOn; q != t; ++q) {
                    // Their names lie all over memory: fetch ahead, past
                    // this tie into the next ones.
                    if (run.e - q > 16) __builtin_prefetch(nameText(q[16]).data() + depth + 8);
                    q->key = keyAt(*q, depth + 8);
                }
                runs.push_back({goOn, t, depth + 8});
                if (restoreKeys) rekeyed.push_back({goOn, t, 0});
                c_.work_.sorted += static_cast<size_t>(t - goOn);
            }
            r = t;
        }
    }
    if (restoreKeys && start > 0) rekeyed.assign(1, {base, base + n, 0});
    for (const Run& run : rekeyed)
        for (Record* q = run.b; q != run.e; ++q) q->key = keyAt(*q, 0);
    return firstRepeat;
}

void CanonicalBuilder::splitOffMost(Record* base, size_t n, size_t depth, bool restoreKeys) {
    // Most names starting with one byte, the others few (a manifest's
    // "metadata" among a million "m000123"s): the few would end the bytes
    // they all share, and the keys would then miss the bytes that tell
    // the many apart, which are fetched later from all over memory.
    if (n < (size_t{1} << 16)) return;
    size_t count[256] = {};
    for (size_t i = 0; i < n; ++i) ++count[keyByte(base[i], 0)];
    const unsigned most = static_cast<unsigned>(std::max_element(count, count + 256) - count);
    if (count[most] == n || count[most] < n - n / 8) return;
    // Partitioned, the many keep about the order they were read in, which
    // is the text's: their names are read straight through memory.
    Record* const mid = std::partition(base, base + n, [&](const Record& r) { return keyByte(r, 0) < most; });
    Record* const hi = std::partition(mid, base + n, [&](const Record& r) { return keyByte(r, 0) == most; });
    size_t shared = SIZE_MAX;
    const std::string_view first = nameText(*mid);
    for (Record* r = mid; r != hi && shared > depth; ++r) {
        // Plain names (readInOneStep): their canonical bytes are theirs.
        const std::string_view t = nameText(*r);
        size_t k = depth;
        const size_t m = std::min({t.size(), first.size(), shared});
        while (k < m && t[k] == first[k]) ++k;
        shared = std::min(shared, k);
    }
    runs_.clear();
    if (mid != base) runs_.push_back({base, mid, depth});
    if (hi != base + n) runs_.push_back({hi, base + n, depth});
    if (shared > depth) {
        for (Record* r = mid; r != hi; ++r) r->key = keyAt(*r, shared);
        if (restoreKeys) rekeyed_.push_back({mid, hi, 0});
        runs_.push_back({mid, hi, shared});
    } else {
        runs_.push_back({mid, hi, depth});
    }
}

void CanonicalBuilder::sortAndDropRepeats(pages::Array<Record>& a, size_t first, size_t prefix, bool restoreKeys) {
    if (sortMarkingRepeats(a, first, a.size(), prefix, restoreKeys) != kNoRepeat) dropMarked(a, first);
}

void CanonicalBuilder::dropMarked(pages::Array<Record>& a, size_t first) {
    const size_t n = a.size() - first;
    Record* const base = a.data() + first;
    Record* w = base;
    for (size_t i = 0; i < n; ++i) {
        if (repeat_[i]) continue;  // a later one of this name follows
        *w++ = base[i];
    }
    if (&a != &records_) ownHeld_ -= n - static_cast<size_t>(w - base);
    a.shrink(first + static_cast<size_t>(w - base));
}

void CanonicalBuilder::noteRepeats(pages::Array<Record>& a, size_t first) {
    const Record* const base = a.data() + first;
    const size_t n = a.size() - first;
    std::vector<Finding> found;
    for (size_t i = 0; i < n;) {
        size_t j = i;
        while (j + 1 < n && repeat_[j]) ++j;
        if (j > i) {
            // Sorted with ties in input order: the last is the one kept.
            const Record& kept = base[j];
            const std::string name = decodedName(kept);
            std::string path = reader_->pathOf(frames_.size() - 1);
            appendPathStep(path, name);
            found.push_back({Finding::Kind::kRepeatedName, kept.inputAt, name, std::move(path), j - i + 1});
        }
        i = j + 1;
    }
    std::sort(found.begin(), found.end(), [](const Finding& x, const Finding& y) { return x.offset < y.offset; });
    for (Finding& f : found) reader_->note(f.kind, in_ + f.offset, std::move(f.what), std::move(f.path), f.count);
}

size_t CanonicalBuilder::memberEnd() {
    Frame& f = frames_.back();
    pages::Array<Record>& a = arrayOf(f);
    Record& r = a.back();
    r.setSize(offset() - r.textAt);
    r.literal = valueLiteral_;
    f.literal = f.literal || valueLiteral_;
    f.deferred = f.deferred || valueDeferred_;
    f.copies = std::max(f.copies, valueCopies_);
    ++f.count;
    if (f.watch >= 0) ++c_.seen_[static_cast<size_t>(f.watch)].members;
    if (frames_.size() == 1 || f.own) {
        // A member written as it was read is taken from the input, and its
        // room here is used again.
        const auto n = static_cast<size_t>(r.size());
        if (!valueDeferred_ && static_cast<size_t>(reader_->position() - f.memberIn) == n &&
            std::memcmp(out_ + r.textAt, f.memberIn, n) == 0) {
            r.inInput = 1;
            o_ = out_ + r.textAt;
        }
    }
    if (f.merging) {
        // Repeats are common here: a name already kept is replaced where
        // it is, so that its records do not grow.
        const Record added = a.back();
        if (Record* at = keptNamed(f, added)) {
            *at = added;
            a.shrink(a.size() - 1);
            if (f.own) --ownHeld_;
            return kNoRepeat;
        }
    }
    if (a.size() - f.firstRecord >= f.compactAt) {
        if (strict_) {
            if (const size_t r = repeatSoFar(f); r != kNoRepeat) return r;
        } else {
            compact(f);
        }
    }
    if (frames_.size() > 1 && !f.own && records_.size() - f.firstRecord >= kOwnRecordsFrom) {
        // A large object inside another: its records move to memory of
        // their own, where they stay once it closes, and from now on its
        // members canonical in the input are left there, so that neither
        // its text nor its records are copied when it closes. It is put in
        // order when the text is walked.
        ownArrays_.push_back(std::make_unique<pages::Array<Record>>());
        f.own = ownArrays_.back().get();
        for (size_t i = f.firstRecord; i < records_.size(); ++i) f.own->push_back(records_[i]);
        ownHeld_ += records_.size() - f.firstRecord;
        records_.shrink(f.firstRecord);
        f.firstRecord = 0;
    }
    return kNoRepeat;
}

size_t CanonicalBuilder::repeatSoFar(Frame& f) {
    // The strict reading refuses an object at its earliest repeat, which is
    // among the names read so far if any is: looking whenever their count
    // doubles refuses one name over and over after a few of its records,
    // not after every member's, at the cost of one more sort in all.
    pages::Array<Record>& a = arrayOf(f);
    const size_t first = f.firstRecord;
    f.compactAt = 2 * (a.size() - first);
    if (inOrder(a, first)) return kNoRepeat;  // each name less than the next: none twice
    // In order now, unlike the text, and keyed by their first bytes again
    // for the sorts to come (and openRepeat's).
    f.unsorted = true;
    return sortMarkingRepeats(a, first, a.size(), f.prefixSize, true);
}

void CanonicalBuilder::compact(Frame& f) {
    // Many members: drop repeats now, so that an object of the same few
    // names over and over keeps few records. Once they were mostly
    // distinct, the names read since are sorted again only when a sample
    // of them finds repeats among those kept.
    pages::Array<Record>& a = arrayOf(f);
    const size_t count = a.size() - f.firstRecord;
    if (f.sortedEnd > 0 && !repeatsSampled(f)) {
        f.compactAt = 2 * count;
        return;
    }
    if (!inOrder(a, f.firstRecord)) {
        sortAndDropRepeats(a, f.firstRecord, f.prefixSize, true);
        f.unsorted = true;
    }
    const size_t kept = a.size() - f.firstRecord;
    f.sortedEnd = kept;
    f.merging = kept <= count / 2;
    f.compactAt = std::max<size_t>(size_t{1} << 16, 2 * kept);
}

bool CanonicalBuilder::repeatsSampled(const Frame& f) {
    pages::Array<Record>& a = arrayOf(f);
    const Record* const tail = a.data() + f.firstRecord + f.sortedEnd;
    const size_t n = a.size() - f.firstRecord - f.sortedEnd;
    constexpr size_t kSamples = 32;
    size_t found = 0;
    for (size_t i = 0; i < kSamples; ++i) found += keptNamed(f, tail[n * i / kSamples]) != nullptr ? 1 : 0;
    return found >= 2;
}

CanonicalText::Record* CanonicalBuilder::keptNamed(const Frame& f, const Record& r) {
    Record* const b = arrayOf(f).data() + f.firstRecord;
    Record* const e = b + f.sortedEnd;
    Record* const at = std::lower_bound(b, e, r, [&](const Record& x, const Record& y) { return nameLess(x, y); });
    return at != e && !nameLess(r, *at) ? at : nullptr;
}

void CanonicalBuilder::elementEnd() {
    Frame& f = frames_.back();
    f.literal = f.literal || valueLiteral_;
    f.deferred = f.deferred || valueDeferred_;
    f.copies = std::max(f.copies, valueCopies_);
    ++f.count;
    if (frames_.size() == 1) {
        // The outermost array is not a manifest: it is read, not kept.
        o_ = out_ + 1;
        c_.deferred_.shrink(0);
        c_.deferredRecords_.shrink(0);
        c_.walkKeepsSizes_ = true;
        c_.ownRecords_.clear();
        ownHeld_ = 0;
    }
}

void CanonicalBuilder::arrayEnd() {
    const Frame& f = frames_.back();
    *o_++ = ']';
    valueLiteral_ = f.literal;
    valueDeferred_ = f.deferred;
    valueCopies_ = f.copies;
    frames_.pop_back();
}

size_t CanonicalBuilder::openRepeat(size_t depth) {
    const Frame& f = frames_[depth];
    if (f.own) return sortMarkingRepeats(*f.own, 0, f.own->size());
    size_t last = records_.size();
    for (size_t i = depth + 1; i < frames_.size(); ++i) {
        if (frames_[i].object && !frames_[i].own) {
            last = frames_[i].firstRecord;
            break;
        }
    }
    return sortMarkingRepeats(records_, f.firstRecord, last);
}

size_t CanonicalBuilder::objectEnd() {
    Frame& f = frames_.back();
    pages::Array<Record>& a = arrayOf(f);
    const size_t first = f.firstRecord;
    // The records may be in order (names read in order, or put in order
    // while it was read) when the text is not.
    const bool recordsOrdered = inOrder(a, first);
    const bool ordered = recordsOrdered && !f.unsorted;
    if (!recordsOrdered) {
        if (const size_t r = sortMarkingRepeats(a, first, a.size(), f.prefixSize); r != kNoRepeat) {
            if (strict_) {
                // The object stays open for the reader's message, which may
                // look for an earlier repeat in it (openRepeat): its keys
                // must be those of the names' first bytes again.
                for (size_t i = first; i < a.size(); ++i) a[i].key = keyAt(a[i], 0);
                return r;
            }
            if (noting_) noteRepeats(a, first);
            dropMarked(a, first);
        }
    }
    if (frames_.size() == 1) {
        // The outermost object keeps its records; its text is walked.
        frames_.pop_back();
        return kNoRepeat;
    }
    bool literal = false;
    for (size_t i = first; i < a.size(); ++i) literal = literal || a[i].literal;
    if (ordered && !f.own) {
        *o_++ = '}';
        records_.shrink(first);
        valueLiteral_ = f.literal;
        valueDeferred_ = f.deferred;
        valueCopies_ = f.copies;
        frames_.pop_back();
        return kNoRepeat;
    }
    if (!f.deferred && f.copies < kMaxCopies && (!f.own || a.size() <= kCopyOwnUpTo)) {
        // The members kept, in order, go to a copy and then back in place
        // of the object's text. Objects nest: one around it copies its
        // text again, but no byte is copied more than kMaxCopies times.
        // A large object's members left in the input come from there; its
        // records are then let go of, rather than kept to the end.
        size_t n = 0;
        for (size_t i = first; i < a.size(); ++i) n += a[i].size() + 1;
        copy_.resize(std::max(copy_.size(), n));
        char* w = copy_.data();
        for (size_t i = first; i < a.size(); ++i) {
            const Record& r = a[i];
            std::memcpy(w, nameQuoteOf(r), r.size());
            w += r.size();
            *w++ = ',';
        }
        w[-1] = '}';
        std::memcpy(out_ + f.start + 1, copy_.data(), n);
        c_.work_.copied += n;
        o_ = out_ + f.start + 1 + n;
        if (f.own) {
            ownHeld_ -= f.own->size();
            *f.own = pages::Array<Record>();
            if (ownArrays_.back().get() == f.own) ownArrays_.pop_back();
        } else {
            records_.shrink(first);
        }
        valueDeferred_ = false;
        valueCopies_ = f.copies + 1;
    } else {
        // Text copied often enough already, text that must stay, or a large
        // object: it stays, and its records say in which order to take its
        // members.
        *o_++ = '}';
        using Deferred = CanonicalText::Deferred;
        Deferred d{};
        d.start = f.start;
        d.end = offset();
        if (f.own) {
            c_.ownRecords_.push_back(std::move(*f.own));
            d.kind = Deferred::kOwn;
            d.first = c_.ownRecords_.size() - 1;
            c_.walkKeepsSizes_ = false;  // members left in the input are not in its span
        } else if (records_.size() - first == 2 && f.count == 2 &&
                   std::max(records_[first].textAt, records_.back().textAt) - f.start < kPairOffsetLimit) {
            // Two members and no repeat dropped: their text is the whole
            // object's, and where the second starts and which comes first
            // say all the records did, at no cost per member.
            d.kind = Deferred::kPair;
            d.count = std::max(records_[first].textAt, records_.back().textAt) - f.start;
            d.first = records_[first].textAt > records_.back().textAt ? 1 : 0;
            records_.shrink(first);
        } else {
            d.kind = Deferred::kRecords;
            d.first = c_.deferredRecords_.size();
            d.count = records_.size() - first;
            if (d.count != f.count) c_.walkKeepsSizes_ = false;  // repeats dropped are in its span
            for (size_t i = first; i < records_.size(); ++i) c_.deferredRecords_.push_back(records_[i]);
            records_.shrink(first);
        }
        c_.deferred_.push_back(d);
        noteHeld();
        valueDeferred_ = true;
        valueCopies_ = f.copies;
    }
    valueLiteral_ = literal;
    frames_.pop_back();
    return kNoRepeat;
}

CanonicalText::CanonicalText() = default;
CanonicalText::CanonicalText(CanonicalText&&) noexcept = default;
CanonicalText& CanonicalText::operator=(CanonicalText&&) noexcept = default;
CanonicalText::~CanonicalText() = default;

Result<CanonicalText> CanonicalText::read(std::string_view input, const Options& options) {
    if (input.size() > kMaxInputSize)
        return Error("input is larger than the limit of " + std::to_string(kMaxInputSize) + " bytes", kTooLarge);
    // A mapping costs only what is written to it; small scratch comes
    // from the heap (pages::Mapping::scratch).
    const size_t length = (3 * input.size() + 64 + pages::kPage - 1) & ~(pages::kPage - 1);
    CanonicalText c;
    c.memory_ = pages::Mapping::scratch(length);
    if (!c.memory_) throw std::bad_alloc();
    if (length >= (size_t{8} << 20)) pages::markHuge(c.memory_.data(), length);
    c.text_ = c.memory_.data();
    c.input_ = input;
    CanonicalBuilder builder(input, c, options);
    Reader<CanonicalBuilder> reader(input, builder, options.read);
    builder.attach(reader);
    if (!reader.run() || (options.read.strict && !reader.checkNothingFollows())) {
        Error e = reader.takeError();
        if (options.workOfFailure != nullptr) {
            *options.workOfFailure = c.work_;
            options.workOfFailure->read += reader.position() - input.data();
        }
        if (options.read.findings != nullptr && !options.read.strict)
            options.read.findings->push_back({Finding::Kind::kSyntax, reader.errorOffset(), e.message(), ""});
        return e;
    }
    c.rest_ = reader.rest();
    c.work_.read += reader.position() - input.data();
    if (c.rootKind_ == Kind::kObject) c.members_ = std::move(builder.records_);
    // Deferred objects were noted as they closed, each after those inside
    // it: a nest of them is a run of starts going down, reversed here in
    // one pass. Only objects side by side inside one another need a sort.
    auto byStart = [](const Deferred& a, const Deferred& b) { return a.start < b.start; };
    for (Deferred* p = c.deferred_.begin(); p != c.deferred_.end();) {
        Deferred* q = p + 1;
        while (q != c.deferred_.end() && q->start < q[-1].start) ++q;
        std::reverse(p, q);
        p = q;
    }
    if (!std::is_sorted(c.deferred_.begin(), c.deferred_.end(), byStart))
        std::sort(c.deferred_.begin(), c.deferred_.end(), byStart);
    return c;
}

std::string CanonicalText::seenText(size_t i) const {
    return ReaderCore::decodeStringAt(input_, seen(i).at);
}

std::string_view CanonicalText::textOf(const Record& r) const {
    return std::string_view(r.inInput ? input_.data() + r.inputAt : text_ + r.textAt, r.size());
}

namespace {

// The decoded name of record r whose text is t.
std::string nameOf(const Record& r, std::string_view t) {
    const std::string_view name = nameAt(t.data(), r);
    return r.escaped ? decodeName(name.data() - 1, name.size()) : std::string(name);
}

}  // namespace

std::string CanonicalText::name(size_t i) const { return nameOf(members_[i], textOf(members_[i])); }

size_t CanonicalText::lowerBound(std::string_view name) const {
    size_t lo = 0, hi = size();
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (nameOf(members_[mid], textOf(members_[mid])) < name) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

size_t CanonicalText::find(std::string_view name) const {
    const size_t at = lowerBound(name);
    return at < size() && nameOf(members_[at], textOf(members_[at])) == name ? at : size();
}

bool CanonicalText::holdsLiteral(size_t i) const { return members_[i].literal != 0; }

size_t CanonicalText::membersOf(const Deferred& d) const {
    switch (d.kind) {
    case Deferred::kOwn:
        return ownRecords_[d.first].size();
    case Deferred::kPair:
        return 2;
    default:
        return d.count;
    }
}

template <class Emit>
void CanonicalText::walkSpan(uint64_t a, uint64_t b, Emit& emit) const {
    struct Step {
        uint64_t a, b;               // a span still to go
        const Deferred* object;      // or a deferred object's members
        size_t next;
        const Deferred* from;        // no deferred object before this one starts in the span
    };
    // The first deferred object that starts at or after at, from `from` on.
    // Those inside an object follow it in deferred_: a span of a member is
    // searched from just past its object, widening, so that a walk of
    // nested objects finds each near where it looked last rather than all
    // over the array.
    auto firstFrom = [&](uint64_t at, const Deferred* lo) {
        const Deferred* const e = deferred_.end();
        for (size_t step = 1; lo != e && lo->start < at; step *= 2) {
            const Deferred* const probe = lo + std::min(step, static_cast<size_t>(e - lo)) - 1;
            if (probe->start >= at)
                return std::lower_bound(lo, probe, at, [](const Deferred& d, uint64_t x) { return d.start < x; });
            lo = probe + 1;
        }
        return lo;
    };
    if (const Deferred* d = firstFrom(a, deferred_.begin()); d == deferred_.end() || d->start >= b) {
        // Nothing in it to put in order: most spans.
        if (b > a) emit(std::string_view(text_ + a, b - a));
        return;
    }
    std::vector<Step> stack{{a, b, nullptr, 0, deferred_.begin()}};
    // The furthest entry of deferred_ entered inside the object being
    // walked. Those inside an object follow it in deferred_, and the walk
    // enters all it reaches: once it is walked, the span it was found in
    // goes on from past them, not from just past the object, which in a
    // nest would search again through all the objects inside it.
    const Deferred* furthest = nullptr;
    while (!stack.empty()) {
        Step& s = stack.back();
        if (s.object == nullptr) {
            const Deferred* const d = firstFrom(s.a, s.from);
            if (d == deferred_.end() || d->start >= s.b) {
                if (s.b > s.a) emit(std::string_view(text_ + s.a, s.b - s.a));
                stack.pop_back();
                continue;
            }
            if (d->start > s.a) emit(std::string_view(text_ + s.a, d->start - s.a));
            s.a = d->end;
            s.from = d + 1;
            emit("{");
            stack.push_back({0, 0, d, 0, furthest});  // an object's step keeps the furthest outside it
            furthest = d;
            continue;
        }
        const Deferred& d = *s.object;
        if (s.next == membersOf(d)) {
            emit("}");
            const Deferred* const outside = s.from;
            const Deferred* const inside = furthest;
            stack.pop_back();
            stack.back().from = inside + 1;  // the span d was found in
            furthest = outside != nullptr && outside > inside ? outside : inside;
            continue;
        }
        if (s.next > 0) emit(",");
        if (d.kind == Deferred::kPair) {
            // The member read second when it is taken now.
            const bool second = (s.next++ == 0) == (d.first == 1);
            const uint64_t at = second ? d.start + d.count : d.start + 1;
            const uint64_t end = second ? d.end - 1 : d.start + d.count - 1;
            stack.push_back({at, end, nullptr, 0, &d + 1});
            continue;
        }
        const Record& r =
            d.kind == Deferred::kOwn ? ownRecords_[d.first][s.next++] : deferredRecords_[d.first + s.next++];
        if (r.inInput) {
            emit(textOf(r));
            continue;
        }
        stack.push_back({r.textAt, r.textAt + r.size(), nullptr, 0, &d + 1});
    }
}

uint64_t CanonicalText::forEachPiece(size_t without, const std::function<void(std::string_view)>& f) const {
    // Short pieces are gathered into one buffer first, since what takes
    // them costs something per call.
    constexpr size_t kGather = 64 * 1024;
    std::unique_ptr<char[]> gather(new char[kGather]);
    size_t gathered = 0;
    uint64_t total = 0;
    auto emit = [&](std::string_view piece) {
        total += piece.size();
        if (piece.size() > kGather / 16) {
            if (gathered != 0) f(std::string_view(gather.get(), gathered));
            gathered = 0;
            f(piece);
            return;
        }
        if (kGather - gathered < piece.size()) {
            f(std::string_view(gather.get(), gathered));
            gathered = 0;
        }
        std::memcpy(gather.get() + gathered, piece.data(), piece.size());
        gathered += piece.size();
    };
    emit("{");
    bool firstMember = true;
    const size_t n = size();
    for (size_t i = 0; i < n; ++i) {
        // Members in sorted order lie all over memory; fetch a few ahead.
        if (i + 16 < n) {
            const std::string_view ahead = textOf(members_[i + 16]);
            __builtin_prefetch(ahead.data());
            __builtin_prefetch(ahead.data() + ahead.size() - 1);
        }
        if (i == without) continue;
        if (!firstMember) emit(",");
        firstMember = false;
        const Record& r = members_[i];
        if (r.inInput) {
            emit(textOf(r));
        } else {
            walkSpan(r.textAt, r.textAt + r.size(), emit);
        }
    }
    emit("}");
    if (gathered != 0) f(std::string_view(gather.get(), gathered));
    return total;
}

uint64_t CanonicalText::sizeBefore(size_t end, size_t without) const {
    uint64_t total = 1;
    auto count = [&](std::string_view piece) { total += piece.size(); };
    for (size_t i = 0; i < end; ++i) {
        if (i == without) continue;
        const Record& r = members_[i];
        if (r.inInput || walkKeepsSizes_) {
            // Putting a deferred object in order moves its bytes, no more.
            total += r.size();
        } else {
            walkSpan(r.textAt, r.textAt + r.size(), count);
        }
        ++total;
    }
    return total;
}

}  // namespace ferok::json
