#include "held_output.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sink/sink.hpp"

namespace ferok::cli {
namespace {

// A sink that keeps what it is given, may fail, and checks that nothing
// reaches it before the gate opened.
struct Out final : Sink {
    const bool* opened = nullptr;
    bool fail = false;
    std::string data;
    int writes = 0;
    Status write(std::string_view bytes) override {
        EXPECT_TRUE(*opened) << "output before the gate opened";
        ++writes;
        if (fail) return Error("write out: no space left on device");
        data.append(bytes);
        return Status::success();
    }
};

// The output written in pieces of a given size, each place learnt just
// before the piece that reaches it, into memory of a given size.
struct Written {
    std::string got;
    Status status;
    int writes = 0;
};
Written write(const std::string& text, size_t pieces, size_t memorySize, uint64_t shaAt, uint64_t sigAt,
          bool gateFails = false, bool outFails = false) {
    std::vector<char> memory(memorySize);
    plugin::BlockPlaces places;
    bool opened = false;
    Out out;
    out.opened = &opened;
    out.fail = outFails;
    HeldOutput held(memory, out, places, [&]() -> Result<HeldOutput::Values> {
        opened = true;
        if (gateFails) return Error("sign: failed");
        return HeldOutput::Values{"SHA", "SIGNED"};
    });
    Written r;
    for (size_t at = 0; at < text.size() && r.status; at += pieces) {
        const size_t n = std::min(pieces, text.size() - at);
        if (shaAt < at + n) places.payloadSha256 = shaAt;
        if (sigAt < at + n) places.signature = sigAt;
        r.status = held.write(std::string_view(text).substr(at, n));
    }
    if (r.status) r.status = held.release();
    r.got = out.data;
    r.writes = out.writes;
    return r;
}

TEST(HeldOutput, PutsTheValuesInWhereverTheOutputIsWhenTheyAreKnown) {
    const std::string text = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJ";
    struct Case {
        const char* name;
        uint64_t shaAt, sigAt;
    } cases[] = {
        {"at the start", 0, 3},
        {"apart", 5, 20},
        {"at the end", 30, text.size() - 6},
    };
    for (const Case& c : cases) {
        std::string want = text;
        want.replace(c.shaAt, 3, "SHA");
        want.replace(c.sigAt, 6, "SIGNED");
        // Memory that holds it all, none of it, and every size between, so
        // that the values fall in what was held, in what came later and
        // across the two; pieces of every size.
        for (size_t memory = 0; memory <= text.size() + 1; ++memory) {
            for (size_t pieces : {1, 2, 5, 13, 100}) {
                SCOPED_TRACE(std::string(c.name) + ", memory " + std::to_string(memory) + ", pieces " +
                             std::to_string(pieces));
                Written r = write(text, pieces, memory, c.shaAt, c.sigAt);
                ASSERT_TRUE(r.status);
                EXPECT_EQ(r.got, want);
                if (memory >= text.size()) {
                    EXPECT_EQ(r.writes, 1) << "held in full: one write";
                }
            }
        }
    }
}

TEST(HeldOutput, AFailedGateOrOutputEndsIt) {
    const std::string text(40, 'x');
    for (size_t memory : {0, 10, 40}) {
        SCOPED_TRACE(memory);
        Written r = write(text, 7, memory, 3, 20, true);
        ASSERT_FALSE(r.status);
        EXPECT_EQ(r.status.error().message(), "sign: failed");
        EXPECT_EQ(r.writes, 0);

        r = write(text, 7, memory, 3, 20, false, true);
        ASSERT_FALSE(r.status);
        EXPECT_EQ(r.status.error().message(), "write out: no space left on device");
        EXPECT_EQ(r.writes, 1) << "nothing more after a failed write";
    }
}

}  // namespace
}  // namespace ferok::cli
