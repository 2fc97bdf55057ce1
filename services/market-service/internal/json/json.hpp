// JSON (RFC 8259) read into an immutable tree, plus the indented writer.
//
// Document::parse reads the first value of a byte string with the one
// reader of JSON text (reader.hpp), whose visitor builds the tree: for
// values the program makes, small sub-documents, diagnostics and tests;
// manifests are read into canonical text with no tree (canonical.hpp).
// Numbers are kept
// as their literal text, strings are UTF-8 (ill-formed input bytes become
// U+FFFD, one per byte), object members are sorted by the bytes of their
// names and a repeated name keeps only its last value. Nothing recurses, so
// any nesting depth is safe to parse and write; parse refuses more than
// kMaxDepth levels. ParseOptions selects the strict reading (for
// verification), keep-first repeats (tests), a size limit and findings.
//
// Lifetime: a Value is a 16-byte handle into memory owned by a Document
// (its arena) and, for strings and numbers that needed no decoding, into
// the parsed input itself. A parsed Document and every Value taken from it
// must not outlive the input bytes given to parse, nor the Document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result/result.hpp"
#include "sink/sink.hpp"

namespace ferok::json {

// Containers nested deeper than this (the outermost being level 1) are
// refused with "exceeded max depth".
inline constexpr size_t kMaxDepth = 10000;

// Inputs longer than this many bytes (4 GiB) are refused unless
// ParseOptions::maxInputSize says otherwise. Lengths and offsets inside the
// reader are 64-bit, so the limit bounds memory (a tree takes up to four
// times its input), not the format.
inline constexpr size_t kMaxInputSize = static_cast<size_t>(uint64_t{1} << 32 > SIZE_MAX ? SIZE_MAX : uint64_t{1} << 32);

// Codes of the reader's errors (Error::code()).
enum ParseCode : int {
    kSyntaxError = 1,     // "EOF", "unexpected EOF", "invalid character ..."
    kDepthError = 2,      // "exceeded max depth"
    kDuplicateName = 3,   // strict only
    kInvalidUtf8 = 4,     // strict only
    kLoneSurrogate = 5,   // strict only
    kTrailingData = 6,    // strict only: anything but white space after the value
    kTooLarge = 7,        // input over ParseOptions::maxInputSize
};

// Which member a repeated name keeps in the default reading.
enum class Duplicates : uint8_t { kKeepLast, kKeepFirst };  // kKeepFirst: tests and fuzzing only

// Something the default reading repairs, drops or takes that a signer of
// canonical payloads should hear of, noted by ParseOptions::findings.
struct Finding {
    enum class Kind : uint8_t {
        kRepeatedName,   // what: the name; count: how often; offset: its last (kept) occurrence
        kInvalidUtf8,    // what: "0xHH", the first of count bytes in a row, each read as U+FFFD
        kLoneSurrogate,  // what: the escape, read as U+FFFD
        kLiteral,        // what: a number's literal, true, false or null
        kSyntax,         // what: the reader's message; the reading failed there
    };
    Kind kind;
    size_t offset;     // in the input
    std::string what;
    std::string path;  // from ParseOptions::pathRoot; for a name, its member's path
    size_t count = 0;
};

// Line and column (from 1; columns count bytes) of offset in input.
struct Position {
    size_t line;
    size_t column;
};
Position positionOf(std::string_view input, size_t offset);

struct ParseOptions {
    // The strict reading (RFC 7493, I-JSON), for verification only: refuses
    // a member name twice in one object (compared after unescaping),
    // ill-formed UTF-8 in a name or string, a \u escape giving a lone
    // surrogate, and anything but white space after the value.
    bool strict = false;
    // How the root is named in the paths of strict messages.
    std::string_view pathRoot = "$";
    // Default reading only; the strict reading refuses repeated names.
    Duplicates duplicates = Duplicates::kKeepLast;
    // Longer inputs fail with "input is larger than the limit of N bytes".
    size_t maxInputSize = kMaxInputSize;
    // Default reading only: when set, the reading notes here, in the order
    // met, every repeated member name (once per object and name), each byte
    // that is not UTF-8 and each lone surrogate escape (both read as
    // U+FFFD), each number, boolean and null, and the syntax error that
    // ends it, if any. Repeats in objects of any size are kept until the
    // object closes, so memory stays within the input's bound but is not
    // compacted. For a preflight of what signing would do.
    std::vector<Finding>* findings = nullptr;
    // At most this many findings are noted (the syntax error always is);
    // the rest are counted in *findingsPast when it is set, at no cost
    // beyond the count.
    size_t maxFindings = SIZE_MAX;
    size_t* findingsPast = nullptr;
};

enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// kindName returns how messages name a value of kind k: "null", "a
// boolean", "a number", "a string", "an array" or "an object".
const char* kindName(Kind k);

struct Member;

// One JSON value. Cheap to copy; a default Value is null. Accessors for
// another kind return an empty result (false, "", no elements).
class Value {
public:
    Value() = default;

    static Value null() { return Value(); }
    static Value boolean(bool b) { return Value(nullptr, 0, Kind::kBool, b ? kTrueFlag : 0); }

    Kind kind() const { return static_cast<Kind>(word_ & kKindMask); }
    bool isNull() const { return kind() == Kind::kNull; }
    bool isBool() const { return kind() == Kind::kBool; }
    bool isNumber() const { return kind() == Kind::kNumber; }
    bool isString() const { return kind() == Kind::kString; }
    bool isArray() const { return kind() == Kind::kArray; }
    bool isObject() const { return kind() == Kind::kObject; }

    // The value of a boolean; false for every other kind.
    bool boolean() const { return isBool() && (word_ & kTrueFlag) != 0; }

    // The UTF-8 text of a string (escapes decoded); empty for other kinds.
    std::string_view text() const {
        return isString() ? std::string_view(static_cast<const char*>(ptr_), size()) : std::string_view();
    }

    // The literal of a number exactly as written in the input ("1.50",
    // "-0", "1E+2"); empty for other kinds.
    std::string_view literal() const {
        return isNumber() ? std::string_view(static_cast<const char*>(ptr_), size()) : std::string_view();
    }

    // True for a string whose text is valid UTF-8 holding no '"', '\' or
    // character below U+0020, so that it may be written between quotes as
    // it is. False for every other kind.
    bool isPlainText() const { return isString() && (word_ & (kEscapeFlag | kInvalidFlag)) == 0; }

    // True for a string whose text is valid UTF-8 (always so for text the
    // reader produced). False for every other kind.
    bool isValidUtf8() const { return isString() && (word_ & kInvalidFlag) == 0; }

    // Array elements in order; empty for other kinds.
    std::span<const Value> elements() const {
        return isArray() ? std::span<const Value>(static_cast<const Value*>(ptr_), size())
                         : std::span<const Value>();
    }

    // Object members in ascending byte order of their names, each name
    // once; empty for other kinds.
    std::span<const Member> members() const;

    // Number of array elements, object members, bytes of a string's text
    // or of a number's literal; 0 for null and booleans.
    size_t size() const { return static_cast<size_t>(word_ >> kSizeShift); }

    // The value of the member called name (binary search), or nullptr when
    // there is none or this is not an object.
    const Value* find(std::string_view name) const;

private:
    friend class Document;
    friend class TreeBuilder;

    static constexpr uint64_t kKindMask = 0x0f;
    static constexpr uint64_t kTrueFlag = 0x10;    // bool
    static constexpr uint64_t kEscapeFlag = 0x10;  // string: needs escaping
    static constexpr uint64_t kInvalidFlag = 0x20; // string: not UTF-8
    static constexpr unsigned kSizeShift = 8;

    Value(const void* ptr, size_t size, Kind kind, uint64_t flags)
        : ptr_(ptr), word_((static_cast<uint64_t>(size) << kSizeShift) | flags | static_cast<uint64_t>(kind)) {}

    const void* ptr_ = nullptr;
    uint64_t word_ = 0;
};

// An object member: name is always a string value.
struct Member {
    Value name;
    Value value;
};

inline std::span<const Member> Value::members() const {
    return isObject() ? std::span<const Member>(static_cast<const Member*>(ptr_), size())
                      : std::span<const Member>();
}

// Owns the memory of the values it parsed or made. Movable (values stay
// valid across a move), not copyable.
class Document {
public:
    // An empty document whose root is null, for making values.
    Document();
    ~Document();
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    // Reads the first JSON value of input; in the default reading the
    // bytes after it are not examined (see onlyWhiteSpaceFollows). Errors,
    // with no prefix and with their ParseCode as code(): "EOF" for empty or
    // all-white-space input, "unexpected EOF" when the input ends inside
    // the value, "exceeded max depth", "invalid character 'C' CONTEXT" for
    // the first offending byte, and "input is larger than the limit of N
    // bytes" before anything is read.
    //
    // The strict reading fails on the offence that comes first in the
    // input, syntax errors included, with one of:
    //   duplicate member name "NAME" at line L, column C (in PATH)
    //   invalid UTF-8 byte 0xHH in string|member name at line L, column C (in PATH)
    //   lone surrogate \uXXXX in string|member name at line L, column C (in PATH)
    //   trailing data at line L, column C (after ROOT)
    // Lines are counted by LF and start at 1; columns count bytes from 1.
    // The position is that of the second name's opening quote, of the
    // ill-formed byte, of the escape's backslash, or of the first byte
    // after the value that is not white space. PATH starts at
    // options.pathRoot; a member whose name is a plain identifier
    // ([A-Za-z_][A-Za-z0-9_]*) adds ".name", any other name adds
    // ["name"], and an array element adds [index] (from 0), for example
    // manifest.files[3]["display-name"]. Names in messages are written as
    // JSON strings are, with control characters (C0, DEL and C1) escaped
    // as \u00xx, and cut to 64 bytes followed by "..." when longer. For a
    // duplicate PATH names the member; for a string it names the string;
    // for a member name it names the object holding it.
    static Result<Document> parse(std::string_view input, const ParseOptions& options = {});

    // The value read (null for a document made empty).
    const Value& root() const { return root_; }

    // The input bytes after the first value.
    std::string_view rest() const { return rest_; }

    // True when rest() is empty or holds only space, tab, CR and LF.
    bool onlyWhiteSpaceFollows() const;

    // A string value holding a copy of text. Text that is not valid UTF-8
    // is kept as it is; the writers refuse it.
    Value makeString(std::string_view text);

    // An object made of copies of the given names, sorted; when a name
    // repeats the last value wins. The values are referenced, not copied:
    // they must live as long as this document.
    Value makeObject(std::initializer_list<std::pair<std::string_view, Value>> members);
    Value makeObject(std::span<const std::pair<std::string_view, Value>> members);

    // A new object with the members of object plus name set to v (replacing
    // a member of that name). object itself is unchanged; when it is not an
    // object the result has name as its only member. The other members'
    // values are shared, not copied.
    Value withMember(const Value& object, std::string_view name, Value v);

private:
    friend class TreeBuilder;
    struct Arena;

    std::unique_ptr<Arena> arena_;
    Value root_;
    std::string_view rest_;
};

// Appends v to out as indented JSON: every member and element on its own
// line, indented two spaces per level, `"name": value`, members by name,
// empty containers as {} and [], strings escaped with the short forms
// \b \t \n \f \r \" \\, other characters below U+0020 and < > & U+2028
// U+2029 as \u00XX / \uXXXX (lower-case hex), numbers as their literal.
// No final line feed. Fails with "invalid UTF-8" for text that is not
// UTF-8, leaving out as it was.
Status writeIndented(const Value& v, std::string& out);

// Writes v as writeIndented(v, out) would append it, but to sink in chunks
// of about 1 MiB, so that the text never has to fit in memory at once.
// After the first sink error nothing more is written and that error is
// returned. On "invalid UTF-8" the text before the bad string may already
// have reached sink.
Status writeIndented(const Value& v, Sink& sink);

// True when s is well-formed UTF-8 (shortest forms, no surrogates,
// nothing above U+10FFFF).
bool isValidUtf8(std::string_view s);

// Escaping as canonical JSON text has it, only where JSON requires it, for
// writers of their own (the manifest payload's):
// The end of the run of bytes from p on that a string holds as they are:
// the first '"', '\' or byte below 0x20 in [p, end), or end.
const char* plainRunEnd(const char* p, const char* end);
// Writes the escape of such a byte c to out: \b \t \n \f \r \" \\ or
// \u00xx (lower-case hex); returns its size, 2 or 6 (out has room for 6).
size_t writeRequiredEscape(unsigned char c, char* out);

}  // namespace ferok::json
