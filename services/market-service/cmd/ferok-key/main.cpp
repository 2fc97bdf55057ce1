// ferok-key: makes and converts passphrase-encrypted publisher key files.

#include "main.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <new>
#include <optional>

#include "base64url/base64url.hpp"
#include "crypto/signing.hpp"
#include "commands.hpp"
#include "flagset/flagset.hpp"
#include "keyfile/keyfile.hpp"
#include "keyfile/slips.hpp"
#include "keyfile/tty.hpp"
#include "osfile/osfile.hpp"
#include "sshagent/sshkey.hpp"

namespace ferok::keycli {
namespace {

constexpr std::string_view kUsageLine =
    "usage: ferok-key new -out KEY | encrypt -in KEY -out ENCRYPTED | decrypt -in ENCRYPTED "
    "-out KEY | passphrase -in KEY | export-ssh -in KEY -out FILE\n";

const toolmain::ToolSpec& tool() {
    static const toolmain::ToolSpec spec{
        "ferok-key",
        std::string(kUsageLine),
        {
            {"new", "make a key and keep it encrypted under a new passphrase", {{"out", "key file to write"}}},
            {"encrypt", "encrypt a plain key file under a new passphrase",
             {{"in", "plain key file to read"}, {"out", "encrypted key file to write"}}},
            {"decrypt", "write the plain key file of an encrypted one",
             {{"in", "encrypted key file to read"}, {"out", "plain key file to write"}}},
            {"passphrase", "change the passphrase of an encrypted key file", {{"in", "encrypted key file"}}},
            {"export-ssh", "write the key as an OpenSSH private key file, for ssh-add",
             {{"in", "key file to read"}, {"out", "OpenSSH private key file to write (and FILE.pub)"}}},
        },
    };
    return spec;
}

// An OpenSSH public key line is about a hundred bytes; a longer file at
// FILE.pub is not one export-ssh wrote.
constexpr size_t kMaxPublicKeyLineSize = 4096;

// Wipes a string holding secret text when it goes out of scope.
struct WipeOnExit {
    std::string& s;
    ~WipeOnExit() { crypto::wipe(s.data(), s.size()); }
};

std::string dirOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

void syncDir(const std::string& dir) {
    // Makes the new name durable; a folder that cannot be synced still has
    // the flushed file, so a failure here is not reported.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// An output that already exists is refused before any passphrase is asked,
// with the error its exclusive creation would give; so is one whose folder
// is reached through another user's planted link.
Status refuseExisting(const std::string& path) {
    if (Status s = osfile::refuseForeignFolderLinks(path); !s) return s;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return osfile::systemError("open", path, EEXIST);
    return Status::success();
}

// Creates the key file as keygen does: exclusively, mode 0600, flushed to
// disk, and removed again if it could not be stored whole.
Status createKeyFile(const std::string& path, std::string_view text) {
    auto file = osfile::File::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (!file) return file.error();
    Status stored = file.value().write(text);
    if (stored) stored = file.value().sync();
    if (stored) {
        stored = file.value().close();
    } else {
        (void)file.value().close();
    }
    if (!stored) {
        ::unlink(path.c_str());
        return stored;
    }
    syncDir(dirOf(path));
    return Status::success();
}

// Replaces the key file at path with text as every tool replaces a file
// (osfile::replaceFile): through a symbolic link, keeping its mode, owner,
// group and hard links (written in place then, so that no link keeps the
// old passphrase's copy), and with a temporary file that a signal ending
// the process removes.
Status replaceKeyFile(const std::string& path, std::string_view text) {
    return osfile::replaceFile(path, text, 0600);
}

// The parsed encrypted key file at path; a plain one is refused.
Result<keyfile::EncryptedKey> readEncrypted(const std::string& path) {
    auto content = keyfile::ReadKeyFile(path);
    if (!content) return content.error();
    WipeOnExit wipeContent{content.value()};
    if (!keyfile::IsEncrypted(content.value()))
        return Error("key file is not encrypted", keyfile::kWrongForm);
    return keyfile::Parse(content.value());
}

// Asks the passphrase of key on the terminal and decrypts it into seed.
Status unlock(keyfile::Terminal& tty, const std::string& path, const keyfile::EncryptedKey& key,
              crypto::Seed& seed) {
    keyfile::Passphrase passphrase;
    if (Status s = tty.ask("passphrase for " + path + ": ", passphrase); !s) return s;
    return keyfile::Decrypt(key, passphrase.view(), seed);
}

// The encrypted key file text of seed under a new passphrase asked twice.
Result<std::string> lockNew(keyfile::Terminal& tty, const std::string& path,
                            const crypto::Seed& seed) {
    keyfile::Passphrase passphrase;
    if (Status s = tty.askNew("new passphrase for " + path + ": ", passphrase); !s)
        return s.error();
    auto key = keyfile::Encrypt(seed, passphrase.view());
    if (!key) return key.error();
    return keyfile::Format(key.value());
}

}  // namespace

Status newKey(const std::string& outPath, Sink& out) {
    if (outPath.empty()) return Error("-out is required");
    if (Status s = refuseExisting(outPath); !s) return s;
    auto tty = keyfile::Terminal::open();
    if (!tty) return tty.error();

    // The passphrase first: the plain seed exists only after it was given,
    // and only in memory.
    keyfile::Passphrase passphrase;
    if (Status s = tty.value().askNew("new passphrase for " + outPath + ": ", passphrase); !s)
        return s;
    crypto::Seed seed;
    if (Status s = crypto::randomSeed(seed); !s) return s;
    crypto::PrivateKey key;
    if (Status s = crypto::privateKeyFromSeed(seed, key); !s) return s;
    auto encrypted = keyfile::Encrypt(seed, passphrase.view());
    if (!encrypted) return encrypted.error();

    if (Status s = createKeyFile(outPath, keyfile::Format(encrypted.value())); !s) return s;
    return writeLine(out, base64url::encode(crypto::bytesView(crypto::publicKeyOf(key))));
}

Status encryptKey(const std::string& inPath, const std::string& outPath) {
    if (inPath.empty()) return Error("-in is required");
    if (outPath.empty()) return Error("-out is required");
    crypto::Seed seed;
    {
        auto content = keyfile::ReadKeyFile(inPath);
        if (!content) return content.error();
        WipeOnExit wipeContent{content.value()};
        if (keyfile::IsEncrypted(content.value()))
            return Error("key file is already encrypted", keyfile::kWrongForm);
        if (Status s = keyfile::ParsePlain(content.value(), seed); !s) return s;
    }
    if (Status s = refuseExisting(outPath); !s) return s;
    auto tty = keyfile::Terminal::open();
    if (!tty) return tty.error();
    auto text = lockNew(tty.value(), outPath, seed);
    if (!text) return text.error();
    return createKeyFile(outPath, text.value());
}

Status decryptKey(const std::string& inPath, const std::string& outPath) {
    if (inPath.empty()) return Error("-in is required");
    if (outPath.empty()) return Error("-out is required");
    auto key = readEncrypted(inPath);
    if (!key) return key.error();
    if (Status s = refuseExisting(outPath); !s) return s;
    auto tty = keyfile::Terminal::open();
    if (!tty) return tty.error();
    crypto::Seed seed;
    if (Status s = unlock(tty.value(), inPath, key.value(), seed); !s) return s;
    std::string text = keyfile::FormatPlain(seed);
    WipeOnExit wipeText{text};
    return createKeyFile(outPath, text);
}

Status changePassphrase(const std::string& path) {
    if (path.empty()) return Error("-in is required");
    auto key = readEncrypted(path);
    if (!key) return key.error();
    auto tty = keyfile::Terminal::open();
    if (!tty) return tty.error();
    crypto::Seed seed;
    if (Status s = unlock(tty.value(), path, key.value(), seed); !s) return s;
    auto text = lockNew(tty.value(), path, seed);
    if (!text) return text.error();
    return replaceKeyFile(path, text.value());
}

Status exportSsh(const std::string& inPath, const std::string& outPath, Sink& out) {
    if (inPath.empty()) return Error("-in is required");
    if (outPath.empty()) return Error("-out is required");
    const std::string pubPath = outPath + ".pub";
    if (Status s = refuseExisting(outPath); !s) return s;
    // The .pub of an earlier export may stay, if it is this key's: checked
    // once the key is known, before anything is written.
    std::optional<std::string> earlierPub;
    {
        struct stat st {};
        if (::lstat(pubPath.c_str(), &st) == 0) {
            if (!S_ISREG(st.st_mode)) return osfile::systemError("open", pubPath, EEXIST);
            auto earlier = osfile::readFileLimited(pubPath, kMaxPublicKeyLineSize);
            if (!earlier) return earlier.error();
            if (!earlier.value()) return osfile::systemError("open", pubPath, EEXIST);
            earlierPub = std::move(*earlier.value());
        }
    }
    crypto::Seed seed;
    {
        auto content = keyfile::ReadKeyFile(inPath);
        if (!content) return content.error();
        WipeOnExit wipeContent{content.value()};
        if (Status s = keyfile::SeedFromFile(content.value(), inPath, seed); !s) return s;
    }
    crypto::PrivateKey key;
    if (Status s = crypto::privateKeyFromSeed(seed, key); !s) return s;
    uint8_t check[4];
    if (Status s = crypto::randomBytes(check, sizeof check); !s) return s;
    const uint32_t checkInt = uint32_t{check[0]} << 24 | uint32_t{check[1]} << 16 | uint32_t{check[2]} << 8 | check[3];
    const std::string comment = "ferok-plugin";
    const crypto::PublicKey pub = crypto::publicKeyOf(key);
    const std::string pubLine = sshagent::FormatPublicKeyLine(pub, comment);
    if (earlierPub && *earlierPub != pubLine) return osfile::systemError("open", pubPath, EEXIST);
    std::string text = sshagent::FormatPrivateKeyFile(key, comment, checkInt);
    WipeOnExit wipeText{text};
    if (Status s = createKeyFile(outPath, text); !s) return s;
    // The public half, as ssh-keygen writes it beside the key: what -key
    // takes to sign through the agent.
    if (!earlierPub) {
        auto file = osfile::File::open(pubPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (!file) return file.error();
        Status stored = file.value().write(pubLine);
        if (stored) stored = file.value().close();
        if (!stored) return stored;
    }
    return writeLine(out, base64url::encode(crypto::bytesView(pub)));
}

namespace {

// Every -in is a private key file and every -out one to be written: a
// public key (named .pub) is refused in either place.
Status refuseSwappedKeys(const std::string& inPath, const std::string& outPath) {
    if (Status s = keyfile::RefusePublicKeyFile("-in", inPath); !s) return s;
    return keyfile::RefusePublicKeyName("-out", outPath);
}

Status runCommand(const std::string& word, const std::string& inPath, const std::string& outPath, Sink& out) {
    if (word == "new") return newKey(outPath, out);
    if (word == "encrypt") return encryptKey(inPath, outPath);
    if (word == "decrypt") return decryptKey(inPath, outPath);
    if (word == "passphrase") return changePassphrase(inPath);
    return exportSsh(inPath, outPath, out);
}

}  // namespace

int run(const std::vector<std::string>& args, Sink& out, Sink& err) {
    toolmain::ParsedCommand parsed = toolmain::parseCommandLine(tool(), args, out, err);
    if (parsed.command == nullptr) return parsed.status;
    const flagset::FlagSet& flags = *parsed.flags;
    const std::string& word = parsed.command->name;
    const std::string& inPath = flags.value("in");
    const std::string& outPath = flags.value("out");
    // The key's text where its path belongs is refused before anything runs.
    Status result = keyfile::RefuseKeyText("-in", inPath);
    if (result) result = refuseSwappedKeys(inPath, outPath);
    if (result) result = runCommand(word, inPath, outPath, out);
    if (!result) {
        (void)err.write("ferok-key: " + result.error().message() + "\n");
        return 1;
    }
    return 0;
}

}  // namespace ferok::keycli

#ifndef FEROK_KEY_NO_MAIN
#include "toolmain.hpp"

int main(int argc, char** argv) {
    // Passphrases, derived keys and seeds must not end up in a core file,
    // and a signal during a prompt must not leave echo off.
    ferok::toolmain::protectSecrets();
    ferok::toolmain::startTool();
    ferok::toolmain::catchTerminatingSignals("ferok-key: ");

    return ferok::toolmain::runTool("ferok-key: ", argc, argv, ferok::keycli::run);
}
#endif
