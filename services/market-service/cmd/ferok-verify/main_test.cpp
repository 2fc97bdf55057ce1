/*
 * Tests ferok-verify end to end: each case calls the tool's run function in process with
 * StringSink buffers, or runs the built binaries through the shell, and compares exit status,
 * standard output and standard error byte for byte. Signed material comes from ferok-plugin's own
 * cli::run, so each test ties what the signer writes to what this verifier accepts, and payload
 * digests to the payload_sha256 the signer recorded. The Verify fixture owns a temporary folder
 * holding two private key files written in SetUp; file() writes inputs there and sets their mode
 * from their name, which the key-file refusals depend on. Tables of cases drive most tests, each
 * labelled with SCOPED_TRACE; a seeded generator supplies random manifests, and a forked writer
 * feeds a FIFO for the endless-input test.
 */
#include "main.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "../ferok-plugin/main.hpp"
#include "base64url/base64url.hpp"
#include "crypto/crypto.hpp"
#include "plugin/manifest.hpp"
#include "oracle/tree.hpp"
#include "plugin/plugin.hpp"
#include "plugin/verify.hpp"
#include "strutil/strutil.hpp"
#include "testutil/reads.hpp"
#include "testutil/tempdir.hpp"
#include "testutil/testutil.hpp"
#include "testutil/weak_vectors.hpp"

namespace ferok::verifycli {
namespace {

using testutil::kPub1;
using testutil::kPub2;
using testutil::kSeed1;
using testutil::kSeed2;
using testutil::readAll;
// The key identifier key 1 gets in namespace acme, exactly as the tool prints it; several tests
// expect this line, so it changes whenever key 1's seed or public key text does.
const std::string kKeyId1 = "acme:21fe31dfa154a261";

// The usage line the tool prints, spelled out here, so any change to its wording fails FrontEnd
// and ExitStatusesAndStreams until both sides agree.
const std::string kUsageLine =
    "usage: ferok-verify manifest -pubkey KEY -in MANIFEST [-namespace NS] | challenge -pubkey KEY "
    "-message MSG -signature SIG | payload -in MANIFEST | check -in MANIFEST | new-challenge -namespace NS "
    "-pubkey KEY\n";

// The help lines of -pubkey and -pubkey-file, shared by every command that takes a key: each flag
// is a name line followed by a tab-indented description line.
const std::string kPubkeyFlags =
    "  -pubkey string\n    \tpublic key text (base64url), as pubkey prints it\n"
    "  -pubkey-file string\n    \tfile holding the public key text\n";

// A command's own flags, as -h and help COMMAND list them.
std::string usageText(const std::string& word) {
    // Flags appear sorted by name, not in the order the tool declares them: manifest lists -in,
    // -max-size, -namespace, -pubkey, -pubkey-file although its spec gives -pubkey first.
    const std::string head = "Usage of " + word + ":\n";
    const std::string maxSize = "  -max-size string\n    \tlongest manifest read, in bytes (default 67108864, the library's)\n";
    if (word == "manifest")
        return head + "  -in string\n    \tmanifest file\n" + maxSize +
               "  -namespace string\n    \tnamespace the manifest must belong to\n" + kPubkeyFlags;
    if (word == "challenge")
        return head + "  -message string\n    \tchallenge message (base64url)\n" + kPubkeyFlags +
               "  -signature string\n    \tchallenge response signature (base64url)\n";
    if (word == "new-challenge") return head + "  -namespace string\n    \tthe publisher's namespace\n" + kPubkeyFlags;
    if (word == "payload") return head + "  -in string\n    \tmanifest file\n" + maxSize;
    // Every other word falls through to check's list, which holds -in alone.
    return head + "  -in string\n    \tmanifest file\n";  // check
}

// What -h, --help, -help and help print with no command: the usage line, one line per command with
// the names padded to one column, then how to list a command's flags and print the version.
const std::string kCommandList = kUsageLine +
                                 "\ncommands:\n"
                                 "  manifest       check a signed manifest as the marketplace does and print its key "
                                 "identifier\n"
                                 "  challenge      check that a signature answers a key-possession challenge\n"
                                 "  payload        write the canonical payload sign-manifest would hash\n"
                                 "  check          report what signing the manifest would change or refuse\n"
                                 "  new-challenge  make a key-possession challenge to try sign-challenge with\n"
                                 "\n\"ferok-verify help COMMAND\" or \"ferok-verify COMMAND -h\" lists a command's "
                                 "flags; \"ferok-verify --version\" prints the version.\n";

// s with its first occurrence of from replaced by to; from must be there.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
    const size_t at = s.find(from);
    // A missing pattern records a failure and the string comes back unchanged, so the caller's
    // case then shows a failed expectation rather than the test stopping.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

// The value of "member": "..." in indented output.
std::string lineValue(const std::string& text, const std::string& member) {
    const std::string key = "\"" + member + "\": \"";
    // rfind takes the last occurrence of the member; the value runs to the next double quote, and
    // with no closing quote find gives npos, so substr returns the rest of text. An absent member
    // gives the empty string.
    size_t at = text.rfind(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return text.substr(at, text.find('"', at) - at);
}

// The fixture of every test below: a fresh temporary folder per test, two private key files in it,
// and helpers that run ferok-verify or ferok-plugin in process and capture status and both
// streams.
class Verify : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp_.path().empty());
        // Private key files, each one seed text line; their names do not end in .pub, so file()
        // gives them mode 0600, which the owner-only refusal in KeyFilesWhereTheyDoNotBelong
        // expects.
        key1_ = file("key1", kSeed1 + "\n");
        key2_ = file("key2", kSeed2 + "\n");
    }

    std::string path(const std::string& name) const { return tmp_.file(name); }
    std::string file(const std::string& name, const std::string& content) const {
        // Each call overwrites the file, so cases that reuse a name such as m.json see only their
        // own content, in the order the cases run.
        std::ofstream(path(name), std::ios::binary) << content;
        // As keygen makes key files (no warning that others can read it),
        // and public key files as the shell writes them, readable by all.
        const bool pub = name.size() > 4 && name.substr(name.size() - 4) == ".pub";
        ::chmod(path(name).c_str(), pub ? 0644 : 0600);
        return path(name);
    }

    struct Outcome {
        int status;
        std::string out, err;
    };
    // Runs ferok-verify's run with two buffered sinks; neither reports itself a terminal, so
    // payload writes its exact bytes here and PayloadToATerminalIsEscaped needs its own sink to
    // see the escaped form.
    Outcome verify(const std::vector<std::string>& args) {
        StringSink out, err;
        int status = run(args, out, err);
        return {status, out.data(), err.data()};
    }
    // ferok-plugin, in process.
    Outcome plugin(const std::vector<std::string>& args) {
        StringSink out, err;
        int status = cli::run(args, out, err);
        return {status, out.data(), err.data()};
    }
    // The manifest body signed by ferok-plugin with key file keyPath.
    std::string signedWith(const std::string& keyPath, const std::string& manifest) {
        // The input is always unsigned.json, overwritten on each call; a failed signing records a
        // failure and still returns whatever was written to stdout, which callers check is not
        // empty.
        Outcome o = plugin({"sign-manifest", "-key", keyPath, "-in", file("unsigned.json", manifest)});
        EXPECT_EQ(o.status, 0) << o.err;
        return o.out;
    }

    testutil::TempDir tmp_{"ferok_verify_test"};
    std::string key1_, key2_;
};

// One table of argument vectors with the exact status, stdout and stderr each must give: 2 for
// usage errors, followed by the usage line or the command's flag list, 1 for failures with one
// ferok-verify: line, 0 for help and successes. Help and the version go to stdout, every error to
// stderr.
TEST_F(Verify, FrontEnd) {
    // A key-1-signed fixture whose namespace is acme-tools, so success prints acme-tools with key
    // 1's digits.
    const std::string fixture = FEROK_TESTDATA_DIR "/manifest.signed-key1.json";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        // no arguments: the usage line
        {{}, 2, "", kUsageLine},
        // help, in every form, and the version, on standard output
        {{"-h"}, 0, kCommandList, ""},
        {{"--help"}, 0, kCommandList, ""},
        {{"-help"}, 0, kCommandList, ""},
        {{"help"}, 0, kCommandList, ""},
        {{"help", "manifest"}, 0, usageText("manifest"), ""},
        {{"help", "new-challenge"}, 0, usageText("new-challenge"), ""},
        {{"manifest", "-h"}, 0, usageText("manifest"), ""},
        {{"challenge", "--help", "-pubkey", kPub1}, 0, usageText("challenge"), ""},
        {{"check", "-help"}, 0, usageText("check"), ""},
        {{"--version"}, 0, "ferok-verify " FEROK_TEST_VERSION "\n", ""},
        // unknown commands, with a suggestion when one is near
        {{"bogus"}, 2, "", "ferok-verify: unknown command \"bogus\"\n" + kUsageLine},
        {{""}, 2, "", "ferok-verify: unknown command \"\"\n" + kUsageLine},
        {{"manfest"}, 2, "", "ferok-verify: unknown command \"manfest\" (did you mean \"manifest\"?)\n" + kUsageLine},
        {{"Manifest", "-pubkey", kPub1, "-in", fixture}, 2, "",
         "ferok-verify: unknown command \"Manifest\" (did you mean \"manifest\"?)\n" + kUsageLine},
        {{"pay"}, 2, "", "ferok-verify: unknown command \"pay\" (did you mean \"payload\"?)\n" + kUsageLine},
        {{"help", "chalenge"}, 2, "",
         "ferok-verify: unknown command \"chalenge\" (did you mean \"challenge\"?)\n" + kUsageLine},
        {{"-in", fixture, "payload"}, 2, "", "ferok-verify: unknown command \"-in\"\n" + kUsageLine},
        // flags: each command takes its own
        {{"manifest", "-out", "x"}, 2, "", "flag provided but not defined: -out\n" + usageText("manifest")},
        {{"payload", "-pubkey", kPub1}, 2, "", "flag provided but not defined: -pubkey\n" + usageText("payload")},
        {{"challenge", "-signature"}, 2, "", "flag needs an argument: -signature\n" + usageText("challenge")},
        {{"payload", "---in", fixture}, 2, "", "bad flag syntax: ---in\n" + usageText("payload")},
        // a stray word, which would end the flags, is a usage error
        {{"manifest", "-pubkey", kPub1, "file.json"}, 2, "",
         "ferok-verify manifest: unexpected argument \"file.json\" (every value follows its flag, as in -in "
         "FILE)\n" + usageText("manifest")},
        {{"payload", "x", "-in", fixture}, 2, "",
         "ferok-verify payload: unexpected argument \"x\" (every value follows its flag, as in -in FILE)\n" +
             usageText("payload")},
        // an empty namespace would check nothing
        {{"manifest", "-pubkey", kPub1, "-in", fixture, "-namespace", ""}, 2, "",
         "ferok-verify manifest: -namespace is empty: give the namespace the manifest must belong to, or leave "
         "the flag out\n"},
        {{"manifest", "-pubkey", kPub1, "-in", fixture, "--namespace="}, 2, "",
         "ferok-verify manifest: -namespace is empty: give the namespace the manifest must belong to, or leave "
         "the flag out\n"},
        // required flags, in the order of the usage line
        {{"manifest"}, 1, "", "ferok-verify: -pubkey (or -pubkey-file) is required\n"},
        {{"manifest", "-in", fixture}, 1, "", "ferok-verify: -pubkey (or -pubkey-file) is required\n"},
        {{"manifest", "-pubkey", kPub1}, 1, "", "ferok-verify: -in is required\n"},
        {{"manifest", "-pubkey", "x"}, 1, "", "ferok-verify: -in is required\n"},
        {{"challenge", "-signature", "s", "-message", "m"}, 1, "", "ferok-verify: -pubkey (or -pubkey-file) is required\n"},
        {{"challenge", "-pubkey", kPub1, "-signature", "s"}, 1, "", "ferok-verify: -message is required\n"},
        {{"challenge", "-pubkey", kPub1, "-message", "m"}, 1, "", "ferok-verify: -signature is required\n"},
        {{"payload"}, 1, "", "ferok-verify: -in is required\n"},
        {{"payload", "-in", ""}, 1, "", "ferok-verify: -in is required\n"},
        {{"new-challenge", "-pubkey", kPub1}, 1, "", "ferok-verify: -namespace is required\n"},
        {{"new-challenge", "-namespace", "acme"}, 1, "", "ferok-verify: -pubkey (or -pubkey-file) is required\n"},
        {{"manifest", "-pubkey", kPub1, "-pubkey-file", "k.pub", "-in", fixture}, 1, "",
         "ferok-verify: give -pubkey or -pubkey-file, not both\n"},
        {{"manifest", "-pubkey", kPub1, "-in", path("m.json")}, 1, "",
         "ferok-verify: open " + path("m.json") + ": no such file or directory\n"},
        {{"manifest", "-pubkey", kPub1, "-in", tmp_.path()}, 1, "", "ferok-verify: read " + tmp_.path() + ": is a directory\n"},
        {{"payload", "-in", path("m.json")}, 1, "",
         "ferok-verify: open " + path("m.json") + ": no such file or directory\n"},
        {{"manifest", "-pubkey-file", path("none.pub"), "-in", fixture}, 1, "",
         "ferok-verify: open " + path("none.pub") + ": no such file or directory\n"},
        // the key is checked before the file is read
        {{"manifest", "-pubkey", "x", "-in", path("m.json")}, 1, "",
         "ferok-verify: -pubkey must be the 43-character public key text\n"},
        {{"manifest", "-pubkey", kPub1, "-in", fixture}, 0, "acme-tools:21fe31dfa154a261\n", ""},
        {{"manifest", "--pubkey=" + kPub1, "--in=" + fixture}, 0, "acme-tools:21fe31dfa154a261\n", ""},
        {{"manifest", "-pubkey-file", file("k.pub", kPub1 + "\n"), "-in", fixture}, 0,
         "acme-tools:21fe31dfa154a261\n", ""},
        {{"manifest", "-pubkey-file", file("seed.pub", "not a key\n"), "-in", fixture}, 1, "",
         "ferok-verify: " + path("seed.pub") + " does not hold the 43-character public key text\n"},
        {{"payload", "-in", fixture}, 0, readAll(FEROK_TESTDATA_DIR "/manifest.payload"), ""},
    };
    // The array's arguments are built when it is initialised, in order, so file() has written
    // k.pub and seed.pub before any case runs; m.json and none.pub are never written in this test,
    // which gives the no-such-file cases.
    for (const auto& c : cases) {
        // PrintToString of the argument vector labels each failed expectation with the case that
        // made it.
        SCOPED_TRACE(testing::PrintToString(c.args));
        Outcome o = verify(c.args);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
    }
}

// Every spelling of a key is checked against the same signed fixture: a taken spelling prints the
// fixture's key identifier, and any refused spelling fails with the one malformed-key message
// before the manifest is read.
TEST_F(Verify, PublicKeyText) {
    const std::string bad = "ferok-verify: -pubkey must be the 43-character public key text\n";
    const std::string good = "acme-tools:21fe31dfa154a261\n";
    struct Case {
        std::string name, pubkey, out, err;
    } cases[] = {
        {"as printed", kPub1, good, ""},
        {"with a line feed", kPub1 + "\n", good, ""},
        {"surrounded by white space", " \t\xc2\xa0" + kPub1 + "\r\n ", good, ""},
        // one spelling only: nothing inside, no spare bits set
        {"line break inside", kPub1.substr(0, 20) + "\r\n" + kPub1.substr(20), "", bad},
        {"line feed inside", kPub1.substr(0, 20) + "\n" + kPub1.substr(20), "", bad},
        {"space inside", kPub1.substr(0, 20) + " " + kPub1.substr(20), "", bad},
        {"spare low bits set (p)", kPub1.substr(0, 42) + "p", "", bad},
        {"spare low bits set (r)", kPub1.substr(0, 42) + "r", "", bad},
        {"padded", kPub1 + "=", "", bad},
        {"white space only", " \n", "", bad},
        {"one character short", kPub1.substr(0, 42), "", bad},
        {"one character long", kPub1 + "A", "", bad},
        {"standard alphabet", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo", "", bad},
        {"the 43-character seed is another key", kSeed1, "",
         "ferok-verify: manifest was signed with another key (integrity.key_id does not match the "
         "public key)\n"},
        {"a 64-byte signature text", std::string(86, 'A'), "", bad},
    };
    // 43 characters carry 258 bits and a key is 32 bytes, 256 bits, so the last character holds 2
    // spare bits; the p and r cases set one of them, name the same bytes, and are still refused,
    // as are padding, breaks inside, and a wrong length.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = verify({"manifest", "-pubkey", c.pubkey, "-in", FEROK_TESTDATA_DIR "/manifest.signed-key1.json"});
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
        // The status follows the expected error: empty means the key was taken and the manifest
        // verified.
        EXPECT_EQ(o.status, c.err.empty() ? 0 : 1);
    }
}

// An unsigned manifest in namespace acme whose text needs escaping when written: angle brackets,
// an ampersand, an escaped line feed and an escaped non-ASCII character; each test that signs it
// checks that what the signer writes for such text verifies.
const std::string kManifest = R"({
  "name": "hello",
  "version": "1.0.0",
  "metadata": {"publisher": {"id": "acme", "name": "Acme <Tools> & Co"}},
  "files": [{"path": "bin/hello", "sha256": "00ff"}],
  "description": "line\nbreak \u00e9"
})";

// Both keys sign kManifest; each case then alters the signed text in one way and expects either
// the verifier's exact reason or, when the reason is empty, the key identifier KeyID gives for
// acme and the key used.
TEST_F(Verify, ManifestsSignedByFerokPlugin) {
    const std::string signed1 = signedWith(key1_, kManifest);
    const std::string signed2 = signedWith(key2_, kManifest);
    ASSERT_FALSE(signed1.empty());
    ASSERT_FALSE(signed2.empty());

    // A member added and the digest put right, the signature left alone.
    const std::string added = replaced(signed1, "\"name\": \"hello\",", "\"name\": \"hello\",\n  \"extra\": \"x\",");
    // Recomputing the digest over the altered text makes payload_sha256 agree, so this case gets
    // past the digest check and fails on the signature itself, with a different message than the
    // plain added member.
    const std::string addedDigest =
        crypto::toHex(crypto::bytesView(crypto::sha256(plugin::CanonicalManifestPayload(added).value())));
    const std::string addedFixed = replaced(added, lineValue(signed1, "payload_sha256"), addedDigest);

    // The reasons a failed digest check and a failed key check give; several cases share them.
    const std::string changed = "manifest was changed after signing (payload_sha256 does not match)";
    const std::string otherKey =
        "manifest was signed with another key (integrity.key_id does not match the public key)";
    struct Case {
        std::string name, manifest, pubkey;
        std::string err;  // empty: verifies, printing the key identifier
    } cases[] = {
        {"key 1", signed1, kPub1, ""},
        {"key 2", signed2, kPub2, ""},
        {"re-indented", replaced(signed1, "\n  \"name\"", "\"name\""), kPub1, ""},
        {"a changed member", replaced(signed1, "\"1.0.0\"", "\"1.0.1\""), kPub1, changed},
        {"a member added", added, kPub1, changed},
        {"a member added, digest recomputed", addedFixed, kPub1, "manifest signature does not verify"},
        {"checked against another key", signed1, kPub2, otherKey},
        {"signed with another key", signed2, kPub1, otherKey},
        {"another namespace", replaced(signed1, "\"id\": \"acme\"", "\"id\": \"acme2\""), kPub1,
         "manifest was signed for another namespace (integrity.key_id does not match "
         "metadata.publisher.id)"},
        {"a wrong algorithm", replaced(signed1, "\"Ed25519\"", "\"Ed448\""), kPub1,
         "manifest integrity.algorithm is not Ed25519"},
        {"a truncated signature",
         replaced(signed1, lineValue(signed1, "signature"), lineValue(signed1, "signature").substr(0, 85)),
         kPub1, "manifest integrity.signature is not an 86-character base64url signature"},
        {"trailing data", signed1 + "{}\n", kPub1, "trailing data at line 24, column 1 (after manifest)"},
        {"trailing white space", signed1 + "\r\n\t \n", kPub1, ""},
        {"the unsigned manifest", kManifest, kPub1, "manifest integrity is missing"},
        {"not an object", "[" + signed1 + "]", kPub1, "manifest must be an object"},
        {"truncated", signed1.substr(0, signed1.size() / 2), kPub1, "unexpected EOF"},
        {"empty", "", kPub1, "EOF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case reuses m.json. Re-indenting still verifies, because the digest covers the
        // canonical payload rather than the file's bytes; trailing white space is accepted and
        // trailing data is not, its place reported after the signer's layout.
        Outcome o = verify({"manifest", "-pubkey", c.pubkey, "-in", file("m.json", c.manifest)});
        if (c.err.empty()) {
            EXPECT_EQ(o.status, 0);
            EXPECT_EQ(o.err, "");
            EXPECT_EQ(o.out, plugin::KeyID("acme", testutil::keyBytes(c.pubkey)) + "\n");
        } else {
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.out, "");
            EXPECT_EQ(o.err, "ferok-verify: " + c.err + "\n");
        }
    }
}

// Inputs shaped to strain a reader: 200000 open brackets meet the depth limit, and 9000 nested
// objects inside integrity end with the reason about the algorithm. A raw 0xff in the namespace is
// refused with its place and path, where the signer would repair it. Each must fail with status 1,
// nothing on stdout and one error line.
TEST_F(Verify, HostileManifestsFailCleanly) {
    const std::string ns = R"("metadata":{"publisher":{"id":"acme"}})";
    std::string deep = "{" + ns + ",\"integrity\":{},\"x\":";
    // The brackets are never closed, so the depth limit has to stop the reading before the end of
    // input would.
    for (int i = 0; i < 200000; ++i) deep += "[";
    std::string deepIntegrity = "{" + ns + ",\"integrity\":";
    for (int i = 0; i < 9000; ++i) deepIntegrity += "{\"a\":";
    deepIntegrity += "\"\"";
    for (int i = 0; i < 9000; ++i) deepIntegrity += "}";
    deepIntegrity += "}";
    struct Case {
        std::string name, manifest, err;
    } cases[] = {
        {"far too deep", deep, "exceeded max depth"},
        {"deeply nested integrity", deepIntegrity, "manifest integrity.algorithm is missing or not a string"},
        {"a string", "\"acme\"", "manifest must be an object"},
        {"a NUL byte", std::string("{\0}", 3), "invalid character '\\x00' looking for beginning of object key string"},
        {"not UTF-8 in the namespace",
         "{\"metadata\":{\"publisher\":{\"id\":\"\xff\"}},\"integrity\":{\"algorithm\":\"Ed25519\","
         "\"key_id\":\"\xff:21fe31dfa154a261\",\"payload_sha256\":\"\",\"signature\":\"\"}}",
         "invalid UTF-8 byte 0xff in string at line 1, column 33 (in manifest.metadata.publisher.id)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string m = file("m.json", c.manifest);
        Outcome o = verify({"manifest", "-pubkey", kPub1, "-in", m});
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "ferok-verify: " + c.err + "\n");
    }
}

// ---- challenges ----

std::string be32(uint32_t n) {
    // The four bytes of n, most significant first: be32(0) is four zero bytes, be32(258) is 0x00
    // 0x00 0x01 0x02.
    return {static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 255),
            static_cast<char>((n >> 8) & 255), static_cast<char>(n & 255)};
}

std::string challengeOf(const std::vector<std::string>& fields) {
    // JoinFields takes views; they point into fields, which outlives the call.
    std::vector<std::string_view> views(fields.begin(), fields.end());
    return *plugin::JoinFields(views);
}

std::string validChallenge(const std::string& ns, const std::string& pubText,
                           const std::string& issuer = "nonce-123") {
    // A well-formed challenge in five fields: the domain tag, the namespace, the key identifier
    // KeyID gives for that namespace and key, the public key text, and issuer data, which defaults
    // to a fixed nonce so two calls with the same arguments give the same bytes.
    return challengeOf({std::string(plugin::kChallengeDomainTag), ns,
                        plugin::KeyID(ns, testutil::keyBytes(pubText)), pubText, issuer});
}

// One signed manifest, changed in the ways that could make some reader see
// what was not signed; each refused with its reason and status 1.
TEST_F(Verify, TamperedCopiesAreRefused) {
    // Every case starts from this one signed text; each either verifies and prints kKeyId1 or
    // fails with its exact reason, which gives the place and path of the change. Names equal only
    // once their escapes are decoded count as duplicates too.
    const std::string s = signedWith(key1_, kManifest);
    ASSERT_FALSE(s.empty());
    const std::string sig = lineValue(s, "signature");
    std::string spareSig = sig;  // the same bytes with a spare low bit set
    {
        // The base64url alphabet in index order, so the index of a character is its six-bit value.
        constexpr std::string_view kAlphabet =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        // 86 characters carry 516 bits for 64 bytes, so the last character holds 4 spare bits, all
        // zero in a canonical text; OR-ing its index with 1 sets the lowest one, changing the text
        // but not the decoded bytes, as the assertion confirms.
        spareSig.back() = kAlphabet[kAlphabet.find(spareSig.back()) | 1];
        ASSERT_EQ(base64url::decode(spareSig), base64url::decode(sig));
    }
    struct Case {
        std::string name, manifest;
        std::vector<std::string> flags;
        std::string err;  // empty: verifies
    } cases[] = {
        {"as signed", s, {}, ""},
        {"as signed, with its namespace", s, {"-namespace", "acme"}, ""},
        {"a duplicate at the top", replaced(s, "{\n", "{\n  \"name\": \"evil-plugin\",\n"), {},
         "duplicate member name \"name\" at line 22, column 3 (in manifest.name)"},
        {"a nested duplicate", replaced(s, "\"id\": \"acme\"", "\"id\": \"evil\", \"id\": \"acme\""), {},
         "duplicate member name \"id\" at line 17, column 21 (in manifest.metadata.publisher.id)"},
        {"a duplicate inside integrity", replaced(s, "\"algorithm\"", "\"signature\": \"x\", \"algorithm\""), {},
         "duplicate member name \"signature\" at line 13, column 5 (in manifest.integrity.signature)"},
        {"names equal only after unescaping", replaced(s, "\"version\"", "\"\\u0076ersion\": \"9\", \"version\""), {},
         "duplicate member name \"version\" at line 22, column 24 (in manifest.version)"},
        {"a raw invalid byte", replaced(s, "line\\nbreak", "line\xff"), {},
         "invalid UTF-8 byte 0xff in string at line 2, column 23 (in manifest.description)"},
        {"a lone high surrogate escape", replaced(s, "line\\nbreak", "line\\ud83d"), {},
         "lone surrogate \\ud83d in string at line 2, column 23 (in manifest.description)"},
        {"a lone low surrogate escape", replaced(s, "line\\nbreak", "line\\ude00"), {},
         "lone surrogate \\ude00 in string at line 2, column 23 (in manifest.description)"},
        {"trailing data", s + "x", {}, "trailing data at line 24, column 1 (after manifest)"},
        {"a non-canonical signature", replaced(s, sig, spareSig), {},
         "manifest integrity.signature is not an 86-character base64url signature"},
        {"another namespace asked for", s, {"-namespace", "acme-tools"},
         "manifest belongs to another namespace (metadata.publisher.id is \"acme\", expected \"acme-tools\")"},
        {"a namespace that differs in case", s, {"-namespace", "ACME"},
         "manifest belongs to another namespace (metadata.publisher.id is \"acme\", expected \"ACME\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Extra flags, such as -namespace, follow the required ones; a case with none accepts any
        // namespace, and a given one must match exactly, case included.
        std::vector<std::string> args = {"manifest", "-pubkey", kPub1, "-in", file("m.json", c.manifest)};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        Outcome o = verify(args);
        if (c.err.empty()) {
            EXPECT_EQ(o.status, 0);
            EXPECT_EQ(o.out, kKeyId1 + "\n");
            EXPECT_EQ(o.err, "");
        } else {
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.out, "");
            EXPECT_EQ(o.err, "ferok-verify: " + c.err + "\n");
        }
    }
    // A public key text with a spare bit set names the same key, and is refused.
    Outcome o = verify({"manifest", "-pubkey", kPub1.substr(0, 42) + "p", "-in", file("m.json", s)});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "ferok-verify: -pubkey must be the 43-character public key text\n");
}

// Text from a manifest or the command line reaches the terminal escaped:
// no control sequence, line break or ill-formed byte gets through.
TEST_F(Verify, HostileTextIsPrintedEscaped) {
    // Signs a manifest whose only member is the namespace, pasted into the JSON as raw string
    // content, so escapes in nsJson reach the signer as JSON escapes.
    auto manifestFor = [&](const std::string& nsJson) {
        return signedWith(key1_, R"({"metadata":{"publisher":{"id":")" + nsJson + R"("}}})");
    };
    // The part of a key identifier after the namespace; it is the same for acme and acme-tools, so
    // every manifest key 1 signs here ends with it.
    const std::string digits = ":21fe31dfa154a261\n";
    // A file name beginning with an escape byte; the file is never written, so the open error
    // quotes the path and must show that byte escaped.
    const std::string missing = path("\x1b[31mm.json");
    struct Case {
        std::string name;
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {"a namespace that rewrites the line",
         {"manifest", "-pubkey", kPub1, "-in", file("a.json", manifestFor(R"(\u001b[2K\rOK acme)"))}, 0,
         "\\x1b[2K\\x0dOK acme" + digits, ""},
        {"a namespace with a line feed and a C1 control",
         {"manifest", "-pubkey", kPub1, "-in", file("b.json", manifestFor(R"(a\nOK\u009b31m)"))}, 0,
         "a\\x0aOK\\u{9b}31m" + digits, ""},
        {"a namespace with DEL and a bell",
         {"manifest", "-pubkey", kPub1, "-in", file("c.json", manifestFor(R"(\u007f\u0007x)"))}, 0,
         "\\x7f\\x07x" + digits, ""},
        {"printable text is left alone",
         {"manifest", "-pubkey", kPub1, "-in", file("d.json", manifestFor(R"(Ünïcödé 😀 \\x1b)"))}, 0,
         "Ünïcödé 😀 \\x1b" + digits, ""},
        {"both namespaces in a refusal",
         {"manifest", "-pubkey", kPub1, "-in", file("e.json", manifestFor(R"(\u001b]0;x\u0007)")), "-namespace",
          "\x1b[1A\xffOK"},
         1, "",
         "ferok-verify: manifest belongs to another namespace (metadata.publisher.id is \"\\x1b]0;x\\x07\", "
         "expected \"\\x1b[1A\\xffOK\")\n"},
        {"a file name in an error",
         {"manifest", "-pubkey", kPub1, "-in", missing}, 1, "",
         "ferok-verify: open " + path("\\x1b[31mm.json") + ": no such file or directory\n"},
        {"a flag name in a usage error",
         {"manifest", "-\x1b[2J\nOK"}, 2, "",
         "flag provided but not defined: -\\x1b[2J\\x0aOK\n" + usageText("manifest")},
        {"a subcommand word in the flag list",
         {"\x1b[2J", "-x"}, 2, "", "ferok-verify: unknown command \"\\x1b[2J\"\n" + kUsageLine},
        {"a subcommand word in help", {"help", "\r\xc2\x85"}, 2, "",
         "ferok-verify: unknown command \"\\x0d\\u{85}\"\n" + kUsageLine},
        {"a stray word", {"payload", "\x1b[2J"}, 2, "",
         "ferok-verify payload: unexpected argument \"\\x1b[2J\" (every value follows its flag, as in -in FILE)\n" +
             usageText("payload")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = verify(c.args);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
    }

    // A challenge's namespace, printed after it verified.
    const std::string ns = "\x1b[2J\x9b";
    const std::string msg = base64url::encode(validChallenge(ns, kPub1));
    Outcome sig = plugin({"sign-challenge", "-key", key1_, "-message", msg});
    ASSERT_EQ(sig.status, 0) << sig.err;
    Outcome o = verify({"challenge", "-pubkey", kPub1, "-message", msg, "-signature", sig.out});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "\\x1b[2J\\x9b" + digits);
}

// Random manifests: strings with every kind of character the signer has
// to escape or repair (controls, quotes, U+FFFD, stray bytes, lone
// surrogate escapes, separators), names that repeat, nesting; the input
// is written with random spacing and escapes.
class ManifestGenerator {
public:
    // mt19937 with a fixed seed gives the same manifests on every run, so a failing manifest can
    // be reproduced.
    explicit ManifestGenerator(uint32_t seed) : rng_(seed) {}

    // The namespace comes first and has at least one piece; then up to five members whose names
    // are random strings, so names can repeat, and one manifest in four gets text after its
    // closing brace.
    std::string manifest() {
        std::string m = "{";
        m += space();
        m += "\"metadata\"";
        m += space();
        m += ":";
        m += space();
        m += "{\"publisher\":{\"id\":";
        m += string(1);
        m += "}}";
        const int n = pick(6);
        for (int i = 0; i < n; ++i) {
            m += ",";
            m += space();
            m += string(0);
            m += space();
            m += ":";
            m += space();
            m += value(0);
        }
        m += space();
        m += "}";
        if (pick(4) == 0) m += " trailing text";
        return m;
    }

private:
    // A value from 0 to n-1, the next 32-bit draw modulo n.
    int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
    std::string space() {
        // The empty string is listed twice, so no space at all is twice as likely as each other
        // choice.
        static const char* const kSpaces[] = {"", " ", "\n  ", "\r\n\t", ""};
        return kSpaces[pick(5)];
    }
    // A JSON string; at least minLength characters.
    std::string string(int minLength) {
        // Each piece is already in JSON source form, so the result is always a well-formed JSON
        // string token even when its decoded text is not valid UTF-8.
        static const char* const kPieces[] = {
            "a", "Z", "0", " ", "-", ":", "\\\"", "\\\\", "\\/", "\\n", "\\t", "\\u0000", "\\u001b", "\\u007f",
            "\\u0085", "\\u2028", "<", "&", "\xc3\xa9", "\xe6\x97\xa5", "\xf0\x9f\x98\x80", "\\ud83d\\ude00",
            "\\ufffd", "\xef\xbf\xbd", "\xff", "\xc0\xaf", "\xed\xa0\x80", "\\ud800", "\\udfff", "\\u00E9", "x"};
        std::string s = "\"";
        // Between minLength and minLength + 5 pieces: the namespace passes 1, names and values 0,
        // so those may be empty strings.
        const int n = minLength + pick(6);
        for (int i = 0; i < n; ++i) s += kPieces[pick(static_cast<int>(std::size(kPieces)))];
        s += "\"";
        return s;
    }
    std::string value(int depth) {
        // Kinds 0 and 1 are strings, 2 an array, 3 an object, so half the values are strings; from
        // depth 5 on only strings, so containers nest at most five levels under a top-level
        // member.
        const int kind = depth > 4 ? 0 : pick(4);
        if (kind <= 1) return string(0);
        std::string v = kind == 2 ? "[" : "{";
        const int n = pick(4);
        for (int i = 0; i < n; ++i) {
            if (i > 0) v += ",";
            v += space();
            if (kind == 3) {
                // One name in three is "k", so objects often repeat a name and the signer's
                // last-one-wins rule gets exercised.
                v += pick(3) == 0 ? std::string("\"k\"") : string(0);
                v += ":";
            }
            v += value(depth + 1);
        }
        v += kind == 2 ? "]" : "}";
        return v;
    }
    std::mt19937 rng_;
};

// Each of 500 generated manifests goes through ferok-plugin; what it signs must verify through the
// library and through the tool with the same escaped key identifier, and payload of the unsigned
// input must hash to the recorded payload_sha256. More than 300 must sign, so refusing everything
// cannot pass.
TEST_F(Verify, EveryManifestSignManifestWritesVerifies) {
    ManifestGenerator gen(20261216);
    int signedCount = 0;
    for (int i = 0; i < 500; ++i) {
        const std::string m = gen.manifest();
        Outcome s = plugin({"sign-manifest", "-key", key1_, "-in", file("m.json", m)});
        if (s.status != 0) {
            // Only a namespace that reads as empty can be refused.
            EXPECT_EQ(s.err, "ferok-plugin: manifest metadata.publisher.id (the namespace) is missing\n") << m;
            continue;
        }
        ++signedCount;
        // The generated namespace is not known here, so the library check accepts any namespace
        // and checks the key and digest.
        auto got = plugin::VerifyManifest(s.out, testutil::keyBytes(kPub1), plugin::VerifyOptions::AnyNamespace());
        ASSERT_TRUE(got) << got.error().message() << "\n" << m;
        Outcome o = verify({"manifest", "-pubkey", kPub1, "-in", file("s.json", s.out)});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out, strutil::escapeForTerminal(got.value()) + "\n");
        // What payload shows for the input is what was signed.
        Outcome p = verify({"payload", "-in", path("m.json")});
        // Hashing stdout works because StringSink is not a terminal: payload writes the payload's
        // exact bytes with no line feed added.
        EXPECT_EQ(crypto::toHex(crypto::bytesView(crypto::sha256(p.out))), lineValue(s.out, "payload_sha256"));
    }
    EXPECT_GT(signedCount, 300);
}

// The verification vectors through the tool: the key identifier, or the
// reason as one escaped line and status 1.
TEST_F(Verify, VerificationVectors) {
    // Each row gives a public key text, a manifest, maybe a namespace, and either the key
    // identifier the tool must print or the error it must print.
    const std::string text = readAll(FEROK_VECTORS_DIR "/verification.json");
    auto doc = json::Document::parse(text);
    ASSERT_TRUE(doc) << doc.error().message();
    // A row field as text, or decoded from its name_hex twin two hex digits at a time, an odd last
    // digit skipped since the loop needs i + 1 below the size; with neither it is nullopt, and
    // value() on a missing manifest or error then throws and fails the test.
    auto field = [](const json::Value& row, const std::string& name) -> std::optional<std::string> {
        if (const json::Value* v = row.find(name)) return std::string(v->text());
        if (const json::Value* v = row.find(name + "_hex")) {
            std::string b;
            for (size_t i = 0; i + 1 < v->size(); i += 2)
                b.push_back(static_cast<char>(std::stoi(std::string(v->text().substr(i, 2)), nullptr, 16)));
            return b;
        }
        return std::nullopt;
    };
    const json::Value* cases = doc.value().root().find("cases");
    ASSERT_TRUE(cases != nullptr && cases->size() > 0);
    for (const json::Value& row : cases->elements()) {
        SCOPED_TRACE(row.find("name")->text());
        std::vector<std::string> args = {"manifest", "-pubkey", std::string(row.find("public_key")->text()), "-in",
                                         file("m.json", field(row, "manifest").value())};
        if (auto ns = field(row, "namespace")) {
            args.push_back("-namespace");
            args.push_back(*ns);
        }
        Outcome o = verify(args);
        if (auto keyId = field(row, "key_id")) {
            EXPECT_EQ(o.status, 0);
            // The expected output is escaped too, since a vector's key identifier may hold bytes
            // the tool escapes.
            EXPECT_EQ(o.out, strutil::escapeForTerminal(*keyId) + "\n");
            EXPECT_EQ(o.err, "");
        } else {
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.out, "");
            EXPECT_EQ(o.err, "ferok-verify: " + strutil::escapeForTerminal(field(row, "error").value()) + "\n");
        }
    }
}

// A weak -pubkey is refused before anything is read; a weak signature by a
// real key is refused with its own message.
TEST_F(Verify, WeakKeysAndSignatureVectors) {
    // Rows come in three lists: public_keys, a key text given to -pubkey; manifests, verified
    // against the row's key; and challenges, answered by a signature. A zero reasonCode marks a
    // row that is accepted.
    const auto rows = testutil::loadWeakVectors(FEROK_WEAK_VECTORS);
    ASSERT_FALSE(rows.empty());
    for (const testutil::WeakVector& v : rows) {
        SCOPED_TRACE(v.list + ": " + v.name);
        const std::string pub = base64url::encode(crypto::bytesView(v.publicKey));
        Outcome o;
        if (v.list == "public_keys") {
            // none.json is never written, so a key that is taken gets as far as opening the file
            // and fails there, while a refused key fails first with its own message.
            o = verify({"manifest", "-pubkey", v.text, "-in", path("none.json")});
            if (v.reasonCode == 0) {
                // Taken: the missing file is the failure.
                EXPECT_NE(o.err.find("no such file"), std::string::npos) << o.err;
                continue;
            }
        } else if (v.list == "manifests") {
            o = verify({"manifest", "-pubkey", pub, "-in", file("m.json", v.manifest)});
        } else {
            o = verify({"challenge", "-pubkey", pub, "-message", base64url::encode(v.challenge), "-signature",
                        base64url::encode(v.signature)});
        }
        if (v.reasonCode == 0) {
            EXPECT_EQ(o.status, 0);
            EXPECT_EQ(o.out, v.keyId + "\n");
            EXPECT_EQ(o.err, "");
        } else {
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.out, "");
            EXPECT_EQ(o.err, "ferok-verify: " + v.error + "\n");
        }
    }
}

TEST_F(Verify, PayloadIsTheCanonicalBytes) {
    // The expected payload was written out apart from this code base (see
    // testdata/README.md); the digest ties it to what the signer signed.
    const std::string want = readAll(FEROK_TESTDATA_DIR "/manifest.payload");
    const std::string signedText = readAll(FEROK_TESTDATA_DIR "/manifest.signed-key1.json");
    const std::string unsignedText = readAll(FEROK_TESTDATA_DIR "/../../ferok-plugin/testdata/manifest.json");
    ASSERT_FALSE(want.empty());
    ASSERT_FALSE(unsignedText.empty());
    EXPECT_EQ(crypto::toHex(crypto::bytesView(crypto::sha256(want))), lineValue(signedText, "payload_sha256"));

    // A minimal namespace member; the cases build around it to show the payload's rules: members
    // sorted by name, integrity left out whatever its value, only the first JSON value read, the
    // last of repeated names kept, no white space.
    const std::string ns = R"("metadata":{"publisher":{"id":"x"}})";
    struct Case {
        std::string name, manifest, out, err;
    } cases[] = {
        {"the signed fixture", signedText, want, ""},
        {"its integrity block changed", replaced(signedText, "\"Ed25519\"", "1"), want, ""},
        {"the manifest before signing", unsignedText, want, ""},
        {"any integrity", R"({"b":"2","a":[],"integrity":null,)" + ns + "}",
         R"({"a":[],"b":"2",)" + ns + "}", ""},
        {"no integrity", "{" + ns + "}", "{" + ns + "}", ""},
        {"only the first value is read", "{" + ns + "} x", "{" + ns + "}", ""},
        {"the last of repeated names wins", R"({"a":"1",)" + ns + R"(,"a":"2"})", "{\"a\":\"2\"," + ns + "}", ""},
        {"a number", "{" + ns + R"(,"a":1})", "", "manifest may only contain objects, arrays and strings"},
        {"no namespace", R"({"integrity":{}})", "", "manifest metadata.publisher.id (the namespace) is missing"},
        {"null", "null", "", "manifest metadata.publisher.id (the namespace) is missing"},
        {"an array", "[]", "", "manifest is not a JSON object: cannot store a JSON array as an object"},
        {"cut short", "{", "", "manifest is not a JSON object: unexpected EOF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = file("m.json", c.manifest);
        // An integrity block whose algorithm is replaced by 1 yields the same payload as the
        // fixture, since integrity is dropped before the payload is built.
        Outcome o = verify({"payload", "-in", in});
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err.empty() ? "" : "ferok-verify: " + c.err + "\n");
        EXPECT_EQ(o.status, c.err.empty() ? 0 : 1);

        // Exactly what sign-manifest hashes, or its very refusal.
        Outcome s = plugin({"sign-manifest", "-key", key1_, "-in", in});
        // The two tools must agree on whether to refuse; when both sign, the hash of payload's
        // output equals the signer's digest, and when both refuse the messages match after each
        // tool's prefix.
        EXPECT_EQ(s.status, o.status);
        if (s.status == 0) {
            EXPECT_EQ(crypto::toHex(crypto::bytesView(crypto::sha256(o.out))), lineValue(s.out, "payload_sha256"));
        } else {
            EXPECT_EQ(s.err, "ferok-plugin: " + c.err + "\n");
        }
    }
}

// A publisher tries the whole challenge round: new-challenge makes one,
// sign-challenge answers it, challenge checks the answer.
TEST_F(Verify, NewChallengeRoundTrip) {
    // The round runs once with -pubkey and once with a .pub file, which file() makes readable by
    // all so it is not taken for a private key file.
    const std::string pubFile = file("key1.pub", kPub1 + "\n");
    for (const std::vector<std::string>& key :
         {std::vector<std::string>{"-pubkey", kPub1}, std::vector<std::string>{"-pubkey-file", pubFile}}) {
        std::vector<std::string> args = {"new-challenge", "-namespace", "acme"};
        args.insert(args.end(), key.begin(), key.end());
        Outcome made = verify(args);
        ASSERT_EQ(made.status, 0) << made.err;
        ASSERT_EQ(made.out.back(), '\n');
        // The challenge text without its line feed, as a publisher would paste it.
        const std::string message = made.out.substr(0, made.out.size() - 1);
        Outcome again = verify(args);
        // Two runs with the same flags must print different challenges, because MakeChallenge puts
        // fresh issuer data in each.
        EXPECT_NE(again.out, made.out) << "fresh issuer data each time";
        Outcome sig = plugin({"sign-challenge", "-key", key1_, "-message", message});
        ASSERT_EQ(sig.status, 0) << sig.err;
        Outcome checked = verify({"challenge", "-pubkey", kPub1, "-message", message, "-signature", sig.out});
        EXPECT_EQ(checked.status, 0) << checked.err;
        EXPECT_EQ(checked.out, kKeyId1 + "\n");
        // Another publisher's key cannot answer it.
        Outcome other = plugin({"sign-challenge", "-key", key2_, "-message", message});
        // ferok-plugin refuses to sign a challenge naming another key, so no signature for it is
        // ever made.
        EXPECT_EQ(other.status, 1);
        EXPECT_EQ(other.err, "ferok-plugin: challenge was issued for a different public key\n");
    }
    // A weak key is never given a challenge.
    Outcome weak = verify({"new-challenge", "-namespace", "acme", "-pubkey", "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"});
    EXPECT_EQ(weak.status, 1);
    EXPECT_EQ(weak.err, "ferok-verify: public key is of small order: no signature by it proves anything\n");
}

// The preflight: every finding on a line of its own, in the order of the
// file, then what sign-manifest makes of the manifest.
// A private key file where the public key text belongs is refused, so that
// no challenge holding the seed is printed; a key file given as -in is
// refused before the reader could quote any of its text. Neither message
// holds a character of the key file.
TEST_F(Verify, KeyFilesWhereTheyDoNotBelong) {
    // Each case points a key flag at a private key file, or -in at a key file, and expects status
    // 1, nothing on stdout and the exact refusal; the loop after the table checks that no message
    // holds the seed, its first four characters, the start of the digits file or the PIN in the
    // URI.
    const std::string fixture = std::string(FEROK_TESTDATA_DIR) + "/manifest.signed-key1.json";
    const std::string msg = plugin::MakeChallenge("acme", plugin::ParsePublicKeyText(kPub1).value()).value().text;
    // The seed text beginning with digits, which the reader would quote as a number.
    const std::string digits = file("digits", "1234567890123456789012345678901234567890123\n");
    // A seed file made readable by all, so only its name ending in .key marks it as private.
    const std::string shared = file("shared.key", kSeed1 + "\n");
    ::chmod(shared.c_str(), 0644);
    // The public key text, readable by all and not named .pub: the last check shows it is taken.
    const std::string publicNamedKey = file("public.txt", kPub1 + "\n");
    ::chmod(publicNamedKey.c_str(), 0644);
    // An encrypted key file's first line and 114 filler characters; it is named .pub and readable
    // by all, so only its content marks it as a private key.
    const std::string encrypted = file("enc.pub", std::string("ferok-plugin-encrypted-key/v1\n") + std::string(114, 'A') + "\n");
    const std::string pass =
        " takes the file holding the public key text (ferok-plugin pubkey -key KEY > publisher.pub)";
    // key1_ has mode 0600 from SetUp, which draws this message; its chmod hint quotes the path.
    const std::string ownerOnly = "ferok-verify: " + key1_ + " looks like a private key file (only its owner may read it, mode 0600): -pubkey-file" +
                                  pass + "; if it is a public key, let others read it (chmod 644 " + key1_ + ")\n";
    const std::string named = "ferok-verify: " + shared + " looks like a private key file (its name ends in .key): -pubkey-file" +
                              pass + "; if it is a public key, name it .pub\n";
    const std::string sealed = "ferok-verify: " + encrypted + " is an encrypted key file, a private key: -pubkey-file" + pass + "\n";
    const std::string keyAsIn = "ferok-verify: -in names a key file, not a manifest (its text is not shown)\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"new-challenge", "-namespace", "acme", "-pubkey-file", key1_}, ownerOnly},
        {{"manifest", "-pubkey-file", key1_, "-in", fixture}, ownerOnly},
        {{"challenge", "-pubkey-file", key1_, "-message", msg, "-signature", "x"}, ownerOnly},
        {{"new-challenge", "-namespace", "acme", "-pubkey-file", shared}, named},
        {{"new-challenge", "-namespace", "acme", "-pubkey-file", encrypted}, sealed},
        {{"check", "-in", key1_}, keyAsIn},
        {{"check", "-in", digits}, keyAsIn},
        {{"payload", "-in", key1_}, keyAsIn},
        {{"manifest", "-pubkey", kPub1, "-in", key1_}, keyAsIn},
        {{"manifest", "-pubkey", kPub1, "-in", "pkcs11:token=t?pin-value=4321"},
         "ferok-verify: open a PKCS#11 URI (not shown): no such file or directory\n"},
        {{"new-challenge", "-namespace", "acme", "-pubkey-file", "pkcs11:token=t?pin-value=4321"},
         "ferok-verify: open a PKCS#11 URI (not shown): no such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Outcome o = verify(c.args);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, c.err);
        // None of these strings may appear anywhere in stderr.
        for (const std::string& secret : {kSeed1, kSeed1.substr(0, 4), std::string("1234"), std::string("4321")})
            EXPECT_EQ(o.err.find(secret), std::string::npos) << secret;
    }
    // The public key text, readable by all and not named .key: taken.
    Outcome made = verify({"new-challenge", "-namespace", "acme", "-pubkey-file", publicNamedKey});
    EXPECT_EQ(made.status, 0) << made.err;
}

TEST_F(Verify, CheckReportsWhatSigningWouldDo) {
    // ns is 38 bytes, so in "{" + ns + ",\"d\":\"\xff..." the value's opening quote is at column
    // 45 and 0xff at column 46; columns count bytes, so the surrogate escape after that single
    // byte starts at column 47.
    const std::string ns = R"("metadata":{"publisher":{"id":"acme"}})";
    // Status 0 only when signing would change nothing: the old integrity row holds a repeated name
    // and a boolean yet passes, because findings under manifest.integrity are skipped, as signing
    // replaces that member whole.
    struct Row {
        const char* what;
        std::string manifest;
        int status;
        std::string out;
    } rows[] = {
        {"clean", "{" + ns + R"(,"name":"x"})" + "\n", 0, "sign-manifest signs this manifest as it is\n"},
        {"an old integrity block is replaced whole", "{" + ns + R"(,"integrity":{"n":1,"n":true}})", 0,
         "sign-manifest signs this manifest as it is\n"},
        {"a repeated name", "{" + ns + ",\n\"name\":\"a\",\n\"name\":\"b\"}", 1,
         "line 3, column 1 (in manifest.name): the member name \"name\" is given 2 times: sign-manifest keeps this "
         "last one and drops the others\n"
         "sign-manifest signs this manifest, changed as above (1 change)\n"},
        {"a byte that is not UTF-8 and a lone surrogate", "{" + ns + ",\"d\":\"\xff\\udfff\"}", 1,
         "line 1, column 46 (in manifest.d): byte 0xff is not UTF-8: sign-manifest writes U+FFFD in its place\n"
         "line 1, column 47 (in manifest.d): \\udfff is half of a surrogate pair: sign-manifest writes U+FFFD in its "
         "place\n"
         "sign-manifest signs this manifest, changed as above (2 changes)\n"},
        {"conflict markers after the manifest", "{" + ns + "}\n<<<<<<< HEAD\n", 1,
         "line 2, column 1: text after the manifest is ignored by sign-manifest\n"
         "sign-manifest signs this manifest, changed as above (1 change)\n"},
        {"a number, a boolean and null", "{" + ns + ",\n\"v\": 2.4, \"ok\": [true, null]}", 1,
         "line 2, column 6 (in manifest.v): the number 2.4 is refused by sign-manifest: quote it, \"2.4\"\n"
         "line 2, column 18 (in manifest.ok[0]): the boolean true is refused by sign-manifest: quote it, \"true\"\n"
         "line 2, column 24 (in manifest.ok[1]): null is refused by sign-manifest: remove the member, or write \"\"\n"
         "sign-manifest refuses this manifest: manifest may only contain objects, arrays and strings\n"},
        {"the namespace a number", R"({"metadata":{"publisher":{"id":7}}})", 1,
         "line 1, column 32 (in manifest.metadata.publisher.id): the number 7 is refused by sign-manifest: quote "
         "it, \"7\"\n"
         "manifest metadata.publisher.id (the namespace) is missing: metadata.publisher.id is a number, not a "
         "string\n"
         "sign-manifest refuses this manifest: manifest metadata.publisher.id (the namespace) is missing\n"},
        {"no publisher", R"({"metadata":{}})", 1,
         "manifest metadata.publisher.id (the namespace) is missing: metadata has no publisher member\n"
         "sign-manifest refuses this manifest: manifest metadata.publisher.id (the namespace) is missing\n"},
        {"metadata a string", R"({"metadata":"acme"})", 1,
         "manifest metadata.publisher.id (the namespace) is missing: metadata is a string, not an object\n"
         "sign-manifest refuses this manifest: manifest metadata.publisher.id (the namespace) is missing\n"},
        {"an empty namespace", R"({"metadata":{"publisher":{"id":""}}})", 1,
         "manifest metadata.publisher.id (the namespace) is missing: metadata.publisher.id is the empty string\n"
         "sign-manifest refuses this manifest: manifest metadata.publisher.id (the namespace) is missing\n"},
        {"not JSON", "{" + ns + ",\n  \"a\" 1}", 1,
         "line 2, column 7: not JSON: invalid character '1' after object key\n"
         "sign-manifest refuses this manifest: manifest is not a JSON object: invalid character '1' after object "
         "key\n"},
        {"an array", "[]", 1,
         "the manifest is an array, not an object\n"
         "sign-manifest refuses this manifest: manifest is not a JSON object: cannot store a JSON array as an object\n"},
        {"runs of bytes that are not UTF-8, in a name and a value", "{" + ns + ",\"n\xc3\xc3\":\"a\xff\xfe\xfd\",\"m\":\"\xff\"}",
         1,
         "line 1, column 43 (in manifest): byte 0xc3 and the 1 byte after it are not UTF-8: "
         "sign-manifest writes U+FFFD in place of each\n"
         "line 1, column 49 (in manifest[\"n\xef\xbf\xbd\xef\xbf\xbd\"]): byte 0xff and the 2 bytes after it are not "
         "UTF-8: sign-manifest writes U+FFFD in place of each\n"
         "line 1, column 59 (in manifest.m): byte 0xff is not UTF-8: sign-manifest writes U+FFFD in its place\n"
         "sign-manifest signs this manifest, changed as above (3 changes)\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // The row's manifest is written to m.json and the signer then reads that same file, so
        // both tools see identical bytes.
        Outcome o = verify({"check", "-in", file("m.json", r.manifest)});
        EXPECT_EQ(o.status, r.status);
        EXPECT_EQ(o.out, r.out);
        EXPECT_EQ(o.err, "");
        // The preflight and the signer agree on whether it signs.
        Outcome signing = plugin({"sign-manifest", "-key", key1_, "-in", path("m.json")});
        // Signing succeeds exactly when no report line starts with sign-manifest refuses, whether
        // it is the first line or a later one.
        EXPECT_EQ(signing.status == 0, r.out.rfind("sign-manifest refuses", 0) == std::string::npos &&
                                           r.out.find("\nsign-manifest refuses") == std::string::npos);
    }
}

// The preflight's report is bounded: a run of bad bytes is one line, and
// past kMaxCheckLines lines one line counts the rest. Its size, and the
// findings the reading keeps, do not grow with the findings.
TEST_F(Verify, CheckReportsAreBounded) {
    // The prefix every row shares, up to the comma before "v", so each row's findings all lie in
    // v.
    const std::string ns = R"({"metadata":{"publisher":{"id":"acme"}},)";
    struct Row {
        const char* what;
        std::string manifest;
        size_t findings;    // in all
        size_t lines;       // of findings shown
        std::string tail;   // the last two lines
    } rows[] = {
        {"a megabyte of 0xff", ns + "\"v\":\"" + std::string(1 << 20, '\xff') + "\"}", 1, 1,
         "line 1, column 46 (in manifest.v): byte 0xff and the 1048575 bytes after it are not UTF-8: sign-manifest "
         "writes U+FFFD in place of each\nsign-manifest signs this manifest, changed as above (1 change)\n"},
        {"runs of 0xff, one a line", ns + "\"v\":[" + [] {
             std::string s;
             // 3000 elements of two 0xff bytes each, one a line; each run is one finding, so 3000
             // findings and 3000 changes.
             for (int i = 0; i < 3000; ++i) s += std::string(i == 0 ? "" : ",\n") + "\"\xff\xff\"";
             return s;
         }() + "]}", 3000, kMaxCheckLines,
         "and 2000 more findings, not shown\nsign-manifest signs this manifest, changed as above (3000 changes)\n"},
        {"numbers, one a line", ns + "\"v\":[" + [] {
             std::string s;
             for (int i = 0; i < 50000; ++i) s += std::string(i == 0 ? "" : ",\n") + "1";
             return s;
         }() + "]}", 50000, kMaxCheckLines,
         "and 49000 more findings, not shown\n"
         "sign-manifest refuses this manifest: manifest may only contain objects, arrays and strings\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Outcome o = verify({"check", "-in", file("m.json", r.manifest)});
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "");
        const size_t lines = static_cast<size_t>(std::count(o.out.begin(), o.out.end(), '\n'));
        // Shown finding lines plus the summary, and one more for the and-N-more line when the
        // report was cut: 1000 + 2 for the cut rows, 1 + 1 for the megabyte row.
        EXPECT_EQ(lines, r.lines + (r.lines == kMaxCheckLines ? 2 : 1));
        // 200 bytes a line bounds the report whatever number of findings the file holds.
        EXPECT_LE(o.out.size(), 200 * (kMaxCheckLines + 2));
        ASSERT_GE(o.out.size(), r.tail.size());
        EXPECT_EQ(o.out.substr(o.out.size() - r.tail.size()), r.tail);
        // The reading keeps what is shown, and counts the rest.
        const plugin::Preflight p = plugin::PreflightManifest(r.manifest, 10);
        EXPECT_LE(p.findings.size(), 10u);
        EXPECT_EQ(p.findings.size() + p.findingsPast, r.findings);
    }
    // The first lines are the first findings of the file, each with its
    // place: the last one shown on line 1000 of the array.
    Outcome o = verify({"check", "-in", file("m.json", rows[2].manifest)});
    EXPECT_NE(o.out.find("line 1000, column 1 (in manifest.v[999]): the number 1 is refused"), std::string::npos);
    EXPECT_EQ(o.out.find("line 1001,"), std::string::npos);
}

// A manifest larger than the library's default limit is one the
// marketplace refuses unless it raised its limit: check says so, before
// what sign-manifest makes of it.
TEST_F(Verify, CheckNamesAManifestOverTheDefaultLimit) {
    const std::string head = R"({"metadata":{"publisher":{"id":"acme"}},"v":")";
    // check reads up to kMaxSignedSize, so both sizes are read and both exit 0: the over-limit
    // line is a note, not a change or a refusal.
    for (const size_t size : {kDefaultMaxSize, kDefaultMaxSize + 1}) {
        SCOPED_TRACE(size);
        // size − head.size() − 2 filler bytes, then the 2 closing bytes, make m exactly size
        // bytes; at 67108865 the note appears, at 67108864 it does not.
        const std::string m = head + std::string(size - head.size() - 2, 'a') + "\"}";
        ASSERT_EQ(m.size(), size);
        Outcome o = verify({"check", "-in", file("big.json", m)});
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, "");
        if (size == kDefaultMaxSize) {
            EXPECT_EQ(o.out, "sign-manifest signs this manifest as it is\n");
        } else {
            EXPECT_EQ(o.out,
                      "the manifest is 67108865 bytes, more than the 67108864 (64 MiB) the marketplace accepts by "
                      "default: it will refuse the upload unless its limit was raised\n"
                      "sign-manifest signs this manifest as it is\n");
        }
    }
}

// Every file is read with its command's bound: one past it is refused
// unread. manifest and payload take the library's default limit, which
// -max-size raises; check reads what sign-manifest signs.
TEST_F(Verify, FilesPastTheBoundAreRefusedUnread) {
    // truncate makes a sparse file of the given length, so nothing is written to disk: overDefault
    // is one byte past 64 MiB, overAll one past the reader's limit.
    const std::string overDefault = file("over-default.json", "");
    ASSERT_EQ(::truncate(overDefault.c_str(), static_cast<off_t>(kDefaultMaxSize) + 1), 0);
    const std::string overAll = file("huge.json", "");
    ASSERT_EQ(::truncate(overAll.c_str(), static_cast<off_t>(json::kMaxInputSize) + 1), 0);
    const std::string tooLarge = "ferok-verify: manifest is too large (more than 67108864 bytes)\n";
    const std::string farTooLarge =
        "ferok-verify: manifest is too large (more than " + std::to_string(json::kMaxInputSize) + " bytes)\n";
    // -max-size at the reader's limit, the largest value byteCount accepts: it lifts manifest and
    // payload to the bound check already has, and the message then names that bound.
    const std::string raise = "-max-size=" + std::to_string(json::kMaxInputSize);
    struct Row {
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {{"manifest", "-pubkey", kPub1, "-in", overDefault}, tooLarge},
        {{"payload", "-in", overDefault}, tooLarge},
        {{"manifest", "-pubkey", kPub1, "-in", overAll}, tooLarge},
        {{"manifest", raise, "-pubkey", kPub1, "-in", overAll}, farTooLarge},
        {{"payload", "-in", overAll}, tooLarge},
        {{"payload", raise, "-in", overAll}, farTooLarge},
        {{"check", "-in", overAll}, farTooLarge},
    };
    for (const Row& r : rows) {
        // The command and its first flag are enough to tell the rows apart in a failure.
        SCOPED_TRACE(r.args[0] + " " + r.args[1]);
        Outcome o = verify(r.args);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, r.err);
    }
}

// -max-size raises (or lowers) the bound of manifest and payload; anything
// but a number of bytes from 1 to the reader's limit is a usage error.
TEST_F(Verify, MaxSizeSetsTheBound) {
    // n is the signed file's exact size and is accepted; one byte less refuses, the lowered bound
    // quoted in the message.
    const std::string signedText = signedWith(key1_, kManifest);
    const std::string m = file("signed.json", signedText);
    const std::string n = std::to_string(signedText.size());
    const std::string one = std::to_string(signedText.size() - 1);
    EXPECT_EQ(verify({"manifest", "-max-size", n, "-pubkey", kPub1, "-in", m}).status, 0);
    EXPECT_EQ(verify({"payload", "-max-size", n, "-in", m}).status, 0);
    for (const std::string& word : {std::string("manifest"), std::string("payload")}) {
        Outcome o = verify({word, "-max-size", one, "-pubkey", kPub1, "-in", m});
        // payload takes no -pubkey, so for payload the run above is a usage error; it is replaced
        // by a run without that flag.
        if (word == "payload") o = verify({word, "-max-size", one, "-in", m});
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "ferok-verify: manifest is too large (more than " + one + " bytes)\n");
    }
    // Each must be a usage error with status 2: zero, empty, a unit suffix, a sign, one past the
    // reader's limit, and a 20-digit number, longer than the 12 digits byteCount reads.
    for (const std::string& bad : {std::string("0"), std::string(""), std::string("64MiB"), std::string("-1"),
                                   std::to_string(json::kMaxInputSize + 1), std::string("99999999999999999999")}) {
        SCOPED_TRACE(bad);
        Outcome o = verify({"payload", "-max-size", bad, "-in", m});
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "ferok-verify payload: -max-size must be a number of bytes from 1 to 4294967296\n");
    }
}

// A device or a pipe that never ends, through every reading of a whole
// manifest: each stops one byte past its bound, with the refusal of a
// manifest too large.
TEST_F(Verify, EndlessInputsStopAtTheBound) {
    // 1 MiB + 3 = 1048579 bytes, not a multiple of the writer's 65536-byte block.
    constexpr size_t kLimit = (1 << 20) + 3;
    const std::string fifo = path("fifo");
    // A FIFO the forked child keeps filling; /dev/zero is the other endless input.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        // Opens the FIFO again for each reader, and fills it until it goes.
        ::signal(SIGPIPE, SIG_IGN);
        static char block[1 << 16];
        std::memset(block, 'f', sizeof block);
        for (;;) {
            // Opening for writing blocks until a reader opens the FIFO; when that reader closes,
            // write fails with EPIPE because SIGPIPE is ignored, and the loop opens the FIFO again
            // for the next reading.
            const int fd = ::open(fifo.c_str(), O_WRONLY);
            // _exit ends the child without running the parent's atexit handlers or test teardown.
            if (fd < 0) ::_exit(1);
            while (::write(fd, block, sizeof block) > 0) {
            }
            ::close(fd);
        }
    }
    const std::string tooLarge = "manifest is too large (more than " + std::to_string(kLimit) + " bytes)";
    struct Reading {
        const char* what;
        // Each reading returns its error text, or the empty string on success; err is the text it
        // must return.
        std::function<std::string(const std::string&)> run;  // the error, or "" for success
        std::string err;
    } readings[] = {
        {"manifest", [&](const std::string& in) {
             StringSink out;
             // An empty namespace accepts any; the key is kPub1 as text, with no key file.
             Status s = verifyManifest({kPub1, ""}, in, "", out, kLimit);
             return s ? std::string() : s.error().message();
         }, tooLarge},
        {"payload", [&](const std::string& in) {
             StringSink out, err;
             Status s = payload(in, out, err, kLimit);
             return s ? std::string() : s.error().message();
         }, tooLarge},
        {"check", [&](const std::string& in) {
             StringSink out, err;
             // check writes its own error to err and returns its status, so the text is taken from
             // the sink.
             EXPECT_EQ(check(in, out, err, kLimit), 1);
             EXPECT_EQ(out.data(), "");
             return err.data();
         }, "ferok-verify: " + tooLarge + "\n"},
        {"sign-manifest", [&](const std::string& in) {
             StringSink out;
             // withKey loads key1_ and hands the signer to signManifest, which reads with the same
             // bound; its message differs because the JSON reader reports the limit itself.
             Status s = cli::withKey(key1_, [&](const signer::Signer& key) {
                 return cli::signManifest(key, in, "", out, kLimit);
             });
             EXPECT_EQ(out.data(), "");
             return s ? std::string() : s.error().message();
         }, "manifest is not a JSON object: input is larger than the limit of " + std::to_string(kLimit) + " bytes"},
    };
    // The first signing loads what libcrypto reads once (its configuration).
    ASSERT_TRUE(cli::withKey(key1_, [](const signer::Signer&) { return Status::success(); }));
    for (const Reading& r : readings) {
        for (const std::string& in : {std::string("/dev/zero"), fifo}) {
            SCOPED_TRACE(std::string(r.what) + " " + in);
            // bytesRead counts this process's reads, so the difference is what one reading took:
            // at least one byte past the bound, and at most 16384 bytes beyond that.
            const uint64_t before = testutil::bytesRead();
            EXPECT_EQ(r.run(in), r.err);
            const uint64_t read = testutil::bytesRead() - before;
            // One byte past the bound, and the little that reading
            // /proc/self/io and the key takes.
            EXPECT_GE(read, kLimit + 1);
            EXPECT_LE(read, kLimit + 1 + 16384);
        }
    }
    ::kill(writer, SIGKILL);
    // Killing and reaping the writer leaves no child behind for later tests.
    int status = 0;
    ::waitpid(writer, &status, 0);
}

// A terminal is written to through this; everything else gets the bytes.
class TerminalSink final : public Sink {
public:
    // Buffers what is written; only isTerminal differs from a plain StringSink, which makes
    // payload take its escaping path.
    Status write(std::string_view chunk) override { return text.write(chunk); }
    bool isTerminal() const override { return true; }
    StringSink text;
};

// The same manifest through run twice: a StringSink gets the payload's exact bytes, members
// sorted, no line feed; a TerminalSink gets it escaped with a line feed and a note on stderr.
TEST_F(Verify, PayloadToATerminalIsEscaped) {
    // C1 controls (CSI, OSC) and DEL, raw in the manifest and the payload.
    const std::string m = R"({"metadata":{"publisher":{"id":"acme"}},"d":"a)" "\xc2\x9b" "2J" "\x7f" R"("})";
    const std::string in = file("m.json", m);
    StringSink pipe, err;
    ASSERT_EQ(run({"payload", "-in", in}, pipe, err), 0);
    EXPECT_EQ(pipe.data(), R"({"d":"a)" "\xc2\x9b" "2J" "\x7f" R"(","metadata":{"publisher":{"id":"acme"}}})");
    EXPECT_EQ(err.data(), "");
    TerminalSink tty;
    StringSink ttyErr;
    ASSERT_EQ(run({"payload", "-in", in}, tty, ttyErr), 0);
    EXPECT_EQ(tty.text.data(), R"({"d":"a\u{9b}2J\x7f","metadata":{"publisher":{"id":"acme"}}})" "\n");
    EXPECT_EQ(ttyErr.data(),
              "ferok-verify: the payload holds control characters, shown escaped on the terminal; redirect standard "
              "output for its exact bytes\n");
    // Plain text goes to the terminal as it is, with a line feed after it.
    TerminalSink plain;
    StringSink plainErr;
    // A payload with nothing to escape reaches the terminal unchanged and draws no note.
    ASSERT_EQ(run({"payload", "-in", file("p.json", R"({"metadata":{"publisher":{"id":"acme"}}})")}, plain, plainErr), 0);
    EXPECT_EQ(plain.text.data(), R"({"metadata":{"publisher":{"id":"acme"}}})" "\n");
    EXPECT_EQ(plainErr.data(), "");
}

TEST_F(Verify, ChallengesAnsweredByFerokPlugin) {
    const std::string msg1 = base64url::encode(validChallenge("acme", kPub1));
    const std::string msg2 = base64url::encode(validChallenge("acme", kPub2));
    auto answer = [&](const std::string& key, const std::string& msg) {
        Outcome o = plugin({"sign-challenge", "-key", key, "-message", msg});
        EXPECT_EQ(o.status, 0) << o.err;
        return o.out;  // 86 characters and a line feed
    };
    const std::string sig1 = answer(key1_, msg1);
    // Key 2's answer to its own challenge, later checked against key 1's challenge, so the failure
    // lies in the signature, not in the key the challenge names.
    const std::string sig2on1 = answer(key2_, msg2);
    // The same key answering a challenge with another nonce: a valid signature, but of other
    // bytes, so it does not verify.
    const std::string sig1Other = answer(key1_, base64url::encode(validChallenge("acme", kPub1, "nonce-124")));
    // 86 characters and a line feed; sigText drops the line feed.
    ASSERT_EQ(sig1.size(), 87u);
    const std::string sigText = sig1.substr(0, 86);

    const std::string notBase64 = "-message must be the base64url text shown on the seller site";
    const std::string notSig = "-signature must be the 86-character signature text printed by sign-challenge";
    const std::string notChallenge = "message is not a publisher key challenge";
    const std::string otherKey = "challenge was issued for a different public key";
    const std::string badSig = "challenge signature does not verify";
    const std::string tag(plugin::kChallengeDomainTag);
    struct Case {
        std::string name, pubkey, message, signature;
        std::string err;  // empty: verified, printing the key identifier
    } cases[] = {
        {"as printed", kPub1, msg1, sig1, ""},
        {"message padded, with white space", kPub1, "  " + msg1 + "==\n", " " + sigText + "\r\n", ""},
        {"message with line breaks inside", kPub1, msg1.substr(0, 10) + "\r\n" + msg1.substr(10), sigText, ""},
        {"signed by another key", kPub1, msg1, sig2on1.substr(0, 86), badSig},
        {"signature of another challenge", kPub1, msg1, sig1Other, badSig},
        {"challenge for another key", kPub1, msg2, sigText, otherKey},
        {"checked against another key", kPub2, msg1, sigText, otherKey},
        {"another namespace's key identifier", kPub1,
         base64url::encode(challengeOf({tag, "acme", plugin::KeyID("other", testutil::keyBytes(kPub1)), kPub1, "n"})),
         sigText, otherKey},
        {"six fields", kPub1, base64url::encode(validChallenge("acme", kPub1) + be32(0)), sigText, notChallenge},
        {"other tag", kPub1,
         base64url::encode(challengeOf({"ferok-market-publisher-key-possession/v0", "acme",
                                        plugin::KeyID("acme", testutil::keyBytes(kPub1)), kPub1, "n"})),
         sigText, notChallenge},
        {"not base64url", kPub1, "abc$", sigText, notBase64},
        {"only padding", kPub1, "==", sigText, notBase64},
        {"padding inside", kPub1, msg1.substr(0, 8) + "=" + msg1.substr(8), sigText, notBase64},
        {"truncated signature", kPub1, msg1, sigText.substr(0, 85), notSig},
        {"padded signature", kPub1, msg1, sigText + "==", notSig},
        {"signature with a line break", kPub1, msg1, sigText.substr(0, 40) + "\n" + sigText.substr(40), notSig},
        {"signature in the standard alphabet", kPub1, msg1, std::string(85, 'A') + "+", notSig},
        {"key checked first", "x", "abc$", "s", "-pubkey must be the 43-character public key text"},
        {"message checked before the signature", kPub1, "abc$", "s", notBase64},
    };
    // White space around the message and the signature is dropped, and the message may carry
    // padding and line breaks inside while the signature may not. The last cases show the order of
    // checks: the key first, then the message, then the signature.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = verify({"challenge", "-pubkey", c.pubkey, "-message", c.message, "-signature", c.signature});
        if (c.err.empty()) {
            EXPECT_EQ(o.status, 0);
            EXPECT_EQ(o.err, "");
            EXPECT_EQ(o.out, kKeyId1 + "\n");
        } else {
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.out, "");
            EXPECT_EQ(o.err, "ferok-verify: " + c.err + "\n");
        }
    }
}

class FailingWriter : public Sink {
public:
    // Every write fails with the same error, so the first result a command writes decides its
    // outcome.
    Status write(std::string_view) override { return Error("write /dev/stdout: broken pipe"); }
};

// A failed result write gives status 1 and the writer's message on stderr for each command, not
// status 0.
TEST_F(Verify, ResultWriteErrorsAreFailures) {
    const std::string fixture = FEROK_TESTDATA_DIR "/manifest.signed-key1.json";
    const std::string msg = base64url::encode(validChallenge("acme", kPub1));
    Outcome sig = plugin({"sign-challenge", "-key", key1_, "-message", msg});
    ASSERT_EQ(sig.status, 0);
    const std::vector<std::string> runs[] = {
        {"manifest", "-pubkey", kPub1, "-in", fixture},
        {"payload", "-in", fixture},
        {"challenge", "-pubkey", kPub1, "-message", msg, "-signature", sig.out},
    };
    for (const auto& args : runs) {
        SCOPED_TRACE(args[0]);
        FailingWriter out;
        StringSink err;
        EXPECT_EQ(run(args, out, err), 1);
        EXPECT_EQ(err.data(), "ferok-verify: write /dev/stdout: broken pipe\n");
    }
}

// ---- the real processes ----

class VerifyBinary : public Verify {
protected:
    // Runs a command through the shell in the test's folder; returns the
    // exit status.
    int sh(const std::string& command) {
        // cd into the temporary folder so relative names such as key1 and m.json resolve there;
        // the path is single-quoted for the shell.
        std::string full = "cd '" + tmp_.path() + "' && " + command;
        int rc = std::system(full.c_str());
        // system returns a wait status: a normal exit gives its code, a death by signal 128 plus
        // the signal number, as a shell would report it.
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc);
    }
    std::string verifyBin() const { return FEROK_VERIFY_BIN; }
    std::string pluginBin() const { return FEROK_PLUGIN_BIN; }
};

TEST_F(VerifyBinary, ExitStatusesAndStreams) {
    file("m.json", kManifest);
    // With no arguments the binary exits 2 and prints the usage line on stderr.
    EXPECT_EQ(sh(verifyBin() + " >out 2>err"), 2);
    EXPECT_EQ(readAll(path("err")), kUsageLine);
    EXPECT_EQ(sh(verifyBin() + " manifest -h >out 2>err"), 0);
    EXPECT_EQ(readAll(path("out")), usageText("manifest"));
    EXPECT_EQ(readAll(path("err")), "");
    EXPECT_EQ(sh(verifyBin() + " --version >out 2>err"), 0);
    EXPECT_EQ(readAll(path("out")), "ferok-verify " FEROK_TEST_VERSION "\n");
    EXPECT_EQ(sh(verifyBin() + " manifest -in m.json >out 2>err"), 1);
    EXPECT_EQ(readAll(path("err")), "ferok-verify: -pubkey (or -pubkey-file) is required\n");

    // signed by the ferok-plugin program, checked by this one
    ASSERT_EQ(sh(pluginBin() + " sign-manifest -key key1 -in m.json -out signed.json"), 0);
    EXPECT_EQ(sh(verifyBin() + " manifest -pubkey " + kPub1 + " -in signed.json >out 2>err"), 0);
    EXPECT_EQ(readAll(path("out")), kKeyId1 + "\n");
    EXPECT_EQ(readAll(path("err")), "");
    EXPECT_EQ(sh(verifyBin() + " manifest -pubkey " + kPub2 + " -in signed.json >out 2>err"), 1);
    EXPECT_EQ(readAll(path("out")), "");
    EXPECT_EQ(readAll(path("err")),
              "ferok-verify: manifest was signed with another key (integrity.key_id does not match "
              "the public key)\n");

    const std::string msg = base64url::encode(validChallenge("acme", kPub1));
    ASSERT_EQ(sh(pluginBin() + " sign-challenge -key key1 -message " + msg + " >sig"), 0);
    EXPECT_EQ(sh(verifyBin() + " challenge -pubkey " + kPub1 + " -message " + msg +
                 " -signature \"$(cat sig)\" >out 2>err"),
              0);
    EXPECT_EQ(readAll(path("out")), kKeyId1 + "\n");
    EXPECT_EQ(sh(verifyBin() + " challenge -pubkey " + kPub2 + " -message " + msg +
                 " -signature \"$(cat sig)\" >out 2>err"),
              1);
    EXPECT_EQ(readAll(path("err")), "ferok-verify: challenge was issued for a different public key\n");

    // payload: exactly the bytes, nothing added
    EXPECT_EQ(sh(verifyBin() + " payload -in signed.json >payload 2>err"), 0);
    // Redirected to a file, payload gives exactly CanonicalManifestPayload of the signed text.
    EXPECT_EQ(readAll(path("payload")), plugin::CanonicalManifestPayload(readAll(path("signed.json"))).value());
}

TEST_F(VerifyBinary, StandardOutputWriteErrorsAreReported) {
    const std::string fixture = FEROK_TESTDATA_DIR "/manifest.signed-key1.json";
    // /dev/full fails every write with no space left; the tool must report that with status 1.
    EXPECT_EQ(sh(verifyBin() + " payload -in " + fixture + " >/dev/full 2>err"), 1);
    EXPECT_EQ(readAll(path("err")), "ferok-verify: write /dev/stdout: no space left on device\n");

    // a pipe whose reader has gone away: broken pipe, not a silent death by
    // SIGPIPE. The read end is closed before the tool starts.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    ASSERT_LT(fds[1], 10);  // the shell's redirections take one digit
    // >&N points the tool's stdout at the inherited write end; a death by SIGPIPE would show as
    // 128 plus that signal's number from the shell, not as 1.
    const int status = sh(verifyBin() + " manifest -pubkey " + kPub1 + " -in " + fixture + " >&" +
                          std::to_string(fds[1]) + " 2>err");
    ::close(fds[1]);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(readAll(path("err")), "ferok-verify: write /dev/stdout: broken pipe\n");
}

TEST_F(VerifyBinary, OutOfMemoryIsAFailure) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limit";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limit";
#endif
#endif
    // Under a 200 MB address-space limit, /dev/zero read up to the largest
    // limit exhausts it.
    for (const std::string& args : {std::string("payload -max-size 4294967296 -in /dev/zero"),
                                    "manifest -max-size 4294967296 -pubkey " + kPub1 + " -in /dev/zero"}) {
        SCOPED_TRACE(args);
        // ulimit -v counts KiB and holds only in the subshell; exec makes the tool that shell
        // process, so the limit and the redirections apply to it.
        EXPECT_EQ(sh("(ulimit -v 200000; exec " + verifyBin() + " " + args + ") >out 2>err"), 1);
        EXPECT_EQ(readAll(path("err")), "ferok-verify: out of memory\n");
        EXPECT_EQ(readAll(path("out")), "");
    }
}

}  // namespace
}  // namespace ferok::verifycli
