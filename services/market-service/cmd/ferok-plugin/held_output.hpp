// Output held back until the last of its bytes exist: sign-manifest writes
// the signed text while the payload is still being hashed, with stand-ins
// where the digest and the signature go.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "plugin/manifest.hpp"
#include "result/result.hpp"
#include "sink/sink.hpp"

namespace ferok::cli {

// What is written goes into lent memory, and none of it to out, until it
// must go on: at release(), or at the first write that no longer fits.
// Then gate is called, once, for the text of the two values at places; it
// is put over what was written there, and the output goes to out: what
// was held, and from then on each write as it comes, with the values put
// in where they fall. The writer learns the places while it writes, each
// before the bytes at it are written (plugin::WriteSignedManifest); places
// must outlive this. A failed gate (or out) fails the write, and nothing
// more goes to out.
class HeldOutput final : public Sink {
public:
    struct Values {
        std::string payloadSha256;
        std::string signature;
    };
    using Gate = std::function<Result<Values>()>;

    HeldOutput(std::span<char> memory, Sink& out, const plugin::BlockPlaces& places, Gate gate)
        : memory_(memory), out_(out), places_(places), gate_(std::move(gate)) {}

    Status write(std::string_view bytes) override;
    // Lets what is held go on. Returns the first error of gate or out.
    Status release();

private:
    Status open();
    // Each value with its place (which may still be unknown).
    std::array<std::pair<uint64_t, std::string_view>, 2> placed() const;
    // Whether any value falls in the output's [at, at + n).
    bool touches(uint64_t at, size_t n) const;
    // Puts what of the values falls in the output's [at, at + n), held at p, there.
    void fill(char* p, uint64_t at, size_t n) const;

    std::span<char> memory_;
    Sink& out_;
    const plugin::BlockPlaces& places_;
    Gate gate_;
    size_t held_ = 0;
    uint64_t passed_ = 0;  // bytes handed to out after the held ones
    bool open_ = false;
    Status status_;
    Values values_;
};

}  // namespace ferok::cli
