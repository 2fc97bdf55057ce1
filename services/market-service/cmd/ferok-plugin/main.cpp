// ferok-plugin: a plugin publisher's key, challenge and manifest signing tool.

#include "main.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <algorithm>
#include <functional>
#include <new>
#include <stdexcept>
#include <system_error>

#include "base64url/base64url.hpp"
#include "crypto/signing.hpp"
#include "flagset/flagset.hpp"
#include "json/canonical.hpp"
#include "json/json.hpp"
#include "keyfile/keyfile.hpp"
#include "keyfile/slips.hpp"
#include "keyfile/tty.hpp"
#include "osfile/osfile.hpp"
#include "pkcs11/token.hpp"
#include "pkcs11/uri.hpp"
#include "sshagent/agent.hpp"
#include "sshagent/sshkey.hpp"
#include "plugin/manifest.hpp"
#include "plugin/plugin.hpp"
#include "plugin/verify.hpp"
#include "strutil/strutil.hpp"

namespace ferok::cli {
namespace {

constexpr std::string_view kUsageLine =
    "usage: ferok-plugin keygen -out KEY | pubkey -key KEY | sign-challenge -key KEY "
    "-message MSG | sign-manifest -key KEY -in MANIFEST [-out FILE]\n";

// Wipes a string holding secret text when it goes out of scope, the whole
// of its block: bytes past a shrunk size may hold secret text too.
struct WipeOnExit {
    std::string& s;
    ~WipeOnExit() {
        s.resize(s.capacity());  // within the block: no allocation
        crypto::wipe(s.data(), s.size());
    }
};

}  // namespace

// ---- key file ----

Status keygen(const std::string& outPath, Sink& out) {
    if (outPath.empty()) return Error("-out is required");
    // A key file named as a public key would be refused by -key later.
    if (Status s = keyfile::RefusePublicKeyName("-out", outPath); !s) return s;

    crypto::Seed seed;
    if (Status s = crypto::randomSeed(seed); !s) return s;
    crypto::PrivateKey key;
    if (Status s = crypto::privateKeyFromSeed(seed, key); !s) return s;

    // The line is built in a block of its final size: appending the line
    // feed to the encoded text would move it and free the old block
    // unwiped. It is ready before the file exists, so that running out of
    // memory leaves no empty key file.
    std::string encoded = base64url::encode(seed.view());
    WipeOnExit wipeEncoded{encoded};
    std::string text;
    WipeOnExit wipeText{text};
    text.reserve(encoded.size() + 1);
    text.append(encoded).push_back('\n');

    auto file = osfile::File::open(outPath, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!file) return file.error();

    // The public key is reported only for a key that is safely on disk; a
    // file this run created that does not hold the key is removed again.
    Status stored = file.value().write(text);
    if (stored) stored = file.value().sync();
    if (stored) {
        stored = file.value().close();
    } else {
        (void)file.value().close();
    }
    // The new name must survive a crash as well as the bytes.
    if (stored) stored = osfile::syncFolderOf(outPath);
    if (!stored) {
        ::unlink(outPath.c_str());
        return stored;
    }
    return pubkey(key, out);
}

namespace {

// The key on a PKCS#11 token. The URI is never printed: it may hold the PIN.
Status withTokenKey(const std::string& uriText, const Action& action, Sink& err) {
    auto uri = pkcs11::ParseUri(uriText);
    if (!uri) return uri.error();
    if (uri.value().pinValue)
        (void)err.write("ferok-plugin: warning: the PKCS#11 URI holds the PIN in the clear (pin-value); "
                        "use pin-source=FILE, or leave the PIN out to be asked for it\n");
    auto ask = [](const std::string& rawLabel, keyfile::Passphrase& pin) -> Status {
        // The module's text, escaped wherever it is printed.
        const std::string label = strutil::escapeForTerminal(rawLabel);
        auto tty = keyfile::Terminal::open();
        if (!tty)
            return Error("a terminal is needed for the PIN of token \"" + label +
                         "\" (or give pin-source=FILE in the URI)");
        return tty.value().ask("PIN for token \"" + label + "\": ", pin);
    };
    auto token = pkcs11::Token::open(uri.value(), ask);
    if (!token) return token.error();
    // A key verification would refuse is refused here, before it signs
    // or is printed for registering.
    if (Status s = plugin::CheckPublicKey(token.value()->publicKey()); !s)
        return Error("token \"" + strutil::escapeForTerminal(token.value()->label()) +
                     "\" holds a key that verification refuses: " + s.error().message());
    return action(pkcs11::TokenSigner(*token.value()));
}

// The key in an ssh-agent, named by its OpenSSH public key line.
Status withAgentKey(const std::string& keyPath, std::string_view line, const Action& action,
                    const Environment& env) {
    auto pub = sshagent::ParseEd25519PublicKeyLine(line, keyPath);
    if (!pub) return pub.error();
    if (Status s = plugin::CheckPublicKey(pub.value()); !s)
        return Error(keyPath + " holds a key that verification refuses: " + s.error().message());
    if (env.agentSocket.empty())
        return Error(strutil::pathInMessage(keyPath) + " is an ssh-ed25519 public key, for a key held by an ssh-agent, but "
                               "SSH_AUTH_SOCK is not set (is an agent running?)");
    auto agent = sshagent::Agent::connect(env.agentSocket);
    if (!agent) return agent.error();
    const sshagent::AgentSigner signer(agent.value(), pub.value(), keyPath);
    if (Status s = signer.holds(); !s) return s;
    return action(signer);
}

}  // namespace

namespace {

// The key of an encrypted key file whose public key is in the clear, for
// pubkey alone: it cannot sign.
class PublicKeyOnly final : public signer::Signer {
public:
    explicit PublicKeyOnly(const crypto::PublicKey& publicKey) : publicKey_(publicKey) {}
    crypto::PublicKey publicKey() const override { return publicKey_; }

protected:
    Result<crypto::Signature> signUnchecked(std::string_view) const override {
        return Error("the key file was not decrypted");
    }
    std::string holder() const override { return "the key file"; }

private:
    crypto::PublicKey publicKey_;
};

}  // namespace

Status withKey(const std::string& keySpec, const Action& action, const Environment& env, Sink& err, KeyUse use) {
    if (keySpec.empty()) return Error("-key is required");
    if (pkcs11::IsUri(keySpec)) return withTokenKey(keySpec, action, err);
    // PATH?passphrase-source=FILE or PATH?passphrase-fd=N: where an
    // encrypted key's passphrase is when no one is at a terminal.
    auto spec = keyfile::ParseKeySpec(keySpec);
    if (!spec) return spec.error();
    const std::string& keyPath = spec.value().path;
    const keyfile::PassphraseSource* source = spec.value().passphrase ? &*spec.value().passphrase : nullptr;
    // The key's text where its path belongs (a CI secret given as -key).
    if (Status s = keyfile::RefuseKeyText("-key", keyPath); !s) return s;

    // A key file is a few dozen bytes; anything much longer is not one,
    // and is not read further (a device, a huge file).
    auto content = osfile::readFileLimited(keyPath, kMaxKeyFileSize);
    if (!content) return content.error();
    if (!content.value()) return Error("key file is not a ferok-plugin key");
    std::string& text = *content.value();
    WipeOnExit wipeContent{text};
    if (sshagent::LooksLikePublicKeyLine(text)) return withAgentKey(keyPath, text, action, env);
    // The public key text is 43 characters of base64url like the seed's:
    // taken as a seed, it would sign with a key nobody holds.
    if (Status s = keyfile::RefusePublicKeyFile("-key", keyPath); !s) return s;

    // OpenSSH's rule for private keys, as a warning: a run that works today
    // goes on working. Pipes and process substitutions are no files. The
    // file may be a public key given by mistake, so the advice names both.
    struct stat st {};
    if (!keyfile::IsEncrypted(text) && ::stat(keyPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        const std::string shown = strutil::pathInMessage(keyPath);
        (void)err.write(strutil::concat({"ferok-plugin: warning: key file ", shown, " is readable by others (mode ",
                                         mode, "): if it is your private key, make it yours alone (chmod 600 ",
                                         shown, "); if it is a public key, give -key the private key file\n"}));
    }

    // The public key of an encrypted file of the current version is in
    // the clear: no passphrase for it.
    if (use == KeyUse::kPublicKeyOnly && keyfile::IsEncrypted(text)) {
        auto encrypted = keyfile::Parse(text);
        if (!encrypted) return encrypted.error();
        if (keyfile::HasPublicKey(encrypted.value())) return action(PublicKeyOnly(encrypted.value().publicKey));
    }

    // A plain key file, or an encrypted one whose passphrase comes from
    // the spec's source or is asked on the terminal.
    crypto::Seed seed;
    if (Status s = keyfile::SeedFromFile(text, keyPath, seed, source); !s) {
        if (use == KeyUse::kPublicKeyOnly && s.error().code() == keyfile::kNoTerminal)
            return Error(s.error().message() +
                             "; or rewrite the file in the current form, whose public key is read without the "
                             "passphrase: ferok-key passphrase -in " +
                             keyPath);
        return s;
    }
    crypto::PrivateKey key;
    if (Status s = crypto::privateKeyFromSeed(seed, key); !s) return s;
    return action(signer::SeedSigner(key));
}

Status withKey(const std::string& keyPath, const Action& action) {
    StringSink dropped;
    return withKey(keyPath, action, Environment(), dropped);
}

Status pubkey(const signer::Signer& key, Sink& out) {
    // A key that verification refuses (an encrypted file's public key in
    // the clear, read unchecked, or an agent's or a token's) must not be
    // registered.
    const crypto::PublicKey pub = key.publicKey();
    if (Status s = plugin::CheckPublicKey(pub); !s) return s;
    return writeLine(out, base64url::encode(crypto::bytesView(pub)));
}

Status pubkey(const crypto::PrivateKey& key, Sink& out) { return pubkey(signer::SeedSigner(key), out); }

// ---- key-possession challenge ----

Status signChallenge(const signer::Signer& key, const std::string& message, Sink& out) {
    auto bytes = plugin::DecodeChallengeText(message);
    if (!bytes) return bytes.error();
    if (Status s = plugin::CheckChallenge(bytes.value(), key.publicKey()); !s) return s;

    auto sig = key.sign(bytes.value());
    if (!sig) return sig.error();
    return writeLine(out, base64url::encode(crypto::bytesView(sig.value())));
}

Status signChallenge(const crypto::PrivateKey& key, const std::string& message, Sink& out) {
    return signChallenge(signer::SeedSigner(key), message, out);
}

// ---- manifest ----

// A signed manifest is refused when it would be larger than this and more
// than kMaxSignedGrowth times its input.
constexpr uint64_t kMaxSignedSize = uint64_t{64} << 20;
constexpr uint64_t kMaxSignedGrowth = 16;

static_assert(kMaxManifestInput == json::kMaxInputSize, "sign-manifest reads what the reader takes");

Status signManifest(const crypto::PrivateKey& key, const std::string& inPath, const std::string& outPath,
                    Sink& out) {
    return signManifest(signer::SeedSigner(key), inPath, outPath, out);
}

Status signManifest(const signer::Signer& key, const std::string& inPath, const std::string& outPath,
                    Sink& out, size_t maxInputSize) {
    if (inPath.empty()) return Error("-in is required");
    auto content = osfile::readFileBytes(inPath, maxInputSize);
    if (!content) return content.error();
    // The reader's own refusal of a text past its limit, without reading
    // the text first.
    if (!content.value())
        return Error("manifest is not a JSON object: input is larger than the limit of " +
                     std::to_string(maxInputSize) + " bytes");
    // Another key file than -key's: the reader's message would quote it.
    if (Status s = keyfile::RefuseKeyFileText("-in", content.value()->view()); !s) return s;

    auto prepared = plugin::ReadManifest(content.value()->view(), plugin::ManifestMode::kSign);
    if (!prepared) return prepared.error();
    // The payload is made once, with the integrity member left out, and
    // hashed; the signed text is then derived from its bytes, so that no
    // string is escaped twice.
    const plugin::SigningPayload& payload = prepared.value().payload;
    const crypto::PublicKey pub = key.publicKey();
    const std::string keyId = plugin::KeyID(prepared.value().ns, pub);
    const crypto::Digest digest = plugin::SigningPayloadDigest(payload);
    // Indented, a manifest can be far larger than it is (each line of a
    // deep nest indented by its depth): its size is known before anything
    // is signed or written, from stand-ins of the digest's and the
    // signature's fixed sizes, and a size both large and far past the
    // input's is refused. The reading's bound spares most manifests the
    // pass that finds it exactly.
    const std::string shaSized(2 * crypto::kSha256Size, '0');
    const std::string signatureSized((4 * crypto::kSignatureSize + 2) / 3, 'A');
    const plugin::IntegrityBlock sized{"Ed25519", keyId, shaSized, signatureSized};
    const uint64_t inputSize = content.value()->view().size();
    const uint64_t limit = std::max(kMaxSignedSize, kMaxSignedGrowth * inputSize);
    if (plugin::SignedManifestSizeBound(payload, sized) > limit) {
        const uint64_t signedSize = plugin::SignedManifestSize(payload, sized);
        if (signedSize > limit)
            return Error("the signed manifest would be " + std::to_string(signedSize) + " bytes, more than " +
                         std::to_string(kMaxSignedGrowth) + " times its " + std::to_string(inputSize) +
                         " bytes of input");
    }
    auto sig = key.sign(plugin::ManifestSignedMessage(digest));
    if (!sig) return sig.error();
    const std::string sha = crypto::toHex(crypto::bytesView(digest));
    const std::string signature = base64url::encode(crypto::bytesView(sig.value()));

    // Every check has passed and the signature exists. The input was read
    // once, in full, into memory: what goes out is exactly what was hashed
    // and signed, and -out may name the same file.
    auto produce = [&](Sink& w) -> Status {
        return plugin::WriteSignedManifest(payload, {"Ed25519", keyId, sha, signature}, w);
    };
    if (outPath.empty()) return produce(out);
    return osfile::replaceFileWith(outPath, 0644, produce);
}

// ---- front end ----

int run(const std::vector<std::string>& args, Sink& out, Sink& err) { return run(args, out, err, Environment()); }

int run(const std::vector<std::string>& args, Sink& out, Sink& err, const Environment& env) {
    if (args.empty()) {
        (void)err.write(kUsageLine);
        return 2;
    }

    const std::string& word = args[0];
    flagset::FlagSet flags(word, err);
    flags.defineString("key", "private key file");
    flags.defineString("out", "output file");
    flags.defineString("in", "manifest file");
    flags.defineString("message", "challenge message (base64url)");
    if (!flags.parse(std::vector<std::string>(args.begin() + 1, args.end()))) return 2;

    const std::string& keyPath = flags.value("key");
    // The key file itself, without a passphrase query after it.
    auto spec = keyfile::ParseKeySpec(keyPath);
    const std::string keyFile = spec ? spec.value().path : keyPath;
    Status result;
    if (word == "keygen") {
        result = keygen(flags.value("out"), out);
    } else if (word == "pubkey") {
        result = withKey(keyPath, [&](const signer::Signer& key) { return pubkey(key, out); }, env, err,
                         KeyUse::kPublicKeyOnly);
    } else if (word == "sign-challenge") {
        const std::string& message = flags.value("message");
        result = withKey(
            keyPath, [&](const signer::Signer& key) { return signChallenge(key, message, out); }, env, err);
    } else if (word == "sign-manifest") {
        const std::string& inPath = flags.value("in");
        const std::string& outPath = flags.value("out");
        result = withKey(keyPath, [&](const signer::Signer& key) -> Status {
            // Checked before anything is read or written: the signed
            // manifest would take the key's place.
            if (!outPath.empty() && osfile::sameFile(outPath, keyFile))
                return Error("-out must not be the key file");
            // Its text would be quoted by the reader's message.
            if (!inPath.empty() && osfile::sameFile(inPath, keyFile)) return Error("-in must not be the key file");
            return signManifest(key, inPath, outPath, out);
        }, env, err);
    } else {
        (void)err.write(kUsageLine);
        return 2;
    }

    if (!result) {
        (void)err.write("ferok-plugin: " + result.error().message() + "\n");
        return 1;
    }
    return 0;
}

}  // namespace ferok::cli

#ifndef FEROK_PLUGIN_NO_MAIN
#include "toolmain.hpp"

int main(int argc, char** argv) {
    // Key material is loaded by every subcommand; Ctrl-C, SIGTERM and
    // SIGHUP must not leave a temporary output file or a silent terminal.
    ferok::toolmain::protectSecrets();
    ferok::toolmain::startTool();
    ferok::toolmain::catchTerminatingSignals("ferok-plugin: ");
    // A signed manifest goes out in chunks of 1 MiB; into a pipe of the
    // default 64 KiB each chunk would wait on the reader sixteen times.
    // Where the kernel refuses the larger pipe, the default one serves.
    {
        struct stat st {};
        if (::fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode))
            (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
    }

    // The one environment variable read: where the ssh-agent is, used only
    // when -key names an OpenSSH public key file.
    static ferok::cli::Environment env;
    if (const char* sock = std::getenv("SSH_AUTH_SOCK")) env.agentSocket = sock;
    return ferok::toolmain::runTool("ferok-plugin: ", argc, argv,
                                    [](const std::vector<std::string>& args, ferok::Sink& out, ferok::Sink& err) {
                                        return ferok::cli::run(args, out, err, env);
                                    });
}
#endif
