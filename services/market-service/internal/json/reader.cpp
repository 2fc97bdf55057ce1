// The parts of the reader that do not depend on the visitor: messages,
// positions, paths and the scanners of numbers and literals.
#include "json/reader.hpp"

#include <string>

#include "json/messages.hpp"

namespace ferok::json {

namespace {

// Decodes a string for a message or a path: the bytes only.
struct TextOf {
    // plainString replaces text whole, and the slow path clears it and then appends, so after each
    // read it holds just the last string.
    std::string text;
    void plainString(bool, const char* quote, size_t n) { text.assign(quote + 1, n); }
    void stringBegin(bool, const char*) { text.clear(); }
    void stringRun(const char* p, size_t n) { text.append(p, n); }
    void stringEscape(uint32_t cp) {
        char u[4];
        text.append(u, static_cast<size_t>(text::putUtf8(u, cp) - u));
    }
    // Bad bytes and lone surrogates come out as U+FFFD, as in the default reading, because
    // StringAt reads with default options.
    void stringReplacement() { text.append("\xef\xbf\xbd"); }
    void stringEnd(bool) {}
};

// Reads one string at a given place, for ReaderCore::decodeStringAt.
class StringAt : public ReaderCore {
public:
    // readString expects p_ at the opening quote. Default options mean a non-strict reading with
    // no findings, so ill-formed text is repaired, not refused.
    StringAt(std::string_view input, size_t offset) : ReaderCore(input, ReadOptions()) {
        p_ = begin_ + offset;
    }
    std::string take() {
        TextOf out;
        (void)readString(out, false);
        return std::move(out.text);
    }
};

}  // namespace

// findings_ is null in the strict reading, so it never notes findings.
ReaderCore::ReaderCore(std::string_view in, const ReadOptions& options)
    : begin_(in.data()),
      p_(in.data()),
      end_(in.data() + in.size()),
      strict_(options.strict),
      findings_(options.strict ? nullptr : options.findings),
      pathRoot_(options.pathRoot),
      maxFindings_(options.maxFindings),
      findingsPast_(options.findingsPast) {}

std::string ReaderCore::decodeStringAt(std::string_view input, size_t offset) {
    return StringAt(input, offset).take();
}

bool ReaderCore::invalid(const char* at, const char* context) {
    return fail("invalid character " + quoteByte(static_cast<unsigned char>(*at)) + " " + context, kSyntaxError,
                at);
}

bool ReaderCore::strictFail(std::string what, int code, const char* at, const std::string& path, bool after) {
    const Position pos = positionOf(std::string_view(begin_, static_cast<size_t>(end_ - begin_)),
                                    static_cast<size_t>(at - begin_));
    what += " at line " + std::to_string(pos.line) + ", column " + std::to_string(pos.column) +
            (after ? " (after " : " (in ") + path + ")";
    return fail(std::move(what), code, at);
}

bool ReaderCore::badUtf8(const char* at, bool isName) {
    const unsigned char c = static_cast<unsigned char>(*at);
    std::string what = "invalid UTF-8 byte 0x";
    what += kHex.digit[c >> 4];
    what += kHex.digit[c & 15];
    what += isName ? " in member name" : " in string";
    return strictFail(std::move(what), kInvalidUtf8, at, stringPath(isName));
}

void ReaderCore::noteBadByte(const char* at, bool isName) {
    // A byte right after the previous bad byte extends its run. Bad bytes at offsets 10, 11 and 12
    // give one finding at 10 with count 3, because each later byte matches offset + count of the
    // last finding.
    const bool continues = at == runEnd_;
    runEnd_ = at + 1;
    if (continues) {
        // The run's finding, if it was noted, is the last one: no finding
        // can be met between two bytes of one string.
        if (!findings_->empty() && findings_->back().kind == Finding::Kind::kInvalidUtf8 &&
            findings_->back().offset + findings_->back().count == static_cast<size_t>(at - begin_))
            ++findings_->back().count;
        return;
    }
    // A new run past maxFindings is only counted by noting(), and its later bytes are not counted
    // at all.
    if (!noting()) return;
    const unsigned char c = static_cast<unsigned char>(*at);
    note(Finding::Kind::kInvalidUtf8, at, std::string("0x") + kHex.digit[c >> 4] + kHex.digit[c & 15],
         stringPath(isName), 1);
}

bool ReaderCore::loneSurrogate(const char* backslash, bool isName) {
    std::string what = "lone surrogate " + std::string(backslash, 6) + (isName ? " in member name" : " in string");
    return strictFail(std::move(what), kLoneSurrogate, backslash, stringPath(isName));
}

bool ReaderCore::duplicate(size_t frame, size_t at) {
    // at is the offset of the repeated name's opening quote. The name is decoded again, so the
    // message shows it unescaped.
    const std::string name = decodeStringAt(std::string_view(begin_, static_cast<size_t>(end_ - begin_)), at);
    std::string path = pathOf(frame);
    appendPathStep(path, name);
    return strictFail("duplicate member name " + quoteName(name), kDuplicateName, begin_ + at, path);
}

bool ReaderCore::cutInsideEscape(const char* at) const {
    static constexpr char kShape[] = "\\uxxxx";
    if (end_ - at >= 6) return false;
    for (const char* q = at; q < end_; ++q) {
        const char want = kShape[q - at];
        if (want == 'x' ? kHex.value[static_cast<unsigned char>(*q)] < 0 : *q != want) return false;
    }
    return true;
}

bool ReaderCore::checkNothingFollows() {
    const char* q = text::skipWhiteSpace(p_, end_);
    if (q == end_) return true;
    // after is true, so the message reads "(after ROOT)", naming the root rather than a place
    // inside it.
    return strictFail("trailing data", kTrailingData, q, std::string(pathRoot_), true);
}

std::string ReaderCore::pathOf(size_t frames) const {
    std::string path(pathRoot_);
    const std::string_view input(begin_, static_cast<size_t>(end_ - begin_));
    // Each open frame adds one step: an object adds its current member's decoded name, an array
    // its index. Frames object "files" and array index 3 give "$.files[3]".
    for (size_t f = 0; f < frames; ++f) {
        if (frames_[f].object) {
            appendPathStep(path, decodeStringAt(input, static_cast<size_t>(frames_[f].name - begin_)));
            continue;
        }
        path += '[';
        path += std::to_string(frames_[f].index);
        path += ']';
    }
    return path;
}

bool ReaderCore::readLiteral(const char* word) {
    // word[0] matched already.
    for (size_t i = 1; word[i] != '\0'; ++i) {
        ++p_;
        if (p_ == end_) return unexpectedEof();
        if (*p_ != word[i]) {
            // For input "tx" this gives "invalid character 'x' in literal true (expecting 'r')".
            const std::string context = std::string("in literal ") + word + " (expecting '" + word[i] + "')";
            return invalid(p_, context.c_str());
        }
    }
    // Leaves p_ just past the word.
    ++p_;
    return true;
}

// The caller guarantees *p_ is '-' or a digit. A leading 0 stands alone: in "012", reading stops
// after the 0 and leaves "12" for the caller. A fraction or an exponent, after an optional sign,
// needs at least one digit.
bool ReaderCore::readNumber(const char*& out) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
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
    // Both out and p_ now point just past the number.
    out = p_;
    return true;
}

}  // namespace ferok::json
