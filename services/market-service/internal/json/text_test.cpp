#include "json/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ferok::json::text {
namespace {

// The form FEROK_SCANS names is the one the library was compiled with and
// the one its header gives every file that includes it.
TEST(Scans, TheConfiguredFormReachesTheDispatcher) {
    EXPECT_STREQ(scansName(scansBuilt()), FEROK_SCANS_CONFIGURED);
    EXPECT_EQ(kScans, scansBuilt());
}

// Each form finds the same byte; a table of inputs with the stop at every
// place the 16-byte and 8-byte loops treat apart.
TEST(Scans, EveryFormFindsTheSameByte) {
    for (size_t size : {0, 1, 7, 8, 9, 15, 16, 17, 31, 33}) {
        for (size_t at = 0; at <= size; ++at) {
            for (char stop : {'"', '\\', '\x1f', '\x80'}) {
                std::string s(size, 'a');
                if (at < size) s[at] = stop;
                const char* p = s.data();
                const char* end = p + s.size();
                SCOPED_TRACE(std::to_string(size) + " " + std::to_string(at) + " " + std::to_string(stop));
                EXPECT_EQ(findStringSpecial(p, end), scalar::findStringSpecial(p, end));
                EXPECT_EQ(findStringSpecialWords(p, end), scalar::findStringSpecial(p, end));
                EXPECT_EQ(findEscapeNeeded(p, end), scalar::findEscapeNeeded(p, end));
                EXPECT_EQ(findEscapeNeededWords(p, end), scalar::findEscapeNeeded(p, end));
            }
        }
    }
}

}  // namespace
}  // namespace ferok::json::text
