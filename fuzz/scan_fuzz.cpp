// Fuzzes the byte scans of the JSON reader and writers.
//
// Property: on every input, from every start offset up to 40 and with the
// end cut at every offset up to 40 before the real end, each scan as the
// build's seam takes it, its word form and its byte form (text::scalar)
// return the same position; isValidUtf8 agrees
// with a byte-by-byte check built on utf8SequenceLength. Any disagreement
// aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "oracle/tree.hpp"
#include "json/text.hpp"

namespace {

namespace text = ferok::json::text;

void agree(const char* what, const char* begin, const char* a, const char* b) {
    if (a == b) return;
    std::fprintf(stderr, "property broken: %s: %td != %td\n", what, a - begin, b - begin);
    std::abort();
}

bool validUtf8Bytes(const char* p, const char* end) {
    while (p < end) {
        if (static_cast<unsigned char>(*p) < 0x80) {
            ++p;
            continue;
        }
        size_t n = text::utf8SequenceLength(p, end);
        if (n == 0) return false;
        p += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* begin = reinterpret_cast<const char*>(data);
    for (size_t cut = 0; cut <= 40 && cut <= size; ++cut) {
        const char* end = begin + size - cut;
        for (const char* p = begin; p <= end && p - begin <= 40; ++p) {
            const char* s = text::scalar::findStringSpecial(p, end);
            agree("findStringSpecial", begin, text::findStringSpecial(p, end), s);
            agree("findStringSpecialWords", begin, text::findStringSpecialWords(p, end), s);
            const char* e = text::scalar::findEscapeNeeded(p, end);
            agree("findEscapeNeeded", begin, text::findEscapeNeeded(p, end), e);
            agree("findEscapeNeededWords", begin, text::findEscapeNeededWords(p, end), e);
            agree("findHtmlEscapeCandidate", begin, text::findHtmlEscapeCandidate(p, end),
                  text::scalar::findHtmlEscapeCandidate(p, end));
            agree("skipWhiteSpace", begin, text::skipWhiteSpace(p, end), text::scalar::skipWhiteSpace(p, end));
            const std::string_view v(p, static_cast<size_t>(end - p));
            if (ferok::json::isValidUtf8(v) != validUtf8Bytes(p, end)) {
                std::fprintf(stderr, "property broken: isValidUtf8 at %td\n", p - begin);
                std::abort();
            }
        }
    }
    return 0;
}
