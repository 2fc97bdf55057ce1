/*
 * Tests FlagSet through a helper that defines flags b and then a for a set named cmd, parses the
 * given words, and collects the status, both values, the remaining words and all output written to
 * a StringSink. Table cases cover the accepted spellings, the words that stop flag parsing, each
 * error message followed by the usage text, and help requests. Because kUsage lists a before b,
 * every error and help case also checks that usage is sorted by name, not by definition order.
 */
#include "flagset/flagset.hpp"

#include <gtest/gtest.h>

namespace ferok::flagset {
namespace {

// The expected usage for the helper's two flags: a comes before b even though it is defined
// second.
const std::string kUsage =
    "Usage of cmd:\n"
    "  -a string\n"
    "    \tthe a flag\n"
    "  -b string\n"
    "    \tthe b flag\n";

struct Parsed {
    bool ok;
    bool help;
    std::string message;
    std::string a, b;
    std::vector<std::string> rest;
    std::string output;
};

// Each call builds a fresh sink and flag set, so no case sees values left by another. message is
// filled from the error only when parsing fails; on success it stays empty.
Parsed parse(const std::vector<std::string>& words, std::string name = "cmd") {
    StringSink out;
    FlagSet fs(std::move(name), out);
    fs.defineString("b", "the b flag");
    fs.defineString("a", "the a flag");
    Status s = fs.parse(words);
    return {s.ok(), fs.helpRequested(), s.ok() ? "" : s.error().message(),
            fs.value("a"), fs.value("b"), fs.args(), out.data()};
}

TEST(FlagSet, AcceptedForms) {
    using V = std::vector<std::string>;
    struct Case {
        V words;
        std::string a, b;
        V rest;
    } cases[] = {
        {{}, "", "", {}},
        {{"-a", "1"}, "1", "", {}},
        {{"--a", "1"}, "1", "", {}},
        {{"-a=1"}, "1", "", {}},
        {{"--a=1"}, "1", "", {}},
        {{"-a="}, "", "", {}},                       // joined empty value
        {{"-a=x=y="}, "x=y=", "", {}},               // name ends at the first "="
        {{"-a", "-b"}, "-b", "", {}},                // separate value taken as is
        {{"-a", "--"}, "--", "", {}},
        {{"-a", ""}, "", "", {}},
        {{"-a", "1", "-a", "2"}, "2", "", {}},       // last value wins
        {{"-a", "1", "-b=2", "x", "-a", "3"}, "1", "2", {"x", "-a", "3"}},
        {{"x", "-a", "1"}, "", "", {"x", "-a", "1"}},  // a plain word stops
        {{"", "-a", "1"}, "", "", {"", "-a", "1"}},    // so does an empty word
        {{"-", "-a", "1"}, "", "", {"-", "-a", "1"}},  // and a lone dash
        {{"--", "-a", "1"}, "", "", {"-a", "1"}},      // "--" is consumed
        {{"-b", "2", "--", "--"}, "", "2", {"--"}},
    };
    // A successful parse writes nothing, so the output must be empty in every case.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        Parsed p = parse(c.words);
        ASSERT_TRUE(p.ok) << p.message;
        EXPECT_EQ(p.a, c.a);
        EXPECT_EQ(p.b, c.b);
        EXPECT_EQ(p.rest, c.rest);
        EXPECT_EQ(p.output, "");
    }
}

TEST(FlagSet, ErrorsWriteOneLineThenTheUsage) {
    struct Case {
        std::vector<std::string> words;
        std::string message;
    } cases[] = {
        {{"-c"}, "flag provided but not defined: -c"},
        {{"--c=1"}, "flag provided but not defined: -c"},
        {{"-A", "1"}, "flag provided but not defined: -A"},  // names are case-sensitive
        {{"-a=1", "-c=x=y"}, "flag provided but not defined: -c"},
        {{"-a"}, "flag needs an argument: -a"},
        {{"-b", "1", "--a"}, "flag needs an argument: -a"},
        {{"---a"}, "bad flag syntax: ---a"},
        {{"-=a"}, "bad flag syntax: -=a"},
        {{"--=a"}, "bad flag syntax: --=a"},
        {{"-="}, "bad flag syntax: -="},
        {{"---"}, "bad flag syntax: ---"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        Parsed p = parse(c.words);
        EXPECT_FALSE(p.ok);
        EXPECT_FALSE(p.help);
        EXPECT_EQ(p.message, c.message);
        // The message appears twice: as the first line of the output and as the returned error.
        EXPECT_EQ(p.output, c.message + "\n" + kUsage);
    }
}

TEST(FlagSet, HelpWritesOnlyTheUsage) {
    // The help word follows a set flag and comes before the undefined -c, so these cases show that
    // help stops parsing before -c can fail. A joined value such as "-h=1" is still a help
    // request.
    for (std::string w : {"-h", "--h", "-help", "--help", "-h=1", "--help="}) {
        SCOPED_TRACE(w);
        Parsed p = parse({"-a", "1", w, "-c"});
        EXPECT_FALSE(p.ok);
        EXPECT_TRUE(p.help);
        EXPECT_EQ(p.output, kUsage);
    }
    // a later undefined flag is never reached
    Parsed p = parse({"-H"});
    // Case matters: -H is an undefined flag, reported as an error rather than as help.
    EXPECT_FALSE(p.help);
}

TEST(FlagSet, UsageHeaderNamesTheSet) {
    // The substring lengths 7 and 24 are exactly the header lines: "Usage:\n" is 7 bytes, and
    // "Usage of " (9) plus "sign-manifest" (13) plus ":\n" (2) is 24.
    EXPECT_EQ(parse({"-h"}, "").output.substr(0, 7), "Usage:\n");
    EXPECT_EQ(parse({"-h"}, "sign-manifest").output.substr(0, 24), "Usage of sign-manifest:\n");
}

TEST(FlagSet, UsageOfMultiLineHelp) {
    StringSink out;
    FlagSet fs("x", out);
    fs.defineString("z", "line one\nline two");
    fs.printUsage();
    // The second line of a multi-line usage gets the same four spaces and tab as the first.
    EXPECT_EQ(out.data(), "Usage of x:\n  -z string\n    \tline one\n    \tline two\n");
}

}  // namespace
}  // namespace ferok::flagset
