// ferok_verify_manifest against its floor, in one process and one run:
// what libcrypto alone must do to check the same signature (one SHA-256 of
// the canonical payload and one Ed25519 verification from the raw public
// key, with SHA-256 fetched once), for manifests of about 1 KiB and
// 64 KiB signed by sign-manifest. Also a peek followed by a verification
// (the two calls of a service that picks the key from the peek), and the
// verification that looks the key up itself (ferok_verify_manifest_lookup).
//
// Rounds alternate between the measured calls, so that each sees the same
// machine; each round's ratio is the floor's time over the call's, and the
// median ratio of all rounds is printed. Times are the thread's CPU time,
// so that time spent waiting for a core on a busy machine counts for
// neither. Usage: floor_bench [ROUNDS]
#include <openssl/evp.h>

#include <ferok/plugin.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "signed_manifest.hpp"

namespace {

void die(const char* what) {
    std::fprintf(stderr, "floor_bench: %s\n", what);
    std::exit(1);
}

struct Case {
    ferok::bench::SignedInput in;
    std::string payload;
    uint8_t signature[64];
    uint8_t message[57];
};

// What the signature signs: the prefix and the payload's digest.
constexpr char kPrefix[] = "ferok-plugin-manifest/v1\n";

const EVP_MD* sha256() {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

// The floor: hash the payload, build the signed message, verify it.
bool floorOnce(const Case& c) {
    uint8_t message[57];
    std::memcpy(message, kPrefix, 25);
    unsigned int len = 0;
    if (EVP_Digest(c.payload.data(), c.payload.size(), message + 25, &len, sha256(), nullptr) != 1) return false;
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, c.in.key.data(), 32);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = pkey != nullptr && ctx != nullptr &&
                    EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
                    EVP_DigestVerify(ctx, c.signature, 64, message, 57) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return ok;
}

ferok_verify_options* options() {
    static ferok_verify_options* o = [] {
        ferok_verify_options* made = nullptr;
        if (ferok_verify_options_new(&made) != FEROK_R_OK ||
            ferok_verify_options_set_namespace(made, "acme-tools", 10) != FEROK_R_OK)
            die("options");
        return made;
    }();
    return o;
}

bool verifyOnce(const Case& c) {
    ferok_verification* v = nullptr;
    const int r = ferok_verify_manifest(c.in.manifest.data(), c.in.manifest.size(), c.in.key.data(), options(), &v,
                                        nullptr);
    ferok_verification_free(v);
    return r == FEROK_R_OK;
}

// A service that knows only the publisher: peek for the key, then verify.
bool peekThenVerifyOnce(const Case& c) {
    ferok_integrity* peek = nullptr;
    if (ferok_peek_integrity(c.in.manifest.data(), c.in.manifest.size(), options(), &peek, nullptr) != FEROK_R_OK)
        return false;
    size_t n = 0;
    const bool found = ferok_integrity_key_id(peek, &n) != nullptr && n > 0;
    ferok_integrity_free(peek);
    return found && verifyOnce(c);
}

int lookupKey(void* context, const char* /*keyId*/, size_t /*keyIdLen*/, const char* /*ns*/, size_t /*nsLen*/,
              uint8_t publicKey[FEROK_PUBLIC_KEY_SIZE]) {
    std::memcpy(publicKey, static_cast<const Case*>(context)->in.key.data(), FEROK_PUBLIC_KEY_SIZE);
    return 1;
}

bool lookupOnce(const Case& c) {
    ferok_verification* v = nullptr;
    const int r = ferok_verify_manifest_lookup(c.in.manifest.data(), c.in.manifest.size(), lookupKey,
                                               const_cast<Case*>(&c), options(), &v, nullptr, nullptr);
    ferok_verification_free(v);
    return r == FEROK_R_OK;
}

Case makeCase(size_t size) {
    Case c{ferok::bench::signedManifest(size), {}, {}, {}};
    char* payload = nullptr;
    size_t payloadLen = 0;
    if (ferok_canonical_payload(c.in.manifest.data(), c.in.manifest.size(), 0, &payload, &payloadLen, nullptr) !=
        FEROK_R_OK)
        die("payload");
    c.payload.assign(payload, payloadLen);
    ferok_free(payload);
    // The signature, from the manifest's integrity.signature.
    const size_t at = c.in.manifest.find("\"signature\": \"");
    if (at == std::string::npos ||
        ferok_parse_signature_text(c.in.manifest.data() + at + 14, 86, c.signature, nullptr) != FEROK_R_OK)
        die("signature");
    return c;
}

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double secondsFor(const std::function<bool()>& f, int n) {
    const double t0 = cpuSeconds();
    for (int i = 0; i < n; ++i)
        if (!f()) die("a verification failed");
    return cpuSeconds() - t0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 21;
    if (rounds < 1) die("usage: floor_bench [ROUNDS]");
    std::printf("%-10s %-22s %12s %12s %8s\n", "manifest", "call", "floor/s", "call/s", "ratio");
    for (size_t size : {size_t{1} << 10, size_t{64} << 10}) {
        const Case c = makeCase(size);
        // Each round about 20 ms of the floor.
        int n = 1;
        while (secondsFor([&] { return floorOnce(c); }, n) < 0.02) n *= 2;
        struct Measured {
            const char* name;
            std::function<bool()> f;
            std::vector<double> ratios, rates;
        };
        std::vector<Measured> calls = {{"ferok_verify_manifest", [&] { return verifyOnce(c); }, {}, {}},
                                       {"peek, then verify", [&] { return peekThenVerifyOnce(c); }, {}, {}},
                                       {"verify_manifest_lookup", [&] { return lookupOnce(c); }, {}, {}}};
        std::vector<double> floorRates;
        for (int r = 0; r < rounds; ++r) {
            for (Measured& m : calls) {
                const double floorSeconds = secondsFor([&] { return floorOnce(c); }, n);
                const double callSeconds = secondsFor(m.f, n);
                floorRates.push_back(n / floorSeconds);
                m.rates.push_back(n / callSeconds);
                m.ratios.push_back(floorSeconds / callSeconds);
            }
        }
        for (const Measured& m : calls)
            std::printf("%-10zu %-22s %12.0f %12.0f %8.3f\n", c.in.manifest.size(), m.name, median(floorRates),
                        median(m.rates), median(m.ratios));
    }
    return 0;
}
