// The one reader of JSON text (RFC 8259). Every consumer of JSON text in
// this program (the canonical text of canonical.hpp, and the tests' plain
// tree, oracle/tree.hpp) is a visitor driven by Reader; the grammar, the
// string decoder, the number and literal scanners, every message,
// position, path, strict offence and finding are here and nowhere else.
//
// Reading is non-recursive: the reader keeps one small frame per open
// container, so any depth up to kMaxDepth costs heap, not call stack.
//
// Text that is not well-formed (bytes that begin no UTF-8 sequence, \u
// escapes of lone surrogates) has one policy per reading: the default
// reading repairs it (U+FFFD, one per byte or escape), the strict one
// refuses it.
//
// A visitor V provides (all called in input order):
//   void objectBegin();  void arrayBegin();
//   void stringBegin(bool isName, const char* quote);
//   void stringRun(const char* p, size_t n);   // bytes as they are: valid
//                                              // UTF-8, no '"', '\' or
//                                              // control character
//   void stringEscape(uint32_t cp);            // a code point from an escape
//   void stringReplacement();                  // U+FFFD for bad text
//   void stringEnd(bool isName);
//   void plainString(bool isName, const char* quote, size_t n);
//        // a whole string whose n bytes after quote need no decoding
//   void scalar(Kind kind, const char* p, size_t n);  // number, true, false, null
//   size_t memberEnd();  // strict: as objectEnd, for the names read so
//                        // far, when a visitor looks before the object
//                        // closes; else kNoRepeat
//   void elementEnd();
//   size_t objectEnd();  // strict: the input offset of the quote of a
//                        // repeated name in the object (the earliest
//                        // second occurrence), or kNoRepeat
//   void arrayEnd();
//   size_t openRepeat(size_t depth);  // the same for the open object at
//                                     // depth (from 0), after a failure
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/escape.hpp"
#include "json/json.hpp"
#include "json/text.hpp"
#include "result/result.hpp"

namespace ferok::json {

inline constexpr size_t kNoRepeat = SIZE_MAX;

struct ReadOptions {
    // The strict reading (RFC 7493, I-JSON), for verification only: refuses
    // a member name twice in one object (compared after unescaping),
    // ill-formed UTF-8 in a name or string, a \u escape giving a lone
    // surrogate, and anything but white space after the value
    // (checkNothingFollows). It fails on the offence that comes first in
    // the input, syntax errors included, with one of:
    //   duplicate member name "NAME" at line L, column C (in PATH)
    //   invalid UTF-8 byte 0xHH in string|member name at line L, column C (in PATH)
    //   lone surrogate \uXXXX in string|member name at line L, column C (in PATH)
    //   trailing data at line L, column C (after ROOT)
    // Lines are counted by LF and start at 1; columns count bytes from 1.
    // The position is that of the second name's opening quote, of the
    // ill-formed byte, of the escape's backslash, or of the first byte
    // after the value that is not white space. PATH starts at pathRoot; a
    // member whose name is a plain identifier ([A-Za-z_][A-Za-z0-9_]*)
    // adds ".name", any other name adds ["name"], and an array element
    // adds [index] (from 0), for example manifest.files[3]["display-name"].
    // Names in messages are written as JSON strings are, with control
    // characters (C0, DEL and C1) escaped as \u00xx, and cut to 64 bytes
    // followed by "..." when longer. For a duplicate PATH names the
    // member; for a string it names the string; for a member name it
    // names the object holding it.
    bool strict = false;
    // How the root is named in paths.
    std::string_view pathRoot = "$";
    // Default reading only: when set, the reading notes here, in the order
    // met, every repeated member name (once per object and name), each
    // byte that is not UTF-8 and each lone surrogate escape (both read as
    // U+FFFD), each number, boolean and null, and the syntax error that
    // ends it, if any: a preflight of what signing would do.
    std::vector<Finding>* findings = nullptr;
    // At most this many findings are noted (ParseOptions::maxFindings);
    // the rest are only counted, in *findingsPast when it is set.
    size_t maxFindings = SIZE_MAX;
    size_t* findingsPast = nullptr;
};

// What every reading shares, whatever its visitor: the input, the open
// frames, the error and the messages.
class ReaderCore {
public:
    ReaderCore(std::string_view in, const ReadOptions& options);

    // The error of a failed reading, with its ParseCode and, as its
    // offset, errorOffset().
    Error takeError() { return Error(std::move(error_), code_).at(errorOffset()); }
    // Where the failure was met, as an offset in the input.
    size_t errorOffset() const { return static_cast<size_t>((errorAt_ != nullptr ? errorAt_ : p_) - begin_); }
    // Where reading is: after the value just read.
    const char* position() const { return p_; }
    // The input after the value read.
    std::string_view rest() const { return std::string_view(p_, static_cast<size_t>(end_ - p_)); }
    // Strict reading: fails unless only white space follows the value.
    bool checkNothingFollows();
    // The path of the value being read inside the first `frames` open
    // frames (see ReadOptions::strict).
    std::string pathOf(size_t frames) const;
    // Notes a finding (default reading with findings only), or past
    // maxFindings only counts it.
    void note(Finding::Kind kind, const char* at, std::string what, std::string path, size_t count = 0) {
        if (!noting()) return;
        findings_->push_back({kind, static_cast<size_t>(at - begin_), std::move(what), std::move(path), count});
    }
    // True while findings are still noted in full; past maxFindings it
    // counts the finding instead, so that its what and path are never made.
    bool noting() {
        if (findings_->size() < maxFindings_) return true;
        if (findingsPast_ != nullptr) ++*findingsPast_;
        return false;
    }
    bool findings() const { return findings_ != nullptr; }
    size_t depth() const { return frames_.size(); }
    const char* begin() const { return begin_; }

    // The decoded text of the string whose opening quote is at offset in
    // input, text known to be a complete string (bad text repaired).
    static std::string decodeStringAt(std::string_view input, size_t offset);

protected:
    struct Frame {
        bool object;
        size_t index = 0;              // arrays: elements read before the current one
        const char* name = nullptr;    // objects: the current member's name (its quote)
    };

    bool fail(std::string message, int code, const char* at) {
        error_ = std::move(message);
        code_ = code;
        errorAt_ = at;
        return false;
    }
    bool unexpectedEof() { return fail("unexpected EOF", kSyntaxError, end_); }
    bool invalid(const char* at, const char* context);
    bool tooDeep() { return fail("exceeded max depth", kDepthError, p_); }
    bool strictFail(std::string what, int code, const char* at, const std::string& path, bool after = false);
    bool badUtf8(const char* at, bool isName);
    bool loneSurrogate(const char* backslash, bool isName);
    bool duplicate(size_t frame, size_t at);
    // Notes the byte at `at`, not UTF-8: one finding per run of such
    // bytes (count: the bytes in it), so that a long run costs one.
    void noteBadByte(const char* at, bool isName);
    // True when [at, end) is shorter than a \uXXXX escape and could begin one.
    bool cutInsideEscape(const char* at) const;
    // The path of the string being read: its object's for a name.
    std::string stringPath(bool isName) const { return pathOf(isName ? frames_.size() - 1 : frames_.size()); }

    // Inlined into each of the grammar's calls (the compiler would not):
    // as a call it was an eighth of the reading of compact text.
    [[gnu::always_inline]] void skipSpace() {
        // Most calls find no white space at all; indented input has runs
        // of it, a line feed and the indentation.
        if (p_ < end_ && static_cast<unsigned char>(*p_) > ' ') return;
        p_ = text::skipWhiteSpace(p_, end_);
    }

    // The string decoder: reads the string whose opening quote is at p_
    // into out (a visitor, or a decoder of names for paths), leaving p_
    // after its closing quote.
    template <class Out>
    bool readString(Out& out, bool isName);
    template <class Out>
    bool readStringSlow(Out& out, bool isName, const char* quote, const char* q);
    bool readNumber(const char*& end);
    bool readLiteral(const char* word);

    const char* const begin_;
    const char* p_;
    const char* const end_;
    const bool strict_;
    std::vector<Finding>* const findings_;
    const std::string_view pathRoot_;
    const size_t maxFindings_;
    size_t* const findingsPast_;
    const char* runEnd_ = nullptr;  // just past the last byte of a run of bad bytes seen
    std::vector<Frame> frames_;
    std::string error_;
    int code_ = 0;
    const char* errorAt_ = nullptr;
};

template <class V>
class Reader : public ReaderCore {
public:
    Reader(std::string_view in, V& visitor, const ReadOptions& options) : ReaderCore(in, options), v_(visitor) {}

    // Reads the first value of the input. On failure the strict reading
    // reports, of its offences, the one that comes first in the input: a
    // name repeated in an object still open before the failure's place
    // replaces the error.
    bool run() {
        if (read()) return true;
        preferEarlierRepeat();
        return false;
    }

private:
    bool read();
    void preferEarlierRepeat();
    bool closeObject() {
        const size_t at = v_.objectEnd();
        if (at != kNoRepeat) return duplicate(frames_.size() - 1, at);
        return true;
    }

    V& v_;
};

template <class Out>
bool ReaderCore::readString(Out& out, bool isName) {
    // Most strings are plain, or valid UTF-8 with no escapes: one scan.
    const char* const quote = p_;
    const char* q = p_ + 1;
    for (;;) {
        q = text::findStringSpecial(q, end_);
        if (q == end_) return unexpectedEof();
        const unsigned char c = static_cast<unsigned char>(*q);
        if (c == '"') {
            out.plainString(isName, quote, static_cast<size_t>(q - quote - 1));
            p_ = q + 1;
            return true;
        }
        if (c >= 0x80) {
            if (const size_t n = text::utf8SequenceLength(q, end_); n != 0) {
                q += n;
                continue;
            }
        }
        return readStringSlow(out, isName, quote, q);
    }
}

template <class Out>
bool ReaderCore::readStringSlow(Out& out, bool isName, const char* quote, const char* r) {
    // [quote + 1, r) is known good.
    out.stringBegin(isName, quote);
    out.stringRun(quote + 1, static_cast<size_t>(r - quote - 1));
    for (;;) {
        // Back-to-back escapes skip the scan.
        if (r == end_ || *r != '\\') {
            const char* t = text::findStringSpecial(r, end_);
            out.stringRun(r, static_cast<size_t>(t - r));
            r = t;
            if (r == end_) return unexpectedEof();
        }
        const unsigned char c = static_cast<unsigned char>(*r);
        if (c == '"') break;
        if (c >= 0x80) {
            if (const size_t n = text::utf8SequenceLength(r, end_); n != 0) {
                out.stringRun(r, n);
                r += n;
                continue;
            }
            if (strict_) return badUtf8(r, isName);
            if (findings_) noteBadByte(r, isName);
            out.stringReplacement();
            ++r;
            continue;
        }
        if (c < 0x20) return invalid(r, "in string literal");
        // A backslash.
        ++r;
        if (r == end_) return unexpectedEof();
        uint32_t cp = 0;
        switch (*r) {
            case '"': cp = '"'; break;
            case '\\': cp = '\\'; break;
            case '/': cp = '/'; break;
            case 'b': cp = '\b'; break;
            case 'f': cp = '\f'; break;
            case 'n': cp = '\n'; break;
            case 'r': cp = '\r'; break;
            case 't': cp = '\t'; break;
            case 'u': {
                for (int i = 1; i <= 4; ++i) {
                    if (end_ - r <= i) {
                        r = end_;
                        return unexpectedEof();
                    }
                    const int h = kHex.value[static_cast<unsigned char>(r[i])];
                    if (h < 0) return invalid(r + i, "in \\u hexadecimal character escape");
                    cp = cp << 4 | static_cast<uint32_t>(h);
                }
                r += 4;
                bool lone = false;
                if (cp >= 0xd800 && cp <= 0xdbff) {
                    // Only a directly following \u low surrogate completes
                    // the pair; otherwise this escape alone is replaced.
                    uint32_t lo = 0;
                    bool pair = end_ - r > 6 && r[1] == '\\' && r[2] == 'u';
                    for (int i = 3; pair && i <= 6; ++i) {
                        const int h = kHex.value[static_cast<unsigned char>(r[i])];
                        if (h < 0) pair = false;
                        lo = lo << 4 | static_cast<uint32_t>(h);
                    }
                    if (pair && lo >= 0xdc00 && lo <= 0xdfff) {
                        cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
                        r += 6;
                    } else {
                        lone = true;
                        // Input cut inside what may yet be the low half is
                        // a syntax error, reported when reading reaches it.
                        if (!cutInsideEscape(r + 1)) {
                            if (strict_) return loneSurrogate(r - 5, isName);
                            if (findings_ && noting())
                                note(Finding::Kind::kLoneSurrogate, r - 5, std::string(r - 5, 6), stringPath(isName));
                        }
                    }
                } else if (cp >= 0xdc00 && cp <= 0xdfff) {
                    lone = true;
                    if (strict_) return loneSurrogate(r - 5, isName);
                    if (findings_ && noting())
                        note(Finding::Kind::kLoneSurrogate, r - 5, std::string(r - 5, 6), stringPath(isName));
                }
                if (lone) {
                    out.stringReplacement();
                    ++r;
                    continue;
                }
                break;
            }
            default:
                return invalid(r, "in string escape code");
        }
        out.stringEscape(cp);
        ++r;
    }
    out.stringEnd(isName);
    p_ = r + 1;
    return true;
}

template <class V>
bool Reader<V>::read() {
    skipSpace();
    if (p_ == end_) return fail("EOF", kSyntaxError, p_);

value:
    skipSpace();
    if (p_ == end_) return unexpectedEof();
    switch (*p_) {
        case '"':
            if (!readString(v_, false)) return false;
            goto have_value;
        case '{':
            if (frames_.size() == kMaxDepth) return tooDeep();
            ++p_;
            v_.objectBegin();
            skipSpace();
            if (p_ == end_) return unexpectedEof();
            if (*p_ == '}') {
                ++p_;
                v_.objectEnd();
                goto have_value;
            }
            if (*p_ != '"') return invalid(p_, "looking for beginning of object key string");
            frames_.push_back({true});
            goto key;
        case '[':
            if (frames_.size() == kMaxDepth) return tooDeep();
            ++p_;
            v_.arrayBegin();
            skipSpace();
            if (p_ == end_) return unexpectedEof();
            if (*p_ == ']') {
                ++p_;
                v_.arrayEnd();
                goto have_value;
            }
            frames_.push_back({false});
            goto value;
        case 't':
        case 'f':
        case 'n': {
            const char* const s = p_;
            const char* const word = *p_ == 't' ? "true" : *p_ == 'f' ? "false" : "null";
            if (!readLiteral(word)) return false;
            if (findings_ && noting()) note(Finding::Kind::kLiteral, s, word, pathOf(frames_.size()));
            v_.scalar(*s == 'n' ? Kind::kNull : Kind::kBool, s, static_cast<size_t>(p_ - s));
            goto have_value;
        }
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
        case '9': {
            const char* const s = p_;
            const char* e = nullptr;
            if (!readNumber(e)) return false;
            p_ = e;
            if (findings_ && noting()) note(Finding::Kind::kLiteral, s, std::string(s, e), pathOf(frames_.size()));
            v_.scalar(Kind::kNumber, s, static_cast<size_t>(e - s));
            goto have_value;
        }
        default:
            return invalid(p_, "looking for beginning of value");
    }

key:  // at the opening quote of a member name
    frames_.back().name = p_;
    if (!readString(v_, true)) return false;
    skipSpace();
    if (p_ == end_) return unexpectedEof();
    if (*p_ != ':') return invalid(p_, "after object key");
    ++p_;
    goto value;

have_value:
    if (frames_.empty()) return true;
    if (frames_.back().object) {
        if (const size_t at = v_.memberEnd(); at != kNoRepeat) return duplicate(frames_.size() - 1, at);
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
            if (!closeObject()) return false;
            ++p_;
            frames_.pop_back();
            goto have_value;
        }
        return invalid(p_, "after object key:value pair");
    }
    v_.elementEnd();
    ++frames_.back().index;
    skipSpace();
    if (p_ == end_) return unexpectedEof();
    if (*p_ == ',') {
        ++p_;
        goto value;
    }
    if (*p_ == ']') {
        ++p_;
        frames_.pop_back();
        v_.arrayEnd();
        goto have_value;
    }
    return invalid(p_, "after array element");
}

template <class V>
void Reader<V>::preferEarlierRepeat() {
    if (!strict_) return;
    size_t bestFrame = 0, best = kNoRepeat;
    size_t bestAt = errorOffset();
    for (size_t f = 0; f < frames_.size(); ++f) {
        if (!frames_[f].object) continue;
        const size_t r = v_.openRepeat(f);
        if (r != kNoRepeat && r < bestAt) {
            bestFrame = f;
            best = r;
            bestAt = r;
        }
    }
    if (best != kNoRepeat) duplicate(bestFrame, best);
}

}  // namespace ferok::json
