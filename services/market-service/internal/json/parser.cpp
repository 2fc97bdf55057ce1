// The tree builder: Document::parse, a visitor of the one reader
// (reader.hpp) that builds the immutable tree of json.hpp.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "json/arena.hpp"
#include "json/json.hpp"
#include "json/members.hpp"
#include "json/messages.hpp"
#include "json/reader.hpp"
#include "json/text.hpp"

namespace ferok::json {

// Elements of open containers wait on two scratch stacks (one for array
// elements, one for object members); a closing bracket moves its
// container's run off the top of the stack into the arena in one copy.
class TreeBuilder {
public:
    TreeBuilder(std::string_view in, Document::Arena& arena, const ParseOptions& options)
        : begin_(in.data()),
          arena_(arena),
          strict_(options.strict),
          keepFirst_(!options.strict && options.duplicates == Duplicates::kKeepFirst),
          tracksNames_(options.strict || options.findings != nullptr) {
        // The scratch stacks get room up front for what the input can hold
        // (a value takes at least two bytes, a member five), so that they
        // never grow by copying; room not used is never touched and costs
        // no memory.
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

    void attach(ReaderCore& reader) { reader_ = &reader; }
    Value root() const { return root_; }

    void objectBegin() { frames_.push_back({members_.size(), true}); }
    void arrayBegin() { frames_.push_back({values_.size(), false}); }
    void plainString(bool isName, const char* quote, size_t n) {
        if (isName) nameAt(quote);
        put(Value(quote + 1, n, Kind::kString, 0), isName);
    }
    void stringBegin(bool isName, const char* quote) {
        if (isName) nameAt(quote);
        scratch_.clear();
        escape_ = false;
    }
    void stringRun(const char* p, size_t n) { scratch_.append(p, n); }
    void stringEscape(uint32_t cp) {
        // Characters the writers escape again.
        if (cp == '"' || cp == '\\' || cp < 0x20) escape_ = true;
        char u[4];
        scratch_.append(u, static_cast<size_t>(text::putUtf8(u, cp) - u));
    }
    void stringReplacement() { scratch_.append("\xef\xbf\xbd"); }
    void stringEnd(bool isName) {
        char* dst = arena_.allocate(scratch_.size(), 1);
        std::memcpy(dst, scratch_.data(), scratch_.size());
        put(Value(dst, scratch_.size(), Kind::kString, escape_ ? Value::kEscapeFlag : 0), isName);
    }
    void scalar(Kind kind, const char* p, size_t n) {
        if (kind == Kind::kNumber) return put(Value(p, n, Kind::kNumber, 0), false);
        if (kind == Kind::kNull) return put(Value(), false);
        put(Value::boolean(*p == 't'), false);
    }
    void memberEnd() {
        Frame& f = frames_.back();
        if (members_.size() - f.start >= f.nextCompact) compactMembers(f);
    }
    void elementEnd() {}
    size_t objectEnd();
    void arrayEnd();
    size_t openRepeat(size_t depth) const {
        return tracksNames_ ? firstRepeat(frames_[depth].start, membersEnd(depth)) : kNoRepeat;
    }

private:
    // An object's scratch run is compacted (sorted, repeats dropped) when
    // it reaches this many members, and again whenever it doubles, so that
    // an object naming a few members over and over stays small while it
    // is read. A compaction that keeps more than half ends them for that
    // object: its names are mostly distinct and sorting once at the end is
    // cheaper. The strict reading and findings keep every member.
    static constexpr size_t kCompactFirst = size_t{1} << 16;

    struct Frame {
        size_t start;
        bool object;
        size_t nextCompact = kCompactFirst;
    };

    void nameAt(const char* quote) {
        if (tracksNames_) nameAt_.push_back(static_cast<size_t>(quote - begin_));
    }
    // A value read: the name or value of the open object's member, an
    // element of the open array, or the root.
    void put(Value v, bool isName) {
        if (frames_.empty()) {
            root_ = v;
        } else if (isName) {
            members_.push_back({v, Value()});
        } else if (frames_.back().object) {
            members_.back().value = v;
        } else {
            values_.push_back(v);
        }
    }
    void compactMembers(Frame& f);
    // The input offset of the name of the earliest member in [begin, end)
    // of members_ that repeats an earlier one, or kNoRepeat.
    size_t firstRepeat(size_t begin, size_t end) const;
    size_t membersEnd(size_t f) const {
        for (size_t i = f + 1; i < frames_.size(); ++i)
            if (frames_[i].object) return frames_[i].start;
        return members_.size();
    }
    void noteRepeats(size_t start);

    const char* begin_;
    Document::Arena& arena_;
    ReaderCore* reader_ = nullptr;
    const bool strict_;
    const bool keepFirst_;
    const bool tracksNames_;
    std::vector<Value> values_;
    std::vector<Member> members_;
    std::vector<size_t> nameAt_;  // input offset of each name in members_
    std::vector<Frame> frames_;
    std::string scratch_;
    bool escape_ = false;
    Value root_;
};

void TreeBuilder::noteRepeats(size_t start) {
    const size_t end = members_.size();
    if (end - start < 2) return;
    std::vector<size_t> order(end - start);
    for (size_t i = 0; i < order.size(); ++i) order[i] = start + i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        std::string_view x = members_[a].name.text(), y = members_[b].name.text();
        return text::bytesLess(x.data(), x.size(), y.data(), y.size());
    });
    std::vector<Finding> found;
    for (size_t k = 0; k < order.size();) {
        size_t run = k + 1;
        while (run < order.size() && members_[order[run]].name.text() == members_[order[k]].name.text()) ++run;
        if (run - k > 1) {
            // The last one read is the one the default reading keeps.
            const size_t kept = order[run - 1];
            const std::string_view name = members_[kept].name.text();
            std::string path = reader_->pathOf(frames_.size() - 1);
            appendPathStep(path, name);
            found.push_back({Finding::Kind::kRepeatedName, nameAt_[kept], std::string(name), std::move(path),
                             run - k});
        }
        k = run;
    }
    std::sort(found.begin(), found.end(), [](const Finding& a, const Finding& b) { return a.offset < b.offset; });
    for (Finding& f : found) reader_->note(f.kind, begin_ + f.offset, std::move(f.what), std::move(f.path), f.count);
}

size_t TreeBuilder::firstRepeat(size_t begin, size_t end) const {
    const size_t n = end - begin;
    if (n < 2) return kNoRepeat;
    auto name = [&](size_t i) { return members_[i].name.text(); };
    // Sorted with ties in input order, each run of equal names starts with
    // its first occurrence; every later one is a repeat, the earliest of
    // them wins.
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = begin + i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        std::string_view x = name(a), y = name(b);
        return text::bytesLess(x.data(), x.size(), y.data(), y.size());
    });
    size_t first = SIZE_MAX;
    for (size_t k = 1; k < n; ++k)
        if (name(order[k - 1]) == name(order[k])) first = std::min(first, order[k]);
    return first == SIZE_MAX ? kNoRepeat : nameAt_[first];
}

void TreeBuilder::arrayEnd() {
    const Frame f = frames_.back();
    frames_.pop_back();
    const size_t n = values_.size() - f.start;
    if (n == 0) return put(Value(nullptr, 0, Kind::kArray, 0), false);
    if (frames_.empty()) {
        arena_.rootValues = std::move(values_);
        return put(Value(arena_.rootValues.data(), n, Kind::kArray, 0), false);
    }
    Value* dst = arena_.moveOf(values_.data() + f.start, n);
    values_.resize(f.start);
    put(Value(dst, n, Kind::kArray, 0), false);
}

void TreeBuilder::compactMembers(Frame& f) {
    const size_t count = members_.size() - f.start;
    if (tracksNames_ || count > UINT32_MAX) {
        f.nextCompact = SIZE_MAX;
        return;
    }
    std::vector<Member> sorted(count);
    const size_t n = sortLargeInto(members_.data() + f.start, count, sorted.data(), keepFirst_);
    std::memcpy(static_cast<void*>(members_.data() + f.start), static_cast<const void*>(sorted.data()),
                n * sizeof(Member));
    members_.resize(f.start + n);
    f.nextCompact = 2 * n > count ? SIZE_MAX : std::max(kCompactFirst, 2 * n);
}

size_t TreeBuilder::objectEnd() {
    const size_t start = frames_.back().start;
    if (reader_->findings()) noteRepeats(start);
    if (strict_) {
        if (const size_t r = firstRepeat(start, members_.size()); r != kNoRepeat) return r;
    }
    frames_.pop_back();
    const bool outermost = frames_.empty();
    Member* m = members_.data() + start;
    const size_t count = members_.size() - start;
    Value out;
    if (count > 16 && count <= UINT32_MAX) {
        size_t i = 1;
        while (i < count && nameLess(m[i - 1], m[i])) ++i;
        if (i < count) {
            Member* dst = reinterpret_cast<Member*>(arena_.allocate(count * sizeof(Member), alignof(Member)));
            const size_t n = sortLargeInto(m, count, dst, keepFirst_);
            releasePages(m, count * sizeof(Member));
            if (outermost) {
                members_ = std::vector<Member>();  // the scratch is not needed any more
            } else {
                members_.resize(start);
            }
            if (tracksNames_) nameAt_.resize(start);
            put(Value(dst, n, Kind::kObject, 0), false);
            return kNoRepeat;
        }
    }
    const size_t n = sortMembers(m, count, keepFirst_);
    if (tracksNames_) nameAt_.resize(start);
    if (n == 0) {
        out = Value(nullptr, 0, Kind::kObject, 0);
    } else if (outermost) {
        members_.resize(start + n);
        arena_.rootMembers = std::move(members_);
        out = Value(arena_.rootMembers.data(), n, Kind::kObject, 0);
    } else {
        out = Value(arena_.moveOf(members_.data() + start, n), n, Kind::kObject, 0);
    }
    members_.resize(start);
    put(out, false);
    return kNoRepeat;
}

Position positionOf(std::string_view input, size_t offset) {
    size_t line = 1;
    size_t lineStart = 0;
    for (size_t q = 0; q < offset;) {
        const void* nl = std::memchr(input.data() + q, '\n', offset - q);
        if (nl == nullptr) break;
        q = static_cast<size_t>(static_cast<const char*>(nl) - input.data()) + 1;
        ++line;
        lineStart = q;
    }
    return {line, offset - lineStart + 1};
}

Result<Document> Document::parse(std::string_view input, const ParseOptions& options) {
    if (input.size() > options.maxInputSize) {
        return Error("input is larger than the limit of " + std::to_string(options.maxInputSize) + " bytes", kTooLarge);
    }
    Document doc;
    TreeBuilder builder(input, *doc.arena_, options);
    ReadOptions read;
    read.strict = options.strict;
    read.pathRoot = options.pathRoot;
    read.findings = options.findings;
    read.maxFindings = options.maxFindings;
    read.findingsPast = options.findingsPast;
    Reader<TreeBuilder> reader(input, builder, read);
    builder.attach(reader);
    if (!reader.run() || (options.strict && !reader.checkNothingFollows())) {
        Error e = reader.takeError();
        if (options.findings != nullptr && !options.strict)
            options.findings->push_back({Finding::Kind::kSyntax, reader.errorOffset(), e.message(), ""});
        return e;
    }
    doc.root_ = builder.root();
    doc.rest_ = reader.rest();
    return doc;
}

}  // namespace ferok::json
