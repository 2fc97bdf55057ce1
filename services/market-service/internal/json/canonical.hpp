// The canonical text of a JSON object made straight from its text, with no
// tree: what reading it with Document::parse (default reading) and writing
// the tree compactly gives, in a fraction of the memory and time.
//
// Canonical text here is: no white space; members sorted by the bytes of
// their names, of a repeated name only the last; strings with only the
// escapes JSON requires (\b \t \n \f \r \" \\ and \u00xx, lower-case hex,
// for the other characters below U+0020), everything else as UTF-8;
// numbers, true, false and null as written.
//
// Only the common case is handled. read() gives up (nullopt) on anything
// else, and the caller then reads the text into a tree: a first value that
// is not an object; any syntax error (text cut short included); nesting
// deeper than kMaxDepth; so much ill-formed UTF-8 that its U+FFFD would
// make the text half as long again (or any, and any lone surrogate, with
// wellFormedOnly); a member name holding, once decoded, a quote, a
// backslash or a control character (which sort by byte but are written
// escaped); a name or a member too long for its record (8 MiB of name), or
// an input of 4 GiB or more; and repeated names in an order so unlucky
// that sorting them would move the text more than a few times over.
// Giving up is never wrong, only slower. Like the default reading, read()
// does not look at the text after the first value.
//
// The result may point into the input, which must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "json/json.hpp"
#include "pages/pages.hpp"

namespace ferok::json {

// Runs two tasks, which may run at the same time, and returns once both
// have run. Neither throws.
using RunBoth = std::function<void(const std::function<void()>&, const std::function<void()>&)>;

class CanonicalObject {
public:
    // What else read gives up on, for readers that would refuse it anyway.
    struct Options {
        // When set: a number, true, false or null anywhere but inside the
        // outermost object's member of this name.
        std::string_view literalsOnlyIn;
        // A name twice in one object.
        bool noRepeats = false;
        // Anything but white space after the object.
        bool nothingAfter = false;
        // Bytes that are not UTF-8 and \u escapes of lone surrogates
        // (which the strict reading refuses). Without this, in names and
        // strings they become U+FFFD, one per byte or escape, as the default
        // reading has it.
        bool wellFormedOnly = false;
        // When set, given work that may be done by two threads: the
        // sorting of a large object's names, in two halves. The result is
        // the same however they run.
        RunBoth runBoth = nullptr;
    };
    static std::optional<CanonicalObject> read(std::string_view input, const Options& options);
    static std::optional<CanonicalObject> read(std::string_view input) { return read(input, Options()); }

    CanonicalObject(CanonicalObject&&) noexcept;
    CanonicalObject& operator=(CanonicalObject&&) noexcept;
    ~CanonicalObject();

    // The object's members, sorted by name, each name once.
    size_t size() const { return members_.size(); }
    // The text of member i's name.
    std::string_view name(size_t i) const {
        return std::string_view(base(members_[i]) + members_[i].start() + 1, members_[i].nameSize());
    }
    // Member i as canonical text: "name":value.
    std::string_view member(size_t i) const {
        return std::string_view(base(members_[i]) + members_[i].start(), members_[i].size);
    }
    // The canonical text of member i's value.
    std::string_view value(size_t i) const {
        const size_t skip = members_[i].nameSize() + 3;
        return member(i).substr(skip);
    }
    // The index of the member called name (binary search), or size().
    size_t find(std::string_view name) const;
    // The index of the first member whose name does not sort before name.
    size_t lowerBound(std::string_view name) const;
    // True when member i's value holds a number, true, false or null
    // somewhere inside (the text of a member that may is looked through).
    bool holdsLiteral(size_t i) const { return (members_[i].at & 1) != 0 && textHoldsLiteral(value(i)); }
    // True when the byte right after member(i) in memory is a ','.
    bool commaFollows(size_t i) const {
        const Record& r = members_[i];
        return r.end() < (r.inInput() ? inputSize_ : used_) && base(r)[r.end()] == ',';
    }
    // Copies the members whose text is in the input into this object's own
    // memory, when they come to at most limit bytes in all and there is
    // room. Returns true when, after that, no member's text (nor any byte
    // the accessors above read) is in the input: its memory may then be
    // put to another use while this object is read. Nothing changes on
    // false.
    bool detachFromInput(size_t limit);

    // Writes the object's canonical text, less member `without` (size()
    // for none), in one piece into this object's own memory that was
    // written before: over the member records as they are read, or after
    // the text. Returns the text, valid while this object lives, which
    // then has no members. Returns an empty view, and changes nothing,
    // when it fits in neither (it takes no fresh memory).
    std::string_view flatten(size_t without);

    // The opening and the closing brace, in memory.
    std::string_view openBrace() const { return std::string_view(text_, 1); }
    std::string_view closeBrace() const { return std::string_view(text_ + used_ - 1, 1); }

    // Internal to the reader: where a member's canonical text is. Members
    // whose text was canonical already stay in the input.
    struct Record {
        uint64_t at;    // name size << 41 | offset of the name's quote << 2 | in the input << 1 | holds a literal
        uint64_t key;   // the name's first eight bytes, for sorting
        uint64_t key2;  // and the eight after them
        uint32_t size;  // of the member's text
        uint32_t read;  // where the member starts in the input: of a repeated name the last read wins
        static constexpr unsigned kNameShift = 41;
        uint64_t start() const { return (at >> 2) & ((uint64_t{1} << 39) - 1); }
        uint64_t end() const { return start() + size; }
        size_t nameSize() const { return static_cast<size_t>(at >> kNameShift); }
        bool inInput() const { return (at & 2) != 0; }
    };

private:
    CanonicalObject();
    static bool textHoldsLiteral(std::string_view canonical);
    friend class CanonicalReader;

    pages::Mapping memory_;
    const char* base(const Record& r) const { return r.inInput() ? input_ : text_; }

    char* text_ = nullptr;
    size_t used_ = 0;
    size_t copiedEnd_ = 0;  // the end of members copied from the input
    size_t written_ = 0;     // how far text_ was ever written while reading
    const char* input_ = nullptr;
    size_t inputSize_ = 0;
    pages::Array<Record> members_;
    pages::Mapping flat_;  // what the records took, holding the text flatten made
};

}  // namespace ferok::json
