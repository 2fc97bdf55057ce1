// The indented form of compact JSON text, made in one linear pass.
//
// The input is compact text as the canonical manifest payload is written:
// no white space outside strings, members already in the order wanted,
// strings already escaped with the short forms \b \t \n \f \r \" \\ and
// \u00XX for the other characters below U+0020, everything else raw UTF-8.
// The Indenter adds what the indented form has beyond that (as the tests'
// oracle, oracle/tree.hpp's writeIndented, writes it): a line feed and
// two spaces per level before every member, element and non-empty closing
// bracket, ": " after a name, and \u003c \u003e \u0026 \u2028 \u2029 for
// < > & U+2028 U+2029 inside strings. It parses no escape and sorts
// nothing: for a tree whose compact text (numbers, true, false and null
// written as their literals) is C, the output is writeIndented of that
// tree. Other input gives unspecified text, never undefined behaviour.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "json/json.hpp"
#include "result/result.hpp"
#include "sink/sink.hpp"

namespace ferok::json {

class Indenter {
public:
    // Output goes to sink in chunks of about 1 MiB, from one buffer. The
    // sink must outlive the Indenter.
    explicit Indenter(Sink& sink);
    // An Indenter that writes nothing and only counts: written() is the
    // size of the output the same calls would give, found in time linear
    // in what is fed, however deep the indentation.
    static Indenter counting();
    ~Indenter();
    Indenter(const Indenter&) = delete;
    Indenter& operator=(const Indenter&) = delete;
    Indenter(Indenter&&) = default;

    // Adds compact text; one value may be fed in pieces split anywhere.
    void feed(std::string_view compact);

    // Adds bytes to the output exactly as they are (a final line feed).
    void raw(std::string_view bytes);

    // How many bytes of output there are so far, handed on or buffered
    // (the start of a possible U+2028 or U+2029 at the end of the last
    // piece is not counted until the next piece says what it is).
    uint64_t written() const { return handed_ + used_ + indentation_; }

    // Hands on what is still buffered. Returns the first error of the
    // sink; after one, nothing more was handed on.
    Status finish();

private:
    Indenter();  // counting
    void process(const char* p, const char* end);
    const char* resumeCarry(const char* p, const char* end);
    void put(char c) {
        if (used_ == kChunk) flush();
        buf_[used_++] = c;
    }
    void put(const char* p, size_t n);
    void newLine(size_t level);
    void flush();

    static constexpr size_t kChunk = size_t{1} << 20;
    // Room after a full chunk for the indentation's 16-byte stores.
    static constexpr size_t kSlack = 64;

    Sink* sink_;  // none when counting
    std::unique_ptr<char[]> buf_;
    size_t used_ = 0;
    uint64_t handed_ = 0;
    uint64_t indentation_ = 0;  // when counting: the line feeds and spaces not written
    Status status_;

    size_t depth_ = 0;
    bool inString_ = false;
    bool afterBackslash_ = false;  // the next byte is an escape's second
    bool opened_ = false;          // a bracket was just opened
    // The start of what may be U+2028 or U+2029 at the end of a piece.
    char carry_[3] = {};
    size_t carried_ = 0;
};

}  // namespace ferok::json
