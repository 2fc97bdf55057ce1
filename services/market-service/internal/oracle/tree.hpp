// The tests' oracle of JSON: a plain tree of a JSON text and its indented
// writer, written to be obviously right rather than fast. Tests, fuzzers
// and tools/gen_vectors compare the shipped pipeline (json/canonical.hpp,
// json/indent.hpp) with it; libferok-plugin and the tools do not link it
// (every name here is in the inline namespace `oracle`, and the test
// shipped_code_has_no_oracle looks for it in what is shipped).
//
// Document::parse reads the first value of a byte string with the one
// reader of JSON text (json/reader.hpp) into plain std containers: every
// string and number is copied into a node of its own, an object's members
// are put in order by a std::map of their names when it closes. Numbers
// are kept as their literal text, strings are UTF-8 (ill-formed input
// bytes become U+FFFD, one per byte), object members are sorted by the
// bytes of their names and a repeated name keeps only its last value (or
// its first, on request). The reading does not recurse (the reader keeps
// the open containers), nor does the writer, so any nesting depth that
// the reader allows is safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "result/result.hpp"
#include "sink/sink.hpp"

namespace ferok::json {
inline namespace oracle {

// Which member a repeated name keeps in the default reading.
enum class Duplicates : uint8_t { kKeepLast, kKeepFirst };

struct ParseOptions {
    // The strict reading, as json::ReadOptions::strict has it.
    bool strict = false;
    // How the root is named in the paths of strict messages.
    std::string_view pathRoot = "$";
    // Default reading only; the strict reading refuses repeated names.
    Duplicates duplicates = Duplicates::kKeepLast;
    // Longer inputs fail with "input is larger than the limit of N bytes".
    size_t maxInputSize = kMaxInputSize;
    // Default reading only: the findings, as json::ReadOptions::findings.
    std::vector<Finding>* findings = nullptr;
    // At most this many findings noted, the rest counted, as
    // json::ReadOptions::maxFindings and findingsPast have it.
    size_t maxFindings = SIZE_MAX;
    size_t* findingsPast = nullptr;
};

struct Node;

// One JSON value: a handle to a node owned by a Document. Cheap to copy;
// a default Value is null. Accessors for another kind return an empty
// result (false, "", no elements).
class Value {
public:
    Value() = default;

    static Value null() { return Value(); }
    static Value boolean(bool b);

    Kind kind() const;
    bool isNull() const { return kind() == Kind::kNull; }
    bool isBool() const { return kind() == Kind::kBool; }
    bool isNumber() const { return kind() == Kind::kNumber; }
    bool isString() const { return kind() == Kind::kString; }
    bool isArray() const { return kind() == Kind::kArray; }
    bool isObject() const { return kind() == Kind::kObject; }

    // The value of a boolean; false for every other kind.
    bool boolean() const;
    // The UTF-8 text of a string (escapes decoded); empty for other kinds.
    std::string_view text() const;
    // The literal of a number exactly as written ("1.50", "-0", "1E+2");
    // empty for other kinds.
    std::string_view literal() const;
    // True for a string whose text is valid UTF-8 holding no '"', '\' or
    // character below U+0020, so that it may be written between quotes as
    // it is. False for every other kind.
    bool isPlainText() const;
    // True for a string whose text is valid UTF-8 (always so for text the
    // reader produced). False for every other kind.
    bool isValidUtf8() const;
    // Array elements in order; empty for other kinds.
    std::span<const Value> elements() const;
    // Object members in ascending byte order of their names, each name
    // once; empty for other kinds.
    std::span<const struct Member> members() const;
    // Number of array elements, object members, bytes of a string's text
    // or of a number's literal; 0 for null and booleans.
    size_t size() const;
    // The value of the member called name, or nullptr when there is none
    // or this is not an object.
    const Value* find(std::string_view name) const;

private:
    friend class Document;
    friend class TreeBuilder;
    explicit Value(const Node* node) : node_(node) {}

    const Node* node_ = nullptr;
};

// An object member: name is always a string value.
struct Member {
    Value name;
    Value value;
};

// What a Value stands for.
struct Node {
    Kind kind = Kind::kNull;
    bool boolean = false;
    std::string text;  // a string's decoded text, a number's literal
    std::vector<Value> elements;
    std::vector<Member> members;
};

// Owns the nodes of the values it read or made. Movable (values stay
// valid across a move), not copyable. Values do not point into the input.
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
    // bytes after it are not examined (see onlyWhiteSpaceFollows). Errors
    // are the reader's, with no prefix and with their ParseCode as code():
    // "EOF" for empty or all-white-space input, "unexpected EOF",
    // "exceeded max depth", "invalid character 'C' CONTEXT", the strict
    // reading's offences (json::ReadOptions::strict), and "input is larger
    // than the limit of N bytes" before anything is read.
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
    // object the result has name as its only member.
    Value withMember(const Value& object, std::string_view name, Value v);

private:
    friend class TreeBuilder;
    Value add(Node node);

    std::vector<std::unique_ptr<Node>> nodes_;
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

// Writes v as writeIndented(v, out) would append it, to sink in pieces of
// at most 1 MiB. After the first sink error nothing more is written and
// that error is returned. On "invalid UTF-8" nothing is written.
Status writeIndented(const Value& v, Sink& sink);

// True when s is well-formed UTF-8 (shortest forms, no surrogates,
// nothing above U+10FFFF).
bool isValidUtf8(std::string_view s);

// What appendQuoted escapes beside '"', '\\' and characters below U+0020:
// nothing (the canonical text), or also < > & U+2028 U+2029 (the
// indented text, as writeIndented has them).
enum class Escaping { kRequired, kIndented };

// Appends t to out between quotes, escaped with the short forms \b \t \n
// \f \r \" \\ and \u00XX / \uXXXX (lower-case hex) for the rest that
// escaping names, and returns true; returns false, leaving out as it was,
// for text that is not UTF-8.
bool appendQuoted(std::string& out, std::string_view t, Escaping escaping);

}  // namespace oracle
}  // namespace ferok::json
