// The C++ interface over the plugin package. Every entry point that
// promises not to throw catches here: the package's containers may run out
// of memory, and nothing but a Reason may reach the caller.

#include <ferok/plugin.hpp>

#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "base64url/base64url.hpp"
#include "crypto/crypto.hpp"
#include "json/json.hpp"
#include "plugin/manifest.hpp"
#include "plugin/plugin.hpp"
#include "plugin/reason.hpp"
#include "plugin/verify.hpp"
#include "strutil/strutil.hpp"

namespace ferok::api {

// The public default limit and the package's must be equal, so a caller passing
// kDefaultMaxManifestSize gets the same limit the package applies itself; the build stops if
// either value changes alone.
static_assert(kDefaultMaxManifestSize == plugin::kDefaultMaxManifestSize);

// The public numbers are the package's numbers.
#define FEROK_SAME_REASON(name) \
    static_assert(static_cast<int>(Reason::name) == static_cast<int>(plugin::Reason::name))
// Each assertion ties one public Reason to the package's number for it. That is what lets
// fromInternal and ReasonText convert between the two enums with a plain static_cast.
FEROK_SAME_REASON(kOk);
FEROK_SAME_REASON(kTooLarge);
FEROK_SAME_REASON(kSyntax);
FEROK_SAME_REASON(kTooDeep);
FEROK_SAME_REASON(kTrailingData);
FEROK_SAME_REASON(kDuplicateName);
FEROK_SAME_REASON(kInvalidUtf8);
FEROK_SAME_REASON(kLoneSurrogate);
FEROK_SAME_REASON(kNotAnObject);
FEROK_SAME_REASON(kIntegrityMissing);
FEROK_SAME_REASON(kForbiddenValue);
FEROK_SAME_REASON(kNamespaceMissing);
FEROK_SAME_REASON(kIntegrityMalformed);
FEROK_SAME_REASON(kUnsupportedAlgorithm);
FEROK_SAME_REASON(kWrongNamespace);
FEROK_SAME_REASON(kWrongKey);
FEROK_SAME_REASON(kMalformedDigest);
FEROK_SAME_REASON(kPayloadMismatch);
FEROK_SAME_REASON(kMalformedSignature);
FEROK_SAME_REASON(kBadSignature);
FEROK_SAME_REASON(kNamespaceNotExpected);
FEROK_SAME_REASON(kNotAChallenge);
FEROK_SAME_REASON(kChallengeForOtherKey);
FEROK_SAME_REASON(kChallengeTextInvalid);
FEROK_SAME_REASON(kMalformedChallengeSignature);
FEROK_SAME_REASON(kBadChallengeSignature);
FEROK_SAME_REASON(kMalformedPublicKey);
FEROK_SAME_REASON(kInvalidArgument);
FEROK_SAME_REASON(kBufferTooSmall);
FEROK_SAME_REASON(kOutOfMemory);
FEROK_SAME_REASON(kInternal);
FEROK_SAME_REASON(kWeakPublicKey);
FEROK_SAME_REASON(kWeakSignature);
// The build succeeds only while kWeakSignature is the package's last reason, so any reason added
// after it needs its own line above.
static_assert(plugin::kLastReason == plugin::Reason::kWeakSignature, "a reason missing here");
#undef FEROK_SAME_REASON

namespace {

// Both messages fit std::string's inline buffer, so making them cannot
// fail for want of memory.
Error outOfMemory() { return Error(Reason::kOutOfMemory, "out of memory"); }
// guarded returns this for any exception other than std::bad_alloc.
Error internalError() { return Error(Reason::kInternal, "internal error"); }

// Every refusal of the plugin package carries its Reason; anything else
// getting here would be a failure of the package itself.
Error fromInternal(const ferok::Error& e) {
    // An error that ReasonOf reports as kOk still becomes kInternal, so a failed Result never
    // carries the success number. The package's message is kept either way.
    const plugin::Reason r = plugin::ReasonOf(e);
    return Error(r == plugin::Reason::kOk ? Reason::kInternal : static_cast<Reason>(r), e.message());
}

// Worded as VerifyManifest words it.
Error tooLarge(size_t limit) {
    // With a limit of 65536 the message reads "manifest is too large (more than 65536 bytes)".
    return Error(Reason::kTooLarge,
                 "manifest is too large (more than " + std::to_string(limit) + " bytes)");
}

// Runs f, turning an escaping exception into its Reason.
template <typename F>
auto guarded(F&& f) noexcept -> decltype(f()) {
    // The noexcept promise holds because neither handler allocates to build its Error. F's result
    // type must be constructible from an Error, as Result and Status both are here.
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return outOfMemory();
    } catch (...) {
        return internalError();
    }
}

}  // namespace

// The cast is valid for every public Reason because of the matching assertions above.
std::string_view ReasonText(Reason reason) noexcept {
    return plugin::ReasonText(static_cast<plugin::Reason>(reason));
}

const char* Version() noexcept { return FEROK_PLUGIN_VERSION_STRING; }

// A refusal keeps the package's Reason through fromInternal, and a parsed key is returned by
// value.
Result<PublicKey> ParsePublicKeyText(std::string_view text) noexcept {
    return guarded([&]() -> Result<PublicKey> {
        ferok::Result<crypto::PublicKey> key = plugin::ParsePublicKeyText(text);
        if (!key) return fromInternal(key.error());
        return key.value();
    });
}

// Neither noexcept nor guarded, so a failed allocation in the encoder reaches the caller as
// std::bad_alloc.
std::string PublicKeyText(const PublicKey& publicKey) {
    return base64url::encode(crypto::bytesView(publicKey));
}

// Like PublicKeyText, this can throw; the identifier comes straight from plugin::KeyID.
std::string KeyID(std::string_view ns, const PublicKey& publicKey) {
    return plugin::KeyID(ns, publicKey);
}

Result<std::string> CanonicalManifestPayload(std::string_view manifest,
                                             std::size_t maxManifestSize) noexcept {
    return guarded([&]() -> Result<std::string> {
        // The size test runs before any parsing, so an oversized manifest is refused without being
        // read. No default is substituted here, so a limit of 0 refuses every non-empty manifest.
        if (manifest.size() > maxManifestSize) return tooLarge(maxManifestSize);
        ferok::Result<std::string> payload = plugin::CanonicalManifestPayload(manifest);
        if (!payload) return fromInternal(payload.error());
        return std::move(payload).value();
    });
}

Result<Sha256Digest> CanonicalManifestPayloadSha256(std::string_view manifest,
                                                    std::size_t maxManifestSize) noexcept {
    return guarded([&]() -> Result<Sha256Digest> {
        // This uses the same size test and wording as CanonicalManifestPayload, so both functions
        // refuse the same inputs before any work is done.
        if (manifest.size() > maxManifestSize) return tooLarge(maxManifestSize);
        // The payload goes to the digest in pieces, never held whole.
        ferok::Result<crypto::Digest> digest = plugin::CanonicalManifestPayloadDigest(manifest);
        if (!digest) return fromInternal(digest.error());
        return digest.value();
    });
}

Result<std::string> VerifyManifest(std::string_view manifest, const PublicKey& publicKey,
                                   const VerifyOptions& options) noexcept {
    return guarded([&]() -> Result<std::string> {
        // Only the expected namespace and the size limit are copied across; every other field of
        // the package's options keeps its default.
        plugin::VerifyOptions internal;
        internal.expectedNamespace = options.expectedNamespace;
        internal.maxManifestSize = options.maxManifestSize;
        ferok::Result<std::string> keyId = plugin::VerifyManifest(manifest, publicKey, internal);
        if (!keyId) return fromInternal(keyId.error());
        return std::move(keyId).value();
    });
}

// The package supplies its default issuer data here, and the assertion pins that data's size to
// the public constant.
Result<Challenge> NewChallenge(std::string_view ns, const PublicKey& publicKey) noexcept {
    return guarded([&]() -> Result<Challenge> {
        static_assert(kChallengeIssuerDataSize == plugin::kChallengeIssuerDataSize);
        ferok::Result<plugin::Challenge> made = plugin::MakeChallenge(ns, publicKey);
        if (!made) return fromInternal(made.error());
        Challenge c;
        c.bytes = std::move(made.value().bytes);
        c.text = std::move(made.value().text);
        return c;
    });
}

Result<std::string> ParseSignatureText(std::string_view text) noexcept {
    return guarded([&]() -> Result<std::string> {
        // Surrounding whitespace is trimmed first. 64 bytes are 512 bits, which need 85.3, so 86,
        // unpadded base64url characters. The length test refuses any other length before decoding,
        // and the decoded size is checked again. Every refusal, including any text decodeCanonical
        // rejects, becomes kMalformedChallengeSignature.
        const std::string_view t = strutil::trimSpace(text);
        std::string bytes;
        if (t.size() != 86 || !base64url::decodeCanonical(t, bytes) || bytes.size() != crypto::kSignatureSize)
            return Error(Reason::kMalformedChallengeSignature,
                         "signature text must be the 86-character unpadded base64url of 64 bytes");
        return bytes;
    });
}

Status VerifyChallenge(std::string_view challenge, std::string_view signature,
                       const PublicKey& publicKey) noexcept {
    return guarded([&]() -> Status {
        // Success gives an empty Status; a refusal keeps the package's Reason and message.
        ferok::Status s = plugin::VerifyChallenge(challenge, signature, publicKey);
        if (!s) return fromInternal(s.error());
        return Status();
    });
}

}  // namespace ferok::api
