// The canonical text of a JSON text, made straight from it by the one
// reader (reader.hpp) with no tree: what reading it into a tree and
// writing that tree compactly gives (the tests' oracle, oracle/tree.hpp,
// does just that), in a fraction of the memory and time.
//
// Canonical text here is: no white space; members sorted by the bytes of
// their decoded names, of a repeated name only the last (the default
// reading) ; strings with only the escapes JSON requires (\b \t \n \f \r
// \" \\ and \u00xx, lower-case hex, for the other characters below
// U+0020), everything else as UTF-8; numbers, true, false and null as
// written.
//
// How: text is written once, in input order, into memory of its own.
// Arrays, strings and literals are where they end up. An object whose
// names come in order is too. An object whose names do not is put in
// order at its close, copied in order from its members' records; objects
// around it may copy that text again, but no byte is copied more than a
// few times: past that, an object is left in place with its records kept
// (deferred), and put in order when the text is walked (forEachPiece).
// The outermost object keeps its records; a member of it whose text is
// canonical in the input already stays there and takes no memory here, and
// so does one of a large object inside another (of 4,096 members or more),
// which is put in order at its close, its records then let go of, or, past
// 65,536 members, when the text is walked.
//
// Memory: the text (at most the input's size, but for U+FFFD in place of
// bytes that are not UTF-8, three bytes for one), plus 24 bytes for each
// member of the outermost object, of a deferred object of more than two
// members and of each large object open, and 16 bytes for each deferred
// object. Every size and offset holds what a 4 GiB input can make.
//
// The result points into the input, which must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "json/reader.hpp"
#include "pages/pages.hpp"
#include "result/result.hpp"

namespace ferok::json {

class CanonicalBuilder;

class CanonicalText {
public:
    // What the reading noted of a value at a watched place (Options::watch):
    // of its last occurrence, the default reading's winner.
    struct Seen {
        bool present = false;
        Kind kind = Kind::kNull;
        size_t at = 0;       // input offset where the value starts
        size_t members = 0;  // an object's members, as read (repeats counted)
    };

    struct Work;
    struct Options {
        ReadOptions read;
        // Places in the outermost object whose values are noted, each as
        // the names leading to it ({"metadata", "publisher", "id"}).
        std::vector<std::vector<std::string_view>> watch;
        // Where the work done is put when the reading fails, if not null
        // (that of a reading that succeeds is work()).
        Work* workOfFailure = nullptr;
    };

    // Reads the first value of input. Fails with the reader's error (its
    // ParseCode as code()) and nothing else; the strict reading also
    // refuses anything but white space after the value.
    static Result<CanonicalText> read(std::string_view input, const Options& options);

    CanonicalText(CanonicalText&&) noexcept;
    CanonicalText& operator=(CanonicalText&&) noexcept;
    ~CanonicalText();

    // The kind of the value read.
    Kind rootKind() const { return rootKind_; }
    // The input after the value.
    std::string_view rest() const { return rest_; }
    // What was noted at watch place i.
    const Seen& seen(size_t i) const { return seen_[seenNode_[i]]; }
    // The decoded text of the string noted at watch place i (which must be
    // a string).
    std::string seenText(size_t i) const;

    // For an object read: its members, sorted by name, each name once.
    size_t size() const { return members_.size(); }
    // The decoded name of member i.
    std::string name(size_t i) const;
    // The index of the member called name, or size().
    size_t find(std::string_view name) const;
    // The index of the first member whose name does not sort before name.
    size_t lowerBound(std::string_view name) const;
    // True when member i's value holds a number, true, false or null in
    // what the reading keeps of it.
    bool holdsLiteral(size_t i) const;
    // Calls f with the object's canonical text in order, in pieces, less
    // member `without` (size() for none); returns the bytes given.
    uint64_t forEachPiece(size_t without, const std::function<void(std::string_view)>& f) const;
    // The size of what forEachPiece would give for members [0, end) less
    // `without`, with the '{' before them and a ',' after each.
    uint64_t sizeBefore(size_t end, size_t without) const;

    // At least what indenting the canonical text (json::Indenter) adds to
    // it beyond escapes: line feeds, indentation and a space after each
    // ':'. Counted as the value was read, each value and container at its
    // depth.
    uint64_t indentationBound() const { return indentationBound_; }

    // The work the reading did: bytes copied to put objects in order,
    // records sorted (each time one is sorted), every byte read or decoded
    // (the one pass over the input, and each byte of a name read again to
    // sort or compare names), the most member records held at once, and
    // the most bytes held at once in member records and deferred objects'
    // entries.
    struct Work {
        uint64_t copied = 0;
        uint64_t sorted = 0;
        uint64_t read = 0;
        uint64_t recordsHeld = 0;
        uint64_t bytesHeld = 0;
    };
    const Work& work() const { return work_; }

    // Internal to the builder: where a member's canonical text is.
    struct Record {
        uint64_t key;  // the decoded name's first eight bytes, big-endian (of bytes [depth, depth + 8) while sorting)
        uint64_t inputAt : 34;  // the name's opening quote in the input
        uint64_t nameSize : 19; // canonical bytes between the quotes; kLongName: longer
        uint64_t inInput : 1;   // the text is in the input at inputAt
        uint64_t literal : 1;   // the value holds a number, boolean or null
        uint64_t escaped : 1;   // the name decodes to '"', '\' or a control character
        uint64_t sizeHigh : 8;
        uint64_t textAt : 34;   // the text in memory of its own (unless inInput)
        uint64_t sizeLow : 30;

        static constexpr uint64_t kLongName = (uint64_t{1} << 19) - 1;
        uint64_t size() const { return uint64_t{sizeHigh} << 30 | sizeLow; }
        void setSize(uint64_t n) {
            sizeHigh = n >> 30;
            sizeLow = n & ((uint64_t{1} << 30) - 1);
        }
    };
    // A deferred object: its text in [start, end) of the memory. Its
    // members, sorted, are
    //   kRecords: records [first, first + count) of deferredRecords_;
    //   kOwn:     the records of ownRecords_[first];
    //   kPair:    two members, whose text is all of the object's: the one
    //             read first from start + 1, the other from start + count
    //             to the closing brace; taken in that order, or the other
    //             way round when first is 1.
    // Sixteen bytes: an object of two members, deep inside others, holds
    // only this.
    struct Deferred {
        enum Kind : uint64_t { kRecords, kOwn, kPair };
        uint64_t start : 34;
        uint64_t kind : 2;
        uint64_t count : 28;
        uint64_t end : 34;
        uint64_t first : 30;
    };

private:
    friend class CanonicalBuilder;
    CanonicalText();

    // The canonical text of a record, where it is.
    std::string_view textOf(const Record& r) const;
    // The members of deferred object d.
    size_t membersOf(const Deferred& d) const;
    // Walks the text of one span of memory, putting deferred objects in
    // order.
    template <class Emit>
    void walkSpan(uint64_t a, uint64_t b, Emit& emit) const;

    std::string_view input_;
    pages::Mapping memory_;
    char* text_ = nullptr;
    Kind rootKind_ = Kind::kNull;
    std::string_view rest_;
    pages::Array<Record> members_;
    pages::Array<Record> deferredRecords_;
    std::vector<pages::Array<Record>> ownRecords_;  // of large deferred objects
    pages::Array<Deferred> deferred_;  // sorted by start
    // No deferred object's span holds more or less than what walking it
    // gives: each is a pair or its records are all of its members.
    bool walkKeepsSizes_ = true;
    std::vector<Seen> seen_;
    std::vector<size_t> seenNode_;  // watch place -> entry of seen_
    Work work_;
    uint64_t indentationBound_ = 0;
};

}  // namespace ferok::json
