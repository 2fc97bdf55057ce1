// A key-possession challenge round trip, as the seller site does it:
//   challenge issue NAMESPACE PUBLIC_KEY_TEXT
//     prints the challenge text to show the publisher (who answers it with
//     ferok-plugin sign-challenge);
//   challenge check NAMESPACE PUBLIC_KEY_TEXT CHALLENGE_TEXT ANSWER_TEXT
//     checks the answer and prints the key identifier.
// A real service keeps the bytes of each challenge it issued, checks that
// the one answered is among them and accepts it once: the library cannot,
// as it keeps nothing. Here the challenge comes back as text instead.
#include <ferok/plugin.hpp>

#include <iostream>
#include <string>

namespace {

int refused(const ferok::api::Error& e) {
    std::cerr << "refused (" << static_cast<int>(e.reason()) << ", " << ferok::api::ReasonText(e.reason())
              << "): " << e.message() << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (!((argc == 4 && mode == "issue") || (argc == 6 && mode == "check"))) {
        std::cerr << "usage: challenge issue NAMESPACE PUBLIC_KEY_TEXT\n"
                     "       challenge check NAMESPACE PUBLIC_KEY_TEXT CHALLENGE_TEXT ANSWER_TEXT\n";
        return 2;
    }
    auto key = ferok::api::ParsePublicKeyText(argv[3]);
    if (!key) return refused(key.error());
    if (mode == "issue") {
        // 32 fresh random bytes make it unique; a service may pass its own
        // issuer data (a nonce id and expiry) as a third argument instead.
        auto challenge = ferok::api::NewChallenge(argv[2], key.value());
        if (!challenge) return refused(challenge.error());
        std::cout << challenge.value().text << "\n";
        return 0;
    }
    auto bytes = ferok::api::ParseChallengeText(argv[4]);
    if (!bytes) return refused(bytes.error());
    auto answer = ferok::api::ParseSignatureText(argv[5]);
    if (!answer) return refused(answer.error());
    auto keyId = ferok::api::VerifyChallenge(bytes.value(), answer.value(), key.value(), argv[2]);
    if (!keyId) return refused(keyId.error());
    std::cout << keyId.value() << "\n";
    return 0;
}
