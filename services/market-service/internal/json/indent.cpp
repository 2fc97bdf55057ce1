#include "json/indent.hpp"

#include <cstring>

#include "json/text.hpp"


namespace ferok::json {

namespace {

struct StopTable {
    bool v[256] = {};
    constexpr StopTable() {
        v[static_cast<unsigned char>('"')] = v[static_cast<unsigned char>('\\')] = true;
        v[static_cast<unsigned char>('<')] = v[static_cast<unsigned char>('>')] = true;
        v[static_cast<unsigned char>('&')] = v[0xe2] = true;
    }
};
constexpr StopTable kStop;

// U+2028 and U+2029 in UTF-8: E2 80 A8 and E2 80 A9.
bool isLineSeparator(const char* p) {
    return static_cast<unsigned char>(p[0]) == 0xe2 && static_cast<unsigned char>(p[1]) == 0x80 &&
           (static_cast<unsigned char>(p[2]) == 0xa8 || static_cast<unsigned char>(p[2]) == 0xa9);
}

}  // namespace

Indenter::Indenter(Sink& sink) : sink_(&sink), buf_(new char[kChunk + kSlack]) {}

Indenter::Indenter() : sink_(nullptr), buf_(new char[kChunk + kSlack]) {}

Indenter Indenter::counting() { return Indenter(); }

Indenter::~Indenter() = default;

void Indenter::feed(std::string_view compact) { process(compact.data(), compact.data() + compact.size()); }

void Indenter::raw(std::string_view bytes) { put(bytes.data(), bytes.size()); }

Status Indenter::finish() {
    // A piece that ended on the start of a line separator that never came.
    put(carry_, carried_);
    carried_ = 0;
    flush();
    return status_;
}

void Indenter::put(const char* p, size_t n) {
    if (n <= kChunk - used_) {
        text::copyBytes(buf_.get() + used_, p, n);
        used_ += n;
        return;
    }
    while (n > kChunk - used_) {
        const size_t k = kChunk - used_;
        std::memcpy(buf_.get() + used_, p, k);
        used_ += k;
        p += k;
        n -= k;
        flush();
    }
    std::memcpy(buf_.get() + used_, p, n);
    used_ += n;
}

// A line deeper than a chunk (process writes every other line itself):
// its spaces go out chunk by chunk.
void Indenter::newLine(size_t level) {
    size_t n = 2 * level;
    put('\n');
    while (n > 0) {
        if (used_ == kChunk) flush();
        const size_t k = n < kChunk - used_ ? n : kChunk - used_;
        std::memset(buf_.get() + used_, ' ', k);
        used_ += k;
        n -= k;
    }
}

void Indenter::flush() {
    if (sink_ != nullptr && status_.ok() && used_ > 0) status_ = sink_->write(std::string_view(buf_.get(), used_));
    handed_ += used_;
    used_ = 0;
}

// Completes a possible line separator whose first bytes ended the last
// piece. The bytes held back that turn out to be something else are read
// again as string text.
const char* Indenter::resumeCarry(const char* p, const char* end) {
    while (carried_ < 3 && p < end) carry_[carried_++] = *p++;
    if (carried_ < 3) return p;
    carried_ = 0;
    if (isLineSeparator(carry_)) {
        put(carry_[2] == static_cast<char>(0xa8) ? "\\u2028" : "\\u2029", 6);
        return p;
    }
    const char rest[2] = {carry_[1], carry_[2]};
    put(carry_[0]);
    process(rest, rest + 2);
    return p;
}

// The pass keeps its output pointer in a local and checks for room once
// per structural byte or indentation rather than once per byte; the
// indentation's stores of 16 bytes may run into the slack after the chunk.
void Indenter::process(const char* p, const char* end) {
    char* const base = buf_.get();
    char* const cap = base + kChunk;
    char* o = base + used_;
    auto spill = [&] {
        used_ = static_cast<size_t>(o - base);
        flush();
        o = base;
    };
    auto room = [&](size_t n) {
        if (static_cast<size_t>(cap - o) < n) spill();
    };
    // A line feed and the indentation of level.
    auto line = [&](size_t level) {
        const size_t n = 2 * level;
        if (sink_ == nullptr) {
            // Counting: a deep nest's lines are most of what is counted.
            indentation_ += n + 1;
            return;
        }
        if (n + 1 > kChunk) {  // deeper than any chunk: the slow way
            used_ = static_cast<size_t>(o - base);
            newLine(level);
            o = base + used_;
            return;
        }
        room(n + 1);
        static constexpr char kSpaces[16] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                             ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
        *o++ = '\n';
        if (n <= kSlack) {
            for (size_t i = 0; i < n; i += 16) std::memcpy(o + i, kSpaces, 16);
        } else {
            std::memset(o, ' ', n);
        }
        o += n;
    };

    while (p < end) {
        if (carried_ > 0) {
            used_ = static_cast<size_t>(o - base);
            p = resumeCarry(p, end);
            o = base + used_;
            continue;
        }
        if (inString_) {
            if (afterBackslash_) {
                // The second byte of an escape ('"' or '\' included) is
                // copied; the rest of \u00XX is hex digits, never a stop.
                afterBackslash_ = false;
                room(1);
                *o++ = *p++;
                continue;
            }
            while (p < end && !kStop.v[static_cast<unsigned char>(*p)]) {
                room(1);
                *o++ = *p++;
            }
            if (p == end) break;
            room(6);
            switch (*p) {
                case '"':
                    inString_ = false;
                    *o++ = '"';
                    ++p;
                    break;
                case '\\':
                    *o++ = '\\';
                    ++p;
                    if (p < end) {
                        *o++ = *p++;
                    } else {
                        afterBackslash_ = true;
                    }
                    break;
                case '<':
                    std::memcpy(o, "\\u003c", 6);
                    o += 6;
                    ++p;
                    break;
                case '>':
                    std::memcpy(o, "\\u003e", 6);
                    o += 6;
                    ++p;
                    break;
                case '&':
                    std::memcpy(o, "\\u0026", 6);
                    o += 6;
                    ++p;
                    break;
                default:  // 0xE2
                    if (end - p < 3) {
                        carried_ = static_cast<size_t>(end - p);
                        std::memcpy(carry_, p, carried_);
                        p = end;
                    } else if (isLineSeparator(p)) {
                        std::memcpy(o, p[2] == static_cast<char>(0xa8) ? "\\u2028" : "\\u2029", 6);
                        o += 6;
                        p += 3;
                    } else {
                        *o++ = *p++;
                    }
                    break;
            }
            continue;
        }

        const char c = *p++;
        if (opened_) {
            opened_ = false;
            if (c == '}' || c == ']') {
                room(1);
                *o++ = c;
                if (depth_ > 0) --depth_;
                continue;
            }
            line(depth_);
        }
        switch (c) {
            case '{':
            case '[':
                room(2);
                *o++ = c;
                if (p == end) {
                    ++depth_;
                    opened_ = true;
                } else if (*p == '}' || *p == ']') {
                    *o++ = *p++;
                } else {
                    ++depth_;
                    line(depth_);
                }
                break;
            case '}':
            case ']':
                if (depth_ > 0) --depth_;
                line(depth_);
                room(1);
                *o++ = c;
                break;
            case ',':
                room(1);
                *o++ = ',';
                line(depth_);
                break;
            case ':':
                room(2);
                *o++ = ':';
                *o++ = ' ';
                break;
            case '"':
                inString_ = true;
                room(1);
                *o++ = '"';
                break;
            default:  // the letters and digits of a literal
                room(1);
                *o++ = c;
                break;
        }
    }
    used_ = static_cast<size_t>(o - base);
}

}  // namespace ferok::json
