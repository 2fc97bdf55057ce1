/*
 * Holds output in lent memory until it must go on, then asks the gate once for the digest and
 * signature text and lays it over the bytes at their places. open() sends the held bytes with the
 * values filled in. Every later write goes straight to out, copied only when it overlaps a place.
 * overlap, touches and fill all work in offsets counted from the start of the whole output. The
 * first failure is kept in status_ and stops all further output.
 */
#include "held_output.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ferok::cli {

namespace {

// The part of [place, place + size) inside [at, at + n), as offsets in the
// output; empty (from >= to) when none is.
struct Span {
    uint64_t from, to;
};
Span overlap(uint64_t place, size_t size, uint64_t at, size_t n) {
    // A place not yet known gives an empty span, so nothing is filled there.
    if (place == plugin::BlockPlaces::kUnknown) return {0, 0};
    // Example: place 5, size 3, at 4, n 2 gives {5, 6}, which is one byte.
    return {std::max(place, at), std::min(place + size, at + n)};
}

}  // namespace

std::array<std::pair<uint64_t, std::string_view>, 2> HeldOutput::placed() const {
    return {{{places_.payloadSha256, values_.payloadSha256}, {places_.signature, values_.signature}}};
}

bool HeldOutput::touches(uint64_t at, size_t n) const {
    for (const auto& [place, text] : placed()) {
        const Span s = overlap(place, text.size(), at, n);
        if (s.from < s.to) return true;
    }
    return false;
}

void HeldOutput::fill(char* p, uint64_t at, size_t n) const {
    for (const auto& [place, text] : placed()) {
        const Span s = overlap(place, text.size(), at, n);
        if (s.from < s.to) std::memcpy(p + (s.from - at), text.data() + (s.from - place), s.to - s.from);
    }
}

Status HeldOutput::open() {
    // open_ is set before the gate runs, so a failed gate is never called again; status_ keeps the
    // error.
    open_ = true;
    Result<Values> values = gate_();
    if (!values) {
        status_ = values.error();
        return status_;
    }
    values_ = std::move(values.value());
    fill(memory_.data(), 0, held_);
    // With nothing held, out gets no write here.
    if (held_ > 0) status_ = out_.write(std::string_view(memory_.data(), held_));
    return status_;
}

Status HeldOutput::write(std::string_view bytes) {
    if (!status_) return status_;
    if (!open_) {
        // A write that would overflow the memory forces open(), then takes the pass-through path
        // below.
        if (bytes.size() <= memory_.size() - held_) {
            std::memcpy(memory_.data() + held_, bytes.data(), bytes.size());
            held_ += bytes.size();
            return Status::success();
        }
        if (Status s = open(); !s) return s;
    }
    // Held bytes come first in the output, so this write starts after them and all earlier passed
    // bytes.
    const uint64_t at = held_ + passed_;
    passed_ += bytes.size();
    // The values fall in a write or two in all: only those are copied.
    std::string copy;
    if (touches(at, bytes.size())) {
        copy.assign(bytes);
        fill(copy.data(), at, copy.size());
        bytes = copy;
    }
    status_ = out_.write(bytes);
    return status_;
}

Status HeldOutput::release() {
    // Nothing has forced open() yet, so release opens now and sends what is held.
    if (!open_) return open();
    return status_;
}

}  // namespace ferok::cli
