// ferok-verify: checks what ferok-plugin signed, as the marketplace will.

#include "main.hpp"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <new>
#include <stdexcept>

#include "base64url/base64url.hpp"
#include "crypto/crypto.hpp"
#include "flagset/flagset.hpp"
#include "json/json.hpp"
#include "osfile/osfile.hpp"
#include "plugin/manifest.hpp"
#include "plugin/plugin.hpp"
#include "plugin/reason.hpp"
#include "plugin/verify.hpp"
#include "strutil/strutil.hpp"

namespace ferok::verifycli {
namespace {

constexpr std::string_view kUsageLine =
    "usage: ferok-verify manifest -pubkey KEY -in MANIFEST [-namespace NS] | challenge -pubkey KEY "
    "-message MSG -signature SIG | payload -in MANIFEST\n";

// The signature text sign-challenge printed, as pasted: white space around
// it is dropped, the rest must be its one spelling.
Result<std::string> decodeSignature(const std::string& signature) {
    std::string_view text = strutil::trimSpace(signature);
    std::string bytes;
    if (text.size() != 86 || !base64url::decodeCanonical(text, bytes) ||
        bytes.size() != crypto::kSignatureSize)
        return Error(
            "-signature must be the 86-character signature text printed by sign-challenge",
            static_cast<int>(plugin::Reason::kMalformedChallengeSignature));
    return bytes;
}

}  // namespace

Result<crypto::PublicKey> parsePublicKey(const std::string& text) {
    auto pub = plugin::ParsePublicKeyText(text);
    if (!pub && plugin::ReasonOf(pub.error()) == plugin::Reason::kMalformedPublicKey)
        return Error("-pubkey must be the 43-character public key text", pub.error().code());
    // A weak key is well-formed text: its own message says what is wrong.
    return pub;
}

Status verifyManifest(const std::string& pubText, const std::string& inPath, const std::string& ns,
                      Sink& out) {
    if (pubText.empty()) return Error("-pubkey is required");
    if (inPath.empty()) return Error("-in is required");
    auto pub = parsePublicKey(pubText);
    if (!pub) return pub.error();
    auto content = osfile::readFile(inPath);
    if (!content) return content.error();
    plugin::VerifyOptions options;
    options.expectedNamespace = ns;
    // The file is the publisher's own, already read: every manifest
    // sign-manifest can write is checked, however large. The service that
    // takes uploads sets its own limit.
    options.maxManifestSize = json::kMaxInputSize;
    auto keyId = plugin::VerifyManifest(content.value(), pub.value(), options);
    if (!keyId) return keyId.error();
    return writeLine(out, strutil::escapeForTerminal(keyId.value()));
}

Status verifyChallenge(const std::string& pubText, const std::string& message,
                       const std::string& signature, Sink& out) {
    if (pubText.empty()) return Error("-pubkey is required");
    if (message.empty()) return Error("-message is required");
    if (signature.empty()) return Error("-signature is required");
    auto pub = parsePublicKey(pubText);
    if (!pub) return pub.error();
    auto bytes = plugin::DecodeChallengeText(message);
    if (!bytes) return bytes.error();
    auto sig = decodeSignature(signature);
    if (!sig) return sig.error();
    if (Status s = plugin::VerifyChallenge(bytes.value(), sig.value(), pub.value()); !s) return s;
    // Verified, so the fields are there and field 3 is this key's identifier.
    auto fields = plugin::SplitFields(bytes.value());
    return writeLine(out, strutil::escapeForTerminal((*fields)[2]));
}

Status payload(const std::string& inPath, Sink& out) {
    if (inPath.empty()) return Error("-in is required");
    auto content = osfile::readFile(inPath);
    if (!content) return content.error();
    auto prepared = plugin::PrepareToSign(content.value());
    if (!prepared) return prepared.error();
    Status status;
    prepared.value().payload.forEachPiece([&](std::string_view piece) {
        if (status) status = out.write(piece);
    });
    return status;
}

// ---- front end ----

int run(const std::vector<std::string>& args, Sink& out, Sink& err) {
    if (args.empty()) {
        (void)err.write(kUsageLine);
        return 2;
    }

    const std::string& word = args[0];
    // Everything printed that came from the command line or a file goes
    // through escapeForTerminal, so no such text can move the cursor, clear
    // the screen or fake a line of output.
    StringSink flagText;
    flagset::FlagSet flags(strutil::escapeForTerminal(word), flagText);
    flags.defineString("pubkey", "public key (base64url)");
    flags.defineString("in", "manifest file");
    flags.defineString("namespace", "namespace the manifest must belong to (manifest only)");
    flags.defineString("message", "challenge message (base64url)");
    flags.defineString("signature", "challenge response signature (base64url)");
    if (Status parsed = flags.parse(std::vector<std::string>(args.begin() + 1, args.end())); !parsed) {
        std::string text = flagText.data();
        if (!flags.helpRequested()) {
            // The text is the message line, which may quote a word of the
            // command line, then the flag list.
            const std::string& message = parsed.error().message();
            text = strutil::escapeForTerminal(message) + text.substr(std::min(message.size(), text.size()));
        }
        (void)err.write(text);
        return 2;
    }

    Status result;
    if (word == "manifest") {
        result = verifyManifest(flags.value("pubkey"), flags.value("in"), flags.value("namespace"), out);
    } else if (word == "challenge") {
        result = verifyChallenge(flags.value("pubkey"), flags.value("message"),
                                 flags.value("signature"), out);
    } else if (word == "payload") {
        result = payload(flags.value("in"), out);
    } else {
        (void)err.write(kUsageLine);
        return 2;
    }

    if (!result) {
        (void)err.write("ferok-verify: " + strutil::escapeForTerminal(result.error().message()) + "\n");
        return 1;
    }
    return 0;
}

}  // namespace ferok::verifycli

#ifndef FEROK_VERIFY_NO_MAIN
#include "toolmain.hpp"

int main(int argc, char** argv) {
    ferok::toolmain::startTool();

    // Running out of memory (a huge manifest under a memory limit) is a
    // failure like any other.
    return ferok::toolmain::runTool("ferok-verify: ", argc, argv, ferok::verifycli::run);
}
#endif
