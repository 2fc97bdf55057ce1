// ferok-verify: checks what ferok-plugin signed, as the marketplace will.

#include "main.hpp"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <new>
#include <stdexcept>

#include "crypto/crypto.hpp"
#include "commands.hpp"
#include "flagset/flagset.hpp"
#include "json/json.hpp"
#include "json/text.hpp"
#include "keyfile/slips.hpp"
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
    "-message MSG -signature SIG | payload -in MANIFEST | check -in MANIFEST | new-challenge "
    "-namespace NS -pubkey KEY\n";

// A public key text file holds a line; anything longer is not one.
constexpr size_t kMaxPublicKeyFileSize = 4096;

const toolmain::ToolSpec& tool() {
    static const toolmain::FlagSpec pubkey{"pubkey", "public key text (base64url), as pubkey prints it"};
    static const toolmain::FlagSpec pubkeyFile{"pubkey-file", "file holding the public key text"};
    static const toolmain::FlagSpec in{"in", "manifest file"};
    static const toolmain::ToolSpec spec{
        "ferok-verify",
        std::string(kUsageLine),
        {
            {"manifest", "check a signed manifest as the marketplace does and print its key identifier",
             {pubkey, pubkeyFile, in, {"namespace", "namespace the manifest must belong to"}}},
            {"challenge", "check that a signature answers a key-possession challenge",
             {pubkey, pubkeyFile, {"message", "challenge message (base64url)"},
              {"signature", "challenge response signature (base64url)"}}},
            {"payload", "write the canonical payload sign-manifest would hash", {in}},
            {"check", "report what signing the manifest would change or refuse", {in}},
            {"new-challenge", "make a key-possession challenge to try sign-challenge with",
             {{"namespace", "the publisher's namespace"}, pubkey, pubkeyFile}},
        },
    };
    return spec;
}

// The signature text sign-challenge printed, as pasted: white space around
// it is dropped, the rest must be its one spelling.
Result<std::string> decodeSignature(const std::string& signature) {
    const std::optional<crypto::Signature> sig = plugin::DecodeSignatureText(strutil::trimSpace(signature));
    if (!sig)
        return Error(
            "-signature must be the 86-character signature text printed by sign-challenge",
            static_cast<int>(plugin::Reason::kMalformedChallengeSignature));
    return std::string(crypto::bytesView(*sig));
}

}  // namespace

Result<crypto::PublicKey> parsePublicKey(const std::string& text) {
    auto pub = plugin::ParsePublicKeyText(text);
    if (!pub && plugin::ReasonOf(pub.error()) == plugin::Reason::kMalformedPublicKey)
        return Error("-pubkey must be the 43-character public key text", pub.error().code());
    // A weak key is well-formed text: its own message says what is wrong.
    return pub;
}

Result<crypto::PublicKey> publicKeyOf(const KeyFlags& key) {
    if (!key.text.empty() && !key.file.empty()) return Error("give -pubkey or -pubkey-file, not both");
    if (key.file.empty()) {
        if (key.text.empty()) return Error("-pubkey (or -pubkey-file) is required");
        return parsePublicKey(key.text);
    }
    auto content = osfile::readFileLimited(key.file, kMaxPublicKeyFileSize);
    if (!content) return content.error();
    const std::string shown = strutil::pathInMessage(key.file);
    if (!content.value()) return Error(shown + " is not a public key text file (it is over 4 KiB)");
    // A private key file's text is a key text too: a challenge made for it
    // would print the seed.
    if (Status s = keyfile::RefusePrivateKeyFile("-pubkey-file", key.file, *content.value()); !s) return s.error();
    auto pub = plugin::ParsePublicKeyText(*content.value());
    if (!pub && plugin::ReasonOf(pub.error()) == plugin::Reason::kMalformedPublicKey)
        return Error(shown + " does not hold the 43-character public key text", pub.error().code());
    return pub;
}

namespace {

// The manifest at path, read with the reader's own bound: a device or a
// file past it is refused once the bound is passed, not read to its end.
Result<std::string> readManifest(const std::string& path) {
    auto content = osfile::readFileUpTo(path, json::kMaxInputSize);
    if (!content) return content.error();
    if (!content.value())
        return plugin::ManifestTooLarge(json::kMaxInputSize);
    // The reader's messages quote what they find: never a key file's text.
    if (Status s = keyfile::RefuseKeyFileText("-in", *content.value()); !s) return s.error();
    return std::move(*content.value());
}

}  // namespace

Status verifyManifest(const KeyFlags& key, const std::string& inPath, const std::string& ns, Sink& out) {
    if (key.text.empty() && key.file.empty()) return Error("-pubkey (or -pubkey-file) is required");
    if (inPath.empty()) return Error("-in is required");
    auto pub = publicKeyOf(key);
    if (!pub) return pub.error();
    auto content = readManifest(inPath);
    if (!content) return content.error();
    plugin::VerifyOptions options;
    options.expectedNamespace = ns;
    // At a terminal the namespace is printed with the key identifier, so
    // -namespace may be left out.
    options.anyNamespace = ns.empty();
    // The file is the publisher's own, already read: every manifest
    // sign-manifest can write is checked, however large. The service that
    // takes uploads sets its own limit.
    options.maxManifestSize = json::kMaxInputSize;
    auto keyId = plugin::VerifyManifest(content.value(), pub.value(), options);
    if (!keyId) return keyId.error();
    return writeLine(out, strutil::escapeForTerminal(keyId.value()));
}

Status verifyChallenge(const KeyFlags& key, const std::string& message, const std::string& signature,
                       Sink& out) {
    if (key.text.empty() && key.file.empty()) return Error("-pubkey (or -pubkey-file) is required");
    if (message.empty()) return Error("-message is required");
    if (signature.empty()) return Error("-signature is required");
    auto pub = publicKeyOf(key);
    if (!pub) return pub.error();
    auto bytes = plugin::DecodeChallengeText(message);
    if (!bytes) return bytes.error();
    auto sig = decodeSignature(signature);
    if (!sig) return sig.error();
    auto keyId = plugin::VerifyChallenge(bytes.value(), sig.value(), pub.value(), std::nullopt);
    if (!keyId) return keyId.error();
    return writeLine(out, strutil::escapeForTerminal(keyId.value()));
}

Status payload(const std::string& inPath, Sink& out, Sink& err) {
    if (inPath.empty()) return Error("-in is required");
    auto content = readManifest(inPath);
    if (!content) return content.error();
    auto prepared = plugin::PrepareToSign(content.value());
    if (!prepared) return prepared.error();
    // The exact bytes go to a file or a pipe; a terminal gets them with
    // control characters escaped, so that none of them acts on it. The
    // escaping sees the payload whole, so no character is cut between
    // pieces.
    if (!out.isTerminal()) {
        Status status;
        prepared.value().payload.forEachPiece([&](std::string_view piece) {
            if (status) status = out.write(piece);
        });
        return status;
    }
    std::string whole;
    prepared.value().payload.forEachPiece([&](std::string_view piece) { whole.append(piece); });
    const std::string shown = strutil::escapeForTerminal(whole);
    if (Status s = writeLine(out, shown); !s) return s;
    if (shown != whole)
        (void)err.write("ferok-verify: the payload holds control characters, shown escaped on the terminal; "
                        "redirect standard output for its exact bytes\n");
    return Status::success();
}

Status newChallenge(const std::string& ns, const KeyFlags& key, Sink& out) {
    if (ns.empty()) return Error("-namespace is required");
    auto pub = publicKeyOf(key);
    if (!pub) return pub.error();
    auto challenge = plugin::MakeChallenge(ns, pub.value());
    if (!challenge) return challenge.error();
    return writeLine(out, challenge.value().text);
}

// ---- the preflight ----

namespace {

// True when path is the top-level integrity member or inside it: signing
// replaces that member whole, so nothing in it matters.
bool inIntegrity(std::string_view path) {
    constexpr std::string_view kIntegrity = "manifest.integrity";
    if (path.substr(0, kIntegrity.size()) != kIntegrity) return false;
    return path.size() == kIntegrity.size() || path[kIntegrity.size()] == '.' || path[kIntegrity.size()] == '[';
}

std::string at(std::string_view text, size_t offset, const std::string& path) {
    const json::Position p = json::positionOf(text, offset);
    std::string s = "line " + std::to_string(p.line) + ", column " + std::to_string(p.column);
    if (!path.empty()) s += " (in " + path + ")";
    return s + ": ";
}

}  // namespace

int check(const std::string& inPath, Sink& out, Sink& err) {
    auto fail = [&](const Error& e) {
        (void)err.write("ferok-verify: " + strutil::escapeForTerminal(e.message()) + "\n");
        return 1;
    };
    if (inPath.empty()) return fail(Error("-in is required"));
    auto content = readManifest(inPath);
    if (!content) return fail(content.error());
    const std::string& text = content.value();

    // The one reading sign-manifest makes, noting what it repairs, drops
    // or takes on the way.
    const plugin::Preflight preflight = plugin::PreflightManifest(text);
    const std::vector<json::Finding>& findings = preflight.findings;

    // Each line with its place in the file, in the order of the file; what
    // has no place (the namespace, the top-level kind) comes last.
    std::vector<std::pair<size_t, std::string>> refusals, changes;
    constexpr size_t kNoPlace = SIZE_MAX;
    for (const json::Finding& f : findings) {
        if (inIntegrity(f.path)) continue;
        const std::string where = at(text, f.offset, f.path);
        switch (f.kind) {
            case json::Finding::Kind::kRepeatedName:
                changes.emplace_back(f.offset, where + "the member name \"" + f.what + "\" is given " + std::to_string(f.count) +
                                  " times: sign-manifest keeps this last one and drops the others");
                break;
            case json::Finding::Kind::kInvalidUtf8:
 changes.emplace_back(f.offset, where + "byte " + f.what + " is not UTF-8: sign-manifest writes U+FFFD in its place");
                break;
            case json::Finding::Kind::kLoneSurrogate:
                changes.emplace_back(f.offset, where + f.what +
                                  " is half of a surrogate pair: sign-manifest writes U+FFFD in its place");
                break;
            case json::Finding::Kind::kLiteral:
                if (f.what == "null") {
                    refusals.emplace_back(f.offset, where + "null is refused by sign-manifest: remove the member, or write \"\"");
                } else {
                    const bool boolean = f.what == "true" || f.what == "false";
                    refusals.emplace_back(f.offset, where + (boolean ? "the boolean " : "the number ") + f.what +
                                       " is refused by sign-manifest: quote it, \"" + f.what + "\"");
                }
                break;
            case json::Finding::Kind::kSyntax:
                refusals.emplace_back(f.offset, at(text, f.offset, "") + "not JSON: " + f.what);
                break;
        }
    }
    if (preflight.read) {
        if (preflight.after != SIZE_MAX) {
            changes.emplace_back(preflight.after,
                                 at(text, preflight.after, "") + "text after the manifest is ignored by sign-manifest");
        }
        if (preflight.rootKind != json::Kind::kObject) {
            refusals.emplace_back(kNoPlace,
                                  std::string("the manifest is ") + json::kindName(preflight.rootKind) + ", not an object");
        } else if (!preflight.namespaceProblem.empty()) {
            refusals.emplace_back(kNoPlace,
                                  "manifest metadata.publisher.id (the namespace) is missing: " + preflight.namespaceProblem);
        }
    }

    // What sign-manifest itself says, as it says it.
    auto prepared = plugin::PrepareToSign(text);
    std::vector<std::pair<size_t, std::string>> lines = refusals;
    lines.insert(lines.end(), changes.begin(), changes.end());
    std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string report;
    for (const auto& line : lines) report += strutil::escapeForTerminal(line.second) + "\n";
    if (!prepared) {
        report += "sign-manifest refuses this manifest: " + strutil::escapeForTerminal(prepared.error().message()) + "\n";
    } else if (!changes.empty()) {
        report += "sign-manifest signs this manifest, changed as above (" + std::to_string(changes.size()) +
                  (changes.size() == 1 ? " change)\n" : " changes)\n");
    } else {
        report += "sign-manifest signs this manifest as it is\n";
    }
    if (Status s = out.write(report); !s) return fail(s.error());
    return !prepared || !changes.empty() ? 1 : 0;
}

// ---- front end ----

int run(const std::vector<std::string>& args, Sink& out, Sink& err) {
    toolmain::ParsedCommand parsed = toolmain::parseCommandLine(tool(), args, out, err);
    if (parsed.command == nullptr) return parsed.status;
    const flagset::FlagSet& flags = *parsed.flags;
    const std::string& word = parsed.command->name;
    const KeyFlags key{flags.value("pubkey"), flags.value("pubkey-file")};

    // A namespace given empty (-namespace "$UNSET") would check nothing.
    if (word == "manifest" && flags.isSet("namespace") && flags.value("namespace").empty()) {
        (void)err.write("ferok-verify manifest: -namespace is empty: give the namespace the manifest must "
                        "belong to, or leave the flag out\n");
        return 2;
    }

    Status result;
    if (word == "manifest") {
        result = verifyManifest(key, flags.value("in"), flags.value("namespace"), out);
    } else if (word == "challenge") {
        result = verifyChallenge(key, flags.value("message"), flags.value("signature"), out);
    } else if (word == "payload") {
        result = payload(flags.value("in"), out, err);
    } else if (word == "check") {
        return check(flags.value("in"), out, err);
    } else {
        result = newChallenge(flags.value("namespace"), key, out);
    }

    if (!result) {
        // Everything printed that came from the command line or a file goes
        // through escapeForTerminal, so no such text can move the cursor,
        // clear the screen or fake a line of output.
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
