#include "crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ferok::crypto {
namespace {

std::string unhex(const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

struct Vector {
    std::string seed, pub, message, signature;
};

std::vector<Vector> loadVectors() {
    std::ifstream in(FEROK_TESTDATA_DIR "/rfc8032-ed25519.txt");
    std::vector<Vector> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        Vector v;
        fields >> v.seed >> v.pub >> v.message >> v.signature;
        if (v.message == "-") v.message.clear();
        out.push_back({unhex(v.seed), unhex(v.pub), unhex(v.message), unhex(v.signature)});
    }
    return out;
}

TEST(Ed25519, MatchesRfc8032Vectors) {
    const auto vectors = loadVectors();
    ASSERT_EQ(vectors.size(), 3u);
    for (const auto& v : vectors) {
        SCOPED_TRACE(toHex(v.seed));
        Seed seed;
        std::copy(v.seed.begin(), v.seed.end(), seed.data());
        PrivateKey key;
        ASSERT_TRUE(privateKeyFromSeed(seed, key));
        EXPECT_EQ(toHex(key.view().substr(0, 32)), toHex(v.seed));
        EXPECT_EQ(toHex(bytesView(publicKeyOf(key))), toHex(v.pub));

        auto sig = sign(key, v.message);
        ASSERT_TRUE(sig);
        EXPECT_EQ(toHex(bytesView(sig.value())), toHex(v.signature));
        EXPECT_TRUE(verify(publicKeyOf(key), v.message, sig.value()));

        Signature bad = sig.value();
        bad[10] ^= 1;
        EXPECT_FALSE(verify(publicKeyOf(key), v.message, bad));
        EXPECT_FALSE(verify(publicKeyOf(key), v.message + "x", sig.value()));
    }
}

TEST(Ed25519, RandomSeedsDiffer) {
    Seed a, b;
    ASSERT_TRUE(randomSeed(a));
    ASSERT_TRUE(randomSeed(b));
    EXPECT_NE(a.view(), b.view());
}

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(toHex(bytesView(sha256(""))),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(toHex(bytesView(sha256("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
    std::string data;
    for (int i = 0; i < 100000; ++i) data.push_back(static_cast<char>(i * 7));
    for (size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{4096}, data.size()}) {
        SCOPED_TRACE(piece);
        Sha256 h;
        for (size_t at = 0; at < data.size(); at += piece)
            h.update(std::string_view(data).substr(at, piece));
        EXPECT_EQ(h.finish(), sha256(data));
    }
}

TEST(Secret, WipedOnDestruction) {
    alignas(Seed) unsigned char storage[sizeof(Seed)];
    auto* s = new (storage) Seed;
    for (size_t i = 0; i < Seed::size(); ++i) s->data()[i] = 0xAB;
    s->~Seed();
    for (size_t i = 0; i < Seed::size(); ++i) EXPECT_EQ(storage[i], 0) << i;
}

}  // namespace
}  // namespace ferok::crypto
