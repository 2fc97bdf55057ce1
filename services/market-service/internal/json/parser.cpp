// The reader: Document::parse and its Parser.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "json/arena.hpp"
#include "json/escape.hpp"
#include "json/json.hpp"
#include "json/members.hpp"
#include "json/messages.hpp"
#include "json/text.hpp"

namespace ferok::json {

namespace {

inline int hexValue(unsigned char c) { return kHex.value[c]; }


}  // namespace


// Reads one value with an explicit stack of open containers instead of
// recursion. Elements of open containers wait on two scratch stacks (one
// for array elements, one for object members); a closing bracket moves its
// container's run off the top of the stack into the arena in one copy.
class Parser {
public:

    Parser(std::string_view in, Document::Arena& arena, const ParseOptions& options)
        : begin_(in.data()),
          p_(in.data()),
          end_(in.data() + in.size()),
          arena_(arena),
          strict_(options.strict),
          keepFirst_(!options.strict && options.duplicates == Duplicates::kKeepFirst),
          elide_(options.elideScalarArrays || options.checkOnly),
          checkOnly_(options.checkOnly),
          findings_(options.strict ? nullptr : options.findings),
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
    const char* errorAt() const { return errorAt_ != nullptr ? errorAt_ : p_; }
    Error takeError() { return Error(std::move(error_), code_); }

    // Strict reading: fails unless only white space follows the value.
    bool checkNothingFollows();
    // Strict reading, after a failure: an object still open may hold a
    // repeated name before the failure's position; that offence, being the
    // first in the input, replaces the error.
    void preferEarlierDuplicate();

private:
    // An object's scratch run is compacted (sorted, repeats dropped) when
    // it reaches this many members, and again whenever it doubles, so that
    // an object naming a few members over and over stays small while it
    // is read. A compaction that keeps more than half ends them for that
    // object: its names are mostly distinct and sorting once at the end is
    // cheaper.
    static constexpr size_t kCompactFirst = size_t{1} << 16;

    struct Frame {
        size_t start;
        bool object;
        bool elided = false;  // an array left empty, see ParseOptions::elideScalarArrays
        size_t dropped = 0;   // elements of an elided array, for paths
        size_t nextCompact = kCompactFirst;
    };

    bool parseString(Value& out);
    bool parseStringSlow(const char* s, const char* q, Value& out);
    bool parseNumber(Value& out);
    bool parseLiteral(const char* word);
    Value closeArray(const Frame& f, bool outermost);
    bool closeObject(size_t start, bool outermost, Value& out);
    bool compactMembers(Frame& f);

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

    // Names' input offsets are kept for the strict reading's messages and
    // for findings.
    bool tracksNames() const { return strict_ || findings_ != nullptr; }
    void note(Finding::Kind kind, const char* at, std::string what, std::string path, size_t count = 0) {
        findings_->push_back({kind, static_cast<size_t>(at - begin_), std::move(what), std::move(path), count});
    }
    // The path of the string being read: its member's for a name.
    std::string stringPath() const { return pathOf(inName_ ? frames_.size() - 1 : frames_.size()); }
    // Notes each name given more than once in the object of frame f.
    void noteRepeats(size_t f);

    const char* begin_;
    const char* p_;
    const char* end_;
    Document::Arena& arena_;
    const bool strict_;
    const bool keepFirst_;
    const bool elide_;
    const bool checkOnly_;
    std::vector<Finding>* const findings_;
    std::vector<Member> checkScratch_;  // checkOnly: sorting an object to find a repeat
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
            // A reading that only checks keeps no element: the array is
            // elided from the start, and counts its elements for paths.
            frames_.push_back({values_.size(), false, checkOnly_});
            goto value;
        case 't':
            if (!parseLiteral("true")) return false;
            if (findings_) note(Finding::Kind::kLiteral, p_ - 4, "true", pathOf(frames_.size()));
            v = Value::boolean(true);
            goto have_value;
        case 'f':
            if (!parseLiteral("false")) return false;
            if (findings_) note(Finding::Kind::kLiteral, p_ - 5, "false", pathOf(frames_.size()));
            v = Value::boolean(false);
            goto have_value;
        case 'n':
            if (!parseLiteral("null")) return false;
            if (findings_) note(Finding::Kind::kLiteral, p_ - 4, "null", pathOf(frames_.size()));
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
            if (findings_) note(Finding::Kind::kLiteral, p_ - v.literal().size(), std::string(v.literal()), pathOf(frames_.size()));
            goto have_value;
        default:
            return invalid(p_, "looking for beginning of value");
    }

key:  // at the opening quote of a member name
    {
        if (tracksNames()) nameAt_.push_back(static_cast<size_t>(p_ - begin_));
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
        if (members_.size() - frames_.back().start >= frames_.back().nextCompact && !compactMembers(frames_.back()))
            return false;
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
            if (findings_) noteRepeats(frames_.size() - 1);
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
    if (!elide_) {
        values_.push_back(v);
    } else {
        Frame& f = frames_.back();
        const Kind k = v.kind();
        if (!f.elided && (k == Kind::kNull || k == Kind::kBool || k == Kind::kNumber || v.elided())) {
            f.elided = true;
            f.dropped = values_.size() - f.start;
            values_.resize(f.start);
        }
        if (f.elided) {
            ++f.dropped;
        } else {
            values_.push_back(v);
        }
    }
    skipSpace();
    if (p_ == end_) return unexpectedEof();
    if (*p_ == ',') {
        ++p_;
        goto value;
    }
    if (*p_ == ']') {
        ++p_;
        Frame f = frames_.back();
        frames_.pop_back();
        v = closeArray(f, frames_.empty());
        goto have_value;
    }
    return invalid(p_, "after array element");
}


bool Parser::strictFail(std::string what, int code, const char* at, const std::string& path, bool after) {
    const Position pos = positionOf(std::string_view(begin_, static_cast<size_t>(end_ - begin_)),
                                    static_cast<size_t>(at - begin_));
    what += " at line " + std::to_string(pos.line) + ", column " + std::to_string(pos.column) +
            (after ? " (after " : " (in ") + path + ")";
    return fail(std::move(what), code, at);
}

void Parser::noteRepeats(size_t f) {
    const size_t start = frames_[f].start, end = members_.size();
    if (end - start < 2) return;
    std::vector<size_t> order(end - start);
    for (size_t i = 0; i < order.size(); ++i) order[i] = start + i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        std::string_view x = members_[a].name.text(), y = members_[b].name.text();
        return text::bytesLess(x.data(), x.size(), y.data(), y.size());
    });
    const size_t before = findings_->size();
    for (size_t k = 0; k < order.size();) {
        size_t run = k + 1;
        while (run < order.size() && members_[order[run]].name.text() == members_[order[k]].name.text()) ++run;
        if (run - k > 1) {
            // The last one read is the one the default reading keeps.
            const size_t kept = order[run - 1];
            std::string_view name = members_[kept].name.text();
            std::string path = pathOf(f);
            appendPathStep(path, name);
            note(Finding::Kind::kRepeatedName, begin_ + nameAt_[kept], std::string(name), std::move(path), run - k);
        }
        k = run;
    }
    std::sort(findings_->begin() + static_cast<std::ptrdiff_t>(before), findings_->end(),
              [](const Finding& a, const Finding& b) { return a.offset < b.offset; });
}

bool Parser::badUtf8(const char* at, bool inName) {
    unsigned char c = static_cast<unsigned char>(*at);
    std::string what = "invalid UTF-8 byte 0x";
    what += kHex.digit[c >> 4];
    what += kHex.digit[c & 15];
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
        path += std::to_string(end - frames_[f].start + frames_[f].dropped);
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

Value Parser::closeArray(const Frame& f, bool outermost) {
    if (f.elided) return Value(nullptr, 0, Kind::kArray, Value::kElidedFlag);
    size_t n = values_.size() - f.start;
    if (outermost) {
        arena_.rootValues = std::move(values_);
        return Value(arena_.rootValues.data(), n, Kind::kArray, 0);
    }
    Value* dst = arena_.moveOf(values_.data() + f.start, n);
    values_.resize(f.start);
    return Value(dst, n, Kind::kArray, 0);
}

bool Parser::compactMembers(Frame& f) {
    const size_t count = members_.size() - f.start;
    if (findings_) {
        // Every repeat is noted when the object closes.
        f.nextCompact = SIZE_MAX;
        return true;
    }
    if (strict_) {
        // Nothing is dropped: the first repeat is an error, found now
        // rather than after the whole object.
        size_t r = firstRepeat(f.start, members_.size());
        if (r != SIZE_MAX) return duplicateAt(frames_.size() - 1, r);
        f.nextCompact = count <= SIZE_MAX / 2 ? 2 * count : SIZE_MAX;
        return true;
    }
    if (count > UINT32_MAX) {
        f.nextCompact = SIZE_MAX;
        return true;
    }
    std::vector<Member> sorted(count);
    size_t n = sortLargeInto(members_.data() + f.start, count, sorted.data(), keepFirst_);
    std::memcpy(static_cast<void*>(members_.data() + f.start), static_cast<const void*>(sorted.data()),
                n * sizeof(Member));
    members_.resize(f.start + n);
    f.nextCompact = 2 * n > count ? SIZE_MAX : std::max(kCompactFirst, 2 * n);
    return true;
}

// Small objects were checked for repeats by the strict reading before
// this; large ones are checked here only when sorting found a repeat, since
// the happy path then costs nothing extra.
bool Parser::closeObject(size_t start, bool outermost, Value& out) {
    Member* m = members_.data() + start;
    size_t count = members_.size() - start;
    if (checkOnly_) {
        // Only what the full reading would refuse matters: a repeat, in
        // the strict reading, found by sorting a copy.
        if (strict_ && count > 16) {
            size_t i = 1;
            while (i < count && nameLess(m[i - 1], m[i])) ++i;
            if (i < count) {
                size_t n = count;
                if (count <= UINT32_MAX) {
                    checkScratch_.resize(count);
                    n = sortLargeInto(m, count, checkScratch_.data(), keepFirst_);
                }
                const size_t r = n < count || count > UINT32_MAX ? firstRepeat(start, members_.size()) : SIZE_MAX;
                if (r != SIZE_MAX) {
                    frames_.push_back({start, true});
                    return duplicateAt(frames_.size() - 1, r);
                }
            }
        }
        members_.resize(start);
        if (tracksNames()) nameAt_.resize(start);
        out = Value(nullptr, 0, Kind::kObject, 0);
        return true;
    }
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
            releasePages(m, count * sizeof(Member));
            if (outermost) {
                members_ = std::vector<Member>();  // the scratch is not needed any more
            } else {
                members_.resize(start);
            }
            if (tracksNames()) nameAt_.resize(start);
            out = Value(dst, n, Kind::kObject, 0);
            return true;
        }
    }
    size_t n = sortMembers(members_.data() + start, members_.size() - start, keepFirst_);
    if (tracksNames()) nameAt_.resize(start);
    if (outermost) {
        members_.resize(start + n);
        arena_.rootMembers = std::move(members_);
        out = Value(arena_.rootMembers.data(), n, Kind::kObject, 0);
        return true;
    }
    Member* dst = arena_.moveOf(members_.data() + start, n);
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
    bool escape = false;  // the text needs escaping to be written back (Value::isPlainText)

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

    room(static_cast<size_t>(q - s));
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
            if (findings_) {
                const unsigned char b = static_cast<unsigned char>(*r);
                note(Finding::Kind::kInvalidUtf8, r, std::string("0x") + kHex.digit[b >> 4] + kHex.digit[b & 15],
                     stringPath());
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
            case '"': *o++ = '"'; escape = true; break;
            case '\\': *o++ = '\\'; escape = true; break;
            case '/': *o++ = '/'; break;
            case 'b': *o++ = '\b'; escape = true; break;
            case 'f': *o++ = '\f'; escape = true; break;
            case 'n': *o++ = '\n'; escape = true; break;
            case 'r': *o++ = '\r'; escape = true; break;
            case 't': *o++ = '\t'; escape = true; break;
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
                        if (findings_ && !cutInsideEscape(r + 1))
                            note(Finding::Kind::kLoneSurrogate, r - 5, std::string(r - 5, 6), stringPath());
                        cp = 0xfffd;
                    }
                } else if (cp >= 0xdc00 && cp <= 0xdfff) {
                    if (strict_) return loneSurrogate(r - 5, inName_);
                    if (findings_) note(Finding::Kind::kLoneSurrogate, r - 5, std::string(r - 5, 6), stringPath());
                    cp = 0xfffd;
                }
                if (cp == '"' || cp == '\\' || cp == '\b' || cp == '\t' || cp == '\n' || cp == '\f' || cp == '\r') {
                    escape = true;
                } else if (cp < 0x20) {
                    escape = true;
                }
                o = text::putUtf8(o, cp);
                break;
            }
            default:
                return invalid(r, "in string escape code");
        }
        ++r;
    }
    size_t used = static_cast<size_t>(o - buf);
    if (inTail) arena_.commit(used);
    out = Value(buf, used, Kind::kString, escape ? Value::kEscapeFlag : 0);
    p_ = r + 1;
    return true;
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
    Parser parser(input, *doc.arena_, options);
    Value root;
    if (!parser.run(root) || (options.strict && !parser.checkNothingFollows())) {
        parser.preferEarlierDuplicate();
        Error e = parser.takeError();
        if (options.findings != nullptr && !options.strict)
            options.findings->push_back({Finding::Kind::kSyntax,
                                         static_cast<size_t>(parser.errorAt() - input.data()), e.message(), ""});
        return e;
    }
    doc.root_ = options.checkOnly ? Value() : root;
    const char* after = parser.position();
    doc.rest_ = std::string_view(after, static_cast<size_t>(input.data() + input.size() - after));
    return doc;
}

}  // namespace ferok::json
