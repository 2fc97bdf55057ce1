// Fuzzes the length-prefixed fields of key-possession challenges and the
// challenge signer, with a fixed key (RFC 8032 TEST 1).
//
// Properties:
// - plugin::SplitFields never crashes, and accepts only input that
//   plugin::JoinFields rebuilds byte for byte from the fields it returned.
// - cli::signChallenge, given the base64url text of the input (as it is,
//   padded, and surrounded by white space and line breaks), never crashes
//   and signs only when the input is a well-formed challenge for the key:
//   five fields, the domain tag, the key identifier of the namespace and
//   the key, the key's public key text. It then prints exactly one
//   signature that verifies over the input; otherwise it prints nothing and
//   refuses with the message of the first check that failed. All three
//   spellings give the same outcome.
// - Given the raw input as the message text, it never crashes and signs
//   only what that text decodes to when that is a challenge for the key.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base64url/base64url.hpp"
#include "check.hpp"
#include "crypto/crypto.hpp"
#include "main.hpp"
#include "osfile/osfile.hpp"
#include "plugin/plugin.hpp"
#include "signer_fixture.hpp"
#include "strutil/strutil.hpp"

namespace {

using namespace ferok;

const std::string kNotBase64 = "-message must be the base64url text shown on the seller site";
const std::string kNotChallenge = "message is not a publisher key challenge";
const std::string kOtherKey = "challenge was issued for a different public key";

using fuzz::fixedKey;

// The refusal a challenge of these bytes must get, or "" when it must be
// signed.
std::string expectedRefusal(std::string_view bytes) {
    const fuzz::FixedKey& k = fixedKey();
    if (bytes.empty()) return kNotBase64;
    auto fields = plugin::SplitFields(bytes);
    if (!fields || fields->size() != plugin::kChallengeFieldCount ||
        (*fields)[0] != plugin::kChallengeDomainTag)
        return kNotChallenge;
    if ((*fields)[3] != k.pubText || (*fields)[2] != plugin::KeyID((*fields)[1], k.pub))
        return kOtherKey;
    return "";
}

struct Outcome {
    bool ok;
    std::string out, error;
};

Outcome signText(const std::string& message) {
    ferok::StringSink out;
    Status s = cli::signChallenge(fixedKey().key, message, out);
    return {s.ok(), out.data(), s.ok() ? "" : s.error().message()};
}

// Checks the outcome of signing bytes (already decoded from the message).
void checkOutcome(const Outcome& o, std::string_view bytes) {
    const std::string refusal = expectedRefusal(bytes);
    if (!refusal.empty()) {
        FUZZ_CHECK(!o.ok);
        FUZZ_CHECK(o.out.empty());
        FUZZ_CHECK(o.error == refusal);
        return;
    }
    FUZZ_CHECK(o.ok);
    FUZZ_CHECK(o.out.size() == 87 && o.out.back() == '\n');
    const auto sig = base64url::decode(std::string_view(o.out).substr(0, 86));
    FUZZ_CHECK(sig && sig->size() == crypto::kSignatureSize);
    crypto::Signature s;
    std::copy(sig->begin(), sig->end(), s.begin());
    FUZZ_CHECK(crypto::verify(fixedKey().pub, bytes, s));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);

    if (auto fields = plugin::SplitFields(in)) {
        for (std::string_view f : *fields) {
            FUZZ_CHECK(f.data() >= in.data() && f.data() + f.size() <= in.data() + in.size());
        }
        auto joined = plugin::JoinFields(*fields);
        FUZZ_CHECK(joined && *joined == in);
    }

    const std::string b64 = base64url::encode(in);
    const Outcome plain = signText(b64);
    checkOutcome(plain, in);
    std::string wrapped = " \t" + b64.substr(0, b64.size() / 2) + "\r\n" + b64.substr(b64.size() / 2) + "==\n";
    const Outcome spaced = signText(wrapped);
    FUZZ_CHECK(spaced.ok == plain.ok && spaced.out == plain.out && spaced.error == plain.error);

    // The input as the message text itself.
    const Outcome raw = signText(std::string(in));
    std::string_view t = strutil::trimSpace(in);
    while (!t.empty() && t.back() == '=') t.remove_suffix(1);
    if (auto decoded = base64url::decode(t)) {
        checkOutcome(raw, *decoded);
    } else {
        FUZZ_CHECK(!raw.ok && raw.out.empty() && raw.error == kNotBase64);
    }
    return 0;
}
