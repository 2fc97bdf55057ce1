// CanonicalManifestPayload over large generated manifests, each next to
// SHA-256 of the same bytes. Every input comes in two sizes, the second
// twice the first, so the figures show whether the cost is linear.
//
// Counters: bytes_per_second is input bytes; peak_mem_x_input is the most
// heap memory live during one payload call, the input included, divided by
// the input size (counted by the operator new below).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <utility>

#include "crypto/crypto.hpp"
#include "oracle/manifest.hpp"
#include "oracle/tree.hpp"
#include "plugin/manifest.hpp"

namespace {

std::atomic<size_t> gLive{0};
std::atomic<size_t> gPeak{0};

void noteAlloc(void* p) {
    if (p == nullptr) return;
    size_t now = gLive.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
    size_t peak = gPeak.load(std::memory_order_relaxed);
    while (now > peak && !gPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

}  // namespace

// Out of line, so that the compiler does not pair a new it can see with
// the free() inside delete and warn about a mismatch.
[[gnu::noinline]] void* operator new(size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    noteAlloc(p);
    return p;
}
void* operator new[](size_t n) { return operator new(n); }
[[gnu::noinline]] void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    gLive.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
    std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace {

// Deterministic pseudo-random numbers (xorshift64*).
class Rng {
public:
    explicit Rng(uint64_t seed) : s_(seed) {}
    uint64_t next() {
        s_ ^= s_ >> 12;
        s_ ^= s_ << 25;
        s_ ^= s_ >> 27;
        return s_ * 0x2545F4914F6CDD1Dull;
    }
    size_t below(size_t n) { return static_cast<size_t>(next() % n); }

private:
    uint64_t s_;
};

// Words as they appear inside JSON strings: plain ASCII, raw non-ASCII,
// and escapes.
const char* const kWords[] = {
    "plugin", "render", "the", "of", "configuration", "value", "path/to/file", "enable",
    "caf\xc3\xa9", "na\xc3\xafve", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "\xce\xa9\xce\xbc\xce\xad\xce\xb3\xce\xb1",
    "\xf0\x9f\x98\x80", "Stra\xc3\x9f\x65", "\\n", "\\\"quoted\\\"", "C:\\\\dir", "\\u00e9t\\u00e9", "\\t",
    "\\ud83d\\ude80", "<b>&amp;</b>", "\\/", "line\\r\\n",
};
constexpr size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

void appendText(std::string& s, Rng& r, size_t words) {
    s += '"';
    for (size_t i = 0; i < words; ++i) {
        if (i) s += ' ';
        // Mostly plain words; escapes and non-ASCII about a third of the time.
        s += kWords[r.below(3) == 0 ? r.below(kWordCount) : r.below(8)];
    }
    s += '"';
}

void indent(std::string& s, int level) {
    s += '\n';
    s.append(static_cast<size_t>(2 * level), ' ');
}

const char kIntegrity[] =
    "\"integrity\": {\n    \"algorithm\": \"ed25519\",\n    \"key_id\": \"acme:0123456789abcdef\",\n"
    "    \"payload_sha256\": \"n4bQgYhMfWWaL-qgxVrQFaO_TxsrC4Is0V1sFbDwCgg\",\n    \"signature\": \"sig\"\n  }";

// An indented manifest of about target bytes: an array of modules, each an
// object with text members, a tag list and nested settings.
std::string nestedManifest(size_t target) {
    Rng r(1);
    std::string s;
    s.reserve(target + 8192);
    s += "{\n  \"name\": \"generated\",\n  ";
    s += kIntegrity;
    s += ",\n  \"modules\": [";
    for (size_t m = 0; s.size() < target; ++m) {
        if (m) s += ',';
        indent(s, 2);
        s += "{";
        indent(s, 3);
        s += "\"title\": ";
        appendText(s, r, 2 + r.below(4));
        s += ',';
        indent(s, 3);
        s.append("\"id\": \"module-").append(std::to_string(m)).append("\",");
        indent(s, 3);
        s += "\"description\": ";
        appendText(s, r, 8 + r.below(24));
        s += ',';
        indent(s, 3);
        s += "\"tags\": [";
        size_t tags = r.below(5);
        for (size_t t = 0; t < tags; ++t) {
            s += t ? ", " : "";
            appendText(s, r, 1);
        }
        s += "],";
        indent(s, 3);
        s += "\"settings\": {";
        size_t n = 1 + r.below(6);
        for (size_t k = 0; k < n; ++k) {
            if (k) s += ',';
            indent(s, 4);
            s.append("\"").append(kWords[r.below(8)]).append("_").append(std::to_string(n - k)).append("\": ");
            if (r.below(4) == 0) {
                s += "[";
                indent(s, 5);
                s += "{\"path\": ";
                appendText(s, r, 3);
                s += ", \"mode\": \"read\"},";
                indent(s, 5);
                s += "{}";
                indent(s, 4);
                s += "]";
            } else {
                appendText(s, r, 1 + r.below(6));
            }
        }
        indent(s, 3);
        s += "}";
        indent(s, 2);
        s += "}";
    }
    s += "\n  ]\n}\n";
    return s;
}

// One indented object of n members, names in scrambled order.
std::string wideManifest(size_t n) {
    std::string s;
    s.reserve(n * 40 + 1024);
    s += "{\n  ";
    s += kIntegrity;
    char buf[64];
    for (size_t i = 0; i < n; ++i) {
        size_t k = (i * 7919) % n;  // 7919 is prime and divides neither size
        int len = std::snprintf(buf, sizeof buf, ",\n  \"key-%07zu\": \"value %07zu\"", k, i);
        s.append(buf, static_cast<size_t>(len));
    }
    s += "\n}\n";
    return s;
}

// A manifest with one string of about target bytes, nearly all escapes.
std::string escapeManifest(size_t target) {
    static const char* const kEscapes[] = {"\\n", "\\\"", "\\\\", "\\u00e9", "\\u0001", "\\t",
                                           "\\ud83d\\ude00", "\\/", "\\u4e2d", "x", "\\r", "\\u001f"};
    Rng r(3);
    std::string s;
    s.reserve(target + 1024);
    s += "{\n  ";
    s += kIntegrity;
    s += ",\n  \"text\": \"";
    while (s.size() < target) s += kEscapes[r.below(sizeof kEscapes / sizeof kEscapes[0])];
    s += "\"\n}\n";
    return s;
}

enum Shape { kNested, kWide, kEscapes };

const std::string& input(Shape shape, size_t n) {
    static std::map<std::pair<int, size_t>, std::string> cache;
    auto key = std::make_pair(static_cast<int>(shape), n);
    auto it = cache.find(key);
    if (it == cache.end()) {
        std::string s = shape == kNested ? nestedManifest(n) : shape == kWide ? wideManifest(n) : escapeManifest(n);
        it = cache.emplace(key, std::move(s)).first;
    }
    return it->second;
}

void BM_Payload(benchmark::State& state, Shape shape) {
    const std::string& in = input(shape, static_cast<size_t>(state.range(0)));
    size_t worst = 0;
    size_t outSize = 0;
    for (auto _ : state) {
        size_t before = gLive.load();
        gPeak.store(before);
        ferok::Result<std::string> p = ferok::plugin::CanonicalManifestPayload(in);
        if (!p.ok()) {
            state.SkipWithError(p.error().message().c_str());
            return;
        }
        outSize = p.value().size();
        worst = std::max(worst, gPeak.load() - before);
        benchmark::DoNotOptimize(p.value().data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.counters["input_MiB"] = static_cast<double>(in.size()) / (1 << 20);
    state.counters["payload_MiB"] = static_cast<double>(outSize) / (1 << 20);
    state.counters["peak_mem_x_input"] = static_cast<double>(in.size() + worst) / static_cast<double>(in.size());
}

// The tests' oracle of what the signer computes (oracle/manifest.hpp): the
// manifest read into the plain tree, then the payload with the integrity
// member left out written from it. Not what ships; for comparison only.
void BM_SigningPayload(benchmark::State& state, Shape shape) {
    const std::string& in = input(shape, static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        auto doc = ferok::json::Document::parse(in);
        if (!doc.ok()) {
            state.SkipWithError(doc.error().message().c_str());
            return;
        }
        auto p = ferok::plugin::SigningPayloadOf(doc.value().root(), in.size());
        if (!p.ok()) {
            state.SkipWithError(p.error().message().c_str());
            return;
        }
        benchmark::DoNotOptimize(p.value().whole.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_Sha256(benchmark::State& state, Shape shape) {
    const std::string& in = input(shape, static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        ferok::crypto::Digest d = ferok::crypto::sha256(in);
        benchmark::DoNotOptimize(d.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

constexpr int64_t kMiB = 1 << 20;

#define FEROK_PAIR(shape, half, full)                                                              \
    BENCHMARK_CAPTURE(BM_Payload, shape, shape)->Arg(half)->Arg(full)->Unit(benchmark::kMillisecond); \
    BENCHMARK_CAPTURE(BM_SigningPayload, shape, shape)->Arg(half)->Arg(full)->Unit(benchmark::kMillisecond); \
    BENCHMARK_CAPTURE(BM_Sha256, shape, shape)->Arg(half)->Arg(full)->Unit(benchmark::kMillisecond)

FEROK_PAIR(kNested, 32 * kMiB, 64 * kMiB);
FEROK_PAIR(kWide, 500000, 1000000);
FEROK_PAIR(kEscapes, 8 * kMiB, 16 * kMiB);

}  // namespace

BENCHMARK_MAIN();
