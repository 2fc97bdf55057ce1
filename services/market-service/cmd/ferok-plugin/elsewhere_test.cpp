// Keys that never leave their holder: ferok-plugin signing through a real
// ssh-agent and through a SoftHSM2 token, run as built, each checked
// byte for byte against the key file of the same seed, or by ferok-verify
// and the independent checker; and every failure with its exact message.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <thread>

#include "base64url/base64url.hpp"
#include "plugin/plugin.hpp"
#include "testutil/tempdir.hpp"
#include "testutil/testutil.hpp"

namespace ferok::cli {
namespace {

using testutil::readAll;

// SoftHSM2's PKCS#11 module path, used both to check that SoftHSM2 is installed and as module-path
// in every token URI.
constexpr const char* kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";

class Elsewhere : public testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(tmp_.path().empty()); }
    void TearDown() override {
        // Each entry is a pid file name relative to the temporary folder; this works because sh
        // cds there first. The redirect hides errors from an agent that has already gone.
        for (const std::string& p : agents_) sh("kill $(cat " + p + ") 2>/dev/null");
    }

    std::string path(const std::string& name) const { return tmp_.file(name); }
    std::string file(const std::string& name, const std::string& content) const {
        // The temporary stream is flushed and closed at the end of this statement, so the chmod
        // and any later reader see the full content.
        std::ofstream(path(name), std::ios::binary) << content;
        ::chmod(path(name).c_str(), 0600);
        return path(name);
    }
    // Runs command with sh in the test's folder, standard output to out and
    // standard error to err there; returns the exit status.
    int sh(const std::string& command) const {
        // The braces group the command, so the redirections cover every part of an && chain.
        // Reading stdin from /dev/null keeps any tool that asks for input from waiting on the
        // test.
        const std::string full = "cd '" + tmp_.path() + "' && { " + command + "; } >out 2>err </dev/null";
        const int rc = std::system(full.c_str());
        // A command killed by a signal is reported as 128 plus the signal number, as shells do, so
        // it can never pass as exit status 0 or 1.
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc);
    }
    std::string out() const { return readAll(path("out")); }
    std::string err() const { return readAll(path("err")); }
    static std::string plugin() { return FEROK_PLUGIN_BIN; }

    // Starts an ssh-agent on socket name (with extra environment before
    // it), stopped when the test ends.
    void startAgent(const std::string& name, const std::string& env = "") {
        // -D keeps ssh-agent in the foreground so that $! is its own pid. The env prefix sets
        // variables for the agent process only. This sh returns at once with 0, before the socket
        // exists.
        ASSERT_EQ(sh(env + " ssh-agent -D -a " + name + " >/dev/null 2>&1 & echo $! >" + name + ".pid"), 0);
        agents_.push_back(name + ".pid");
        // Polls every 10 ms, up to 200 times (about 2 s), until the agent's socket file appears.
        for (int i = 0; i < 200 && ::access(path(name).c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(::access(path(name).c_str(), F_OK), 0) << "ssh-agent did not start";
    }

    // A key file of the RFC 8032 TEST 1 seed, exported for ssh-add as id
    // and id.pub.
    void exportKey() {
        file("key", testutil::kSeed1 + "\n");
        // export-ssh writes the OpenSSH private key to id and id.pub, and prints the public key
        // text on stdout.
        ASSERT_EQ(sh(std::string(FEROK_KEY_BIN) + " export-ssh -in key -out id"), 0) << err();
        EXPECT_EQ(out(), testutil::kPub1 + "\n");
        struct stat st {};
        ASSERT_EQ(::stat(path("id").c_str(), &st), 0);
        // The private key file must be 0600; ssh-add refuses key files that others can read.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // OpenSSH reads the private key file back to the same public key.
        ASSERT_EQ(sh("ssh-keygen -y -f id"), 0) << err();
        const std::string pubLine = readAll(path("id.pub"));
        EXPECT_EQ(out(), pubLine);
    }

    testutil::TempDir tmp_{"ferok_elsewhere_test"};
    std::vector<std::string> agents_;
};

// The publisher id acme-tools matches the namespace used for the challenges and for verification
// below.
const std::string kManifest =
    R"({"name":"image-resize","version":"2.4.0","metadata":{"publisher":{"id":"acme-tools"}},"files":[]})";

// Builds the challenge that the plugin signs. The fields are the fixed tag, the namespace, the key
// ID derived from namespace and key bytes, the public key text and a fixed nonce, joined and
// base64url-encoded.
std::string challengeFor(const std::string& ns, const std::string& pubText) {
    const auto pub = testutil::keyBytes(pubText);
    const std::string tag = "ferok-market-publisher-key-possession/v1";
    auto joined = plugin::JoinFields({tag, ns, plugin::KeyID(ns, pub), pubText, "nonce-1"});
    // If JoinFields yields no value, the empty string is encoded instead.
    return base64url::encode(joined.value_or(""));
}

// Ed25519 signatures are deterministic, so signing through the agent must reproduce the key file's
// stdout byte for byte, for every subcommand.
TEST_F(Elsewhere, AgentSignsAsTheKeyFileDoes) {
    exportKey();
    startAgent("agent");
    ASSERT_EQ(sh("SSH_AUTH_SOCK=agent ssh-add id"), 0) << err();
    file("m.json", kManifest);
    const std::string msg = challengeFor("acme-tools", testutil::kPub1);
    const std::vector<std::string> commands = {
        "pubkey -key KEY",
        "sign-challenge -key KEY -message " + msg,
        "sign-manifest -key KEY -in m.json",
        "sign-manifest -key KEY -in m.json -out signed.json && cat signed.json",
    };
    for (const std::string& c : commands) {
        SCOPED_TRACE(c);
        auto with = [&](const std::string& key) {
            std::string cmd = c;
            // Replaces every KEY placeholder. With "key" the loop still ends, because the
            // lowercase replacement never contains "KEY".
            for (size_t at; (at = cmd.find("KEY")) != std::string::npos;) cmd.replace(at, 3, key);
            return cmd;
        };
        ASSERT_EQ(sh(plugin() + " " + with("key")), 0) << err();
        const std::string fromFile = out();
        // Passing the public key file id.pub, rather than a key file, makes the plugin look the
        // key up in the agent named by SSH_AUTH_SOCK.
        ASSERT_EQ(sh("SSH_AUTH_SOCK=agent " + plugin() + " " + with("id.pub")), 0) << err();
        EXPECT_EQ(out(), fromFile);
        EXPECT_EQ(err(), "");
    }
}

TEST_F(Elsewhere, AgentFailures) {
    exportKey();
    file("m.json", kManifest);
    // Passphrase-less RSA and ECDSA key pairs, whose .pub files give the wrong-type rows.
    ASSERT_EQ(sh("ssh-keygen -q -t rsa -b 2048 -N '' -f rsa && ssh-keygen -q -t ecdsa -N '' -f ecdsa"), 0) << err();
    // Only the key type at the start of this public-key line matters to its row.
    file("sk.pub", "sk-ssh-ed25519@openssh.com AAAAGnNrLXNzaC1lZDI1NTE5QG9wZW5zc2guY29t me\n");
    startAgent("empty");
    // This agent runs ./no.sh to ask for confirmations. no.sh is written after the agent starts
    // but before any signature asks for one.
    startAgent("confirm", "SSH_ASKPASS=./no.sh SSH_ASKPASS_REQUIRE=force DISPLAY=:0");
    file("no.sh", "#!/bin/sh\nexit 1\n");
    ASSERT_EQ(::chmod(path("no.sh").c_str(), 0755), 0);
    // -c makes every use of id need confirmation. no.sh exits 1, so each confirmation is declined.
    ASSERT_EQ(sh("SSH_AUTH_SOCK=confirm ssh-add -c id"), 0) << err();

    struct Row {
        const char* what;
        std::string command;
        std::string error;
    } rows[] = {
        {"no SSH_AUTH_SOCK", "env -u SSH_AUTH_SOCK " + plugin() + " pubkey -key id.pub",
         "id.pub is an ssh-ed25519 public key, for a key held by an ssh-agent, but SSH_AUTH_SOCK is not set (is an "
         "agent running?)"},
        {"nothing listening", "SSH_AUTH_SOCK=/nonexistent/agent " + plugin() + " pubkey -key id.pub",
         "cannot reach the ssh-agent: connect /nonexistent/agent: no such file or directory"},
        {"the key not in the agent", "SSH_AUTH_SOCK=empty " + plugin() + " sign-manifest -key id.pub -in m.json",
         "the ssh-agent does not hold the key of id.pub (add it with ssh-add)"},
        {"an RSA key", "SSH_AUTH_SOCK=empty " + plugin() + " pubkey -key rsa.pub",
         "rsa.pub holds an ssh-rsa public key: only ssh-ed25519 keys can sign for ferok"},
        {"an ECDSA key", "SSH_AUTH_SOCK=empty " + plugin() + " pubkey -key ecdsa.pub",
         "ecdsa.pub holds an ecdsa-sha2-nistp256 public key: only ssh-ed25519 keys can sign for ferok"},
        {"a security key", "SSH_AUTH_SOCK=empty " + plugin() + " pubkey -key sk.pub",
         "sk.pub holds a security-key public key (sk-ssh-ed25519@openssh.com): its signatures cover more than the "
         "data, so it cannot sign for ferok; use an ssh-ed25519 key"},
        {"a confirmation declined",
         "SSH_AUTH_SOCK=confirm " + plugin() + " sign-manifest -key id.pub -in m.json -out signed.json",
         "the ssh-agent refused to sign with the key of id.pub (a confirmation declined, or the key is restricted)"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Every failure exits 1, prints nothing on stdout, and prints exactly one line on stderr:
        // the prefix and the message.
        EXPECT_EQ(sh(r.command), 1);
        EXPECT_EQ(out(), "");
        EXPECT_EQ(err(), "ferok-plugin: " + r.error + "\n");
    }
    // Only the declined-confirmation row passes -out signed.json. The file must still not exist
    // after that row fails.
    EXPECT_NE(::access(path("signed.json").c_str(), F_OK), 0) << "a refused signature wrote the manifest";
}

class Token : public Elsewhere {
protected:
    void SetUp() override {
        Elsewhere::SetUp();
        ASSERT_EQ(::access(kSoftHsm, R_OK), 0) << "SoftHSM2 is not installed (scripts/deps.sh installs it)";
        ASSERT_EQ(::mkdir(path("tokens").c_str(), 0700), 0);
        // Points SoftHSM2 at a token folder inside the test folder, so each test gets fresh tokens
        // and the system store is not touched.
        file("softhsm2.conf", "directories.tokendir = " + path("tokens") + "\nobjectstore.backend = file\n");
        // SoftHSM2 leaks a small libcrypto object (allocated by the module,
        // in its EdDSA signing) once per signature; under LeakSanitizer
        // (the sanitizer build in CI) that would end the tool with status 1.
        file("lsan.supp", "leak:CRYPTO_zalloc\nleak:ASN1_STRING_set\n");
        // A prefix of environment assignments ending in a space, put in front of every command
        // that loads the module.
        conf_ = "SOFTHSM2_CONF=" + path("softhsm2.conf") + " LSAN_OPTIONS=suppressions=" + path("lsan.supp") + " ";
        ASSERT_EQ(sh(conf_ + "softhsm2-util --init-token --free --label ferok --pin 1234 --so-pin 5678"), 0) << err();
        const std::string tool = conf_ + "pkcs11-tool --module " + kSoftHsm + " --token-label ferok --login --pin 1234 ";
        // Two key pairs on one token. The Ed25519 "sig" key does the signing. The P-256 "p256" key
        // makes a URI without object= match two keys, and gives the non-Ed25519 case.
        ASSERT_EQ(sh(tool + "--keypairgen --key-type EC:edwards25519 --label sig --id 01"), 0) << err();
        ASSERT_EQ(sh(tool + "--keypairgen --key-type EC:prime256v1 --label p256 --id 02"), 0) << err();
        // User PIN file for pin-source=pin, resolved relative to the test folder.
        file("pin", "1234\n");
    }
    // The URI of object on the token, with the query rest after the module.
    std::string uri(const std::string& path, const std::string& rest = "&pin-source=pin") const {
        // Single quotes keep sh from treating the URI's ';', '?' and '&' as syntax. An empty rest
        // gives a URI with no PIN source.
        return "'pkcs11:" + path + "?module-path=" + kSoftHsm + rest + "'";
    }
    std::string conf_;
};

TEST_F(Token, SignsWhatTheMarketplaceVerifies) {
    const std::string key = uri("token=ferok;object=sig");
    ASSERT_EQ(sh(conf_ + plugin() + " pubkey -key " + key), 0) << err();
    // The output must be exactly 44 characters: the 43-character key text and a newline.
    const std::string pub = out().substr(0, 43);
    ASSERT_EQ(out().size(), 44u);
    const std::string verify = FEROK_VERIFY_BIN;

    ASSERT_EQ(sh(conf_ + plugin() + " sign-challenge -key " + key + " -message " + challengeFor("acme-tools", pub)),
              0)
        << err();
    // The first 86 characters of the output, without the trailing newline, are passed on as the
    // signature text.
    const std::string sig = out().substr(0, 86);
    ASSERT_EQ(sh(verify + " challenge -pubkey " + pub + " -message " + challengeFor("acme-tools", pub) +
                 " -signature " + sig),
              0)
        << err();

    file("m.json", kManifest);
    ASSERT_EQ(sh(conf_ + plugin() + " sign-manifest -key " + key + " -in m.json -out signed.json"), 0) << err();
    ASSERT_EQ(sh(verify + " manifest -pubkey " + pub + " -in signed.json -namespace acme-tools"), 0) << err();
    // ferok-verify prints the key ID it checked the manifest against, followed by a newline.
    const std::string keyId = out();
    EXPECT_EQ(keyId, plugin::KeyID("acme-tools", testutil::keyBytes(pub)) + "\n");
    // And by the checker that shares no code with ours.
    ASSERT_EQ(sh(std::string("/usr/bin/python3 ") + FEROK_SOURCE_DIR + "/tools/check_vectors.py --verify-manifest " +
                 pub + " signed.json"),
              0)
        << err() << out();
    // The independent checker must print the same key ID.
    EXPECT_EQ(out(), keyId);
}

TEST_F(Token, Failures) {
    file("m.json", kManifest);
    file("badpin", "9999\n");
    struct Row {
        const char* what;
        std::string key;
        // This field is the whole of stderr, so a row with a warning lists both lines in order.
        std::string err;  // all of standard error
    } rows[] = {
        {"no such module", "'pkcs11:token=ferok?module-path=/nonexistent/module.so'",
         "ferok-plugin: cannot load the PKCS#11 module /nonexistent/module.so: /nonexistent/module.so: cannot open "
         "shared object file: No such file or directory\n"},
        {"no such token", uri("token=other;object=sig"),
         "ferok-plugin: no PKCS#11 token matches the URI (tokens present: \"ferok\", \"\")\n"},
        {"no such object", uri("token=ferok;object=nope"),
         "ferok-plugin: no private key on token \"ferok\" matches the URI\n"},
        {"two keys match", uri("token=ferok"),
         "ferok-plugin: more than one private key on token \"ferok\" matches the URI: add object= or id=\n"},
        {"a key that is not Ed25519", uri("token=ferok;object=p256"),
         "ferok-plugin: the key on token \"ferok\" is not an Ed25519 key\n"},
        {"a wrong PIN", uri("token=ferok;object=sig", "&pin-source=badpin"),
         "ferok-plugin: wrong PIN for token \"ferok\"\n"},
        {"a PIN in the URI, wrong", uri("token=ferok;id=%01", "&pin-value=9999"),
         "ferok-plugin: warning: the PKCS#11 URI holds the PIN in the clear (pin-value); use pin-source=FILE, or "
         "leave the PIN out to be asked for it\nferok-plugin: wrong PIN for token \"ferok\"\n"},
        {"no terminal for the PIN", uri("token=ferok;object=sig", ""),
         "ferok-plugin: a terminal is needed for the PIN of token \"ferok\" (or give pin-source=FILE in the URI)\n"},
        {"an unsupported attribute", "'pkcs11:slot-id=1'",
         "ferok-plugin: the PKCS#11 URI attribute slot-id is not supported (token, manufacturer, serial, model, "
         "object, id and type are)\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // setsid runs the plugin without a controlling terminal, so the row without a PIN source
        // fails instead of prompting. env is needed because setsid execs a program, and the conf_
        // assignments must reach the plugin.
        EXPECT_EQ(sh("setsid env " + conf_ + plugin() + " sign-manifest -key " + r.key + " -in m.json -out signed.json"), 1);
        EXPECT_EQ(out(), "");
        EXPECT_EQ(err(), r.err);
    }
    // No failing row wrote the output file.
    EXPECT_NE(::access(path("signed.json").c_str(), F_OK), 0);
    // The PIN given in the URI, right: signed, with the warning.
    EXPECT_EQ(sh(conf_ + plugin() + " pubkey -key " + uri("token=ferok;object=sig", "&pin-value=1234")), 0);
    EXPECT_EQ(out().size(), 44u);
}

// ---- the CI recipes of docs/publisher.md ----

// The sh block that follows heading in docs/publisher.md, as written.
std::string docsBlock(const std::string& heading) {
    // Finds the first occurrence of heading, then the first ```sh fence after it. Either one
    // missing gives "".
    const std::string doc = readAll(std::string(FEROK_SOURCE_DIR) + "/docs/publisher.md");
    const size_t at = doc.find(heading);
    if (at == std::string::npos) return "";
    const size_t open = doc.find("```sh\n", at);
    if (open == std::string::npos) return "";
    // 6 is the length of the opening fence "```sh\n", so the block starts just after it.
    const size_t from = open + 6;
    // If there is no closing fence, find returns npos and substr takes the rest of the document.
    return doc.substr(from, doc.find("```\n", from) - from);
}

// The recipes' commands, one a line (comments dropped).
std::vector<std::string> docsCommands(const std::string& block) {
    std::vector<std::string> commands;
    std::istringstream lines(block);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#') commands.push_back(line);
    return commands;
}

// Each way the docs give to sign in CI with the key in a secret variable
// signs, run by bash with every command traced (set -x, as CI logs often
// are), and no line of the trace holds the key's text.
TEST_F(Elsewhere, DocsCiRecipesKeepTheKeyOutOfTheLog) {
    // The section must hold exactly two recipes. A changed count fails here instead of testing
    // only part of the docs.
    const std::vector<std::string> recipes = docsCommands(docsBlock("#### A key in CI, never on disk"));
    ASSERT_EQ(recipes.size(), 2u) << "the recipes of \"A key in CI\" in docs/publisher.md";
    // The directory of the built plugin goes first on PATH, so the recipes' bare ferok-plugin runs
    // this build.
    const std::string bin = std::string(FEROK_PLUGIN_BIN).substr(0, std::string(FEROK_PLUGIN_BIN).rfind('/'));
    for (const std::string& recipe : recipes) {
        SCOPED_TRACE(recipe);
        file("manifest.json", kManifest);
        file("recipe.sh", "set -x\n" + recipe + "\n");
        // The key text reaches the recipe only through the FEROK_PUBLISHER_KEY variable, as a CI
        // secret would.
        ASSERT_EQ(sh("PATH='" + bin + "':\"$PATH\" FEROK_PUBLISHER_KEY=" + testutil::kSeed1 + " bash recipe.sh"), 0)
            << err();
        const std::string trace = err();
        // set -x writes each command to stderr with a "+ " prefix. This checks that the signing
        // step ran and was traced.
        EXPECT_NE(trace.find("+ ferok-plugin sign-manifest"), std::string::npos) << trace;
        EXPECT_EQ(trace.find(testutil::kSeed1), std::string::npos) << trace;
        // The first 12 characters are also searched, which catches a partial leak of the key.
        EXPECT_EQ(trace.find(testutil::kSeed1.substr(0, 12)), std::string::npos) << trace;
        // The recipe must have signed manifest.json in place with the key of kPub1 under the
        // acme-tools namespace.
        ASSERT_EQ(sh(std::string(FEROK_VERIFY_BIN) + " manifest -pubkey " + testutil::kPub1 +
                     " -in manifest.json -namespace acme-tools"),
                  0)
            << err();
    }
}

// The docs' CI HSM recipe: the PIN from the CI's secret variable to a file
// only the job reads, then signing through the token, traced: no line of
// the trace holds the PIN.
TEST_F(Token, DocsCiRecipeKeepsThePinOutOfTheLog) {
    const std::string block = docsBlock("**A CI HSM.**");
    // The block is taken whole, so it is run as written, and it must read the PIN from a file.
    ASSERT_NE(block.find("pin-source="), std::string::npos) << "the CI HSM recipe in docs/publisher.md";
    // A PIN and a token label different from SetUp's, so the recipe's token cannot be confused
    // with the "ferok" token.
    const std::string pin = "86420";
    ASSERT_EQ(sh(conf_ + "softhsm2-util --init-token --free --label release --pin " + pin + " --so-pin 5678"), 0)
        << err();
    ASSERT_EQ(sh(conf_ + "pkcs11-tool --module " + kSoftHsm + " --token-label release --login --pin " + pin +
                 " --keypairgen --key-type EC:edwards25519 --label ferok --id 01"),
              0)
        << err();
    file("pin", pin + "\n");
    // Reads the new token's public key through a PIN file, for the final verification.
    ASSERT_EQ(sh(conf_ + plugin() + " pubkey -key 'pkcs11:token=release;object=ferok?module-path=" + kSoftHsm +
                 "&pin-source=pin'"),
              0)
        << err();
    const std::string pub = out().substr(0, 43);
    // Stands in for the CI's job-private temporary folder, into which the recipe writes the PIN
    // file.
    ASSERT_EQ(::mkdir(path("runner").c_str(), 0700), 0);
    file("manifest.json", kManifest);
    file("recipe.sh", "set -x\n" + block);
    const std::string bin = plugin().substr(0, plugin().rfind('/'));
    // HSM_PIN, HSM_MODULE and RUNNER_TEMP are the variables the recipe reads. conf_ makes its
    // module calls see the test's tokens.
    ASSERT_EQ(sh(conf_ + "PATH='" + bin + "':\"$PATH\" HSM_PIN=" + pin + " HSM_MODULE=" + kSoftHsm +
                 " RUNNER_TEMP='" + path("runner") + "' bash recipe.sh"),
              0)
        << err();
    EXPECT_NE(err().find("+ ferok-plugin sign-manifest"), std::string::npos) << err();
    // The PIN must not appear in any traced line, even though the recipe writes it to a file.
    EXPECT_EQ(err().find(pin), std::string::npos) << err();
    // The recipe must leave the PIN, with a trailing newline, in the runner folder.
    EXPECT_EQ(readAll(path("runner/pin")), pin + "\n");
    ASSERT_EQ(sh(std::string(FEROK_VERIFY_BIN) + " manifest -pubkey " + pub + " -in manifest.json -namespace acme-tools"),
              0)
        << err();
}

}  // namespace
}  // namespace ferok::cli
