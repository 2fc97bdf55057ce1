/*
 * Tests the ferok-key command and, through the built binaries, the parts of ferok-plugin and
 * ferok-verify that share its key files, passphrase prompts and help texts. Most tests fork a
 * binary. onTerminal runs it on a new pseudo-terminal and types the next input each time a prompt
 * ending in ": " appears, recording whether echo was off and how the terminal was left.
 * withoutTerminal runs it in a new session with standard input from /dev/null. inProcess calls run
 * directly, for refusals that come before any passphrase is needed. Files live in a per-test
 * temporary folder, and encrypted ones are made with cheap scrypt parameters so that derivation
 * stays quick.
 */
#include "main.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base64url/base64url.hpp"
#include "keyfile/keyfile.hpp"
#include "testutil/tempdir.hpp"
#include "testutil/testutil.hpp"

namespace ferok::keycli {
namespace {

using testutil::readAll;

// The exact usage line that ferok-key writes on standard error with no command or an unknown one.
// It is also the head of kCommandList, so a change to it shows up in both places.
const std::string kUsageLine =
    "usage: ferok-key new -out KEY | encrypt -in KEY -out ENCRYPTED | decrypt -in ENCRYPTED "
    "-out KEY | passphrase -in KEY | export-ssh -in KEY -out FILE\n";
// A wrong passphrase and a damaged file must give this same text, so the error alone never tells
// which of the two happened.
const std::string kUndecryptable =
    "cannot decrypt the key file: wrong passphrase or damaged file";
// The text for a failed open of /dev/tty. withoutTerminal's setsid leaves the child without a
// controlling terminal, and opening /dev/tty then fails with ENXIO, whose message is the one
// quoted here.
const std::string kNoTty = "a terminal is needed for the passphrase (open /dev/tty: no such device or address)";
// The advice text from keyfile, placed straight after kNoTty in the errors for encrypted keys run
// without a terminal.
const std::string kWithoutTty(keyfile::kWithoutTerminal);

// A command's own flags, as -h and help COMMAND list them.
std::string usageText(const std::string& word) {
    // Any word other than new, decrypt or passphrase gets encrypt's flag list, so only those four
    // commands are asked for here. The text of export-ssh is written out in full in
    // HelpThroughTheBuiltTools instead.
    const std::string head = "Usage of " + word + ":\n";
    if (word == "new") return head + "  -out string\n    \tkey file to write\n";
    if (word == "decrypt")
        return head + "  -in string\n    \tencrypted key file to read\n  -out string\n    \tplain key file to write\n";
    if (word == "passphrase") return head + "  -in string\n    \tencrypted key file\n";
    return head + "  -in string\n    \tplain key file to read\n  -out string\n    \tencrypted key file to write\n";
}

// What -h, help and --help print on standard output: the usage line, then one line for each
// subcommand, then the hint on per-command help and --version.
const std::string kCommandList =
    kUsageLine +
    "\ncommands:\n"
    "  new         make a key and keep it encrypted under a new passphrase\n"
    "  encrypt     encrypt a plain key file under a new passphrase\n"
    "  decrypt     write the plain key file of an encrypted one\n"
    "  passphrase  change the passphrase of an encrypted key file\n"
    "  export-ssh  write the key as an OpenSSH private key file, for ssh-add\n"
    "\n\"ferok-key help COMMAND\" or \"ferok-key COMMAND -h\" lists a command's flags; \"ferok-key --version\" "
    "prints the version.\n";

// Parameters that derive in microseconds, for files the tests make directly.
constexpr keyfile::Params kFast{4, 1, 1};

// An encrypted key file, of version 1 unless asked: the form whose public
// key ferok-plugin's pubkey still needs the passphrase for, so that the
// prompts below are reached through pubkey too.
std::string encryptedFile(const std::string& seedText, const std::string& passphrase,
                          keyfile::Params params = kFast, uint8_t version = 1) {
    // b.size() bytes are copied into the seed, so the text decoded by keyBytes must be no longer
    // than crypto::Seed.
    crypto::Seed seed;
    const auto b = testutil::keyBytes(seedText);
    std::memcpy(seed.data(), b.data(), b.size());
    // A fresh random salt and nonce on each call means two files made from the same seed and
    // passphrase still differ. If random bytes cannot be had, an empty string comes back.
    std::array<uint8_t, keyfile::kSaltSize> salt{};
    crypto::AeadNonce nonce{};
    if (!crypto::randomBytes(salt.data(), salt.size()) || !crypto::randomBytes(nonce.data(), nonce.size()))
        return std::string();
    // The parameters, salt, nonce and version are passed in explicitly, which lets tests make
    // version 1 files and files that derive quickly. Format renders the key file text, and a
    // failed encryption gives an empty string.
    auto key = keyfile::EncryptWith(seed, passphrase, params, salt, nonce, version);
    return key ? keyfile::Format(key.value()) : std::string();
}

// What a run of one of the tools left: its status, what it wrote on the
// terminal, on standard output and on standard error, and how the
// terminal was set at each prompt and after the run.
struct ToolRun {
    // The exit code, or 128 plus the signal number if the child was killed, as shells report it.
    // It stays -1 if forkpty failed.
    int status = -1;
    // tty is everything read from the master side, that is, the prompts and whatever the terminal
    // echoed.
    std::string tty, out, err;
    // Cleared if ECHO was still set on the terminal at the moment any input was about to be typed.
    bool echoOffAtEveryPrompt = true;
    // The number of inputs typed, one for each prompt seen, never more than were given.
    int prompts = 0;
    // The local mode flags read from the master once the child's output has ended. It stays 0 if
    // tcgetattr fails, so restored then reports false.
    tcflag_t lflagAfter = 0;
};

class KeyTool : public testing::Test {
protected:
    // An empty path means the temporary folder could not be made, and every path() below would
    // then name nothing usable.
    void SetUp() override {
        ASSERT_FALSE(tmp_.path().empty());
    }

    // A name inside this test's temporary folder.
    std::string path(const std::string& name) const { return tmp_.file(name); }
    // The content is written in binary mode, so line endings stay exactly as given.
    std::string file(const std::string& name, const std::string& content) const {
        std::ofstream(path(name), std::ios::binary) << content;
        // As keygen makes key files: no warning that others can read it.
        ::chmod(path(name).c_str(), 0600);
        return path(name);
    }
    bool exists(const std::string& name) const { return std::filesystem::exists(path(name)); }
    // Returns the permission bits, including setuid, setgid and sticky. It returns 0 when stat
    // fails, so a missing file never matches 0600.
    unsigned modeOf(const std::string& name) const {
        struct stat st {};
        return ::stat(path(name).c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }

    // Runs argv on a new pseudo-terminal, standard output and error going
    // to files; each time a prompt (text ending in ": ") shows, the next of
    // inputs is typed.
    ToolRun onTerminal(std::vector<std::string> argv, const std::vector<std::string>& inputs) {
        // r keeps status -1 and empty texts if forkpty fails.
        ToolRun r;
        int master = -1;
        const std::string outPath = path(".out"), errPath = path(".err");
        // forkpty makes the pseudo-terminal the child's controlling terminal and its standard
        // streams. execWithOutputs then moves only out and err to files, so the master carries
        // what the tool writes to /dev/tty, and standard input stays on the terminal.
        const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
        if (pid < 0) {
            ADD_FAILURE() << "forkpty: " << std::strerror(errno);
            return r;
        }
        if (pid == 0) {
            // The limits are set in the child before exec, so only the tool is bound, not the test
            // process. Soft and hard limits are both set to the given value.
            for (const auto& [resource, value] : limits_) {
                const rlimit limit{value, value};
                ::setrlimit(resource, &limit);
            }
            execWithOutputs(argv, outPath, errPath);
        }

        // sent counts the inputs typed so far. signalled makes sure at most one signal is sent per
        // run.
        size_t sent = 0;
        bool signalled = false;
        for (;;) {
            pollfd p{master, POLLIN, 0};
            // If nothing is written for 60 s, the tool is taken to be hung, for example waiting at
            // a prompt with no input left and no signal asked. It is killed and the loop ends.
            const int ready = ::poll(&p, 1, 60000);
            if (ready <= 0) {
                ADD_FAILURE() << "no output for 60 s; terminal so far: " << r.tty;
                ::kill(pid, SIGKILL);
                break;
            }
            char buf[512];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;  // EIO once the child has gone
            r.tty.append(buf, static_cast<size_t>(n));
            // Prompts are counted again over the whole terminal text after each read, because a
            // prompt can arrive split across two reads. Each ": " counts once. After "new
            // passphrase for F: " the count is 1, and after "repeat the new passphrase: " it is 2,
            // so the second input goes out only then.
            size_t prompts = 0;
            for (size_t at = r.tty.find(": "); at != std::string::npos; at = r.tty.find(": ", at + 2))
                ++prompts;
            // Echo is checked just before each input is written, so it reflects the mode the tool
            // set for that prompt.
            while (sent < prompts && sent < inputs.size()) {
                termios t{};
                if (::tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) != 0)
                    r.echoOffAtEveryPrompt = false;
                ++r.prompts;
                (void)!::write(master, inputs[sent].data(), inputs[sent].size());
                ++sent;
            }
            // A prompt with nothing left to type: the signal, if one is asked.
            if (signalAtPrompt_ != 0 && !signalled && prompts > sent && sent == inputs.size()) {
                ::kill(pid, signalAtPrompt_);
                signalled = true;
            }
        }
        // These are the settings the tool left on the terminal after its last output. restored
        // compares them with the cooked-mode flags.
        termios after{};
        if (::tcgetattr(master, &after) == 0) r.lflagAfter = after.c_lflag;
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(master);
        // For example, a child killed by SIGTERM (15) gives 143, which
        // SignalDuringPromptRestoresTheTerminal compares with 128 + c.sig.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // The output files are read only after waitpid, so everything the child wrote is already
        // in them.
        r.out = readAll(outPath);
        r.err = readAll(errPath);
        return r;
    }

    // Runs argv in a new session, so without a controlling terminal, with
    // standard input from /dev/null.
    ToolRun withoutTerminal(std::vector<std::string> argv) {
        ToolRun r;
        const std::string outPath = path(".out"), errPath = path(".err");
        const pid_t pid = ::fork();
        // In the child, setsid starts a new session with no controlling terminal, so the tool's
        // open of /dev/tty fails. /dev/null as standard input means any read of standard input
        // ends at once.
        if (pid == 0) {
            ::setsid();
            const int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, STDIN_FILENO);
            execWithOutputs(argv, outPath, errPath);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = readAll(outPath);
        r.err = readAll(errPath);
        return r;
    }

    // This runs only in a forked child. Both output files are truncated, so a run never sees an
    // earlier run's text. args point into argv's own strings, which is why argv is taken
    // non-const. If execv fails, _exit(127) ends the child without running the test process's exit
    // handlers, and 127 shows up as a wrong status.
    [[noreturn]] static void execWithOutputs(std::vector<std::string>& argv, const std::string& outPath,
                                             const std::string& errPath) {
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }

    struct Outcome {
        int status;
        std::string out, err;
    };
    // Calls run directly with string sinks, with no fork and no terminal, so only paths that
    // finish before any passphrase prompt can be tested this way.
    Outcome inProcess(const std::vector<std::string>& args) {
        StringSink out, err;
        const int status = run(args, out, err);
        return {status, out.data(), err.data()};
    }

    // Echo, canonical input and the signal keys must all be on again. A tool that left ECHO off
    // after its prompt fails this check.
    static bool restored(const ToolRun& r) {
        const tcflag_t want = ECHO | ICANON | ISIG;
        return (r.lflagAfter & want) == want;
    }

    // Each test gets its own fixture and so its own empty folder. Names such as "x" or "new.key"
    // can therefore be checked for absence without leftovers from other tests.
    testutil::TempDir tmp_{"ferok_key_test"};
    // Sent to the program run on a terminal at its first prompt that has no
    // input left; 0 for none.
    int signalAtPrompt_ = 0;
    // Resource limits of the programs run on a terminal.
    std::vector<std::pair<decltype(RLIMIT_AS), rlim_t>> limits_;
};

// Paths of the built binaries, given by the build as macros.
const std::string kKey = FEROK_KEY_BIN;
const std::string kPlugin = FEROK_PLUGIN_BIN;
const std::string kVerify = FEROK_VERIFY_BIN;

// A publisher's whole cycle: a new encrypted key, its public key, signing
// with it, and the same key decrypted, re-protected and encrypted again.
TEST_F(KeyTool, WholeCycle) {
    const std::string enc = path("publisher.key");
    // Each input ends in "\r", which the terminal in canonical mode turns into the end of the
    // line. The same passphrase is typed twice, once for the prompt and once for the repeat.
    ToolRun made = onTerminal({kKey, "new", "-out", enc}, {"s3cret pass\r", "s3cret pass\r"});
    ASSERT_EQ(made.status, 0) << made.err << made.tty;
    EXPECT_EQ(made.err, "");
    ASSERT_EQ(made.out.size(), 44u);
    const std::string pubLine = made.out;
    // The terminal holds only the two prompts and their line breaks. The typed passphrases never
    // appear because echo was off.
    EXPECT_EQ(made.tty, "new passphrase for " + enc + ": \r\nrepeat the new passphrase: \r\n");
    EXPECT_EQ(made.prompts, 2);
    EXPECT_TRUE(made.echoOffAtEveryPrompt);
    EXPECT_TRUE(restored(made));
    EXPECT_EQ(modeOf("publisher.key"), 0600u);
    const std::string encText = readAll(enc);
    // A file made by new has the fixed size and first line of version 2, and carries the real
    // parameters, log2N 17, r 8 and p 1, not kFast.
    ASSERT_EQ(encText.size(), keyfile::kEncryptedFileSizeV2);
    EXPECT_EQ(encText.substr(0, keyfile::kFirstLineV2.size()), keyfile::kFirstLineV2);
    auto parsed = keyfile::Parse(encText);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed.value().params.log2N, 17);
    EXPECT_EQ(parsed.value().params.r, 8u);
    EXPECT_EQ(parsed.value().params.p, 1u);

    // Its public key is in the clear: pubkey asks nothing, with or without
    // a terminal.
    ToolRun pub = onTerminal({kPlugin, "pubkey", "-key", enc}, {});
    EXPECT_EQ(pub.status, 0) << pub.err;
    EXPECT_EQ(pub.out, pubLine);
    EXPECT_EQ(pub.err, "");
    EXPECT_EQ(pub.tty, "");
    EXPECT_EQ(pub.prompts, 0);
    ToolRun pubAlone = withoutTerminal({kPlugin, "pubkey", "-key", enc});
    EXPECT_EQ(pubAlone.status, 0) << pubAlone.err;
    EXPECT_EQ(pubAlone.out, pubLine);

    // Signing asks.
    ToolRun challenge = onTerminal({kPlugin, "sign-challenge", "-key", enc, "-message", "x"}, {"s3cret pass\r"});
    EXPECT_EQ(challenge.tty, "passphrase for " + enc + ": \r\n");
    EXPECT_TRUE(challenge.echoOffAtEveryPrompt);
    EXPECT_TRUE(restored(challenge));

    // The plain file written by decrypt gets mode 0600 and holds the same key as the encrypted
    // file, which is shown by pubkey printing the same line for it.
    ToolRun dec = onTerminal({kKey, "decrypt", "-in", enc, "-out", path("plain.key")}, {"s3cret pass\r"});
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(dec.out, "");
    EXPECT_EQ(modeOf("plain.key"), 0600u);
    ASSERT_EQ(readAll(path("plain.key")).size(), 44u);
    ToolRun plainPub = withoutTerminal({kPlugin, "pubkey", "-key", path("plain.key")});
    EXPECT_EQ(plainPub.status, 0);
    EXPECT_EQ(plainPub.out, pubLine);

    // The encrypted key and its decrypted plain form sign identically.
    const std::string manifest = FEROK_PLUGIN_TESTDATA "/manifest.json";
    ToolRun signedEnc = onTerminal(
        {kPlugin, "sign-manifest", "-key", enc, "-in", manifest, "-out", path("enc.json")},
        {"s3cret pass\r"});
    ASSERT_EQ(signedEnc.status, 0) << signedEnc.err;
    ToolRun signedPlain = withoutTerminal(
        {kPlugin, "sign-manifest", "-key", path("plain.key"), "-in", manifest, "-out", path("plain.json")});
    ASSERT_EQ(signedPlain.status, 0) << signedPlain.err;
    EXPECT_NE(readAll(path("enc.json")).find("\"signature\""), std::string::npos);
    // The two signed manifests are compared byte for byte. This passes only if signing the same
    // key twice gives the same signature.
    EXPECT_EQ(readAll(path("enc.json")), readAll(path("plain.json")));
}

// Each scrypt derivation with the real parameters takes a noticeable
// fraction of a second, so these start from files made with cheap ones.
TEST_F(KeyTool, PassphraseChangeAndEncrypt) {
    // A version 1 file made with kFast, so that opening it with the old passphrase costs almost
    // nothing.
    const std::string enc = file("publisher.key", encryptedFile(testutil::kSeed1, "old one"));
    ASSERT_EQ(::chmod(enc.c_str(), 0600), 0);
    const std::string before = readAll(enc);

    // A new passphrase replaces the file, with the current parameters.
    ToolRun changed = onTerminal({kKey, "passphrase", "-in", enc},
                                 {"old one\r", "another one\r", "another one\r"});
    ASSERT_EQ(changed.status, 0) << changed.err;
    EXPECT_EQ(changed.out, "");
    EXPECT_EQ(changed.tty, "passphrase for " + enc + ": \r\nnew passphrase for " + enc +
                               ": \r\nrepeat the new passphrase: \r\n");
    EXPECT_TRUE(changed.echoOffAtEveryPrompt);
    EXPECT_EQ(modeOf("publisher.key"), 0600u);
    const std::string after = readAll(enc);
    EXPECT_NE(after, before);
    auto parsed = keyfile::Parse(after);
    ASSERT_TRUE(parsed);
    // The rewritten file uses the real log2N of 17, even though the file it replaces was made with
    // log2N 4.
    EXPECT_EQ(parsed.value().params.log2N, 17);
    // A version 1 file is written again in the current version.
    EXPECT_EQ(keyfile::Parse(before).value().version, 1);
    EXPECT_EQ(parsed.value().version, keyfile::kCurrentVersion);
    // The rewritten file still holds kSeed1's key. The input is typed only if pubkey asks for it.
    EXPECT_EQ(onTerminal({kPlugin, "pubkey", "-key", enc}, {"another one\r"}).out,
              testutil::kPub1 + "\n");
    // The replacement must not leave any temporary file behind, named with ".tmp-", in the folder.
    for (const auto& entry : std::filesystem::directory_iterator(tmp_.path()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos);

    // A plain file encrypted is the same key; the plain file stays.
    const std::string plain = file("plain.key", testutil::kSeed2 + "\n");
    ToolRun again = onTerminal({kKey, "encrypt", "-in", plain, "-out", path("again.key")},
                               {"third\r", "third\r"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(modeOf("again.key"), 0600u);
    EXPECT_EQ(readAll(plain), testutil::kSeed2 + "\n");
    EXPECT_TRUE(keyfile::IsEncrypted(readAll(path("again.key"))));
    EXPECT_EQ(onTerminal({kPlugin, "pubkey", "-key", path("again.key")}, {"third\r"}).out,
              testutil::kPub2 + "\n");
}

TEST_F(KeyTool, WrongPassphraseAndDamagedFileGiveOneMessage) {
    const std::string good = encryptedFile(testutil::kSeed1, "right");
    std::string damaged = good;
    // Another base64url character inside the sealed seed: well-formed, so
    // only the tag can tell, after the passphrase was asked.
    char& c = damaged[keyfile::kFirstLine.size() + 60];
    // The character always changes: an 'A' becomes 'B', and anything else becomes 'A'.
    c = c == 'A' ? 'B' : 'A';
    file("good.key", good);
    file("damaged.key", damaged);

    // Each case is typed exactly one passphrase and must fail after that single prompt, with the
    // message prefixed by the name of its own tool.
    struct Case {
        std::string name;
        std::vector<std::string> argv;
        std::string passphrase, err;
    } cases[] = {
        {"wrong passphrase", {kPlugin, "pubkey", "-key", path("good.key")}, "wrong\r",
         "ferok-plugin: " + kUndecryptable + "\n"},
        {"damaged file", {kPlugin, "pubkey", "-key", path("damaged.key")}, "right\r",
         "ferok-plugin: " + kUndecryptable + "\n"},
        {"sign-challenge", {kPlugin, "sign-challenge", "-key", path("good.key"), "-message", "x"},
         "wrong\r", "ferok-plugin: " + kUndecryptable + "\n"},
        {"decrypt", {kKey, "decrypt", "-in", path("good.key"), "-out", path("out.key")}, "wrong\r",
         "ferok-key: " + kUndecryptable + "\n"},
        {"passphrase", {kKey, "passphrase", "-in", path("damaged.key")}, "right\r",
         "ferok-key: " + kUndecryptable + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ToolRun r = onTerminal(c.argv, {c.passphrase});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.prompts, 1);
        EXPECT_TRUE(restored(r));
        // The decrypt case must not create out.key when the passphrase is wrong. No other case
        // writes that name.
        EXPECT_FALSE(exists("out.key"));
    }
    // Neither file is changed, not even by the passphrase command run on the damaged file.
    EXPECT_EQ(readAll(path("good.key")), good);
    EXPECT_EQ(readAll(path("damaged.key")), damaged);

    // Erasing and killing the line are honoured; the right passphrase then opens it.
    ToolRun edited = onTerminal({kPlugin, "pubkey", "-key", path("good.key")}, {"xx\x15rig\x7fght\r"});
    // The typed bytes work out as follows: "xx" and then Ctrl-U clears the line; "rig" and then
    // DEL removes the g, leaving "ri"; "ght" then makes "right".
    EXPECT_EQ(edited.status, 0) << edited.err;
    EXPECT_EQ(edited.out, testutil::kPub1 + "\n");
}

TEST_F(KeyTool, CancelledPromptRestoresTheTerminal) {
    file("enc.key", encryptedFile(testutil::kSeed1, "right"));
    struct Case {
        std::string name;
        std::vector<std::string> argv;
        std::vector<std::string> inputs;
        std::string err;
        std::string mustNotExist;
    } cases[] = {
        {"ctrl-c", {kPlugin, "pubkey", "-key", path("enc.key")}, {"rig\x03"},
         "ferok-plugin: passphrase entry cancelled\n", ""},
        {"ctrl-backslash", {kPlugin, "pubkey", "-key", path("enc.key")}, {"\x1c"},
         "ferok-plugin: passphrase entry cancelled\n", ""},
        {"ctrl-d on an empty line", {kPlugin, "pubkey", "-key", path("enc.key")}, {"\x04"},
         "ferok-plugin: passphrase entry cancelled\n", ""},
        {"ctrl-c at the repeat", {kKey, "new", "-out", path("new.key")}, {"abc\r", "\x03"},
         "ferok-key: passphrase entry cancelled\n", "new.key"},
        {"empty new passphrase", {kKey, "new", "-out", path("new.key")}, {"\r"},
         "ferok-key: the new passphrase must not be empty\n", "new.key"},
        {"different repeat", {kKey, "new", "-out", path("new.key")}, {"abc\r", "abd\r"},
         "ferok-key: the two passphrases differ\n", "new.key"},
        {"different new passphrase", {kKey, "passphrase", "-in", path("enc.key")},
         {"right\r", "one\r", "two\r"}, "ferok-key: the two passphrases differ\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ToolRun r = onTerminal(c.argv, c.inputs);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        // Each run must stop at the prompt of its last input. For example, "empty new passphrase"
        // types one input and must fail without asking for the repeat.
        EXPECT_EQ(r.prompts, static_cast<int>(c.inputs.size()));
        EXPECT_TRUE(r.echoOffAtEveryPrompt);
        EXPECT_TRUE(restored(r));
        // A cancelled or refused new must not leave the key file behind.
        if (!c.mustNotExist.empty()) {
            EXPECT_FALSE(exists(c.mustNotExist));
        }
    }
    // Nothing typed is ever echoed.
    ToolRun r = onTerminal({kPlugin, "pubkey", "-key", path("enc.key")}, {"right\r"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.tty.find("right"), std::string::npos);
}

// A signal from another process during a prompt ends the run as that
// signal does, with the terminal put back.
TEST_F(KeyTool, SignalDuringPromptRestoresTheTerminal) {
    file("enc.key", encryptedFile(testutil::kSeed1, "right"));
    struct Case {
        std::string name;
        std::vector<std::string> argv;
        int sig;
    } cases[] = {
        {"ferok-plugin, SIGTERM", {kPlugin, "pubkey", "-key", path("enc.key")}, SIGTERM},
        {"ferok-plugin, SIGHUP", {kPlugin, "pubkey", "-key", path("enc.key")}, SIGHUP},
        {"ferok-plugin, SIGINT", {kPlugin, "pubkey", "-key", path("enc.key")}, SIGINT},
        {"ferok-key, SIGTERM", {kKey, "new", "-out", path("new.key")}, SIGTERM},
        {"ferok-plugin, SIGQUIT", {kPlugin, "pubkey", "-key", path("enc.key")}, SIGQUIT},
        {"ferok-plugin, SIGUSR1", {kPlugin, "pubkey", "-key", path("enc.key")}, SIGUSR1},
        {"ferok-key, SIGALRM", {kKey, "new", "-out", path("new.key")}, SIGALRM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No inputs are given, so the signal is sent at the first prompt that appears.
        signalAtPrompt_ = c.sig;
        ToolRun r = onTerminal(c.argv, {});
        // A status of 128 plus the signal number means the child was ended by the signal itself
        // and did not simply exit.
        EXPECT_EQ(r.status, 128 + c.sig);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(restored(r));
    }
    // Neither new run that was signalled has created the key file.
    EXPECT_FALSE(exists("new.key"));
}

TEST_F(KeyTool, NoTerminal) {
    file("enc.key", encryptedFile(testutil::kSeed1, "right"));
    // The same key in the version 2 form, whose public key is read without the passphrase.
    file("enc2.key", encryptedFile(testutil::kSeed1, "right", kFast, 2));
    file("plain.key", testutil::kSeed1 + "\n");
    struct Case {
        std::string name;
        std::vector<std::string> argv;
        int status;
        std::string out, err;
    } cases[] = {
        {"pubkey of a version 1 file", {kPlugin, "pubkey", "-key", path("enc.key")}, 1, "",
         "ferok-plugin: key file is encrypted: " + kNoTty + kWithoutTty +
             "; or rewrite the file in the current form, whose public key is read without the passphrase: "
             "ferok-key passphrase -in " + path("enc.key") + "\n"},
        {"pubkey of a version 2 file", {kPlugin, "pubkey", "-key", path("enc2.key")}, 0, testutil::kPub1 + "\n", ""},
        {"sign-manifest",
         {kPlugin, "sign-manifest", "-key", path("enc.key"), "-in", FEROK_PLUGIN_TESTDATA "/manifest.json"},
         1, "", "ferok-plugin: key file is encrypted: " + kNoTty + kWithoutTty + "\n"},
        {"sign-manifest, version 2",
         {kPlugin, "sign-manifest", "-key", path("enc2.key"), "-in", FEROK_PLUGIN_TESTDATA "/manifest.json"},
         1, "", "ferok-plugin: key file is encrypted: " + kNoTty + kWithoutTty + "\n"},
        {"export-ssh", {kKey, "export-ssh", "-in", path("enc.key"), "-out", path("new.key")}, 1, "",
         "ferok-key: key file is encrypted: " + kNoTty + kWithoutTty + "\n"},
        {"a plain key needs none", {kPlugin, "pubkey", "-key", path("plain.key")}, 0,
         testutil::kPub1 + "\n", ""},
        {"new", {kKey, "new", "-out", path("new.key")}, 1, "", "ferok-key: " + kNoTty + "\n"},
        {"encrypt", {kKey, "encrypt", "-in", path("plain.key"), "-out", path("new.key")}, 1, "",
         "ferok-key: " + kNoTty + "\n"},
        {"decrypt", {kKey, "decrypt", "-in", path("enc.key"), "-out", path("new.key")}, 1, "",
         "ferok-key: " + kNoTty + "\n"},
        {"passphrase", {kKey, "passphrase", "-in", path("enc.key")}, 1, "",
         "ferok-key: " + kNoTty + "\n"},
    };
    // Every run is made without a terminal. Prompting tools must fail with kNoTty, and none may
    // create new.key.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ToolRun r = withoutTerminal(c.argv);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(exists("new.key"));
    }
}

// Without a terminal, as in CI, an encrypted key's passphrase comes from
// the file or descriptor its spec names; the passphrase is never printed.
TEST_F(KeyTool, PassphraseFromAFileOrADescriptor) {
    // In UTF-8, ä takes two bytes, so this passphrase tests that non-ASCII bytes are passed on
    // unchanged. old.key is the version 1 form of the same key.
    const std::string enc = file("enc.key", encryptedFile(testutil::kSeed1, "pässphrase", kFast, 2));
    const std::string old = file("old.key", encryptedFile(testutil::kSeed1, "pässphrase"));
    const std::string pp = file("pp", "pässphrase\n");
    const std::string wrong = file("wrong", "pass\n");
    const std::string manifest = FEROK_PLUGIN_TESTDATA "/manifest.json";
    file("plain.key", testutil::kSeed1 + "\n");
    // The signed output of the plain key is the reference that every successful encrypted run
    // below must match.
    ToolRun plain = withoutTerminal({kPlugin, "sign-manifest", "-key", path("plain.key"), "-in", manifest});
    ASSERT_EQ(plain.status, 0) << plain.err;

    // A pipe whose read end the tool inherits, holding the passphrase.
    int fds[2];
    // "pässphrase\n" is 1 + 2 + 8 + 1 = 12 bytes. The write end is closed before any run, so the
    // tool reads the passphrase and then end of file. Only one row reads the pipe, because that
    // read drains it.
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "pässphrase\n", 12), 12);
    ::close(fds[1]);
    // The read end is created without close-on-exec, so the forked tool inherits it under this
    // same number.
    const std::string fd = std::to_string(fds[0]);

    struct Row {
        const char* what;
        std::string key;
        int status;
        std::string err;
    } rows[] = {
        {"a file", enc + "?passphrase-source=" + pp, 0, ""},
        {"a file: URI, version 1", old + "?passphrase-source=file:" + pp, 0, ""},
        {"a descriptor", enc + "?passphrase-fd=" + fd, 0, ""},
        {"a missing file", enc + "?passphrase-source=" + path("none"), 1,
         "ferok-plugin: cannot read the passphrase (passphrase-source): open " + path("none") +
             ": no such file or directory\n"},
        {"a descriptor not open", enc + "?passphrase-fd=999", 1,
         "ferok-plugin: cannot read the passphrase (passphrase-fd=999): read fd 999: bad file descriptor\n"},
        {"a wrong passphrase", enc + "?passphrase-source=" + wrong, 1, "ferok-plugin: " + kUndecryptable + "\n"},
        {"a malformed query", enc + "?passphrase-file=" + pp, 1,
         "ferok-plugin: the key's passphrase-... query is malformed: use PATH?passphrase-source=FILE or "
         "PATH?passphrase-fd=N\n"},
        {"a plain key file: the source is not read", path("plain.key") + "?passphrase-source=" + path("none"), 0, ""},
    };
    // Each row also checks that the passphrase text never shows up in the error output.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ToolRun run = withoutTerminal({kPlugin, "sign-manifest", "-key", r.key, "-in", manifest});
        EXPECT_EQ(run.status, r.status);
        EXPECT_EQ(run.err, r.err);
        // A successful run prints exactly what the plain key printed, since both hold kSeed1.
        EXPECT_EQ(run.out, r.status == 0 ? plain.out : "");
        EXPECT_EQ(run.err.find("pässphrase"), std::string::npos);
    }
    ::close(fds[0]);
    // The key file's own checks see the file, not the spec.
    ToolRun same = withoutTerminal(
        {kPlugin, "sign-manifest", "-key", enc + "?passphrase-source=" + pp, "-in", manifest, "-out", enc});
    // -out names the key file itself. It is refused, showing that the comparison uses the path
    // with the query part removed.
    EXPECT_EQ(same.status, 1);
    EXPECT_EQ(same.err, "ferok-plugin: -out must not be the key file\n");
    // pubkey of a version 1 file reads the source too.
    ToolRun pub = withoutTerminal({kPlugin, "pubkey", "-key", old + "?passphrase-source=" + pp});
    EXPECT_EQ(pub.status, 0) << pub.err;
    EXPECT_EQ(pub.out, testutil::kPub1 + "\n");
}

// A key file read whole must be a file: a FIFO or a device is refused
// before any prompt, and no FIFO is waited on.
TEST_F(KeyTool, FifosAndDevicesRefusedBeforeThePrompt) {
    // Opening a FIFO for reading would block until a writer appears. A refusal that waited on it
    // would show as onTerminal's 60 s timeout.
    const std::string fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string isFifo = " is a FIFO or a pipe, not a key file: ferok-key reads a key file whole, from the file itself\n";
    struct Row {
        std::vector<std::string> argv;
        std::string err;
    } rows[] = {
        {{kKey, "passphrase", "-in", fifo}, "ferok-key: " + fifo + isFifo},
        {{kKey, "encrypt", "-in", fifo, "-out", path("x")}, "ferok-key: " + fifo + isFifo},
        {{kKey, "decrypt", "-in", fifo, "-out", path("x")}, "ferok-key: " + fifo + isFifo},
        {{kKey, "export-ssh", "-in", fifo, "-out", path("x")}, "ferok-key: " + fifo + isFifo},
        {{kKey, "passphrase", "-in", "/dev/null"},
         "ferok-key: /dev/null is a device, not a key file: ferok-key reads a key file whole, from the file itself\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.argv));
        // No inputs are given. A prompt shown before the refusal would make prompts non-zero and
        // tty non-empty.
        ToolRun run = onTerminal(r.argv, {});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, r.err);
        EXPECT_EQ(run.prompts, 0);
        EXPECT_EQ(run.tty, "");
        EXPECT_FALSE(exists("x"));
    }
}

// A folder on the way to the new file that is another user's link in a
// folder others can write to is refused before any prompt.
TEST_F(KeyTool, PlantedFolderLinkRefusedBeforeThePrompt) {
    // Only root can give the link another owner with lchown.
    if (::geteuid() != 0) GTEST_SKIP() << "a link of another user needs root";
    const std::string shared = path("shared"), victim = path("victim");
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    // chmod after mkdir sets 0777 in full, whatever the umask took away.
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(victim.c_str(), 0700), 0);
    const std::string link = shared + "/build";
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    // The link is given a user and group other than root's, in a folder anyone can write to, which
    // is the case the tool must refuse.
    ASSERT_EQ(::lchown(link.c_str(), 4242, 4242), 0);
    const std::string plain = file("plain.key", testutil::kSeed1 + "\n");
    const std::string why = " that another user owns in a folder others can write to (remove it, or write elsewhere)\n";
    struct Row {
        std::vector<std::string> argv;
        std::string out;
    } rows[] = {
        {{kKey, "new", "-out", link + "/new.key"}, link + "/new.key"},
        {{kKey, "encrypt", "-in", plain, "-out", link + "/new.key"}, link + "/new.key"},
        {{kKey, "export-ssh", "-in", plain, "-out", link + "/id"}, link + "/id"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.argv));
        ToolRun run = onTerminal(r.argv, {});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "ferok-key: open " + r.out + ": not following the symbolic link " + link + why);
        EXPECT_EQ(run.prompts, 0);
    }
    // Nothing was written through the link into victim.
    EXPECT_TRUE(std::filesystem::is_empty(victim));
}

// A planted file asking for more than the bounds is refused before the
// prompt: without a terminal the bounds are reported, not the terminal, and
// on one no prompt shows.
TEST_F(KeyTool, OutOfBoundsParametersRefusedAtOnce) {
    // Each case breaks at least one bound. {17,8,64} has p 64, above 4. For {20,8,1}, N*r*p is
    // 2^23, above 2^22, and memory is 128*8*2^20 bytes, 1 GiB. For comparison, the default
    // {17,8,1} gives 2^20 and 128 MiB.
    struct Case {
        keyfile::Params params;
        std::string err;
    } cases[] = {
        {{30, 8, 1}, "encrypted key file has scrypt parameters out of bounds: N=2^30, r=8, p=1 "
                     "(at most 512 MiB of memory, r at most 32, p at most 4 and N*r*p at most 2^22)"},
        {{20, 8, 1}, "encrypted key file has scrypt parameters out of bounds: N=2^20, r=8, p=1 "
                     "(at most 512 MiB of memory, r at most 32, p at most 4 and N*r*p at most 2^22)"},
        {{17, 8, 64}, "encrypted key file has scrypt parameters out of bounds: N=2^17, r=8, p=64 "
                      "(at most 512 MiB of memory, r at most 32, p at most 4 and N*r*p at most 2^22)"},
        {{10, 0x40000000, 1}, "encrypted key file has scrypt parameters out of bounds: N=2^10, "
                              "r=1073741824, p=1 (at most 512 MiB of memory, r at most 32, p at most 4 and N*r*p at most 2^22)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        // Only the parameters are set, so nothing real is sealed. The refusal has to come from
        // reading the parameters alone.
        keyfile::EncryptedKey key;
        key.params = c.params;
        file("hostile.key", keyfile::Format(key));
        // Without a terminal, the bounds error is reported rather than kNoTty, so the parameters
        // are checked before /dev/tty is opened.
        ToolRun r = withoutTerminal({kPlugin, "pubkey", "-key", path("hostile.key")});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "ferok-plugin: " + c.err + "\n");
        // On a terminal, no prompt shows, so the "x\r" input is never typed.
        ToolRun t = onTerminal({kPlugin, "pubkey", "-key", path("hostile.key")}, {"x\r"});
        EXPECT_EQ(t.prompts, 0);
        EXPECT_EQ(t.tty, "");
        EXPECT_EQ(t.err, "ferok-plugin: " + c.err + "\n");
        ToolRun d = withoutTerminal({kKey, "decrypt", "-in", path("hostile.key"), "-out", path("out.key")});
        EXPECT_EQ(d.err, "ferok-key: " + c.err + "\n");
        EXPECT_FALSE(exists("out.key"));
    }
}

// scrypt with the real parameters needs 128 MiB; under a smaller address
// space limit both tools fail plainly, and no key file is left behind.
TEST_F(KeyTool, OutOfMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer cannot run under an address space limit";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "AddressSanitizer cannot run under an address space limit";
#endif
#endif
    // Never opened: the derivation fails before the tag is checked. Of
    // version 1, so that pubkey derives too.
    keyfile::EncryptedKey key;
    // Version 1, so pubkey has to derive the key and cannot read it in the clear. The empty sealed
    // part is never reached.
    key.version = 1;
    key.params = keyfile::kDefaultParams;
    file("enc.key", keyfile::Format(key));
    // A 100 MiB address space is below the 128 MiB that the default parameters need.
    limits_ = {{RLIMIT_AS, 100u << 20}};
    ToolRun plugin = onTerminal({kPlugin, "pubkey", "-key", path("enc.key")}, {"right\r"});
    EXPECT_EQ(plugin.status, 1);
    EXPECT_EQ(plugin.out, "");
    EXPECT_EQ(plugin.err, "ferok-plugin: out of memory\n");
    // new derives with the same default parameters, fails the same way, and must not leave new.key
    // behind.
    ToolRun made = onTerminal({kKey, "new", "-out", path("new.key")}, {"abc\r", "abc\r"});
    EXPECT_EQ(made.status, 1);
    EXPECT_EQ(made.out, "");
    EXPECT_EQ(made.err, "ferok-key: out of memory\n");
    EXPECT_FALSE(exists("new.key"));
}

// A key file that cannot be written whole is removed again.
TEST_F(KeyTool, IncompleteKeyFileRemoved) {
    // 100 bytes of the 145 can be written; the error line still fits.
    limits_ = {{RLIMIT_FSIZE, 100}};
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, so status 1 with EFBIG's message means the tool
    // reported the failed write instead of dying from the signal.
    ToolRun made = onTerminal({kKey, "new", "-out", path("new.key")}, {"abc\r", "abc\r"});
    EXPECT_EQ(made.status, 1);
    EXPECT_EQ(made.out, "");
    EXPECT_EQ(made.err, "ferok-key: write " + path("new.key") + ": file too large\n");
    EXPECT_FALSE(exists("new.key"));
}

// Everything that fails before a passphrase is needed, in process.
// text with every run of white space (a line break of the page's source
// included) made one space.
std::string oneLine(const std::string& text) {
    // Runs of spaces, newlines and tabs become one space. For example, "a\n  b" becomes "a b", and
    // leading white space becomes a single leading space.
    std::string s;
    for (char c : text) {
        const bool space = c == ' ' || c == '\n' || c == '\t';
        if (!space) {
            s.push_back(c);
        } else if (s.empty() || s.back() != ' ') {
            s.push_back(' ');
        }
    }
    return s;
}

// What the manual pages say of the command lines, run: each row is a
// claim as the page's source writes it, and a command line it speaks of
// with the status and the stream it says.
TEST_F(KeyTool, ManualPagesSayWhatTheToolsDo) {
    const std::string manifest = std::string(FEROK_PLUGIN_TESTDATA) + "/manifest.json";
    const std::string plain = file("plain.key", testutil::kSeed1 + "\n");
    // Which standard stream a claim says gets the text; kNone means neither stream does.
    enum Stream { kNone, kOut, kErr };
    struct Claim {
        const char* page;
        std::string text;
        std::vector<std::string> argv;
        int status;
        Stream written;  // the stream that gets text (the other gets none)
    } claims[] = {
        // ferok-key
        {"ferok-key.1", "After the subcommand: print its flags on standard output and\nexit with status 0.",
         {kKey, "new", "-h"}, 0, kOut},
        {"ferok-key.1", "After the subcommand: print its flags on standard output and\nexit with status 0.",
         {kKey, "passphrase", "--help"}, 0, kOut},
        {"ferok-key.1", "print the commands on standard output (status 0)", {kKey, "-h"}, 0, kOut},
        {"ferok-key.1", "print the commands on standard output (status 0)", {kKey, "help"}, 0, kOut},
        {"ferok-key.1", "Each subcommand takes only its own flags", {kKey, "passphrase", "-in", plain, "-out", path("y")},
         2, kErr},
        {"ferok-key.1", "Each subcommand takes only its own flags", {kKey, "new", "-in", plain}, 2, kErr},
        {"ferok-key.1", "and so is a\nword left after the flags.", {kKey, "passphrase", "-in", plain, "stray"}, 2, kErr},
        {"ferok-key.1", "Usage error: no or an unknown subcommand (the usage line is written to\nstandard error)",
         {kKey}, 2, kErr},
        {"ferok-key.1", "Usage error: no or an unknown subcommand (the usage line is written to\nstandard error)",
         {kKey, "renew"}, 2, kErr},
        {"ferok-key.1", ".B \\-\\-version\nthe version.", {kKey, "--version"}, 0, kOut},
        // ferok-plugin: the flag list goes to standard error with status 2,
        // and a flag a subcommand does not read is ignored.
        {"ferok-plugin.1", "After the subcommand: print the flags and exit with status 2.",
         {kPlugin, "sign-manifest", "-h"}, 2, kErr},
        {"ferok-plugin.1", "Every subcommand accepts every flag and ignores those it does not use.",
         {kPlugin, "pubkey", "-key", plain, "-in", "unused", "-message", "unused", "-out", path("unused")}, 0, kOut},
        {"ferok-plugin.1", "The flags end at the first word that is not a flag",
         {kPlugin, "keygen", "stray", "-out", path("k")}, 1, kErr},
        // ferok-verify
        {"ferok-verify.1", "After the command: print its flags on standard output and exit with\nstatus 0.",
         {kVerify, "check", "-h"}, 0, kOut},
        {"ferok-verify.1", "Prints the commands, one line each, on standard output; status 0.", {kVerify, "--help"},
         0, kOut},
        {"ferok-verify.1", "Each command takes only its own flags; another is a usage error",
         {kVerify, "check", "-in", manifest, "-pubkey", testutil::kPub1}, 2, kErr},
        {"ferok-verify.1", "Given empty, it is a usage error",
         {kVerify, "manifest", "-pubkey", testutil::kPub1, "-in", manifest, "-namespace", ""}, 2, kErr},
        {"ferok-verify.1", "Exit status 0 when it would sign the manifest unchanged, 1 otherwise.",
         {kVerify, "check", "-in", manifest}, 0, kOut},
    };
    for (Claim& c : claims) {
        SCOPED_TRACE(std::string(c.page) + ": " + c.text);
        // Both the page and the claim are collapsed with oneLine, so a line break in the page
        // source does not hide a claim that still stands.
        EXPECT_NE(oneLine(readAll(std::string(FEROK_MAN_DIR) + "/" + c.page)).find(oneLine(c.text)), std::string::npos)
            << "the page no longer says so";
        // Every command line is run without a terminal, so any of them that reached a prompt would
        // fail with kNoTty and not hang.
        ToolRun r = withoutTerminal(c.argv);
        EXPECT_EQ(r.status, c.status) << r.err;
        // Exactly the stream the claim names must have text, and the other must be empty.
        EXPECT_EQ(r.out.empty(), c.written != kOut) << r.out;
        EXPECT_EQ(r.err.empty(), c.written != kErr) << r.err;
    }
    // None of the runs may create y, k or unused: the usage errors, keygen's stray word, and
    // pubkey ignoring -out.
    EXPECT_FALSE(exists("y"));
    EXPECT_FALSE(exists("k"));
    EXPECT_FALSE(exists("unused"));
}

// A public key where a key file belongs, as -in or as the name of the key
// file to write, is refused before anything is read, asked or written; a
// PKCS#11 URI given as a path is never quoted, for it may hold the PIN.
TEST_F(KeyTool, PublicKeysAndUrisWhereKeyFilesBelong) {
    const std::string pub = file("publisher.pub", testutil::kPub1 + "\n");
    const std::string plain = file("plain.key", testutil::kSeed1 + "\n");
    const std::string refusedPub = "ferok-key: " + pub +
                                   " looks like a public key (its name ends in .pub): -in takes the private key "
                                   "file keygen or ferok-key new wrote\n";
    const std::string refusedOut =
        "ferok-key: -out names a .pub file, the name of a public key: name the private key file otherwise "
        "(e.g. publisher.key)\n";
    // A URI carrying a PIN value, used as a path. Each error must replace it with "a PKCS#11 URI
    // (not shown)".
    const std::string uri = "pkcs11:token=release;object=ferok?pin-value=4321";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"encrypt", "-in", pub, "-out", path("x")}, refusedPub},
        {{"decrypt", "-in", pub, "-out", path("x")}, refusedPub},
        {{"passphrase", "-in", pub}, refusedPub},
        {{"export-ssh", "-in", pub, "-out", path("x")}, refusedPub},
        {{"new", "-out", path("x.pub")}, refusedOut},
        {{"encrypt", "-in", plain, "-out", path("x.pub")}, refusedOut},
        {{"decrypt", "-in", plain, "-out", path("x.pub")}, refusedOut},
        {{"export-ssh", "-in", plain, "-out", path("x.pub")}, refusedOut},
        {{"encrypt", "-in", uri, "-out", path("x")},
         "ferok-key: open a PKCS#11 URI (not shown): no such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Outcome o = inProcess(c.args);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, c.err);
        // The PIN digits must never reach the error output.
        EXPECT_EQ(o.err.find("4321"), std::string::npos);
        EXPECT_FALSE(exists("x"));
        EXPECT_FALSE(exists("x.pub"));
    }
    EXPECT_EQ(readAll(pub), testutil::kPub1 + "\n");
    // A URI left over after the flags, or where the command belongs.
    Outcome stray = inProcess({"passphrase", "-in", plain, uri});
    EXPECT_EQ(stray.status, 2);
    // rfind with position 0 checks that the error starts with the given text, and the tail of the
    // usage text is left unchecked.
    EXPECT_EQ(stray.err.rfind("ferok-key passphrase: unexpected argument a PKCS#11 URI (not shown) (every value", 0), 0u)
        << stray.err;
    Outcome command = inProcess({uri});
    EXPECT_EQ(command.status, 2);
    EXPECT_EQ(command.err, "ferok-key: unknown command a PKCS#11 URI (not shown)\n" + kUsageLine);
    EXPECT_EQ(stray.err.find("4321"), std::string::npos);
}

// Exporting again (the agent restarted, the private file removed once
// ssh-add had it) keeps a FILE.pub that is already this key's line; any
// other FILE.pub is refused before anything is written.
TEST_F(KeyTool, ExportSshAgainKeepsAnIdenticalPub) {
    const std::string plain = file("plain.key", testutil::kSeed1 + "\n");
    const std::string other = file("other.key", testutil::kSeed2 + "\n");
    // The first export makes both the private key file id and id.pub.
    Outcome first = inProcess({"export-ssh", "-in", plain, "-out", path("id")});
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string line = readAll(path("id.pub"));
    ASSERT_FALSE(line.empty());
    // Removing id is what a user does once ssh-add has loaded it, and it leaves id.pub behind.
    std::filesystem::remove(path("id"));

    Outcome again = inProcess({"export-ssh", "-in", plain, "-out", path("id")});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, first.out);
    EXPECT_EQ(again.err, "");
    EXPECT_TRUE(exists("id"));
    // id.pub is kept as it was and is not written again.
    EXPECT_EQ(readAll(path("id.pub")), line);
    std::filesystem::remove(path("id"));

    // Another key's line, a changed line, or something not a file: refused.
    Outcome otherKey = inProcess({"export-ssh", "-in", other, "-out", path("id")});
    EXPECT_EQ(otherKey.status, 1);
    EXPECT_EQ(otherKey.err, "ferok-key: open " + path("id.pub") + ": file exists\n");
    // The same line with an extra newline no longer matches exactly, so it counts as another file.
    file("id.pub", line + "\n");
    Outcome changed = inProcess({"export-ssh", "-in", plain, "-out", path("id")});
    EXPECT_EQ(changed.status, 1);
    EXPECT_EQ(changed.err, "ferok-key: open " + path("id.pub") + ": file exists\n");
    std::filesystem::remove(path("id.pub"));
    // A folder named id.pub is refused in the same way as a file that differs.
    std::filesystem::create_directory(path("id.pub"));
    Outcome folder = inProcess({"export-ssh", "-in", plain, "-out", path("id")});
    EXPECT_EQ(folder.status, 1);
    EXPECT_EQ(folder.err, "ferok-key: open " + path("id.pub") + ": file exists\n");
    // Each refused run failed before the private key file was written.
    EXPECT_FALSE(exists("id"));
}

TEST_F(KeyTool, FrontEndAndRefusalsBeforeThePrompt) {
    const std::string enc = file("enc.key", encryptedFile(testutil::kSeed1, "x"));
    const std::string plain = file("plain.key", testutil::kSeed1 + "\n");
    const std::string junk = file("junk.key", "not a key\n");
    const std::string existing = file("existing.key", "keep me");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
        // out defaults to empty, so only the help and version rows give it.
        std::string out = "";
    } cases[] = {
        {{}, 2, kUsageLine},
        {{"-h"}, 0, "", kCommandList},
        {{"help"}, 0, "", kCommandList},
        {{"--help"}, 0, "", kCommandList},
        {{"--version"}, 0, "", "ferok-key " FEROK_TEST_VERSION "\n"},
        {{"help", "passphrase"}, 0, "", usageText("passphrase")},
        {{"bogus"}, 2, "ferok-key: unknown command \"bogus\"\n" + kUsageLine},
        {{"New", "-out", path("x")}, 2, "ferok-key: unknown command \"New\" (did you mean \"new\"?)\n" + kUsageLine},
        {{"encrpyt"}, 2, "ferok-key: unknown command \"encrpyt\" (did you mean \"encrypt\"?)\n" + kUsageLine},
        {{"new", "-h"}, 0, "", usageText("new")},
        {{"decrypt", "--help"}, 0, "", usageText("decrypt")},
        {{"new", "-key", "k"}, 2, "flag provided but not defined: -key\n" + usageText("new")},
        {{"new", "-in", "k"}, 2, "flag provided but not defined: -in\n" + usageText("new")},
        {{"passphrase", "enc.key"}, 2,
         "ferok-key passphrase: unexpected argument \"enc.key\" (every value follows its flag, as in -in FILE)\n" +
             usageText("passphrase")},
        {{"encrypt", "-in", testutil::kSeed1, "-out", path("x")}, 1,
         "ferok-key: -in takes the path of a key file, not the key itself (the value given was not shown)\n"},
        {{"encrypt", "-in"}, 2, "flag needs an argument: -in\n" + usageText("encrypt")},
        {{"new"}, 1, "ferok-key: -out is required\n"},
        {{"new", "-out", existing}, 1, "ferok-key: open " + existing + ": file exists\n"},
        {{"encrypt"}, 1, "ferok-key: -in is required\n"},
        {{"encrypt", "-in", plain}, 1, "ferok-key: -out is required\n"},
        {{"encrypt", "-in", path("missing"), "-out", path("x")}, 1,
         "ferok-key: open " + path("missing") + ": no such file or directory\n"},
        {{"encrypt", "-in", junk, "-out", path("x")}, 1, "ferok-key: key file is not a ferok-plugin key\n"},
        {{"encrypt", "-in", "/dev/zero", "-out", path("x")}, 1,
         "ferok-key: /dev/zero is a device, not a key file: ferok-key reads a key file whole, from the file itself\n"},
        {{"encrypt", "-in", enc, "-out", path("x")}, 1, "ferok-key: key file is already encrypted\n"},
        {{"encrypt", "-in", plain, "-out", existing}, 1, "ferok-key: open " + existing + ": file exists\n"},
        {{"decrypt", "-out", path("x")}, 1, "ferok-key: -in is required\n"},
        {{"decrypt", "-in", enc}, 1, "ferok-key: -out is required\n"},
        {{"decrypt", "-in", plain, "-out", path("x")}, 1, "ferok-key: key file is not encrypted\n"},
        {{"decrypt", "-in", enc, "-out", existing}, 1, "ferok-key: open " + existing + ": file exists\n"},
        {{"passphrase"}, 1, "ferok-key: -in is required\n"},
        {{"passphrase", "-in", plain}, 1, "ferok-key: key file is not encrypted\n"},
        {{"passphrase", "-in", junk}, 1, "ferok-key: key file is not encrypted\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Outcome o = inProcess(c.args);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
        // No case, whether failed or helped, creates x.
        EXPECT_FALSE(exists("x"));
    }
    // Runs with -out existing were refused without touching its content.
    EXPECT_EQ(readAll(existing), "keep me");
}

// The help of the built tools, as a publisher meets it.
TEST_F(KeyTool, HelpThroughTheBuiltTools) {
    struct Row {
        std::vector<std::string> argv;
        int status;
        std::string out, errStart;
    } rows[] = {
        {{kKey, "--help"}, 0, kCommandList, ""},
        {{kKey, "help", "export-ssh"}, 0,
         "Usage of export-ssh:\n  -in string\n    \tkey file to read\n  -out string\n    \tOpenSSH private key "
         "file to write (and FILE.pub)\n",
         ""},
        {{kKey, "--version"}, 0, "ferok-key " FEROK_TEST_VERSION "\n", ""},
        {{kKey, "exprot-ssh"}, 2, "", "ferok-key: unknown command \"exprot-ssh\" (did you mean \"export-ssh\"?)\n"},
        {{kKey, "passphrase", "-in", "a", "b"}, 2, "", "ferok-key passphrase: unexpected argument \"b\""},
        {{kKey}, 2, "", kUsageLine},
        {{kVerify, "-h"}, 0, "", ""},
        {{kVerify, "help", "check"}, 0, "Usage of check:\n  -in string\n    \tmanifest file\n", ""},
        {{kVerify, "--version"}, 0, "ferok-verify " FEROK_TEST_VERSION "\n", ""},
        {{kVerify, "chek", "-in", "m.json"}, 2, "", "ferok-verify: unknown command \"chek\" (did you mean \"check\"?)\n"},
    };
    for (Row& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.argv));
        ToolRun run = withoutTerminal(r.argv);
        EXPECT_EQ(run.status, r.status);
        // ferok-verify's -h text is checked only by how it starts.
        if (r.argv[0] == kVerify && r.argv[1] == "-h") {
            EXPECT_EQ(run.out.rfind("usage: ferok-verify ", 0), 0u);
        } else {
            EXPECT_EQ(run.out, r.out);
        }
        // errStart is a prefix of the expected error. When it is empty, the error must be empty
        // too.
        EXPECT_EQ(run.err.substr(0, r.errStart.size()), r.errStart);
        if (r.errStart.empty()) {
            EXPECT_EQ(run.err, "");
        }
    }
}

}  // namespace
}  // namespace ferok::keycli
