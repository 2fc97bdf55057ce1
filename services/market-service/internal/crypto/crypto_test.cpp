/*
 * Checks the signing library against published test vectors and against itself: Ed25519 key making
 * and signing, SHA-256 whole and streamed, HMAC-SHA256, constant-time comparison, the wiping of
 * secrets, scrypt and ChaCha20-Poly1305. Ed25519 vectors are read from a text file under
 * FEROK_TESTDATA_DIR by loadVectors, which turns each hex field into bytes with unhex; the other
 * vectors are written inline. Every loop over cases wraps each case in SCOPED_TRACE so that a
 * failure names it. Failure paths are checked both for their error message and for what they leave
 * in the caller's buffers.
 */
#include "crypto/signing.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ferok::crypto {
namespace {

// Turns each pair of hex digits into one byte, parsed base 16 by std::stoi, so "0aff" gives 0x0a
// then 0xff; the i + 1 bound drops a lone final digit.
std::string unhex(const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// One line of the vector file: hex text while it is being read, raw bytes once it has gone through
// unhex.
struct Vector {
    std::string seed, pub, message, signature;
};

std::vector<Vector> loadVectors() {
    // A file that cannot be opened yields no lines and so an empty vector, which the count check
    // in the test then catches.
    std::ifstream in(FEROK_TESTDATA_DIR "/rfc8032-ed25519.txt");
    std::vector<Vector> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        Vector v;
        // Fields are separated by whitespace, in the order seed, public key, message, signature.
        fields >> v.seed >> v.pub >> v.message >> v.signature;
        // An empty message cannot be written as a whitespace-separated field, so "-" stands for it
        // and is emptied before conversion.
        if (v.message == "-") v.message.clear();
        out.push_back({unhex(v.seed), unhex(v.pub), unhex(v.message), unhex(v.signature)});
    }
    return out;
}

TEST(Ed25519, MatchesRfc8032Vectors) {
    const auto vectors = loadVectors();
    // Exactly three usable lines are expected; any other count means the file was missing or read
    // wrongly.
    ASSERT_EQ(vectors.size(), 3u);
    for (const auto& v : vectors) {
        SCOPED_TRACE(toHex(v.seed));
        Seed seed;
        std::copy(v.seed.begin(), v.seed.end(), seed.data());
        PrivateKey key;
        ASSERT_TRUE(privateKeyFromSeed(seed, key));
        // A private key holds the seed in its first 32 bytes, then the public key, so its prefix
        // must equal the vector's seed.
        EXPECT_EQ(toHex(key.view().substr(0, 32)), toHex(v.seed));
        EXPECT_EQ(toHex(bytesView(publicKeyOf(key))), toHex(v.pub));

        auto sig = sign(key, v.message);
        ASSERT_TRUE(sig);
        EXPECT_EQ(toHex(bytesView(sig.value())), toHex(v.signature));
        EXPECT_TRUE(verify(publicKeyOf(key), v.message, sig.value()));

        Signature bad = sig.value();
        // One bit flipped in byte 10 must make verification fail, as must one byte appended to the
        // message below.
        bad[10] ^= 1;
        EXPECT_FALSE(verify(publicKeyOf(key), v.message, bad));
        EXPECT_FALSE(verify(publicKeyOf(key), v.message + "x", sig.value()));
    }
}

TEST(Ed25519, RandomSeedsDiffer) {
    Seed a, b;
    ASSERT_TRUE(randomSeed(a));
    ASSERT_TRUE(randomSeed(b));
    // Two draws from the secure source coming out equal would mean the source gives fixed output.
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
    // 100000 bytes of the pattern i * 7, cut to a char.
    for (int i = 0; i < 100000; ++i) data.push_back(static_cast<char>(i * 7));
    // The sizes sit on both sides of SHA-256's 64-byte block. substr clamps at the end, so a size
    // that does not divide 100000 ends with a short piece: 64 gives 1562 full pieces and then 32
    // bytes.
    for (size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{4096}, data.size()}) {
        SCOPED_TRACE(piece);
        Sha256 h;
        for (size_t at = 0; at < data.size(); at += piece)
            h.update(std::string_view(data).substr(at, piece));
        EXPECT_EQ(h.finish(), sha256(data));
    }
}

TEST(HmacSha256, KnownMacs) {
    // RFC 4231 test cases 1, 2 and 6 (a key longer than the block), and an
    // empty key over empty data.
    struct Case {
        std::string key, data, mac;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        // Each MAC is compared as lowercase hex, so toHex must give lowercase digits.
        EXPECT_EQ(toHex(bytesView(hmacSha256(c.key, c.data))), c.mac);
    }
}

TEST(ConstantTimeEqual, BytesAndLengths) {
    EXPECT_TRUE(constantTimeEqual("", ""));
    // The length constructor keeps the embedded zero byte, so equality has to go by length and not
    // stop at the first NUL; the last case differs only in byte 0.
    EXPECT_TRUE(constantTimeEqual(std::string("a\0b", 3), std::string("a\0b", 3)));
    EXPECT_FALSE(constantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
    EXPECT_FALSE(constantTimeEqual("abc", "ab"));
    EXPECT_FALSE(constantTimeEqual("", "a"));
    EXPECT_FALSE(constantTimeEqual("xbc", "abc"));
}

TEST(Secret, WipedOnDestruction) {
    // Raw aligned storage with placement new lets the test read the Seed's bytes after its
    // destructor has run, which a normal local would not allow.
    alignas(Seed) unsigned char storage[sizeof(Seed)];
    auto* s = new (storage) Seed;
    for (size_t i = 0; i < Seed::size(); ++i) s->data()[i] = 0xAB;
    s->~Seed();
    for (size_t i = 0; i < Seed::size(); ++i) EXPECT_EQ(storage[i], 0) << i;
}

// RFC 7914 section 12: the first 32 bytes of each 64-byte result (PBKDF2's
// first block, which does not depend on the length asked for).
TEST(Scrypt, MatchesRfc7914Vectors) {
    struct Case {
        std::string passphrase, salt;
        ScryptParams params;
        std::string want;
    } cases[] = {
        {"", "", {16, 1, 1}, "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442"},
        {"password", "NaCl", {1024, 8, 16},
         "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162"},
        {"pleaseletmein", "SodiumChloride", {16384, 8, 1},
         "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.passphrase);
        AeadKey key;
        // 64u << 20 is 64 MiB; the costliest case needs 128 * r * n = 128 * 8 * 16384 = 16 MiB.
        ASSERT_TRUE(scrypt(c.passphrase, c.salt, c.params, 64u << 20, key));
        EXPECT_EQ(toHex(key.view()), c.want);
    }
}

TEST(Scrypt, RefusesMoreMemoryThanAllowed) {
    AeadKey key;
    // A nonzero byte is planted first so that the test can tell a wiped key from one merely left
    // untouched.
    key.data()[0] = 1;
    // 128 * r * n = 16 MiB, allowed 8 MiB.
    Status s = scrypt("p", "salt", {16384, 8, 1}, 8u << 20, key);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "scrypt key derivation failed");
    EXPECT_EQ(key.data()[0], 0);
}

// RFC 8439 section 2.8.2.
TEST(ChaCha20Poly1305, MatchesRfc8439AndRefusesAnyChange) {
    AeadKey key;
    for (size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<uint8_t>(0x80 + i);
    const AeadNonce nonce = {0x07, 0, 0, 0, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
    const std::string aad = unhex("50515253c0c1c2c3c4c5c6c7");
    const std::string plaintext =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
        "future, sunscreen would be it.";
    const std::string want = unhex(
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69"
        "da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad67594"
        "5585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
        "1ae10b594f09e26a7e902ecbd0600691");
    auto sealed = aeadSeal(key, nonce, aad, plaintext);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(toHex(sealed.value()), toHex(want));

    // Sized to the plaintext, since aeadOpen writes sealed.size() - 16 bytes.
    std::string opened(plaintext.size(), '\0');
    ASSERT_TRUE(aeadOpen(key, nonce, aad, want, reinterpret_cast<uint8_t*>(opened.data())));
    EXPECT_EQ(opened, plaintext);

    struct Case {
        std::string name, aad, sealed;
    } cases[] = {
        {"a ciphertext bit", aad, std::string(want).replace(0, 1, 1, static_cast<char>(want[0] ^ 1))},
        {"a tag bit", aad, std::string(want).replace(want.size() - 1, 1, 1,
                                                     static_cast<char>(want.back() ^ 0x80))},
        {"other associated data", aad + "x", want},
        {"no associated data", "", want},
        {"truncated", aad, want.substr(0, want.size() - 1)},
        {"shorter than a tag", aad, want.substr(0, 15)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled with 'x' so that zeroing on failure can be seen.
        std::string out(c.sealed.size(), 'x');
        Status s = aeadOpen(key, nonce, c.aad, c.sealed, reinterpret_cast<uint8_t*>(out.data()));
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), "authentication failed");
        // A sealed input shorter than the tag is refused before out is written, so there is
        // nothing to check; for the rest, the first size - 16 bytes must be zero.
        if (c.sealed.size() >= kAeadTagSize) {
            EXPECT_EQ(out.substr(0, c.sealed.size() - kAeadTagSize),
                      std::string(c.sealed.size() - kAeadTagSize, '\0'));
        }
    }
}

}  // namespace
}  // namespace ferok::crypto

namespace ferok::crypto {
namespace {

// A private key whose public half no longer matches its seed (a bit
// flipped in memory) signs nothing: the signature made is checked first.
TEST(Ed25519, SignatureThatDoesNotVerifyIsNotReturned) {
    Seed seed;
    seed.data()[0] = 7;
    PrivateKey key;
    ASSERT_TRUE(privateKeyFromSeed(seed, key));
    // This first signature must succeed, showing that the key was sound before the flip.
    ASSERT_TRUE(sign(key, "manifest"));
    // The flipped byte lies in the public half. sign builds its libcrypto key from the seed alone,
    // so the signature itself comes out right and only its check against publicKeyOf(key) sees the
    // change.
    key.data()[kSeedSize + 5] ^= 0x04;
    auto sig = sign(key, "manifest");
    ASSERT_FALSE(sig);
    EXPECT_EQ(sig.error().message(), "the signature just made does not verify (a fault in libcrypto or in memory)");
}

}  // namespace
}  // namespace ferok::crypto
