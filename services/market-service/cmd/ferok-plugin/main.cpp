// ferok-plugin: a plugin publisher's key, challenge and manifest signing tool.

#include "main.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "base64url/base64url.hpp"
#include "flagset/flagset.hpp"
#include "json/json.hpp"
#include "plugin/manifest.hpp"
#include "plugin/plugin.hpp"
#include "plugin/verify.hpp"
#include "strutil/strutil.hpp"

namespace ferok::cli {
namespace {

constexpr std::string_view kUsageLine =
    "usage: ferok-plugin keygen -out KEY | pubkey -key KEY | sign-challenge -key KEY "
    "-message MSG | sign-manifest -key KEY -in MANIFEST [-out FILE]\n";

// Wipes a string holding secret text when it goes out of scope.
struct WipeOnExit {
    std::string& s;
    ~WipeOnExit() { crypto::wipe(s.data(), s.size()); }
};

}  // namespace

// ---- key file ----

Status keygen(const std::string& outPath, osfile::Writer& out) {
    if (outPath.empty()) return Error("-out is required");

    crypto::Seed seed;
    if (Status s = crypto::randomSeed(seed); !s) return s;
    crypto::PrivateKey key;
    if (Status s = crypto::privateKeyFromSeed(seed, key); !s) return s;

    auto file = osfile::File::open(outPath, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!file) return file.error();

    std::string text = base64url::encode(seed.view());
    WipeOnExit wipeText{text};
    text.push_back('\n');

    // The public key is reported only for a key that is safely on disk; a
    // file this run created that does not hold the key is removed again.
    Status stored = file.value().write(text);
    if (stored) stored = file.value().sync();
    if (stored) {
        stored = file.value().close();
    } else {
        (void)file.value().close();
    }
    if (!stored) {
        ::unlink(outPath.c_str());
        return stored;
    }
    return pubkey(key, out);
}

Status withKey(const std::string& keyPath, const Action& action) {
    if (keyPath.empty()) return Error("-key is required");

    auto content = osfile::readFile(keyPath);
    if (!content) return content.error();
    WipeOnExit wipeContent{content.value()};

    std::string decoded;
    WipeOnExit wipeDecoded{decoded};
    if (!base64url::decode(strutil::trimSpace(content.value()), decoded) ||
        decoded.size() != crypto::kSeedSize)
        return Error("key file is not a ferok-plugin key");

    crypto::Seed seed;
    std::memcpy(seed.data(), decoded.data(), crypto::kSeedSize);
    crypto::PrivateKey key;
    if (Status s = crypto::privateKeyFromSeed(seed, key); !s) return s;
    return action(key);
}

Status pubkey(const crypto::PrivateKey& key, osfile::Writer& out) {
    return osfile::writeLine(out, base64url::encode(crypto::bytesView(crypto::publicKeyOf(key))));
}

// ---- key-possession challenge ----

Status signChallenge(const crypto::PrivateKey& key, const std::string& message,
                     osfile::Writer& out) {
    auto bytes = plugin::DecodeChallengeText(message);
    if (!bytes) return bytes.error();
    if (Status s = plugin::CheckChallenge(bytes.value(), crypto::publicKeyOf(key)); !s) return s;

    auto sig = crypto::sign(key, bytes.value());
    if (!sig) return sig.error();
    return osfile::writeLine(out, base64url::encode(crypto::bytesView(sig.value())));
}

// ---- manifest ----

namespace {

// Hands the JSON writer's chunks to a writer.
class WriterSink final : public json::Sink {
public:
    explicit WriterSink(osfile::Writer& w) : w_(w) {}
    Status write(std::string_view chunk) override { return w_.write(chunk); }

private:
    osfile::Writer& w_;
};

// Why a top-level value cannot be the manifest; empty for an object or null
// (null reads as an empty manifest, which then has no namespace).
std::string notAnObject(const json::Value& v) {
    switch (v.kind()) {
        case json::Kind::kArray:
            return "cannot store a JSON array as an object";
        case json::Kind::kString:
            return "cannot store a JSON string as an object";
        case json::Kind::kNumber:
            return "cannot store a JSON number as an object";
        case json::Kind::kBool:
            return "cannot store a JSON boolean as an object";
        case json::Kind::kNull:
        case json::Kind::kObject:
            break;
    }
    return std::string();
}

}  // namespace

Status signManifest(const crypto::PrivateKey& key, const std::string& inPath,
                    const std::string& outPath, osfile::Writer& out) {
    if (inPath.empty()) return Error("-in is required");
    auto content = osfile::readFileBytes(inPath);
    if (!content) return content.error();

    // Only the first value is read; whatever follows it is not examined.
    auto parsed = json::Document::parse(content.value().view());
    if (!parsed) return parsed.error().wrap("manifest is not a JSON object: ");
    json::Document& doc = parsed.value();
    const json::Value manifest = doc.root();
    if (std::string why = notAnObject(manifest); !why.empty())
        return Error("manifest is not a JSON object: " + why);

    const json::Value* ns = plugin::ManifestNamespace(manifest);
    if (ns == nullptr) return Error("manifest metadata.publisher.id (the namespace) is missing");

    // The payload is made once, with an empty integrity object in place,
    // and hashed; the signed text is then derived from its bytes, so that
    // no string is escaped twice and the tree is not walked again.
    auto payload = plugin::SigningPayloadOf(manifest, content.value().view().size());
    if (!payload) return payload.error();
    const crypto::Digest digest = crypto::sha256(payload.value().bytes());

    const crypto::PublicKey pub = crypto::publicKeyOf(key);
    const std::string keyId = plugin::KeyID(ns->text(), pub);

    auto sig = crypto::sign(key, plugin::ManifestSignedMessage(digest));
    if (!sig) return sig.error();
    const std::string digestHex = crypto::toHex(crypto::bytesView(digest));
    const std::string sigText = base64url::encode(crypto::bytesView(sig.value()));

    // Every check has passed and the signature exists by now. The input has
    // been read in full, so -out may name the same file.
    auto produce = [&](osfile::Writer& w) -> Status {
        WriterSink sink(w);
        return plugin::WriteSignedManifest(payload.value(), {"Ed25519", keyId, digestHex, sigText}, sink);
    };
    if (outPath.empty()) return produce(out);
    return osfile::replaceFileWith(outPath, 0644, produce);
}

// ---- front end ----

int run(const std::vector<std::string>& args, osfile::Writer& out, osfile::Writer& err) {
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
    Status result;
    if (word == "keygen") {
        result = keygen(flags.value("out"), out);
    } else if (word == "pubkey") {
        result = withKey(keyPath, [&](const crypto::PrivateKey& key) { return pubkey(key, out); });
    } else if (word == "sign-challenge") {
        const std::string& message = flags.value("message");
        result = withKey(keyPath, [&](const crypto::PrivateKey& key) {
            return signChallenge(key, message, out);
        });
    } else if (word == "sign-manifest") {
        const std::string& inPath = flags.value("in");
        const std::string& outPath = flags.value("out");
        result = withKey(keyPath, [&](const crypto::PrivateKey& key) {
            return signManifest(key, inPath, outPath, out);
        });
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
namespace {

// A large manifest is mapped, not copied; if another program truncates it
// while it is being read, the lost pages raise SIGBUS. Nothing has been
// written by then (output goes to a temporary file or comes last), so the
// run ends as a failed one.
extern "C" void onBusError(int) {
    static const char kMessage[] =
        "ferok-plugin: read error: the input file was truncated or failed while being read\n";
    (void)!::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    ::_exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    // A closed pipe or an exceeded file size limit must come back as a write
    // error that is reported, not as a signal that ends the process silently.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGBUS, onBusError);

    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    ferok::osfile::FdWriter out(STDOUT_FILENO, "/dev/stdout");
    ferok::osfile::FdWriter err(STDERR_FILENO, "/dev/stderr");
    return ferok::cli::run(args, out, err);
}
#endif
