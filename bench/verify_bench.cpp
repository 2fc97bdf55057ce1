// VerifyManifest, through the installed library's interface, on realistic
// signed manifests of about 1 KiB, 16 KiB and 256 KiB (a plugin's metadata
// and a list of files with their digests, signed and written by
// sign-manifest), on one and on two threads, next to the floor no check
// can beat: one Ed25519 verification plus SHA-256 over the same bytes.
//
// Counters: items_per_second is manifests checked per second (across all
// threads); bytes_per_second is manifest bytes.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <ferok/plugin.hpp>

#include "crypto/crypto.hpp"
#include "main.hpp"
#include "osfile/osfile.hpp"
#include "plugin/verify.hpp"

namespace {

// RFC 8032 section 7.1, TEST 1.
constexpr uint8_t kSeed[32] = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                               0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                               0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};

// An unsigned manifest of about size bytes: metadata, an entry point and
// as many files as fill the rest, each with a path and a SHA-256 digest.
std::string unsignedManifest(size_t size, bool sized = false) {
    std::string m = R"({
  "name": "image-resize",
  "version": "2.4.1",
  "description": "Resizes images.\nSupports PNG & JPEG <8 bit>.",
  "metadata": {
    "publisher": {"id": "acme-tools", "name": "Acme Tools Ltd."},
    "homepage": "https://example.org/acme/image-resize",
    "keywords": ["image", "resize", "thumbnail"],
    "license": "Apache-2.0"
  },
  "entry": {"command": ["bin/image-resize", "--serve"], "env": {"RUST_LOG": "info"}},
  "files": [)";
    const std::string tail = "\n  ]\n}\n";
    const size_t budget = sized ? size : size - 500;
    for (int i = 0; m.size() + tail.size() < budget; ++i) {
        char digest[65];
        for (int j = 0; j < 64; ++j) digest[j] = "0123456789abcdef"[(i * 7 + j * 13) % 16];
        digest[64] = '\0';
        m += std::string(i == 0 ? "" : ",") + "\n    {\"path\": \"share/image-resize/lib/module-" +
             std::to_string(i) + ".wasm\", \"sha256\": \"" + digest + "\"}";
    }
    return m + tail;
}

struct Input {
    std::string manifest;
    ferok::api::PublicKey key;
};

// Signed by sign-manifest itself, the way an upload arrives. Made once, by
// whichever benchmark thread asks first.
const Input& input(size_t size) {
    static std::mutex mutex;
    static std::map<size_t, Input> inputs;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = inputs.find(size);
    if (it != inputs.end()) return it->second;
    ferok::crypto::Seed seed;
    std::memcpy(seed.data(), kSeed, sizeof kSeed);
    ferok::crypto::PrivateKey key;
    if (!ferok::crypto::privateKeyFromSeed(seed, key)) std::exit(1);
    // Signed once to learn how much signing and indenting add, then again
    // from an input scaled to land near size.
    std::string text = unsignedManifest(size);
    std::string signedText;
    for (int pass = 0; pass < 2; ++pass) {
        char path[] = "/tmp/verify_bench.XXXXXX";
        const int fd = ::mkstemp(path);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            std::perror("verify_bench: temporary manifest");
            std::exit(1);
        }
        ::close(fd);
        ferok::StringSink out;
        ferok::Status s = ferok::cli::signManifest(key, path, "", out);
        ::unlink(path);
        if (!s) {
            std::fprintf(stderr, "verify_bench: %s\n", s.error().message().c_str());
            std::exit(1);
        }
        signedText = out.data();
        const double growth = static_cast<double>(signedText.size()) / static_cast<double>(text.size());
        text = unsignedManifest(static_cast<size_t>(static_cast<double>(size) / growth), true);
    }
    Input in{signedText, ferok::crypto::publicKeyOf(key)};
    return inputs.emplace(size, std::move(in)).first->second;
}

void VerifyManifest(benchmark::State& state) {
    const Input& in = input(static_cast<size_t>(state.range(0)));
    ferok::api::VerifyOptions options;
    options.expectedNamespace = "acme-tools";
    for (auto _ : state) {
        auto keyId = ferok::api::VerifyManifest(in.manifest, in.key, options);
        if (!keyId) {
            state.SkipWithError(keyId.error().message().c_str());
            break;
        }
        benchmark::DoNotOptimize(keyId);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.manifest.size()));
    state.counters["manifest_bytes"] =
        benchmark::Counter(static_cast<double>(in.manifest.size()), benchmark::Counter::kAvgThreads);
}

// One Ed25519 verification of a 57-byte signed message and SHA-256 over
// the whole manifest: what any check of the signature must do at least.
void Floor(benchmark::State& state) {
    const Input& in = input(static_cast<size_t>(state.range(0)));
    ferok::crypto::Seed seed;
    std::memcpy(seed.data(), kSeed, sizeof kSeed);
    ferok::crypto::PrivateKey key;
    if (!ferok::crypto::privateKeyFromSeed(seed, key)) std::exit(1);
    const std::string message =
        ferok::plugin::ManifestSignedMessage(ferok::crypto::sha256(in.manifest));
    const ferok::crypto::Signature sig = ferok::crypto::sign(key, message).value();
    for (auto _ : state) {
        benchmark::DoNotOptimize(ferok::crypto::sha256(in.manifest));
        if (!ferok::crypto::verify(in.key, message, sig)) {
            state.SkipWithError("floor signature does not verify");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.manifest.size()));
    state.counters["manifest_bytes"] =
        benchmark::Counter(static_cast<double>(in.manifest.size()), benchmark::Counter::kAvgThreads);
}

void Sizes(benchmark::internal::Benchmark* b) {
    for (int64_t size : {int64_t{1} << 10, int64_t{16} << 10, int64_t{256} << 10}) b->Arg(size);
    b->Threads(1)->Threads(2)->UseRealTime();
    // On a shared machine the fastest repetition is the least disturbed one.
    b->ComputeStatistics("min", [](const std::vector<double>& v) {
        return *std::min_element(v.begin(), v.end());
    });
}

}  // namespace

BENCHMARK(VerifyManifest)->Apply(Sizes);
BENCHMARK(Floor)->Apply(Sizes);

BENCHMARK_MAIN();
