/*
 * Tests the ferok-plugin command-line tool in two ways. The Tool fixture calls run() in the same
 * process, with string sinks that capture standard output and standard error, and checks the
 * returned status. The Binary fixture runs the built executable through a shell in a fresh
 * temporary folder and reads its streams back from files there. Every test starts with two key
 * files, holding kSeed1 and kSeed2, at mode 0600. Helpers pull the integrity block out of the
 * signed text by plain string search. Other helpers rebuild the expected signed text with the json
 * and plugin libraries, so the tool's bytes can be compared against an independent construction.
 */
#include "main.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "base64url/base64url.hpp"
#include "oracle/tree.hpp"
#include "plugin/manifest.hpp"
#include "plugin/plugin.hpp"
#include "plugin/verify.hpp"
#include "keyfile/keyfile.hpp"
#include "sshagent/sshkey.hpp"
#include "testutil/fake_pkcs11.hpp"
#include "testutil/tempdir.hpp"
#include "testutil/testutil.hpp"

// AddressSanitizer reserves far more address space than any ulimit -v
// that makes a run fail for want of memory.
#if defined(__SANITIZE_ADDRESS__)
#define FEROK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FEROK_ASAN 1
#endif
#endif
#ifdef FEROK_ASAN
// False under AddressSanitizer. BoundedReadsAndOutOfMemory then runs its commands without `ulimit
// -v` and skips every case that expects "out of memory". The sanitizer's reserved address space
// would make any run under the limit fail, whatever the tool does.
constexpr bool kAddressLimitWorks = false;
#else
constexpr bool kAddressLimitWorks = true;
#endif

namespace ferok::cli {
namespace {

using testutil::kPub1;
using testutil::kPub2;
using testutil::kSeed1;
using testutil::kSeed2;
using testutil::readAll;

// The one-line summary that run writes to standard error, with status 2, when the first argument
// is not a known subcommand word. FrontEnd shows this for no arguments, a wrong-case word such as
// "Keygen", an unknown word, an empty word, and a flag placed before the word.
const std::string kUsageLine =
    "usage: ferok-plugin keygen -out KEY | pubkey -key KEY | sign-challenge -key KEY "
    "-message MSG | sign-manifest -key KEY -in MANIFEST [-out FILE]\n";

// Builds the flag listing printed with status 2 after a flag error or after -h/--help. The header
// quotes the first argument as given, even an unknown word such as "bogus". An empty word gives a
// bare "Usage:" header. All four flags are listed in alphabetical order whatever the subcommand,
// so usageText("pubkey") still lists -in and -message.
std::string usageText(const std::string& word) {
    return (word.empty() ? std::string("Usage:\n") : "Usage of " + word + ":\n") +
           "  -in string\n    \tmanifest file\n"
           "  -key string\n    \tprivate key file\n"
           "  -message string\n    \tchallenge message (base64url)\n"
           "  -out string\n    \toutput file\n";
}

// Shared fixture. Each test gets its own temporary folder, and key1_ and key2_ hold the full paths
// of the two seed files written there. Tests that need the process itself derive from this class
// as Binary.
class Tool : public testing::Test {
protected:
    void SetUp() override {
        // An empty path means the temporary folder could not be made. The test stops before any
        // key file would be written relative to the current directory.
        ASSERT_FALSE(tmp_.path().empty());
        key1_ = file("key1", kSeed1 + "\n");
        key2_ = file("key2", kSeed2 + "\n");
    }

    std::string path(const std::string& name) const { return tmp_.file(name); }
    // Writes content in binary mode, replacing any file already of that name, so CRLF and raw
    // UTF-8 bytes reach the tool exactly as given. Returns the full path. Tests call it again with
    // the same name ("k", "in.json", "out.json") to overwrite between cases. The file stays 0600
    // unless a test changes its mode afterwards.
    std::string file(const std::string& name, const std::string& content) const {
        std::ofstream(path(name), std::ios::binary) << content;
        // As keygen makes key files: no warning that others can read it.
        ::chmod(path(name).c_str(), 0600);
        return path(name);
    }

    // The three things a run yields: the status run returned and everything written to each
    // stream.
    struct Outcome {
        int status;
        std::string out, err;
    };
    // Runs with run's default environment, unlike the tests that pass an Environment to point the
    // agent socket somewhere. Output and error are captured in full, so a case can compare them
    // exactly, including the trailing newline.
    Outcome runTool(const std::vector<std::string>& args) {
        StringSink out, err;
        int status = run(args, out, err);
        return {status, out.data(), err.data()};
    }

    // The folder and everything in it exist for one test only. Names such as "in.json" therefore
    // never collide across tests.
    testutil::TempDir tmp_{"ferok_plugin_test"};
    std::string key1_, key2_;
};

// A key that verification refuses (of small order, the identity first) is
// refused wherever it comes from before it is printed or signs with: from
// an agent's .pub (before the agent is asked), a token, or the public key
// in the clear of an encrypted key file.
TEST_F(Tool, KeysVerificationRefusesAreRefused) {
    // One weak public key is placed in all three key sources below. Every source must give the
    // same refusal, whichever way the key reaches the tool.
    const std::string identity = "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    const crypto::PublicKey weak = testutil::keyBytes(identity);
    const std::string smallOrder = "public key is of small order: no signature by it proves anything";
    // An OpenSSH public key line with comment "c". When given as -key, it names a key held by an
    // ssh-agent.
    const std::string pub = file("weak.pub", sshagent::FormatPublicKeyLine(weak, "c"));
    // A version 2 file whose clear public key was replaced: the tag no
    // longer holds, but pubkey reads it without decrypting.
    crypto::Seed seed;
    // Encrypts a default-constructed seed under the password "x". Only the clear public key in the
    // result matters here, because pubkey does not decrypt.
    auto enc = keyfile::Encrypt(seed, "x", {4, 1, 1});
    ASSERT_TRUE(enc);
    // Replacing the stored public key after encryption leaves a file whose clear key is the weak
    // one. Formatting it writes that key out as it now stands.
    enc.value().publicKey = weak;
    const std::string encrypted = file("weak.key", keyfile::Format(enc.value()));
    testutil::FakeModule fake;
    // The fake PKCS#11 module must load for the token rows to mean anything. On failure its path
    // is shown.
    ASSERT_TRUE(fake.loaded()) << fake.path();
    std::array<unsigned char, 32> point{};
    std::copy(weak.begin(), weak.end(), point.begin());
    // Makes the fake token labelled "fake" report the weak point as its public key, copied into a
    // 32-byte array.
    fake.set(testutil::FakeModule::kNone, "fake", point);
    // module-path in the URI points the tool at the fake module's library rather than any module
    // installed on the host.
    const std::string token = "pkcs11:token=fake?module-path=" + testutil::FakeModule::path();
    // A manifest that passes the manifest checks. The signing rows therefore fail on the key
    // alone.
    file("m.json", R"({"metadata":{"publisher":{"id":"acme"}}})");

    struct Row {
        const char* what;
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {"an agent's key", {"pubkey", "-key", pub}, pub + " holds a key that verification refuses: " + smallOrder},
        {"an agent's key, signing", {"sign-manifest", "-key", pub, "-in", path("m.json")},
         pub + " holds a key that verification refuses: " + smallOrder},
        {"a token's key", {"pubkey", "-key", token}, "token \"fake\" holds a key that verification refuses: " + smallOrder},
        {"a token's key, signing", {"sign-manifest", "-key", token, "-in", path("m.json")},
         "token \"fake\" holds a key that verification refuses: " + smallOrder},
        {"an encrypted file's public key", {"pubkey", "-key", encrypted}, smallOrder},
    };
    // No socket exists at this path. Both agent rows must fail on the key in the .pub file before
    // any connection is tried, or the error would instead concern the agent.
    Environment env;
    env.agentSocket = path("no-agent");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        StringSink out, err;
        // Every row fails with status 1 and prints nothing to standard output. The error is the
        // row's message after the "ferok-plugin: " prefix. The encrypted file's row names no
        // source before the small-order text.
        EXPECT_EQ(run(r.args, out, err, env), 1);
        EXPECT_EQ(out.data(), "");
        EXPECT_EQ(err.data(), "ferok-plugin: " + r.err + "\n");
    }
}

// An agent that takes the connection and never answers: the run ends
// after the time limit, which the message names.
TEST_F(Tool, ASilentAgentIsGivenUp) {
    const std::string socketPath = path("silent");
    // The listener is bound and listening but never accepts. The connect still completes through
    // the backlog of 4, so the tool gets a connection that never answers rather than an immediate
    // refusal.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path needs room for the path and a terminating zero. addr was zero-initialised, so the
    // memcpy leaves that zero in place.
    ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    const std::string pub = file("id.pub", sshagent::FormatPublicKeyLine(testutil::keyBytes(kPub1), "c"));
    Environment env;
    env.agentSocket = socketPath;
    StringSink out, err;
    // The call blocks until the tool's time limit for the agent passes, so this test takes at
    // least that long.
    EXPECT_EQ(run({"pubkey", "-key", pub}, out, err, env), 1);
    EXPECT_EQ(out.data(), "");
    // The message names the same 5-second limit the tool waited for.
    EXPECT_EQ(err.data(), "ferok-plugin: the ssh-agent did not answer within 5 s\n");
    ::close(listener);
}

// A folder on the way to -out or keygen's file that another user's link
// planted in a folder others can write to is not followed. The link of
// another user needs root (as CI runs); the caller's own link is
// followed either way.
TEST_F(Tool, AnotherUsersLinkAsAFolderIsNotFollowed) {
    const std::string shared = path("shared"), victim = path("victim");
    // mkdir's mode is reduced by the umask. The chmod afterwards makes the folder writable by all,
    // as the tool's check requires.
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(victim.c_str(), 0700), 0);
    std::ofstream(victim + "/precious.txt") << "mine";
    file("m.json", R"({"metadata":{"publisher":{"id":"acme"}}})");
    const std::string link = shared + "/build";
    // shared/build is a symbolic link to the private folder, so "shared/build/precious.txt"
    // resolves to victim/precious.txt.
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    const std::string why = " that another user owns in a folder others can write to (remove it, or write elsewhere)\n";
    // Only root can give a link another owner. Other users skip the two refusals and run just the
    // final check, where the link is already their own.
    if (::geteuid() == 0) {
        // Uid and gid 4242 belong to neither root nor the caller. That makes this a link of
        // another user, sitting in a folder others can write to.
        ASSERT_EQ(::lchown(link.c_str(), 4242, 4242), 0);
        Outcome o = runTool({"sign-manifest", "-key", key1_, "-in", path("m.json"), "-out", link + "/precious.txt"});
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "ferok-plugin: open " + link + "/precious.txt: not following the symbolic link " + link + why);
        // The refusal came before any open, so the file behind the link still holds "mine".
        EXPECT_EQ(readAll(victim + "/precious.txt"), "mine");
        o = runTool({"keygen", "-out", link + "/new.key"});
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "ferok-plugin: open " + link + "/new.key: not following the symbolic link " + link + why);
        // keygen also refused, and no key file appeared in the victim folder.
        EXPECT_NE(::access((victim + "/new.key").c_str(), F_OK), 0);
        // Hands the link back to root, the caller here. The run below then follows the caller's
        // own link.
        ASSERT_EQ(::lchown(link.c_str(), 0, 0), 0);
    } else {
        std::cout << "skipped (a link of another user needs root): the refusals\n";
    }
    // With the link owned by the caller, keygen follows it and writes victim/new.key. Status 0
    // shows the refusal depends on the owner, not on the link itself.
    Outcome own = runTool({"keygen", "-out", link + "/new.key"});
    EXPECT_EQ(own.status, 0) << own.err;
    EXPECT_EQ(::access((victim + "/new.key").c_str(), F_OK), 0);
}

TEST_F(Tool, FrontEnd) {
    // Status 2 marks usage errors and status 1 marks failures after parsing. Flag parsing stops at
    // the first plain word, so words and flags after it are left over and ignored. A repeated flag
    // keeps its last value, so "-key key2_ -key key1_" prints kPub1. "--key=PATH" is accepted as
    // well as "-key PATH". An empty -key counts as missing.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{}, 2, "", kUsageLine},
        {{"Keygen", "-out", path("k")}, 2, "", kUsageLine},
        {{"bogus"}, 2, "", kUsageLine},
        {{""}, 2, "", kUsageLine},
        {{"bogus", "-nope"}, 2, "", "flag provided but not defined: -nope\n" + usageText("bogus")},
        {{"", "-x"}, 2, "", "flag provided but not defined: -x\n" + usageText("")},
        {{"bogus", "-key"}, 2, "", "flag needs an argument: -key\n" + usageText("bogus")},
        {{"pubkey", "---key", key1_}, 2, "", "bad flag syntax: ---key\n" + usageText("pubkey")},
        {{"sign-manifest", "-h"}, 2, "", usageText("sign-manifest")},
        {{"keygen", "--help", "-out", path("k")}, 2, "", usageText("keygen")},
        // a flag before the word is taken as the word
        {{"-key", key1_, "pubkey"}, 2, "", kUsageLine},
        // parsing stops at the plain word, so -out stays empty
        {{"keygen", "x", "-out", path("k")}, 1, "", "ferok-plugin: -out is required\n"},
        {{"keygen"}, 1, "", "ferok-plugin: -out is required\n"},
        {{"pubkey"}, 1, "", "ferok-plugin: -key is required\n"},
        {{"pubkey", "-key", ""}, 1, "", "ferok-plugin: -key is required\n"},
        {{"sign-challenge"}, 1, "", "ferok-plugin: -key is required\n"},
        {{"pubkey", "-key", path("missing")}, 1, "",
         "ferok-plugin: open " + path("missing") + ": no such file or directory\n"},
        {{"pubkey", "-key", tmp_.path()}, 1, "", "ferok-plugin: read " + tmp_.path() + ": is a directory\n"},
        {{"keygen", "-out", key1_}, 1, "", "ferok-plugin: open " + key1_ + ": file exists\n"},
        {{"keygen", "-out", path("no/such/dir")}, 1, "",
         "ferok-plugin: open " + path("no/such/dir") + ": no such file or directory\n"},
        // flags a subcommand does not read are accepted and ignored
        {{"pubkey", "-in", path("whatever"), "-key", key1_}, 0, kPub1 + "\n", ""},
        {{"pubkey", "--key=" + key1_, "-message", "m", "-out", "o"}, 0, kPub1 + "\n", ""},
        {{"pubkey", "-key", key2_, "left", "over"}, 0, kPub2 + "\n", ""},
        {{"pubkey", "-key", key2_, "-key", key1_}, 0, kPub1 + "\n", ""},
    };
    // The argument list is the trace, so a failing case prints the exact arguments that produced
    // it.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Outcome o = runTool(c.args);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
    }
    // Every case that named path("k") failed before writing, so no file of that name was made.
    EXPECT_FALSE(std::filesystem::exists(path("k")));
    // keygen -out key1_ reported "file exists" and left the seed in key1_ as it was.
    EXPECT_EQ(readAll(key1_), kSeed1 + "\n");
}

TEST_F(Tool, KeyFileContents) {
    // The single message for every key file that does not hold exactly one 43-character base64url
    // seed.
    const std::string bad = "ferok-plugin: key file is not a ferok-plugin key\n";
    const std::string good = kPub1 + "\n";
    // A 32-byte seed followed by its 32-byte public key is 64 bytes, which is 86 base64url
    // characters without padding (64 × 4 / 3 rounded up). The tool must refuse this longer
    // private-key form.
    std::string priv64 = base64url::encode(*base64url::decode(kSeed1) + *base64url::decode(kPub1));
    ASSERT_EQ(priv64.size(), 86u);
    // The accepted cases show that white space is dropped before decoding: ASCII or Unicode white
    // space around the seed, and line breaks inside it, but not a space inside it. 43 characters
    // carry 258 bits for a 256-bit seed. A final character that differs only in the 2 spare bits,
    // as with "B" and "D", still gives the same key. Padding, a byte-order mark, the + and /
    // alphabet, a truncated UTF-8 sequence and a length off by one are refused.
    struct Case {
        std::string name, content;
        std::string out, err;
    } cases[] = {
        {"no line feed", kSeed1, good, ""},
        {"surrounding blank lines and spaces", "\n\n  " + kSeed1 + "  \n\n", good, ""},
        {"crlf ending", kSeed1 + "\r\n", good, ""},
        {"ascii white space", "\t\v\f\r " + kSeed1 + " \f\v\t", good, ""},
        {"unicode white space", "\xc2\xa0\xe3\x80\x80\xe2\x80\xa8" + kSeed1 + "\xc2\x85\xe1\x9a\x80\xe2\x81\x9f", good, ""},
        {"line break inside", kSeed1.substr(0, 20) + "\r\n" + kSeed1.substr(20), good, ""},
        {"low bits differ B", kSeed1.substr(0, 42) + "B\n", good, ""},
        {"low bits differ D", kSeed1.substr(0, 42) + "D\n", good, ""},
        {"pad character", kSeed1 + "=\n", "", bad},
        {"64-byte private key", priv64 + "\n", "", bad},
        {"empty", "", "", bad},
        {"only white space", " \n\r\n", "", bad},
        {"byte-order mark", "\xef\xbb\xbf" + kSeed1 + "\n", "", bad},
        {"zero-width no-break space at the end", kSeed1 + "\xef\xbb\xbf", "", bad},
        {"space inside", kSeed1.substr(0, 20) + " " + kSeed1.substr(20), "", bad},
        {"one character short", kSeed1.substr(0, 42), "", bad},
        {"one character long", kSeed1 + "A", "", bad},
        {"standard alphabet", "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A", "", bad},
        {"cut utf-8 space", "\xe2\x80" + kSeed1, "", bad},
    };
    // Status must be 0 exactly when no error is expected. A case can never print the key and fail,
    // or fail silently.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string k = file("k", c.content);
        Outcome o = runTool({"pubkey", "-key", k});
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.status, c.err.empty() ? 0 : 1);
    }
}

TEST_F(Tool, KeygenMakesAKeyFilePubkeyReads) {
    const std::string k = path("publisher.key");
    Outcome made = runTool({"keygen", "-out", k});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "");
    // A public key is 32 bytes, which is 43 base64url characters, plus a line feed: 44 bytes.
    ASSERT_EQ(made.out.size(), 44u);
    EXPECT_EQ(made.out.back(), '\n');

    const std::string content = readAll(k);
    // The key file has the same shape. Its 43 characters decode to the 32-byte seed.
    ASSERT_EQ(content.size(), 44u);
    EXPECT_EQ(content.back(), '\n');
    EXPECT_EQ(base64url::decode(content.substr(0, 43))->size(), 32u);
    struct stat st {};
    ASSERT_EQ(::stat(k.c_str(), &st), 0);
    // keygen makes the key file readable by its owner alone. Anything wider would make later runs
    // print the readable-by-others warning.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Outcome shown = runTool({"pubkey", "-key", k});
    EXPECT_EQ(shown.status, 0);
    // pubkey derives from the stored seed the same line keygen printed.
    EXPECT_EQ(shown.out, made.out);

    // a second run fails and keeps the first seed
    Outcome again = runTool({"keygen", "-out", k});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.out, "");
    // keygen never overwrites. The second run fails with "file exists", and the file still holds
    // the first seed.
    EXPECT_EQ(again.err, "ferok-plugin: open " + k + ": file exists\n");
    EXPECT_EQ(readAll(k), content);

    // two keys are different keys
    Outcome other = runTool({"keygen", "-out", path("second.key")});
    ASSERT_EQ(other.status, 0);
    // Two runs draw different seeds, so their public keys differ.
    EXPECT_NE(other.out, made.out);
}

// A sink whose every write fails with a fixed error. run must pass that error through as a failure
// with status 1.
class FailingWriter : public Sink {
public:
    Status write(std::string_view) override { return Error("write /dev/stdout: broken pipe"); }
};

TEST_F(Tool, ResultWriteErrorsAreFailures) {
    FailingWriter out;
    StringSink err;
    EXPECT_EQ(run({"pubkey", "-key", key1_}, out, err), 1);
    EXPECT_EQ(err.data(), "ferok-plugin: write /dev/stdout: broken pipe\n");

    // keygen has stored a usable key by then, which stays
    StringSink err2;
    // keygen writes the key file before printing the public key. The failed print leaves a
    // complete 44-byte key file in place even though the status is 1.
    EXPECT_EQ(run({"keygen", "-out", path("k")}, out, err2), 1);
    EXPECT_EQ(err2.data(), "ferok-plugin: write /dev/stdout: broken pipe\n");
    EXPECT_EQ(readAll(path("k")).size(), 44u);
}

// ---- challenges ----

std::string be32(uint32_t n) {
    // Four bytes, most significant first. For example, be32(5) gives three zero bytes then 5, and
    // be32(0xFFFFFFFF) gives four 0xFF bytes. The hand-built cases below use it to frame a field
    // as a length followed by its bytes, the form they assume JoinFields produces.
    return {static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 255),
            static_cast<char>((n >> 8) & 255), static_cast<char>(n & 255)};
}

// Joins the fields through the plugin library itself. The valid challenges built here therefore
// match what the tool parses, byte for byte.
std::string challenge(const std::vector<std::string>& fields) {
    std::vector<std::string_view> views(fields.begin(), fields.end());
    return *plugin::JoinFields(views);
}

// A challenge the tool accepts for pubText: the domain tag, the namespace, the key identifier
// derived from that namespace and key, the public key text, and the issuer's data, "nonce-123"
// unless given.
std::string validChallenge(const std::string& ns, const std::string& pubText,
                           const std::string& issuer = "nonce-123") {
    return challenge({std::string(plugin::kChallengeDomainTag), ns,
                      plugin::KeyID(ns, testutil::keyBytes(pubText)), pubText, issuer});
}

TEST_F(Tool, SignChallenge) {
    const std::string tag(plugin::kChallengeDomainTag);
    const std::string ok = validChallenge("acme", kPub1);
    const std::string b64 = base64url::encode(ok);
    const std::string notBase64 =
        "ferok-plugin: -message must be the base64url text shown on the seller site\n";
    const std::string notChallenge = "ferok-plugin: message is not a publisher key challenge\n";
    const std::string otherKey = "ferok-plugin: challenge was issued for a different public key\n";
    // On success the tool signs the decoded challenge bytes in signedBytes. The cases show that
    // decoding accepts trailing padding, surrounding white space and line breaks, but not padding
    // inside the text. The challenge must have exactly five fields and no extra bytes, with the
    // exact tag. Its key identifier and key text must match key1_ in the given namespace. A wrong
    // tag is reported before a wrong key.
    struct Case {
        std::string name, message;
        std::string signedBytes;  // empty: must fail with err
        std::string err;
    } cases[] = {
        {"valid", b64, ok, ""},
        {"padded", b64 + "==", ok, ""},
        {"spaces and a trailing newline", "  " + b64 + "\n", ok, ""},
        {"line breaks inside", b64.substr(0, 10) + "\r\n" + b64.substr(10), ok, ""},
        {"empty namespace", base64url::encode(validChallenge("", kPub1)), validChallenge("", kPub1), ""},
        {"empty issuer data", base64url::encode(validChallenge("acme", kPub1, "")),
         validChallenge("acme", kPub1, ""), ""},
        {"namespace with a colon", base64url::encode(validChallenge("a:b", kPub1)),
         validChallenge("a:b", kPub1), ""},
        {"empty", "", "", notBase64},
        {"only padding", "==", "", notBase64},
        {"not base64url", "abc$", "", notBase64},
        {"standard alphabet", "ab+/", "", notBase64},
        {"impossible length", "A", "", notBase64},
        {"space after the padding is trimmed first", b64 + "= ", ok, ""},
        {"padding inside", b64.substr(0, 8) + "=" + b64.substr(8), "", notBase64},
        {"one extra byte", base64url::encode(ok + "x"), "", notChallenge},
        {"length of all ones",
         base64url::encode(be32(uint32_t(tag.size())) + tag + be32(0xFFFFFFFFu) + "acme"), "",
         notChallenge},
        {"four fields",
         base64url::encode(challenge({tag, "acme", plugin::KeyID("acme", testutil::keyBytes(kPub1)), kPub1})),
         "", notChallenge},
        {"six fields", base64url::encode(ok + be32(0)), "", notChallenge},
        {"tag with a line feed",
         base64url::encode(challenge({tag + "\n", "acme", plugin::KeyID("acme", testutil::keyBytes(kPub1)),
                                      kPub1, "n"})),
         "", notChallenge},
        {"other tag version",
         base64url::encode(challenge({"ferok-market-publisher-key-possession/v2", "acme",
                                      plugin::KeyID("acme", testutil::keyBytes(kPub1)), kPub1, "n"})),
         "", notChallenge},
        {"another key of the publisher", base64url::encode(validChallenge("acme", kPub2)), "",
         otherKey},
        {"another namespace's key identifier",
         base64url::encode(challenge({tag, "acme", plugin::KeyID("other", testutil::keyBytes(kPub1)),
                                      kPub1, "n"})),
         "", otherKey},
        {"key identifier of another key",
         base64url::encode(challenge({tag, "acme", plugin::KeyID("acme", testutil::keyBytes(kPub2)),
                                      kPub1, "n"})),
         "", otherKey},
        {"wrong tag is reported before the wrong key",
         base64url::encode(challenge({"x", "acme", "y", kPub2, "n"})), "", notChallenge},
    };
    // Every case signs with key1_. Only the -message text changes between cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = runTool({"sign-challenge", "-key", key1_, "-message", c.message});
        EXPECT_EQ(o.err, c.err);
        if (!c.err.empty()) {
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.out, "");
            continue;
        }
        ASSERT_EQ(o.status, 0);
        // A 64-byte signature is 86 base64url characters, plus a line feed: 87 bytes.
        ASSERT_EQ(o.out.size(), 87u);
        ASSERT_EQ(o.out.back(), '\n');
        auto sig = base64url::decode(o.out.substr(0, 86));
        ASSERT_TRUE(sig);
        ASSERT_EQ(sig->size(), 64u);
        crypto::Signature s;
        std::copy(sig->begin(), sig->end(), s.begin());
        // The signature covers the decoded challenge bytes, not the base64url text the user
        // pasted, as the next check confirms.
        EXPECT_TRUE(crypto::verify(testutil::keyBytes(kPub1), c.signedBytes, s));
        EXPECT_FALSE(crypto::verify(testutil::keyBytes(kPub1), c.message, s));
    }
}

TEST_F(Tool, SignChallengeLoadsTheKeyFirst) {
    // The key is checked first. A missing -key is reported even though "!!" is also not valid
    // base64url.
    Outcome o = runTool({"sign-challenge", "-message", "!!"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "ferok-plugin: -key is required\n");
    // A bad key file is reported before the bad message.
    o = runTool({"sign-challenge", "-key", file("bad", "x"), "-message", "!!"});
    EXPECT_EQ(o.err, "ferok-plugin: key file is not a ferok-plugin key\n");
    // With a good key and no -message, the message check fails as an empty message would.
    o = runTool({"sign-challenge", "-key", key1_});
    EXPECT_EQ(o.err, "ferok-plugin: -message must be the base64url text shown on the seller site\n");
}

// Ed25519 signing is deterministic, and trailing padding is stripped before decoding. The same
// challenge, written with or without a trailing "=", gives identical output.
TEST_F(Tool, SignChallengeIsDeterministic) {
    const std::string m = base64url::encode(validChallenge("acme", kPub2));
    Outcome a = runTool({"sign-challenge", "-key", key2_, "-message", m});
    Outcome b = runTool({"sign-challenge", "-key", key2_, "-message", m + "="});
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(a.out, b.out);
}

// ---- manifests ----

// The integrity block's four values, read back with plain string search
// from the indented output (each on its own line).
struct Integrity {
    // The four values of the integrity block, as text, in the order the block lists them.
    std::string algorithm, keyId, payloadSha256, signature;
};

// Finds the last occurrence of `"member": "` and returns the text up to the next quote, or "" if
// the member is absent. For example, `"key_id": "acme:0123"` gives "acme:0123". A value with an
// escaped quote would be cut short there. The integrity values read this way are hex or base64url
// and hold no quotes.
std::string lineValue(const std::string& text, const std::string& member) {
    const std::string key = "\"" + member + "\": \"";
    size_t at = text.rfind(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return text.substr(at, text.find('"', at) - at);
}

// Reads all four integrity values from signed output in one call.
Integrity integrityOf(const std::string& text) {
    return {lineValue(text, "algorithm"), lineValue(text, "key_id"),
            lineValue(text, "payload_sha256"), lineValue(text, "signature")};
}

const std::string kManifest = R"({
  "name": "hello",
  "metadata": {"publisher": {"id": "acme", "name": "Acme <Tools> & Co"}, "tags": ["a", "b"]},
  "files": [{"path": "bin/hello", "sha256": "00ff"}],
  "description": "line\nbreak \u00e9 </script>"
})";

TEST_F(Tool, SignManifestFailures) {
    const std::string ns = "ferok-plugin: manifest metadata.publisher.id (the namespace) is missing\n";
    const std::string only = "ferok-plugin: manifest may only contain objects, arrays and strings\n";
    const std::string notObject = "ferok-plugin: manifest is not a JSON object: ";
    const std::string meta = R"("metadata":{"publisher":{"id":"acme"}})";
    // 10000 opening brackets that never close. The parser gives up at its depth limit before
    // reaching the missing end.
    std::string deep = "{" + meta + ",\"x\":";
    for (int i = 0; i < 10000; ++i) deep += "[";
    // Errors from the JSON reader are quoted after "not a JSON object". null is read as an object
    // without members and fails on the missing namespace instead. Once the namespace is present,
    // any number, boolean or null anywhere fails the "only objects, arrays and strings" rule.
    struct Case {
        std::string name, manifest, err;
    } cases[] = {
        {"empty file", "", notObject + "EOF\n"},
        {"white space only", " \n", notObject + "EOF\n"},
        {"truncated", "{\"metadata\": {", notObject + "unexpected EOF\n"},
        {"not json", "metadata: x", notObject + "invalid character 'm' looking for beginning of value\n"},
        {"trailing comma", "{" + meta + ",}", notObject + "invalid character '}' looking for beginning of object key string\n"},
        {"too deep", deep, notObject + "exceeded max depth\n"},
        {"array", "[{" + meta + "}]", notObject + "cannot store a JSON array as an object\n"},
        {"string", "\"acme\"", notObject + "cannot store a JSON string as an object\n"},
        {"number", "12", notObject + "cannot store a JSON number as an object\n"},
        {"boolean", "true", notObject + "cannot store a JSON boolean as an object\n"},
        {"null", "null", ns},
        {"empty object", "{}", ns},
        {"no publisher", R"({"metadata":{}})", ns},
        {"metadata is a string", R"({"metadata":"acme"})", ns},
        {"publisher is a string", R"({"metadata":{"publisher":"acme"}})", ns},
        {"id is a number", R"({"metadata":{"publisher":{"id":1}}})", ns},
        {"id is null", R"({"metadata":{"publisher":{"id":null}}})", ns},
        {"id is empty", R"({"metadata":{"publisher":{"id":""}}})", ns},
        {"id at the top level", R"({"publisher":{"id":"acme"}})", ns},
        {"a number", "{" + meta + ",\"v\":1}", only},
        {"a boolean deep down", "{" + meta + ",\"v\":[{\"w\":false}]}", only},
        {"a null", "{" + meta + ",\"v\":null}", only},
        {"a number in the publisher", R"({"metadata":{"publisher":{"id":"acme","n":0}}})", only},
    };
    // The output file holds "precious" before every case. Each failure must leave it exactly so.
    const std::string out = file("out.json", "precious");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = file("in.json", c.manifest);
        Outcome o = runTool({"sign-manifest", "-key", key1_, "-in", in, "-out", out});
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(readAll(out), "precious");  // nothing written on failure
    }

    // Without -in, sign-manifest fails on the missing flag before reading anything.
    Outcome o = runTool({"sign-manifest", "-key", key1_});
    EXPECT_EQ(o.err, "ferok-plugin: -in is required\n");
    o = runTool({"sign-manifest", "-in", path("in.json")});
    EXPECT_EQ(o.err, "ferok-plugin: -key is required\n");
    o = runTool({"sign-manifest", "-key", key1_, "-in", path("missing.json")});
    EXPECT_EQ(o.err, "ferok-plugin: open " + path("missing.json") + ": no such file or directory\n");
    // A valid manifest and key, but the output's folder does not exist. The error names the full
    // -out path.
    o = runTool({"sign-manifest", "-key", key1_, "-in", file("m.json", "{" + meta + "}"), "-out",
                 path("no/dir/out.json")});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "ferok-plugin: open " + path("no/dir/out.json") + ": no such file or directory\n");
}

// Ed25519 signatures are deterministic, so signing the stored inputs with the fixed test keys must
// reproduce the stored signed files byte for byte.
TEST_F(Tool, SignManifestMatchesFixtures) {
    struct Case {
        std::string input, key, expected;
    } cases[] = {
        {"manifest.json", "key1", "manifest.signed-key1.json"},
        {"manifest.json", "key2", "manifest.signed-key2.json"},
        {"escapes.json", "key1", "escapes.signed-key1.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // FEROK_TESTDATA_DIR is defined by the build and names the folder holding the fixture
        // files.
        const std::string dir = FEROK_TESTDATA_DIR "/";
        Outcome o = runTool({"sign-manifest", "-key", c.key == "key1" ? key1_ : key2_, "-in",
                             dir + c.input});
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.out, readAll(dir + c.expected));
    }
}

TEST_F(Tool, SignedManifestVerifies) {
    const std::string in = file("in.json", kManifest);
    Outcome o = runTool({"sign-manifest", "-key", key1_, "-in", in});
    ASSERT_EQ(o.status, 0) << o.err;
    // Output ends with one line feed, and the character before it is not another.
    ASSERT_EQ(o.out.back(), '\n');
    EXPECT_NE(o.out[o.out.size() - 2], '\n');

    // The payload, written out by hand: no integrity, sorted, raw characters.
    const std::string payload =
        R"({"description":"line\nbreak é </script>","files":[{"path":"bin/hello","sha256":"00ff"}],)"
        R"("metadata":{"publisher":{"id":"acme","name":"Acme <Tools> & Co"},"tags":["a","b"]},)"
        R"("name":"hello"})";
    const Integrity got = integrityOf(o.out);
    EXPECT_EQ(got.algorithm, "Ed25519");
    EXPECT_EQ(got.keyId, plugin::KeyID("acme", testutil::keyBytes(kPub1)));
    // payload_sha256 is the SHA-256 of that payload as 64 hex characters.
    EXPECT_EQ(got.payloadSha256, crypto::toHex(crypto::bytesView(crypto::sha256(payload))));
    auto sig = base64url::decode(got.signature);
    ASSERT_TRUE(sig);
    ASSERT_EQ(sig->size(), 64u);
    crypto::Signature s;
    std::copy(sig->begin(), sig->end(), s.begin());
    // The signed message is the 24-character "ferok-plugin-manifest/v1", a line feed, then the 32
    // raw digest bytes: 24 + 1 + 32 = 57.
    const std::string message =
        "ferok-plugin-manifest/v1\n" + std::string(crypto::bytesView(crypto::sha256(payload)));
    EXPECT_EQ(message.size(), 57u);
    EXPECT_TRUE(crypto::verify(testutil::keyBytes(kPub1), message, s));

    // In the signed file the HTML characters are escaped; the payload held them raw.
    EXPECT_NE(o.out.find(R"("name": "Acme \u003cTools\u003e \u0026 Co")"), std::string::npos);
    EXPECT_NE(o.out.find(R"("description": "line\nbreak é \u003c/script\u003e")"), std::string::npos);
}

// However the signed text is made (all of it held back while the payload
// is hashed, some of it, straight into the file, or after the hash), it is
// the tree's, indented, with the block of a signature of the payload put
// in.
TEST_F(Tool, SignedTextIsTheTreesWhateverItsSizeAgainstTheInput) {
    const std::string ns = R"("metadata":{"publisher":{"id":"acme"}})";
    // Indented, many times its compact size: 1.5 MiB that make 12 MiB, and
    // a little that makes much more.
    std::string wide = "[ ";
    // 500000 empty arrays in one list, nested 8 deep. Indenting puts each on its own line with
    // deep indentation, so the output is many times the input.
    for (int i = 0; i < 500000; ++i) wide += "[],";
    wide = std::string(8, '[') + wide + "[]]" + std::string(8, ']');
    std::string members;  // canonical as written, out of order
    // 7919 shares no factor with 100000, so i × 7919 mod 100000 runs through every number below
    // 100000 once. For example, i = 1 gives m7919 and i = 2 gives m15838. Each name appears
    // exactly once and out of order.
    for (int i = 0; i < 100000; ++i) members += ",\"m" + std::to_string(i * 7919 % 100000) + "\":\"v\"";
    std::string deep;
    // 300 nested arrays, each starting with an escaped one-character string, around an empty
    // object.
    for (int i = 0; i < 300; ++i) deep += "[\"\\u0041\",";
    deep += "{}" + std::string(300, ']');
    const struct Case {
        const char* name;
        std::string manifest;
    } cases[] = {
        {"a long string escaped, then much white space",
         "{\n  \"metadata\": {\"publisher\": {\"id\": \"acme\"}},\n  \"name\": \"a\\u0062c" +
             std::string(1 << 20, 'x') + "\"" + std::string(1000, ' ') + "\n}\n"},
        {"wide, after the block", "{" + ns + R"(,"z":)" + wide + "}"},
        {"wide, before the block", "{" + ns + R"(,"assets":)" + wide + "}"},
        {"deep, with escapes", "{" + ns + R"(, "z":)" + deep + R"(,"\u0062":"<&>"})"},
        {"a long string", "{" + ns + R"(,"a":"\u000a)" + std::string(3 << 20, 'x') + R"(","z":"\u2028"})"},
        {"canonical as written: signed in turn", "{" + ns + R"(,"a":"b"})"},
        {"many members out of order", "{" + ns + members + "}"},
    };
    // Each case is signed twice, to standard output and to a file. The two paths must agree with
    // the same independent construction.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool toFile : {false, true}) {
            Outcome o = toFile ? runTool({"sign-manifest", "-key", key1_, "-in", file("in.json", c.manifest), "-out",
                                          path("out.json")})
                               : runTool({"sign-manifest", "-key", key1_, "-in", file("in.json", c.manifest)});
            ASSERT_EQ(o.status, 0) << o.err;
            const std::string out = toFile ? readAll(path("out.json")) : o.out;
            const Integrity got = integrityOf(out);
            // The payload is recomputed here by the library. The hash and signature are then
            // checked against it rather than against the tool's own word.
            Result<std::string> payload = plugin::PayloadToSign(c.manifest);
            ASSERT_TRUE(payload.ok());
            const crypto::Digest digest = crypto::sha256(payload.value());
            EXPECT_EQ(got.payloadSha256, crypto::toHex(crypto::bytesView(digest)));
            auto sig = base64url::decode(got.signature);
            ASSERT_TRUE(sig && sig->size() == 64u);
            crypto::Signature s;
            std::copy(sig->begin(), sig->end(), s.begin());
            EXPECT_TRUE(crypto::verify(testutil::keyBytes(kPub1), plugin::ManifestSignedMessage(digest), s));

            // Builds the expected text independently: parse the input, add the integrity member
            // holding the four values read back, and indent with the library's writer. The tool's
            // output must equal that plus one line feed.
            Result<json::Document> doc = json::Document::parse(c.manifest);
            ASSERT_TRUE(doc.ok());
            json::Document& d = doc.value();
            const json::Value block = d.makeObject({{"algorithm", d.makeString(got.algorithm)},
                                                    {"key_id", d.makeString(got.keyId)},
                                                    {"payload_sha256", d.makeString(got.payloadSha256)},
                                                    {"signature", d.makeString(got.signature)}});
            std::string want;
            ASSERT_TRUE(json::writeIndented(d.withMember(d.root(), "integrity", block), want).ok());
            // Compared with == rather than EXPECT_EQ, so a failure prints only the first 300 bytes
            // rather than texts many megabytes long.
            EXPECT_TRUE(out == want + "\n") << out.substr(0, 300);
            // The bound that spares the pass finding the size holds.
            Result<plugin::ManifestRead> read = plugin::PrepareToSign(c.manifest);
            ASSERT_TRUE(read.ok());
            const plugin::IntegrityBlock values{got.algorithm, got.keyId, got.payloadSha256, got.signature};
            EXPECT_EQ(plugin::SignedManifestSize(read.value().payload, values), out.size());
            EXPECT_GE(plugin::SignedManifestSizeBound(read.value().payload, values), out.size());
        }
    }
}

// A signed manifest larger than 64 MiB and more than 16 times its input
// is refused before anything is written, with both sizes; one past either
// bound alone is signed.
TEST_F(Tool, SignedTextFarLargerThanItsInputIsRefused) {
    class Counter : public Sink {
    public:
        // Counts bytes and keeps nothing. That is enough to size outputs of hundreds of megabytes
        // without holding them.
        Status write(std::string_view chunk) override {
            bytes += chunk.size();
            return Status::success();
        }
        uint64_t bytes = 0;
    };
    const std::string ns = R"("metadata":{"publisher":{"id":"acme"}})";
    auto nest = [](int depth, const std::string& inside) {
        return std::string(static_cast<size_t>(depth), '[') + inside + std::string(static_cast<size_t>(depth), ']');
    };
    // 3 << 20 = 3145728 empty arrays of 3 bytes each, about 9 MiB of input.
    std::string wide = "[";  // in a shallow nest: 9 MiB that indent into about 75 MiB
    for (int i = 0; i < 3 << 20; ++i) wide += "[],";
    wide += "[]]";
    const struct Case {
        const char* name;
        std::string manifest;
        bool refused;
    } cases[] = {
        {"deep arrays: 20 KB into 200 MB", "{" + ns + R"(,"x":)" + nest(9990, R"("<")") + "}", true},
        {"deep arrays side by side", "{" + ns + R"(,"x":[)" + nest(5000, "\"\"") + "," + nest(5000, "{}") + "]}", true},
        {"more than 16 times, not past 64 MiB", "{" + ns + R"(,"x":)" + nest(2000, "\"\"") + "}", false},
        {"past 64 MiB, not more than 16 times", "{" + ns + R"(,"x":)" + nest(8, wide) + "}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = file("out.json", "precious");
        const std::string in = file("in.json", c.manifest);
        Result<plugin::ManifestRead> read = plugin::PrepareToSign(c.manifest);
        ASSERT_TRUE(read.ok());
        Counter counter;
        // Placeholders as long as the real values: 64 hex characters, 86 signature characters, and
        // a key identifier of the length the tool writes for "acme". The count therefore equals
        // the size of the tool's output, which the refusal message quotes.
        const std::string sha(64, '0'), sig(86, 'A');
        ASSERT_TRUE(plugin::WriteSignedManifest(read.value().payload, {"Ed25519", "acme:0123456789abcdef", sha, sig},
                                                counter)
                        .ok());
        EXPECT_GE(plugin::SignedManifestSizeBound(read.value().payload, {"Ed25519", "acme:0123456789abcdef", sha, sig}),
                  counter.bytes);
        Outcome o = runTool({"sign-manifest", "-key", key1_, "-in", in, "-out", out});
        // A refused run names both sizes and leaves the output file as it was. The folder holds
        // only the four files the test made, so no temporary file was left.
        if (c.refused) {
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.err, "ferok-plugin: the signed manifest would be " + std::to_string(counter.bytes) +
                                 " bytes, more than 16 times its " + std::to_string(c.manifest.size()) +
                                 " bytes of input\n");
            EXPECT_EQ(readAll(out), "precious");
            std::vector<std::string> names;
            for (const auto& e : std::filesystem::directory_iterator(tmp_.path()))
                names.push_back(e.path().filename().string());
            std::sort(names.begin(), names.end());
            EXPECT_EQ(names, (std::vector<std::string>{"in.json", "key1", "key2", "out.json"}));
            // Refused to standard output as well, with nothing printed.
            o = runTool({"sign-manifest", "-key", key1_, "-in", in});
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.out, "");
        } else {
            // A run that is signed writes exactly the counted number of bytes.
            EXPECT_EQ(o.status, 0) << o.err;
            EXPECT_EQ(readAll(out).size(), counter.bytes);
        }
    }
}

TEST_F(Tool, SignatureCoversTheTreeNotTheText) {
    // Each variant describes the same tree. Member order, white space, escape forms, an old
    // integrity block, duplicate members and trailing text must not change a byte of the output.
    const std::string variants[] = {
        kManifest,
        // reordered, reformatted, escaped differently, with an old integrity block
        R"({"integrity":{"algorithm":"x"},"files":[{"sha256":"00ff","path":"bin/hello"}],)"
        R"("description":"line\u000abreak \u00E9 <\/script>","name":"h\u0065llo",)"
        R"("metadata":{"tags":["a","b"],"publisher":{"name":"Acme <Tools> & Co","id":"acme"}}})",
        // duplicates: the last one wins
        R"({"name":"other","name":"hello","metadata":{"publisher":{"id":"x"}},)"
        R"("metadata":{"publisher":{"id":"acme","name":"Acme <Tools> & Co"},"tags":["a","b"]},)"
        R"("files":[{"path":"bin/hello","sha256":"00ff"}],"description":"line\nbreak é </script>"})",
        // followed by other text, which is not read
        kManifest + "\n{\"trailing\": [1, 2]} garbage",
    };
    std::string first;
    for (const auto& v : variants) {
        SCOPED_TRACE(v);
        Outcome o = runTool({"sign-manifest", "-key", key1_, "-in", file("in.json", v)});
        ASSERT_EQ(o.status, 0) << o.err;
        // The first variant's output becomes the reference for the rest.
        if (first.empty()) first = o.out;
        EXPECT_EQ(o.out, first);
    }
    // re-signing the signed manifest gives the same bytes
    Outcome again = runTool({"sign-manifest", "-key", key1_, "-in", file("signed.json", first)});
    EXPECT_EQ(again.out, first);
}

TEST_F(Tool, SignManifestLayout) {
    const std::string in = file("in.json",
        R"({"metadata":{"publisher":{"id":"a"}},"=":"eq","<":"lt","e":[],"o":{},"l":[["x"],{"k":"v"}]})");
    Outcome o = runTool({"sign-manifest", "-key", key1_, "-in", in});
    ASSERT_EQ(o.status, 0) << o.err;
    const Integrity i = integrityOf(o.out);
    const std::string want = std::string("{\n") +
        "  \"\\u003c\": \"lt\",\n"
        "  \"=\": \"eq\",\n"
        "  \"e\": [],\n"
        "  \"integrity\": {\n"
        "    \"algorithm\": \"Ed25519\",\n"
        "    \"key_id\": \"" + i.keyId + "\",\n"
        "    \"payload_sha256\": \"" + i.payloadSha256 + "\",\n"
        "    \"signature\": \"" + i.signature + "\"\n"
        "  },\n"
        "  \"l\": [\n"
        "    [\n"
        "      \"x\"\n"
        "    ],\n"
        "    {\n"
        "      \"k\": \"v\"\n"
        "    }\n"
        "  ],\n"
        "  \"metadata\": {\n"
        "    \"publisher\": {\n"
        "      \"id\": \"a\"\n"
        "    }\n"
        "  },\n"
        "  \"o\": {}\n"
        "}\n";
    EXPECT_EQ(o.out, want);
    // 18 characters for the namespace "a", 64 hex characters for a 32-byte digest, and 86
    // base64url characters for a 64-byte signature.
    EXPECT_EQ(i.keyId.size(), 18u);
    EXPECT_EQ(i.payloadSha256.size(), 64u);
    EXPECT_EQ(i.signature.size(), 86u);
}

TEST_F(Tool, SignManifestOutputFiles) {
    const std::string in = file("in.json", kManifest);
    Outcome toStdout = runTool({"sign-manifest", "-key", key1_, "-in", in});
    ASSERT_EQ(toStdout.status, 0);

    // With umask 022, a new output file gets 0666 & ~022 = 0644. The old mask is restored at once,
    // so later tests see it unchanged.
    const mode_t old = ::umask(022);
    Outcome toFile = runTool({"sign-manifest", "-key", key1_, "-in", in, "-out", path("new.json")});
    ::umask(old);
    EXPECT_EQ(toFile.status, 0);
    EXPECT_EQ(toFile.out, "");
    EXPECT_EQ(readAll(path("new.json")), toStdout.out);
    struct stat st {};
    ASSERT_EQ(::stat(path("new.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // -in and -out naming the same file
    Outcome same = runTool({"sign-manifest", "-key", key1_, "-in", in, "-out", in});
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(readAll(in), toStdout.out);
}

// ---- the real process ----

class Binary : public Tool {
protected:
    // Runs the tool through the shell in the test's folder; returns the exit
    // status and leaves standard output and error in files "out" and "err".
    int sh(const std::string& command) {
        // Runs in the test's folder, so commands can use names such as "key1" and "m.json"
        // relative to it.
        std::string full = "cd '" + tmp_.path() + "' && " + command;
        int rc = std::system(full.c_str());
        // Exit status as a shell reports it: the exit code, or 128 plus the signal number when a
        // signal ended the process.
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc);
    }
    // The path of the built executable, from the build definition FEROK_PLUGIN_BIN.
    std::string bin() const { return FEROK_PLUGIN_BIN; }
};

// The slips of a publisher in CI: the key's text where its path belongs
// (never printed back), a key file others can read (a warning naming the
// fix), and the key file given as the manifest (whose text the reader's
// message would quote).
TEST_F(Binary, KeySlips) {
    file("m.json", R"({"metadata":{"publisher":{"id":"acme"}}})");
    const std::string encrypted = "ferok-plugin-encrypted-key/v1\nAAAA";
    const std::string notShown =
        "ferok-plugin: -key takes the path of a key file, not the key itself (the value given was not shown)\n";
    // Key text given where a path belongs is recognised and never echoed back: a seed, a seed with
    // its line feed, a public key, or encrypted-key text. A plain path that does not exist gets
    // the ordinary "no such file" error. -in naming the -key file is refused by name.
    struct Row {
        const char* what;
        std::string command;
        std::string err;
    } rows[] = {
        {"the seed text as -key, pubkey", "pubkey -key '" + kSeed1 + "'", notShown},
        {"the seed text and its line feed, sign-manifest", "sign-manifest -key '" + kSeed1 + "\n' -in m.json", notShown},
        {"the public key text, sign-challenge", "sign-challenge -key " + kPub1 + " -message AAAA", notShown},
        {"an encrypted key file's text", "pubkey -key '" + encrypted + "'", notShown},
        {"a path that is not key text", "pubkey -key no-such.key",
         "ferok-plugin: open no-such.key: no such file or directory\n"},
        {"-in naming the key file", "sign-manifest -key key1 -in key1", "ferok-plugin: -in must not be the key file\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(sh(bin() + " " + r.command + " >out 2>err"), 1);
        EXPECT_EQ(readAll(path("err")), r.err);
        EXPECT_EQ(readAll(path("out")), "");
    }
    // A file named like key text is a file: it is read.
    file(kSeed2, kSeed1 + "\n");
    EXPECT_EQ(sh(bin() + " pubkey -key " + kSeed2 + " >out 2>err"), 0) << readAll(path("err"));
    EXPECT_EQ(readAll(path("out")), kPub1 + "\n");

    // The warning appears exactly when any group or other permission bit is set, and names the
    // mode found. 0600 and 0400 give none. The run still succeeds and prints the key.
    struct Mode {
        unsigned mode;
        std::string warning;
    } modes[] = {
        {0600, ""},
        {0400, ""},
        {0640, "ferok-plugin: warning: key file key1 is readable by others (mode 0640): if it is your private key, make it yours alone (chmod 600 key1); if it is a public key, give -key the private key file\n"},
        {0644, "ferok-plugin: warning: key file key1 is readable by others (mode 0644): if it is your private key, make it yours alone (chmod 600 key1); if it is a public key, give -key the private key file\n"},
        {0604, "ferok-plugin: warning: key file key1 is readable by others (mode 0604): if it is your private key, make it yours alone (chmod 600 key1); if it is a public key, give -key the private key file\n"},
    };
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.mode);
        ASSERT_EQ(::chmod(key1_.c_str(), m.mode), 0);
        EXPECT_EQ(sh(bin() + " pubkey -key key1 >out 2>err"), 0);
        EXPECT_EQ(readAll(path("out")), kPub1 + "\n");
        EXPECT_EQ(readAll(path("err")), m.warning);
    }
    // A readable mode, read through a pipe. /dev/stdin is then not a regular file, and no warning
    // is given.
    ASSERT_EQ(::chmod(key1_.c_str(), 0644), 0);
    // A pipe is no file: no warning.
    EXPECT_EQ(sh("cat key1 | " + bin() + " pubkey -key /dev/stdin >out 2>err"), 0);
    EXPECT_EQ(readAll(path("err")), "");
    // Restores 0600 for any later use of key1 in this test.
    ASSERT_EQ(::chmod(key1_.c_str(), 0600), 0);
}

// A public key where the private key belongs is refused through every
// subcommand that takes -key (taken as a seed, it would sign with a key
// nobody holds), and keygen names no key file so; another key file given
// as -in is refused unquoted; an OpenSSH public key line still names an
// agent's key.
TEST_F(Binary, PublicKeyGivenAsTheKey) {
    file("m.json", R"({"metadata":{"publisher":{"id":"acme"}}})");
    file("publisher.pub", kPub1 + "\n");
    ASSERT_EQ(::chmod(path("publisher.pub").c_str(), 0644), 0);
    // A folder named "keys.pub" holding a seed file. Only the key file's own name counts as a .pub
    // name.
    std::filesystem::create_directory(path("keys.pub"));
    file("keys.pub/id", kSeed1 + "\n");
    // An OpenSSH public key line, which names an agent's key rather than a ferok public key.
    file("agent.pub", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAINdamAGCsQq31Uv+08lkBzoO4XLz2qYjJa8CGmj3B1Ea me\n");
    const std::string refused =
        "ferok-plugin: publisher.pub looks like a public key (its name ends in .pub): -key takes the private key "
        "file keygen or ferok-key new wrote\n";
    struct Row {
        const char* what;
        std::string command;
        int status;
        std::string err;
    } rows[] = {
        {"pubkey", "pubkey -key publisher.pub", 1, refused},
        {"sign-challenge", "sign-challenge -key publisher.pub -message AAAA", 1, refused},
        {"sign-manifest", "sign-manifest -key publisher.pub -in m.json -out signed.json", 1, refused},
        {"a folder named .pub is no file name", "pubkey -key keys.pub/id", 0, ""},
        {"keygen", "keygen -out new.pub", 1,
         "ferok-plugin: -out names a .pub file, the name of a public key: name the private key file otherwise "
         "(e.g. publisher.key)\n"},
        {"another key file as -in", "sign-manifest -key key1 -in key2", 1,
         "ferok-plugin: -in names a key file, not a manifest (its text is not shown)\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // SSH_AUTH_SOCK is removed, so no row can reach an agent on the host running the tests.
        EXPECT_EQ(sh("env -u SSH_AUTH_SOCK " + bin() + " " + r.command + " >out 2>err"), r.status);
        EXPECT_EQ(readAll(path("err")), r.err);
        // key2's text never reaches standard output, even when key2 is given as -in.
        EXPECT_EQ(readAll(path("out")).find(kSeed2), std::string::npos);
        if (r.status == 0) {
            EXPECT_EQ(readAll(path("out")), kPub1 + "\n");
        } else {
            EXPECT_EQ(readAll(path("out")), "");
        }
    }
    // The refusals came before any output file was made.
    EXPECT_FALSE(std::filesystem::exists(path("signed.json")));
    EXPECT_FALSE(std::filesystem::exists(path("new.pub")));
    // An agent's .pub is the agent's key, as before.
    EXPECT_EQ(sh("env -u SSH_AUTH_SOCK " + bin() + " pubkey -key agent.pub >out 2>err"), 1);
    EXPECT_EQ(readAll(path("err")).find("ferok-plugin: agent.pub is an ssh-ed25519 public key"), 0u);
}

// A PKCS#11 URI (which may hold the PIN) that reaches a flag taking a
// file's path is never quoted in a message.
TEST_F(Binary, UrisGivenAsPathsAreNotQuoted) {
    file("m.json", R"({"metadata":{"publisher":{"id":"acme"}}})");
    // Single quotes keep the shell from splitting at ';' and '?'. The folder URI contains '/', so
    // it reads as a path through a folder that does not exist.
    const std::string uri = "'pkcs11:token=release;object=ferok?pin-value=4321'";
    const std::string folderUri = "'pkcs11:token=release/x?pin-value=4321'";
    struct Row {
        std::string command;
        std::string err;
    } rows[] = {
        {"sign-manifest -key key1 -in " + uri,
         "ferok-plugin: open a PKCS#11 URI (not shown): no such file or directory\n"},
        {"sign-manifest -key key1 -in m.json -out " + folderUri,
         "ferok-plugin: open a PKCS#11 URI (not shown): no such file or directory\n"},
        {"keygen -out " + folderUri, "ferok-plugin: open a PKCS#11 URI (not shown): no such file or directory\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.command);
        // Each open fails, and the message puts "a PKCS#11 URI (not shown)" where the path would
        // be, keeping the PIN out of standard error.
        EXPECT_EQ(sh(bin() + " " + r.command + " >out 2>err"), 1);
        EXPECT_EQ(readAll(path("err")), r.err);
    }
}

TEST_F(Binary, ExitStatusesAndStreams) {
    // Usage errors give 2, failures after parsing give 1, and success gives 0, as exit codes of
    // the real process.
    EXPECT_EQ(sh(bin() + " >out 2>err"), 2);
    EXPECT_EQ(readAll(path("err")), kUsageLine);
    EXPECT_EQ(sh(bin() + " sign-manifest -h >out 2>err"), 2);
    EXPECT_EQ(readAll(path("err")), usageText("sign-manifest"));
    EXPECT_EQ(sh(bin() + " pubkey >out 2>err"), 1);
    EXPECT_EQ(readAll(path("err")), "ferok-plugin: -key is required\n");
    EXPECT_EQ(sh(bin() + " keygen -out new.key >out 2>err"), 0);
    EXPECT_EQ(readAll(path("err")), "");
    EXPECT_EQ(readAll(path("out")).size(), 44u);
    struct stat st {};
    ASSERT_EQ(::stat(path("new.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // pubkey on the key keygen just wrote prints the same line keygen printed.
    EXPECT_EQ(sh(bin() + " pubkey -key new.key >out2 2>err"), 0);
    EXPECT_EQ(readAll(path("out2")), readAll(path("out")));
}

TEST_F(Binary, StandardOutputWriteErrorsAreReported) {
    // Writes to /dev/full fail with "no space left on device". The tool reports the failure and
    // exits 1.
    EXPECT_EQ(sh(bin() + " pubkey -key key1 >/dev/full 2>err"), 1);
    EXPECT_EQ(readAll(path("err")), "ferok-plugin: write /dev/stdout: no space left on device\n");

    // a reader that has gone away: broken pipe, not a silent death by SIGPIPE
    EXPECT_EQ(sh("(sleep 0.2; " + bin() + " pubkey -key key1 2>err; echo $? >st) | true"), 0);
    EXPECT_EQ(readAll(path("st")), "1\n");
    EXPECT_EQ(readAll(path("err")), "ferok-plugin: write /dev/stdout: broken pipe\n");

    // keygen to a full disk keeps the key it stored
    EXPECT_EQ(sh(bin() + " keygen -out full.key >/dev/full 2>err"), 1);
    EXPECT_EQ(readAll(path("full.key")).size(), 44u);
}

TEST_F(Binary, KeygenRemovesAKeyFileItCouldNotWrite) {
    // A file size limit of zero makes the write of the key file fail.
    // Standard error goes through a pipe, which the limit does not cover.
    EXPECT_EQ(sh("{ (ulimit -f 0; exec " + bin() +
                 " keygen -out cut.key) 2>&1 >/dev/null; echo status $?; } | cat >err"),
              0);
    EXPECT_EQ(readAll(path("err")), "ferok-plugin: write cut.key: file too large\nstatus 1\n");
    // After the failed write the partial key file is removed, so no truncated key remains.
    EXPECT_FALSE(std::filesystem::exists(path("cut.key")));
}

TEST_F(Binary, AFailedManifestWriteLeavesTheOldFileWhole) {
    std::string big = R"({"metadata":{"publisher":{"id":"acme"}},"data":[)";
    // 5000 strings of 40 characters, about 215 KB. That already exceeds the 100 KiB limit, so the
    // indented output cannot fit either.
    for (int i = 0; i < 5000; ++i) big += (i ? ",\"" : "\"") + std::string(40, 'x') + "\"";
    big += "]}";
    file("m.json", big);
    ASSERT_EQ(::chmod(path("m.json").c_str(), 0640), 0);
    // 100 blocks of 1 KiB: the indented output no longer fits.
    EXPECT_EQ(sh("{ (ulimit -f 100; exec " + bin() +
                 " sign-manifest -key key1 -in m.json -out m.json) 2>&1 >/dev/null; "
                 "echo status $?; } | cat >err"),
              0);
    EXPECT_EQ(readAll(path("err")), "ferok-plugin: write m.json: file too large\nstatus 1\n");
    // -in and -out name the same file. The failed write left the original bytes whole.
    EXPECT_EQ(readAll(path("m.json")), big);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path()))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // Only the test's own files remain, so the temporary file from the failed write was removed.
    EXPECT_EQ(names, (std::vector<std::string>{"err", "key1", "key2", "m.json"}));

    // with room enough it is replaced, keeping its mode
    EXPECT_EQ(sh(bin() + " sign-manifest -key key1 -in m.json -out m.json"), 0);
    EXPECT_NE(readAll(path("m.json")), big);
    struct stat st {};
    ASSERT_EQ(::stat(path("m.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(Binary, SignedManifestToStandardOutputDevices) {
    file("m.json", R"({"metadata":{"publisher":{"id":"acme"}}})");
    EXPECT_EQ(sh(bin() + " sign-manifest -key key1 -in m.json >a.json"), 0);
    // -out /dev/stdout into a pipe gives the same bytes as plain standard output.
    EXPECT_EQ(sh(bin() + " sign-manifest -key key1 -in m.json -out /dev/stdout | cat >b.json"), 0);
    EXPECT_EQ(readAll(path("b.json")), readAll(path("a.json")));
    // The write error names the -out path as given.
    EXPECT_EQ(sh(bin() + " sign-manifest -key key1 -in m.json -out /dev/full 2>err"), 1);
    EXPECT_EQ(readAll(path("err")), "ferok-plugin: write /dev/full: no space left on device\n");
}

TEST_F(Binary, OpenSslVerifiesAChallengeSignedWithAFreshKey) {
    if (sh("command -v openssl >/dev/null") != 0) GTEST_SKIP() << "no openssl command";
    ASSERT_EQ(sh(bin() + " keygen -out fresh.key >pub"), 0);
    std::string pub = readAll(path("pub"));
    // Drops the line feed, leaving the 43-character public key text.
    pub.pop_back();
    const std::string msg = validChallenge("acme", pub);
    file("msg.bin", msg);
    ASSERT_EQ(sh(bin() + " sign-challenge -key fresh.key -message " + base64url::encode(msg) +
                 " >sig.txt"),
              0);
    std::string sig = readAll(path("sig.txt"));
    // The signature file holds the 64 raw bytes decoded from the 86 characters before the line
    // feed.
    file("sig.bin", *base64url::decode(sig.substr(0, sig.size() - 1)));
    // SubjectPublicKeyInfo of an Ed25519 key: a fixed 12-byte header, then the key.
    file("pub.der", std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12) +
                        *base64url::decode(pub));
    // OpenSSL checks the signature with the raw message given as input. An independent
    // implementation verifying it shows the signature is standard Ed25519 over the challenge
    // bytes.
    EXPECT_EQ(sh("openssl pkeyutl -verify -pubin -keyform DER -inkey pub.der -rawin "
                 "-in msg.bin -sigfile sig.bin >verify.out 2>&1"),
              0)
        << readAll(path("verify.out"));
    // One extra byte in the message must make verification fail, so the success above is not
    // trivial.
    file("msg.bin", msg + "x");
    EXPECT_NE(sh("openssl pkeyutl -verify -pubin -keyform DER -inkey pub.der -rawin "
                 "-in msg.bin -sigfile sig.bin >verify.out 2>&1"),
              0);
}

// ---- where the signed manifest goes ----

// Names in dir that look like a temporary file of ours.
std::vector<std::string> temporaries(const std::string& dir) {
    // Any name containing ".tmp-" counts. Tests expect an empty list after every run, successful
    // or not.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (n.find(".tmp-") != std::string::npos) names.push_back(n);
    }
    return names;
}

// The smallest manifest the tool signs: one object with the namespace and nothing else.
const std::string kSmallManifest = R"({"metadata":{"publisher":{"id":"acme"}}})";

TEST_F(Binary, OutputNamingAStandardStreamIsWrittenThroughIt) {
    file("m.json", kSmallManifest);
    ASSERT_EQ(sh(bin() + " sign-manifest -key key1 -in m.json >signed"), 0);
    const std::string signedText = readAll(path("signed"));
    ASSERT_FALSE(signedText.empty());
    const std::string sign = bin() + " sign-manifest -key key1 -in m.json -out ";
    // When -out names the file a standard stream or descriptor is open on, the tool writes through
    // that descriptor. The text lands after "old" or between header and footer. Replacing the file
    // by name would have lost the text around it.
    struct Case {
        std::string command, want;
    } cases[] = {
        {"echo old >f; " + sign + "/dev/stdout >>f", "old\n" + signedText},
        {"{ echo header; " + sign + "/dev/stdout; echo footer; } >f", "header\n" + signedText + "footer\n"},
        {"{ echo header; " + sign + "/dev/fd/1; echo footer; } >f", "header\n" + signedText + "footer\n"},
        {"{ echo header; " + sign + "/proc/self/fd/1; echo footer; } >f", "header\n" + signedText + "footer\n"},
        // the file standard output is open on, by its own name
        {"{ echo header; " + sign + "f; echo footer; } >f", "header\n" + signedText + "footer\n"},
        {"echo old >f; " + sign + "/dev/stderr 2>>f", "old\n" + signedText},
        {"echo old >f; " + sign + "f 2>>f", "old\n" + signedText},
        {"echo old >f; " + sign + "/dev/fd/3 3>>f", "old\n" + signedText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // Each command is wrapped in single quotes for /bin/sh -c. The commands themselves contain
        // none.
        EXPECT_EQ(sh("/bin/sh -c '" + c.command + "'"), 0);
        EXPECT_EQ(readAll(path("f")), c.want);
        EXPECT_EQ(temporaries(tmp_.path()), std::vector<std::string>());
    }
}

TEST_F(Binary, OutputNamingTheKeyFileIsRefused) {
    file("m.json", kSmallManifest);
    std::filesystem::create_hard_link(path("key1"), path("hard.key"));
    std::filesystem::create_symlink("key1", path("link.key"));
    const std::string sign = bin() + " sign-manifest -in m.json ";
    // The key file reached six ways: by its name, through "./", through a hard link, through a
    // symbolic link on either side, and through standard input redirected from it. Each is
    // refused, so the check compares files, not names.
    const std::string commands[] = {
        sign + "-key key1 -out key1",
        sign + "-key key1 -out ./key1",
        sign + "-key key1 -out hard.key",
        sign + "-key link.key -out key1",
        sign + "-key key1 -out link.key",
        sign + "-key /dev/stdin -out key1 <key1",
    };
    for (const auto& c : commands) {
        SCOPED_TRACE(c);
        EXPECT_EQ(sh(c + " >out 2>err"), 1);
        EXPECT_EQ(readAll(path("err")), "ferok-plugin: -out must not be the key file\n");
        EXPECT_EQ(readAll(path("out")), "");
        // key1 still holds its seed after every refusal.
        EXPECT_EQ(readAll(path("key1")), kSeed1 + "\n");
    }
}

// The properties a file replacement must preserve, compared with the defaulted ==.
struct FileState {
    uid_t uid;
    gid_t gid;
    unsigned mode;
    nlink_t links;
    bool operator==(const FileState&) const = default;
};

std::ostream& operator<<(std::ostream& os, const FileState& f) {
    // Lets gtest print a FileState in failure messages, with the mode in octal and the stream set
    // back to decimal afterwards.
    return os << "uid " << f.uid << " gid " << f.gid << " mode " << std::oct << f.mode << std::dec
              << " links " << f.links;
}

FileState stateOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask keeps the permission bits plus setuid, setgid and sticky, and drops the file-type
    // bits. A failed stat is reported in the test and leaves the fields zero.
    return {st.st_uid, st.st_gid, st.st_mode & 07777u, st.st_nlink};
}

TEST_F(Binary, ReplacingAFileKeepsWhatTruncationWouldKeep) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of other users";
    if (sh("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "no setpriv command";
    constexpr uid_t kNobody = 65534;
    constexpr gid_t kUsers = 100;
    // The test folder, the key and the manifest are opened up so uid 65534 can reach and read
    // them. The readable key is why every run below prints the warning.
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(key1_.c_str(), 0644), 0);
    file("m.json", kSmallManifest);
    ASSERT_EQ(::chmod(path("m.json").c_str(), 0644), 0);
    ASSERT_EQ(sh(bin() + " sign-manifest -key key1 -in m.json >signed"), 0);
    const std::string signedText = readAll(path("signed"));
    // "open" is writable by all. "closed" belongs to root at 0755, so a non-root run cannot make
    // new files there.
    std::filesystem::create_directory(path("open"));
    ASSERT_EQ(::chmod(path("open").c_str(), 0777), 0);
    std::filesystem::create_directory(path("closed"));  // root's, 0755

    const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    const std::string asNobodyInUsers = "setpriv --reuid=65534 --regid=65534 --groups=100 ";
    struct Case {
        std::string name, folder, user;
        FileState before;
        bool secondLink;
        // Where writing is allowed, the file keeps its owner, group, mode and link count, as
        // writing in place would. That holds in a folder the user cannot write to, and for a file
        // with a second link, which also shows the new text. Where the file cannot be opened for
        // writing, the error names it and the old text stays.
        std::string err;  // empty: replaced, keeping `before`
    } cases[] = {
        {"a read-only file of ours", "open", asNobody, {kNobody, kNobody, 0444, 1}, false,
         "open F: permission denied"},
        {"another user's file we may not write", "open", asNobody, {0, 0, 0644, 1}, false,
         "open F: permission denied"},
        {"another user's file we may write", "open", asNobody, {0, 0, 0666, 1}, false, ""},
        {"our file in a group we are not in", "open", asNobody, {kNobody, kUsers, 0664, 1}, false, ""},
        {"our file in a group we are in", "open", asNobodyInUsers, {kNobody, kUsers, 0664, 1}, false, ""},
        {"our file in a folder we cannot write", "closed", asNobody, {kNobody, kNobody, 0640, 1}, false, ""},
        {"a file with two links", "open", asNobody, {kNobody, kNobody, 0600, 2}, true, ""},
        {"root replacing another user's file", "open", "", {kNobody, kUsers, 0640, 1}, false, ""},
        {"root replacing a file with two links", "open", "", {0, 0, 0444, 2}, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string f = c.folder + "/out.json";
        const std::string other = c.folder + "/other.json";
        std::filesystem::remove(path(f));
        std::filesystem::remove(path(other));
        file(f, "old");
        ASSERT_EQ(::chown(path(f).c_str(), c.before.uid, c.before.gid), 0);
        ASSERT_EQ(::chmod(path(f).c_str(), c.before.mode), 0);
        if (c.secondLink) std::filesystem::create_hard_link(path(f), path(other));

        // c.user is empty for the root cases, which then run as root.
        const int status = sh(c.user + bin() + " sign-manifest -key key1 -in m.json -out " + f +
                              " >out 2>err");
        // The key file is readable by others here, so that nobody can use it.
        const std::string warning =
            "ferok-plugin: warning: key file key1 is readable by others (mode 0644): if it is your private key, make it yours alone (chmod 600 key1); if it is a public key, give -key the private key file\n";
        if (c.err.empty()) {
            EXPECT_EQ(status, 0) << readAll(path("err"));
            EXPECT_EQ(readAll(path("err")), warning);
            EXPECT_EQ(readAll(path(f)), signedText);
            if (c.secondLink) {
                EXPECT_EQ(readAll(path(other)), signedText);
            }
        } else {
            EXPECT_EQ(status, 1);
            std::string want = warning + "ferok-plugin: " + c.err + "\n";
            // Replaces only the "F" of "F:" with the file's path in the folder.
            want.replace(want.find("F:"), 1, f);
            EXPECT_EQ(readAll(path("err")), want);
            EXPECT_EQ(readAll(path(f)), "old");
        }
        // Owner, group, mode and link count are the same whether the run succeeded or failed.
        EXPECT_EQ(stateOf(path(f)), c.before);
        EXPECT_EQ(temporaries(path(c.folder)), std::vector<std::string>());
    }
    // No leftover temporary for out.json may appear in /var/tmp either. The check is whether a
    // name starts with the prefix.
    for (const auto& name : temporaries("/var/tmp")) EXPECT_NE(name.rfind(".out.json.tmp-", 0), 0u) << name;
}

TEST_F(Binary, ATerminatingSignalRemovesTheTemporaryFile) {
    // Large enough that writing the signed text takes a while; a run that
    // ends before its temporary file is seen (a fast machine, or one busy
    // elsewhere while the tool ran) is tried again with twice the input.
    const std::string item = "\"" + std::string(60, 'x') + "\"";
    size_t items = 400000;
    // Rewrites big.json with the current item count, so a retry really signs a larger input.
    auto makeInput = [&] {
        std::string big = R"({"metadata":{"publisher":{"id":"acme"}},"data":[)";
        big.reserve(items * (item.size() + 1) + 64);
        for (size_t i = 0; i < items; ++i) big += (i ? "," : "") + item;
        big += "]}";
        file("big.json", big);
    };
    makeInput();
    // Every signal whose default action ends the process.
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF,
                    SIGTRAP, SIGRTMIN + 3}) {
        SCOPED_TRACE(strsignal(sig));
        bool seen = false;
        int status = 0;
        // Up to four attempts per signal. A run counts only when its temporary file was seen
        // before the process ended.
        for (int attempt = 0; attempt < 4 && !seen; ++attempt) {
            if (attempt > 0) {
                items *= 2;
                makeInput();
            }
            file("out.json", "old");
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                // The tool is started in the test folder, so its relative arguments resolve there.
                if (::chdir(tmp_.path().c_str()) != 0) ::_exit(127);
                // A shell may have left these ignored; the tool keeps what it
                // inherits ignored, so start it with the defaults.
                std::signal(SIGINT, SIG_DFL);
                std::signal(SIGHUP, SIG_DFL);
                // Resets the signal under test to its default action, as with SIGINT and SIGHUP.
                // The tool would otherwise keep an inherited ignore, and the signal would not end
                // it.
                std::signal(sig, SIG_DFL);
                ::execl(FEROK_PLUGIN_BIN, FEROK_PLUGIN_BIN, "sign-manifest", "-key", "key1", "-in",
                        "big.json", "-out", "out.json", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            // Polls the folder until a temporary file shows up, then sends the signal at once. If
            // the child exits first, WNOHANG reaps it, and the attempt counts as unseen.
            for (;;) {
                if (!temporaries(tmp_.path()).empty()) {
                    seen = true;
                    ::kill(pid, sig);
                    break;
                }
                if (::waitpid(pid, &status, WNOHANG) == pid) break;
            }
            if (seen) {
                ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            }
        }
        ASSERT_TRUE(seen) << "every run ended before its temporary file was seen";
        // The process must still end by the same signal, not by an ordinary exit, while its
        // temporary file is gone and out.json still holds "old".
        EXPECT_TRUE(WIFSIGNALED(status));
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), sig);
        }
        EXPECT_EQ(temporaries(tmp_.path()), std::vector<std::string>());
        EXPECT_EQ(readAll(path("out.json")), "old");
    }
}

TEST_F(Binary, BoundedReadsAndOutOfMemory) {
    // A sparse 2 GiB file costs nothing to make.
    file("huge.key", "");
    // 2 << 30 bytes is 2 GiB, made sparse by truncate. Reading it whole would exhaust the
    // address-space limit.
    ASSERT_EQ(::truncate(path("huge.key").c_str(), off_t{2} << 30), 0);
    // A seed followed by 5000 spaces is refused even without any limit. Short runs of white space
    // are accepted elsewhere, so the key file read itself must be bounded below this size.
    file("long.key", kSeed1 + std::string(5000, ' ') + "\n");
    file("m.json", kSmallManifest);
    const std::string notAKey = "ferok-plugin: key file is not a ferok-plugin key\n";
    // Under a 200 MB address-space limit, a key file read whole, or the
    // manifest /dev/zero read whole, exhausts memory.
    const std::string limited = kAddressLimitWorks ? "(ulimit -v 200000; exec " : "(exec ";
    const std::string oom = "ferok-plugin: out of memory\n";
    struct Case {
        std::string command;
        int status;
        std::string err;
    } cases[] = {
        {limited + bin() + " pubkey -key /dev/zero)", 1, notAKey},
        {limited + bin() + " sign-manifest -key /dev/zero -in m.json)", 1, notAKey},
        {limited + bin() + " pubkey -key huge.key)", 1, notAKey},
        {bin() + " pubkey -key long.key", 1, notAKey},
        {"cat key1 | " + bin() + " pubkey -key /dev/stdin", 0, ""},
        {limited + bin() + " sign-manifest -key key1 -in /dev/zero)", 1, oom},
        {limited + bin() + " sign-manifest -key key1 -in /dev/zero -out out.json)", 1, oom},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // Without a working address limit, the out-of-memory cases would read /dev/zero without
        // end, so they are skipped.
        if (c.err == oom && !kAddressLimitWorks) continue;
        EXPECT_EQ(sh(c.command + " >out 2>err"), c.status);
        EXPECT_EQ(readAll(path("err")), c.err);
        EXPECT_EQ(temporaries(tmp_.path()), std::vector<std::string>());
    }
    // The -out run that ran out of memory made no output file.
    EXPECT_FALSE(std::filesystem::exists(path("out.json")));
}

TEST_F(Binary, NoCoreFileWhileTheKeyIsLoaded) {
    // The tool opens the key file, a pipe here, only after setting its
    // limits; while it waits for the key its limits are read from /proc.
    ASSERT_EQ(::mkfifo(path("key.fifo").c_str(), 0600), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The public key goes to /dev/null. Only the exit status and the limits matter here.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::execl(FEROK_PLUGIN_BIN, FEROK_PLUGIN_BIN, "pubkey", "-key", path("key.fifo").c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Opening a FIFO for writing blocks until the tool opens it for reading. The tool has then set
    // its limits and is waiting for the key.
    const int w = ::open(path("key.fifo").c_str(), O_WRONLY);  // waits for the tool
    ASSERT_GE(w, 0);
    // The limits are read while the tool waits for the key.
    const std::string limits = readAll("/proc/" + std::to_string(pid) + "/limits");
    // Writing the seed and closing the FIFO gives the tool its key and then end of file, so it can
    // finish.
    EXPECT_EQ(::write(w, (kSeed1 + "\n").data(), kSeed1.size() + 1), ssize_t(kSeed1.size() + 1));
    ::close(w);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Both the soft and hard core file size limits are 0, in the column layout of
    // /proc/PID/limits.
    EXPECT_NE(limits.find("Max core file size        0                    0"), std::string::npos)
        << limits;
}

}  // namespace
}  // namespace ferok::cli
