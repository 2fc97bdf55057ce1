// Fuzzes the command-line front end, ferok::cli::run, in process.
//
// The input is split on NUL bytes into the words after the program name.
// The target runs in a scratch folder of its own holding a key file "key",
// a file "bad" that is not a key and a manifest "m.json"; inputs with a "/"
// in any word (which could name a file elsewhere) are skipped, and so are
// keygen and sign-manifest runs with any word starting "-out" or "--out",
// which would write files.
//
// Property: run never crashes and returns 0, 1 or 2.
// - 0: the subcommand is one of the four, standard error is empty and
//   standard output is not (pubkey prints exactly the key's public key).
// - 1: the subcommand is one of the four, standard output is empty and
//   standard error is one "ferok-plugin: " message ending in a line feed.
// - 2: standard output is empty and standard error is the usage line (no
//   words, or a word that is no subcommand), or the flag list "Usage of
//   WORD:" alone (a -h or -help flag), or one flag-parser message about a
//   word of the input followed by that flag list.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "main.hpp"
#include "osfile/osfile.hpp"

namespace {

const std::string kUsageLine =
    "usage: ferok-plugin keygen -out KEY | pubkey -key KEY | sign-challenge -key KEY "
    "-message MSG | sign-manifest -key KEY -in MANIFEST [-out FILE]\n";
const std::string kPubText = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo\n";
const std::string kFlags[] = {"in", "key", "message", "out"};

std::string usageText(const std::string& word) {
    return (word.empty() ? std::string("Usage:\n") : "Usage of " + word + ":\n") +
           "  -in string\n    \tmanifest file\n"
           "  -key string\n    \tprivate key file\n"
           "  -message string\n    \tchallenge message (base64url)\n"
           "  -out string\n    \toutput file\n";
}

bool isSubcommand(const std::string& w) {
    return w == "keygen" || w == "pubkey" || w == "sign-challenge" || w == "sign-manifest";
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The flag name a word spells: dashes removed, up to any "=".
std::string_view flagName(std::string_view w) {
    w.remove_prefix(startsWith(w, "--") ? 2 : startsWith(w, "-") ? 1 : 0);
    return w.substr(0, w.find('='));
}

// True when msg is one of the flag parser's messages and names a word of
// the flags (the words after the subcommand).
bool isParserMessage(const std::string& msg, const std::vector<std::string>& flags) {
    for (const std::string& w : flags) {
        if (msg == "bad flag syntax: " + w) return true;
        if (startsWith(w, "-") && msg == "flag provided but not defined: -" + std::string(flagName(w)))
            return true;
    }
    if (!flags.empty()) {
        for (const std::string& f : kFlags) {
            if ((flags.back() == "-" + f || flags.back() == "--" + f) &&
                msg == "flag needs an argument: -" + f)
                return true;
        }
    }
    return false;
}

std::string gDir;

void removeScratch() {
    std::error_code ec;
    std::filesystem::remove_all(gDir, ec);
}

int gScratchFd = -1;  // the scratch folder
int gHomeFd = -1;     // the folder the fuzzer was started in

// Makes the scratch folder. run() is called inside it, and the fuzzer's own
// folder is restored after each call, since libFuzzer opens the paths of its
// command line (corpus folders, inputs) as it goes.
bool makeScratch() {
    char tmpl[] = "/tmp/flagset_fuzz.XXXXXX";
    FUZZ_CHECK(::mkdtemp(tmpl) != nullptr);
    gDir = tmpl;
    std::atexit(removeScratch);
    std::ofstream(gDir + "/key") << "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A\n";
    ::chmod((gDir + "/key").c_str(), 0600);
    std::ofstream(gDir + "/bad") << "not a key\n";
    std::ofstream(gDir + "/m.json") << R"({"metadata":{"publisher":{"id":"acme"}},"name":"x"})";
    gScratchFd = ::open(gDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    gHomeFd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    FUZZ_CHECK(gScratchFd >= 0 && gHomeFd >= 0);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool made = makeScratch();
    (void)made;
    std::vector<std::string> args;
    if (size > 0) {
        args.emplace_back();
        for (size_t i = 0; i < size; ++i) {
            if (data[i] == 0) {
                args.emplace_back();
            } else {
                args.back().push_back(static_cast<char>(data[i]));
            }
        }
    }
    for (const std::string& w : args) {
        if (w.find('/') != std::string::npos) return -1;
    }
    if (!args.empty() && (args[0] == "keygen" || args[0] == "sign-manifest")) {
        for (const std::string& w : args) {
            if (startsWith(w, "-out") || startsWith(w, "--out")) return -1;
        }
    }

    ferok::StringSink out, err;
    FUZZ_CHECK(::fchdir(gScratchFd) == 0);
    const int status = ferok::cli::run(args, out, err);
    FUZZ_CHECK(::fchdir(gHomeFd) == 0);
    const std::string& o = out.data();
    const std::string& e = err.data();
    const std::string word = args.empty() ? "" : args[0];

    switch (status) {
        case 0:
            FUZZ_CHECK(isSubcommand(word));
            FUZZ_CHECK(e.empty());
            FUZZ_CHECK(!o.empty());
            if (word == "pubkey") FUZZ_CHECK(o == kPubText);
            break;
        case 1:
            FUZZ_CHECK(isSubcommand(word));
            FUZZ_CHECK(o.empty());
            FUZZ_CHECK(startsWith(e, "ferok-plugin: ") && e.size() > 15 && e.back() == '\n');
            break;
        case 2: {
            FUZZ_CHECK(o.empty());
            if (e == kUsageLine) {
                FUZZ_CHECK(args.empty() || !isSubcommand(word));
                break;
            }
            FUZZ_CHECK(!args.empty());
            const std::string usage = usageText(word);
            FUZZ_CHECK(e.size() >= usage.size() && e.compare(e.size() - usage.size(), usage.size(), usage) == 0);
            const std::string head = e.substr(0, e.size() - usage.size());
            const std::vector<std::string> flags(args.begin() + 1, args.end());
            if (head.empty()) {
                bool help = false;
                for (const std::string& w : flags) {
                    if (startsWith(w, "-") && (flagName(w) == "h" || flagName(w) == "help")) help = true;
                }
                FUZZ_CHECK(help);
            } else {
                FUZZ_CHECK(head.back() == '\n');
                FUZZ_CHECK(isParserMessage(head.substr(0, head.size() - 1), flags));
            }
            break;
        }
        default:
            FUZZ_CHECK(status == 0 || status == 1 || status == 2);
    }
    return 0;
}
