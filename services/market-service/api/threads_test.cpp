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
    ASSERT_FALSE(signedText.empty());
    std::string changed = signedText;
    changed.replace(changed.find("Resizes images."), 15, "Resizes Images.");
    const PublicKey key1 = testutil::keyBytes(testutil::kPub1);
    const PublicKey key2 = testutil::keyBytes(testutil::kPub2);
    const std::string wantPayload = CanonicalManifestPayload(signedText).value();
    const Sha256Digest wantDigest = CanonicalManifestPayloadSha256(signedText).value();

    std::atomic<int> failures{0};
    std::atomic<bool> go{false};
    auto expect = [&](bool ok) {
        if (!ok) failures.fetch_add(1);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kRounds; ++i) {
                // The same manifest from every thread, and per-thread variations.
                auto ok = VerifyManifest(signedText, key1);
                expect(ok && ok.value() == "acme-tools:21fe31dfa154a261");
                auto bad = VerifyManifest(changed, key1);
                expect(!bad && bad.error().reason() == Reason::kPayloadMismatch);
                auto other = VerifyManifest(signedText, key2);
                expect(!other && other.error().reason() == Reason::kWrongKey);
                auto payload = CanonicalManifestPayload(signedText);
                expect(payload && payload.value() == wantPayload);
                auto digest = CanonicalManifestPayloadSha256(signedText);
                expect(digest && digest.value() == wantDigest);

                const std::string ns = "ns-" + std::to_string(t);
                auto challenge = NewChallenge(ns, (t & 1) ? key1 : key2);
                expect(challenge.ok());
                if (challenge) {
                    Status s = VerifyChallenge(challenge.value().bytes,
                                               std::string(32, '\x11') + std::string(32, '\0'),
                                               (t & 1) ? key1 : key2);
                    expect(s.error().reason() == Reason::kBadChallengeSignature);
                }
                expect(KeyID(ns, key1).size() == ns.size() + 17);

                // The C interface on the same data.
                char id[64];
                expect(ferok_verify_manifest(signedText.data(), signedText.size(), key1.data(),
                                             "acme-tools", 10, 0, id, sizeof id, nullptr,
                                             nullptr) == FEROK_R_OK);
                ferok_challenge c;
                char* message = nullptr;
                expect(ferok_new_challenge(ns.data(), ns.size(), key1.data(), &c, &message) ==
                       FEROK_R_OK);
                ferok_challenge_free(&c);
                ferok_free(message);
            }
        });
    }
    go.store(true);
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace ferok::api
