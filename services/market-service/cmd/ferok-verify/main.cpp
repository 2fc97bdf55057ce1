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

static_assert(kDefaultMaxSize == plugin::kDefaultMaxManifestSize, "ferok-verify takes the library's limit");
static_assert(kMaxSignedSize == json::kMaxInputSize, "check reads what sign-manifest reads");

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
    static const toolmain::FlagSpec maxSize{"max-size",
                                            "longest manifest read, in bytes (default 67108864, the library's)"};
    static const toolmain::ToolSpec spec{
        "ferok-verify",
        std::string(kUsageLine),
        {
            {"manifest", "check a signed manifest as the marketplace does and print its key identifier",
             {pubkey, pubkeyFile, in, {"namespace", "namespace the manifest must belong to"}, maxSize}},
            {"challenge", "check that a signature answers a key-possession challenge",
             {pubkey, pubkeyFile, {"message", "challenge message (base64url)"},
              {"signature", "challenge response signature (base64url)"}}},
            {"payload", "write the canonical payload sign-manifest would hash", {in, maxSize}},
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

// The manifest at path, at most limit bytes of it: a regular file past it
// is refused unread, a device or a pipe once one byte past it is read.
Result<osfile::FileBytes> readManifest(const std::string& path, size_t limit) {
    auto content = osfile::readFileBytes(path, limit);
    if (!content) return content.error();
    if (!content.value()) return plugin::ManifestTooLarge(limit);
    // The reader's messages quote what they find: never a key file's text.
    if (Status s = keyfile::RefuseKeyFileText("-in", content.value()->view()); !s) return s.error();
    return std::move(*content.value());
}

}  // namespace

Status verifyManifest(const KeyFlags& key, const std::string& inPath, const std::string& ns, Sink& out,
                      size_t maxSize) {
    if (key.text.empty() && key.file.empty()) return Error("-pubkey (or -pubkey-file) is required");
    if (inPath.empty()) return Error("-in is required");
    auto pub = publicKeyOf(key);
    if (!pub) return pub.error();
    auto content = readManifest(inPath, maxSize);
    if (!content) return content.error();
    plugin::VerifyOptions options;
    options.expectedNamespace = ns;
    // At a terminal the namespace is printed with the key identifier, so
    // -namespace may be left out.
    options.anyNamespace = ns.empty();
    // The limit the marketplace applies unless it sets its own; -max-size
    // raises it for a service that does.
    options.maxManifestSize = maxSize;
    auto keyId = plugin::VerifyManifest(content.value().view(), pub.value(), options);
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

Status payload(const std::string& inPath, Sink& out, Sink& err, size_t maxSize) {
    if (inPath.empty()) return Error("-in is required");
    auto content = readManifest(inPath, maxSize);
    if (!content) return content.error();
    auto prepared = plugin::PrepareToSign(content.value().view());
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

// Line and column of offsets in a text, all found in one pass over it:
// a finding's place costs its share of one scan, not a scan of its own.
class Positions {
public:
    Positions(std::string_view text, std::vector<size_t> offsets) {
        std::sort(offsets.begin(), offsets.end());
        offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
        size_t line = 1, lineStart = 0, q = 0;
        places_.reserve(offsets.size());
        for (size_t offset : offsets) {
            offset = std::min(offset, text.size());
            while (q < offset) {
                const void* nl = std::memchr(text.data() + q, '\n', offset - q);
                if (nl == nullptr) break;
                q = static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1;
                ++line;
                lineStart = q;
            }
            q = offset;
            places_.push_back({offset, {line, offset - lineStart + 1}});
        }
    }

    // "line L, column C (in PATH): " for an offset given to the constructor.
    std::string at(size_t offset, const std::string& path) const {
        auto it = std::lower_bound(places_.begin(), places_.end(), offset,
                                   [](const auto& place, size_t o) { return place.first < o; });
        const json::Position p = it != places_.end() ? it->second : json::Position{1, 1};
        std::string s = "line " + std::to_string(p.line) + ", column " + std::to_string(p.column);
        if (!path.empty()) s += " (in " + path + ")";
        return s + ": ";
    }

private:
    std::vector<std::pair<size_t, json::Position>> places_;
};

// The line of a run of count bytes that are not UTF-8, the first being
// what ("0xHH").
std::string badBytes(const std::string& what, size_t count) {
    if (count <= 1) return "byte " + what + " is not UTF-8: sign-manifest writes U+FFFD in its place";
    return "byte " + what + " and the " + std::to_string(count - 1) + (count == 2 ? " byte" : " bytes") +
           " after it are not UTF-8: sign-manifest writes U+FFFD in place of each";
}

}  // namespace

int check(const std::string& inPath, Sink& out, Sink& err, size_t maxSize) {
    auto fail = [&](const Error& e) {
        (void)err.write("ferok-verify: " + strutil::escapeForTerminal(e.message()) + "\n");
        return 1;
    };
    if (inPath.empty()) return fail(Error("-in is required"));
    auto content = readManifest(inPath, maxSize);
    if (!content) return fail(content.error());
    const std::string_view text = content.value().view();

    // The one reading sign-manifest makes, noting what it repairs, drops
    // or takes on the way: the first findings in full, enough for every
    // line shown, the rest only counted.
    const plugin::Preflight preflight =
        plugin::PreflightManifest(text, 2 * kMaxCheckLines);
    const std::vector<json::Finding>& findings = preflight.findings;

    std::vector<size_t> offsets;
    offsets.reserve(findings.size() + 1);
    for (const json::Finding& f : findings) offsets.push_back(f.offset);
    if (preflight.read && preflight.after != SIZE_MAX) offsets.push_back(preflight.after);
    const Positions positions(text, std::move(offsets));

    // Each line with its place in the file, in the order of the file; what
    // has no place (the namespace, the top-level kind) comes last.
    std::vector<std::pair<size_t, std::string>> refusals, changes;
    constexpr size_t kNoPlace = SIZE_MAX;
    for (const json::Finding& f : findings) {
        if (inIntegrity(f.path)) continue;
        const std::string where = positions.at(f.offset, f.path);
        switch (f.kind) {
            case json::Finding::Kind::kRepeatedName:
                changes.emplace_back(f.offset, where + "the member name \"" + f.what + "\" is given " + std::to_string(f.count) +
                                  " times: sign-manifest keeps this last one and drops the others");
                break;
            case json::Finding::Kind::kInvalidUtf8:
                changes.emplace_back(f.offset, where + badBytes(f.what, f.count));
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
                refusals.emplace_back(f.offset, positions.at(f.offset, "") + "not JSON: " + f.what);
                break;
        }
    }
    if (preflight.read) {
        if (preflight.after != SIZE_MAX) {
            changes.emplace_back(preflight.after,
                                 positions.at(preflight.after, "") + "text after the manifest is ignored by sign-manifest");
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
    // A bounded report: the first lines in the order of the file, then how
    // many more there are.
    const size_t more = (lines.size() > kMaxCheckLines ? lines.size() - kMaxCheckLines : 0) + preflight.findingsPast;
    if (lines.size() > kMaxCheckLines) lines.resize(kMaxCheckLines);
    std::string report;
    for (const auto& line : lines) report += strutil::escapeForTerminal(line.second) + "\n";
    if (more > 0) report += "and " + std::to_string(more) + (more == 1 ? " more finding" : " more findings") + ", not shown\n";
    // Signed as it is or not, a manifest the marketplace refuses by
    // default is worth a line of its own.
    if (prepared && text.size() > plugin::kDefaultMaxManifestSize) {
        report += "the manifest is " + std::to_string(text.size()) + " bytes, more than the " +
                  std::to_string(plugin::kDefaultMaxManifestSize) +
                  " (64 MiB) the marketplace accepts by default: it will refuse the upload unless its limit was raised\n";
    }
    // Past the lines kept, every finding of a manifest that signs is a
    // change (the refusals make it fail).
    const size_t changeCount = changes.size() + preflight.findingsPast;
    if (!prepared) {
        report += "sign-manifest refuses this manifest: " + strutil::escapeForTerminal(prepared.error().message()) + "\n";
    } else if (changeCount != 0) {
        report += "sign-manifest signs this manifest, changed as above (" + std::to_string(changeCount) +
                  (changeCount == 1 ? " change)\n" : " changes)\n");
    } else {
        report += "sign-manifest signs this manifest as it is\n";
    }
    if (Status s = out.write(report); !s) return fail(s.error());
    return !prepared || changeCount != 0 ? 1 : 0;
}

// ---- front end ----

namespace {

// The decimal number of bytes text spells, from 1 to kMaxSignedSize.
std::optional<size_t> byteCount(const std::string& text) {
    if (text.empty() || text.size() > 12) return std::nullopt;
    uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (n == 0 || n > kMaxSignedSize) return std::nullopt;
    return static_cast<size_t>(n);
}

}  // namespace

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

    // -max-size: a whole number of bytes, up to what sign-manifest signs.
    size_t maxSize = kDefaultMaxSize;
    if (flags.isSet("max-size")) {
        std::optional<size_t> n = byteCount(flags.value("max-size"));
        if (!n) {
            (void)err.write("ferok-verify " + word + ": -max-size must be a number of bytes from 1 to " +
                            std::to_string(kMaxSignedSize) + "\n");
            return 2;
        }
        maxSize = *n;
    }

    Status result;
    if (word == "manifest") {
        result = verifyManifest(key, flags.value("in"), flags.value("namespace"), out, maxSize);
    } else if (word == "challenge") {
        result = verifyChallenge(key, flags.value("message"), flags.value("signature"), out);
    } else if (word == "payload") {
        result = payload(flags.value("in"), out, err, maxSize);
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
