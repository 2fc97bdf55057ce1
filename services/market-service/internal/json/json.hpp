// The JSON engine of the manifest reading, and the vocabulary its parts
// share. One pipeline: the one reader of JSON text (reader.hpp) drives
// one canonical builder (canonical.hpp), which makes the canonical text
// (the payload that is hashed and signed) with no tree; the Indenter
// (indent.hpp) writes the signed, indented manifest from that text. The
// scans they share are in text.hpp (one seam: FEROK_SCANS), the escape
// tables in escape.hpp, the messages' texts in messages.hpp.
//
// The plain tree the tests compare this pipeline with (json::Document) is
// not here: it is the test oracle of internal/oracle, which the shipped
// library and tools do not link.
//
// This header: the reader's limits and error codes, the kinds of values,
// the findings of the default reading and positions in the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ferok::json {

// Containers nested deeper than this (the outermost being level 1) are
// refused with "exceeded max depth".
inline constexpr size_t kMaxDepth = 10000;

// The largest input read (4 GiB); callers refuse longer ones before
// reading. Lengths and offsets inside the reader are 64-bit, so the limit
// bounds memory, not the format.
inline constexpr size_t kMaxInputSize = static_cast<size_t>(uint64_t{1} << 32 > SIZE_MAX ? SIZE_MAX : uint64_t{1} << 32);

// Codes of the reader's errors (Error::code()).
enum ParseCode : int {
    kSyntaxError = 1,     // "EOF", "unexpected EOF", "invalid character ..."
    kDepthError = 2,      // "exceeded max depth"
    kDuplicateName = 3,   // strict only
    kInvalidUtf8 = 4,     // strict only
    kLoneSurrogate = 5,   // strict only
    kTrailingData = 6,    // strict only: anything but white space after the value
    kTooLarge = 7,        // input over the reading's size limit
};

// Something the default reading repairs, drops or takes that a signer of
// canonical payloads should hear of, noted by ReadOptions::findings
// (reader.hpp).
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
    std::string path;  // from ReadOptions::pathRoot; for a name, its member's path
    size_t count = 0;
};

// Line and column (from 1; columns count bytes) of offset in input.
struct Position {
    size_t line;
    size_t column;
};
Position positionOf(std::string_view input, size_t offset);

enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// kindName returns how messages name a value of kind k: "null", "a
// boolean", "a number", "a string", "an array" or "an object".
const char* kindName(Kind k);

}  // namespace ferok::json
