// Verification, payload and challenge calls on eight threads at once, each
// checking its own results. Run under ThreadSanitizer by CI, where any data
// race between calls fails the test.

#include <ferok/plugin.h>
#include <ferok/plugin.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testutil/testutil.hpp"

namespace ferok::api {
namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 40;

TEST(Threads, EightAtOnce) {
    const std::string signedText = testutil::readAll(FEROK_TESTDATA_DIR "/manifest.signed-key1.json");
    const std::string signed2 = testutil::readAll(FEROK_TESTDATA_DIR "/manifest.signed-key2.json");
    ASSERT_FALSE(signedText.empty());
    ASSERT_FALSE(signed2.empty());
    std::string changed = signedText;
    // Same length and one changed byte, so the manifest still parses but its payload no longer
    // matches the signed digest; if the text were absent, find would return npos and replace would
    // throw.
    changed.replace(changed.find("Resizes images."), 15, "Resizes Images.");
    const PublicKey key1 = testutil::keyBytes(testutil::kPub1);
    const PublicKey key2 = testutil::keyBytes(testutil::kPub2);
    const std::string wantPayload = CanonicalManifestPayload(signedText).value();
    const Sha256Digest wantDigest = CanonicalManifestPayloadSha256(signedText).value();
    VerifyOptions options;
    options.expectedNamespace = "acme-tools";
    // A service key of exactly the minimum allowed size, shared by every thread.
    const std::string serviceKey(kChallengeSealKeyMinSize, '\x5a');
    // One keyring, filled before, read by every thread.
    Keyring ring;
    ASSERT_TRUE(ring.Add(key1));
    ASSERT_TRUE(ring.Add(key2));
    // One C options object, set up before the threads start and only read by them.
    ferok_verify_options* cOptions = nullptr;
    ASSERT_EQ(ferok_verify_options_new(&cOptions), FEROK_R_OK);
    ASSERT_EQ(ferok_verify_options_set_namespace(cOptions, "acme-tools", 10), FEROK_R_OK);

    std::atomic<int> failures{0};
    // Threads spin until every one has been created, so their calls overlap as much as possible.
    std::atomic<bool> go{false};
    // Failures are counted in an atomic and checked once on the main thread after the joins.
    auto expect = [&](bool ok) {
        if (!ok) failures.fetch_add(1);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop changes it; everything else is shared by reference.
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kRounds; ++i) {
                // The same manifest from every thread, and per-thread variations.
                auto ok = VerifyManifest(signedText, key1, options);
                expect(ok && ok.value().keyId == "acme-tools:21fe31dfa154a261" &&
                       ok.value().payloadSha256 == wantDigest);
                auto bad = VerifyManifest(changed, key1, options);
                expect(!bad && bad.error().reason() == Reason::kPayloadMismatch);
                auto other = VerifyManifest(signedText, key2, options);
                expect(!other && other.error().reason() == Reason::kWrongKey);
                // Odd threads verify the second manifest and expect index 1, since key2 was added
                // second; thread 3 uses signed2, thread 4 signedText with index 0.
                auto byRing = VerifyManifest((t & 1) ? signed2 : signedText, ring, options);
                expect(byRing && byRing.value().keyIndex == static_cast<size_t>(t & 1));
                auto peek = PeekIntegrity((t & 1) ? signed2 : signedText);
                expect(peek && peek.value().keyId == KeyID("acme-tools", (t & 1) ? key2 : key1));
                auto payload = CanonicalManifestPayload(signedText);
                expect(payload && payload.value() == wantPayload);
                auto digest = CanonicalManifestPayloadSha256(signedText);
                expect(digest && digest.value() == wantDigest);

                const std::string ns = "ns-" + std::to_string(t);
                // The third argument alternates: empty for even rounds, i bytes of 'n' for odd
                // ones (7 bytes in round 7).
                auto challenge = NewChallenge(ns, (t & 1) ? key1 : key2, (i & 1) ? std::string(i, 'n') : "");
                expect(challenge.ok());
                if (challenge) {
                    auto decoded = ParseChallengeText(challenge.value().text);
                    expect(decoded && decoded.value() == challenge.value().bytes);
                    // 64 bytes, so the length is accepted and the refusal must be the
                    // bad-signature one.
                    auto s = VerifyChallenge(challenge.value().bytes, std::string(32, '\x11') + std::string(32, '\0'),
                                             (t & 1) ? key1 : key2, ns);
                    expect(!s && s.error().reason() == Reason::kBadChallengeSignature);
                }
                // The key id adds a colon and 16 characters: "ns-3" gives 21 bytes.
                expect(KeyID(ns, key1).size() == ns.size() + 17);
                // A sealed challenge: one service key, many threads.
                auto sealed = NewSealedChallenge(ns, key1, serviceKey, 2000000000 + i);
                expect(sealed.ok());
                if (sealed) {
                    auto s = VerifySealedChallenge(sealed.value().bytes, std::string(32, '\x11') + std::string(32, '\0'),
                                                   key1, ns, serviceKey, 2000000000);
                    expect(!s && s.error().reason() == Reason::kBadChallengeSignature);
                    // Checked one past the time value given when sealing, the test expects expiry
                    // to be reported rather than the zero signature.
                    auto late = VerifySealedChallenge(sealed.value().bytes, std::string(64, '\0'), key1, ns,
                                                      serviceKey, 2000000001 + i);
                    expect(!late && late.error().reason() == Reason::kChallengeExpired);
                }

                // The C interface on the same data, sharing one options object.
                ferok_verification* v = nullptr;
                expect(ferok_verify_manifest(signedText.data(), signedText.size(), key1.data(), cOptions, &v,
                                             nullptr) == FEROK_R_OK);
                expect(v != nullptr && std::string(ferok_verification_key_id(v, nullptr)) ==
                                           "acme-tools:21fe31dfa154a261");
                ferok_verification_free(v);
                // Both out-parameters are null here; only the return code is checked.
                expect(ferok_verify_manifest_keyring(signed2.data(), signed2.size(), ring.get(), cOptions, nullptr,
                                                     nullptr) == FEROK_R_OK);
                ferok_challenge* c = nullptr;
                char* message = nullptr;
                expect(ferok_new_challenge(ns.data(), ns.size(), key1.data(), nullptr, 0, &c, &message) ==
                       FEROK_R_OK);
                ferok_challenge_free(c);
                ferok_free(message);
            }
        });
    }
    go.store(true);
    for (auto& th : threads) th.join();
    // Freed only after every thread has joined, since all of them read it.
    ferok_verify_options_free(cOptions);
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace ferok::api
