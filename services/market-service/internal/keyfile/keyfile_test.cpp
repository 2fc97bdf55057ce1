/*
 * Exercises the key file library end to end: encrypted files of both versions are made, parsed,
 * formatted and decrypted, then damaged, re-sealed or given out-of-bounds scrypt parameters to
 * check that each refusal carries the expected code and message and leaves the seed zero. Further
 * cases cover how IsEncrypted tells the two forms apart, how ParseKeySpec splits a path from its
 * passphrase source, how ReadPassphrase reads files and pipes, what ReadKeyFile refuses, the plain
 * format and the Passphrase buffer. The helpers seedOf, encrypted and withParams build the inputs,
 * and every encrypted case uses kFast so that each derivation is cheap.
 */
#include "keyfile/keyfile.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "base64url/base64url.hpp"
#include "testutil/tempdir.hpp"
#include "testutil/testutil.hpp"

namespace ferok::keyfile {
namespace {

// Cheap parameters, so that every case below derives in microseconds.
constexpr Params kFast{4, 1, 1};

// Copies the bytes that testutil::keyBytes decodes from text into seed; the copy is sized by the
// decoded bytes, not by seed, so text must decode to no more than the seed's 32 bytes.
void seedOf(const std::string& text, crypto::Seed& seed) {
    const auto b = testutil::keyBytes(text);
    std::memcpy(seed.data(), b.data(), b.size());
}

// Builds the file text of seed under passphrase. The current version goes through Encrypt, which
// draws its own salt and nonce; any other version goes through EncryptWith with the random salt
// and nonce drawn here, which is how version 1 files are still made. On failure the test is marked
// failed and an empty string is returned.
std::string encrypted(const crypto::Seed& seed, std::string_view passphrase, Params params = kFast,
                      uint8_t version = kCurrentVersion) {
    std::array<uint8_t, kSaltSize> salt{};
    crypto::AeadNonce nonce{};
    EXPECT_TRUE(crypto::randomBytes(salt.data(), salt.size()));
    EXPECT_TRUE(crypto::randomBytes(nonce.data(), nonce.size()));
    auto key = version == kCurrentVersion ? Encrypt(seed, passphrase, params)
                                          : EncryptWith(seed, passphrase, params, salt, nonce, version);
    // The error's message is only read when key holds no value.
    EXPECT_TRUE(key) << (key ? "" : key.error().message());
    return key ? Format(key.value()) : std::string();
}

// The two versions of the format: the first line and the file's size.
struct Version {
    // The version number as EncryptedKey::version holds it.
    uint8_t number;
    std::string_view firstLine;
    // The whole file's expected length in bytes.
    size_t fileSize;
};
// Worked sizes: both first lines are 30 characters. Version 1 holds 9 + 16 + 12 + 48 = 85 bytes,
// (85 * 4 + 2) / 3 = 114 characters, so 30 + 114 + 1 = 145. Version 2 adds the 32-byte public key:
// 117 bytes, 156 characters, 30 + 156 + 1 = 187.
constexpr Version kVersions[] = {{1, kFirstLine, 145}, {2, kFirstLineV2, 187}};

// The file text of a key with any parameters, as a planted file would hold.
std::string withParams(Params params) {
    // A default EncryptedKey is version 2 with zero salt, nonce, public key and sealed bytes. Only
    // params is set, so every other field of the text is well formed and Parse reaches its bounds
    // check on the parameters alone.
    EncryptedKey key;
    key.params = params;
    return Format(key);
}

TEST(EncryptedKeyFile, RoundTrip) {
    crypto::Seed seed;
    seedOf(testutil::kSeed1, seed);
    // The header's computed constants must agree with the worked sizes in kVersions.
    EXPECT_EQ(kEncryptedFileSize, 145u);
    EXPECT_EQ(kEncryptedFileSizeV2, 187u);
    for (const Version& v : kVersions) {
        SCOPED_TRACE(testing::Message() << "version " << int{v.number});
        const std::string file = encrypted(seed, "correct horse", kFast, v.number);
        // Asserted rather than expected, so the substr and back() below work on a file of the
        // right length.
        ASSERT_EQ(file.size(), v.fileSize);
        EXPECT_EQ(file.substr(0, v.firstLine.size()), v.firstLine);
        EXPECT_EQ(file.back(), '\n');
        EXPECT_TRUE(IsEncrypted(file));
        // The seed's text appears nowhere in the file.
        EXPECT_EQ(file.find(testutil::kSeed1), std::string::npos);

        crypto::Seed back;
        // SeedFromFileWith takes the encrypted path here (IsEncrypted, Parse, Decrypt), so this
        // checks the whole read side against the write side.
        ASSERT_TRUE(SeedFromFileWith(file, "correct horse", back));
        EXPECT_EQ(back.view(), seed.view());

        // A fresh salt and nonce every time.
        const std::string again = encrypted(seed, "correct horse", kFast, v.number);
        EXPECT_NE(again, file);
        auto a = Parse(file), b = Parse(again);
        ASSERT_TRUE(a && b);
        // Salts of 16 random bytes and nonces of 12 differ between two calls with overwhelming
        // likelihood, so equality here means the randomness was not used.
        EXPECT_NE(a.value().salt, b.value().salt);
        EXPECT_NE(a.value().nonce, b.value().nonce);
        EXPECT_EQ(a.value().params.log2N, kFast.log2N);
        EXPECT_EQ(a.value().version, v.number);
        // Version 2 holds the public key in the clear, version 1 does not.
        EXPECT_EQ(HasPublicKey(a.value()), v.number == 2);
        if (v.number == 2) {
            // The test expects testutil's kPub1 to be the public key of kSeed1.
            EXPECT_EQ(a.value().publicKey, testutil::keyBytes(testutil::kPub1));
        }
    }
    // New files are version 2.
    EXPECT_EQ(encrypted(seed, "x").substr(0, kFirstLineV2.size()), kFirstLineV2);
}

TEST(EncryptedKeyFile, WrongPassphraseAndDamageGiveOneMessage) {
    crypto::Seed seed;
    seedOf(testutil::kSeed2, seed);
    for (const Version& v : kVersions) {
        // A non-ASCII passphrase, so the "wrong passphrase" case below differs from it in the
        // bytes of one character only.
        const std::string file = encrypted(seed, "pässphrase", kFast, v.number);
        const std::string first(v.firstLine);
        // The blob length of this version, used to build a valid base64url text of one byte less
        // that must still be refused.
        const size_t blob = v.number == 2 ? kBlobSizeV2 : kBlobSize;
        struct Case {
            std::string name, content, passphrase;
        } cases[] = {
            {"wrong passphrase", file, "passphrase"},
            {"empty passphrase", file, ""},
            {"passphrase with a line feed", file, "pässphrase\n"},
            {"truncated", file.substr(0, file.size() - 2) + "\n", "pässphrase"},
            {"no final line feed", file.substr(0, file.size() - 1), "pässphrase"},
            {"crlf ending", file.substr(0, file.size() - 1) + "\r\n", "pässphrase"},
            {"two final line feeds", file + "\n", "pässphrase"},
            {"line break inside", file.substr(0, 60) + "\n" + file.substr(60), "pässphrase"},
            {"padding", file.substr(0, file.size() - 1) + "==\n", "pässphrase"},
            {"only the first line", first, "pässphrase"},
            {"another blob length", first + base64url::encode(std::string(blob - 1, 'x')) + "\n", "pässphrase"},
            {"the other version's first line", std::string(v.number == 2 ? kFirstLine : kFirstLineV2) +
                                                   file.substr(first.size()),
             "pässphrase"},
        };
        // Each case, whether a wrong passphrase or a text Parse refuses, must give the same code
        // and message, so the reply does not tell which went wrong. The "passphrase with a line
        // feed" case shows that SeedFromFileWith does not trim the passphrase; the swapped first
        // line fails because the blob's length then fits the other version.
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "version " << int{v.number} << ": " << c.name);
            crypto::Seed out;
            Status s = SeedFromFileWith(c.content, c.passphrase, out);
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error().message(), "cannot decrypt the key file: wrong passphrase or damaged file");
            EXPECT_EQ(s.error().code(), kUndecryptable);
            // Decrypt and Parse failures leave the seed all zero, not partly written.
            EXPECT_EQ(out.view(), std::string(32, '\0'));
        }
    }
}

// A version 2 file's public key is covered by the tag, and must be the
// seed's: one sealed by someone who had the passphrase over another key
// is refused when decrypted.
TEST(EncryptedKeyFile, PublicKeyInTheClearIsBoundToTheSeed) {
    crypto::Seed seed;
    seedOf(testutil::kSeed1, seed);
    // encrypted with no version makes a version 2 file, the only one with a public key to change.
    auto key = Parse(encrypted(seed, "pp"));
    ASSERT_TRUE(key);
    crypto::Seed out;
    // Changed alone: the tag fails.
    EncryptedKey changed = key.value();
    // Only the public key changes, so the associated data no longer matches what the tag was made
    // over, and Decrypt must give the plain undecryptable message rather than the mismatch one.
    changed.publicKey = testutil::keyBytes(testutil::kPub2);
    Status s = Decrypt(changed, "pp", out);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), kUndecryptableMessage);
    // Sealed with it: the tag holds, the key does not.
    crypto::AeadKey k;
    // Derives the same AEAD key Decrypt would, from the file's salt and kFast, with N = 2^4 and
    // the library's memory limit, so that the seed can be sealed again by hand.
    ASSERT_TRUE(crypto::scrypt("pp", crypto::bytesView(changed.salt),
                               {uint64_t{1} << kFast.log2N, kFast.r, kFast.p}, kMaxScryptMemory, k));
    // Sealing with AssociatedData(changed) makes the tag cover kPub2, so only Decrypt's check of
    // the public key against the seed is left to catch the file.
    auto sealed = crypto::aeadSeal(k, changed.nonce, AssociatedData(changed), seed.view());
    ASSERT_TRUE(sealed);
    // The sealed output is the 32 bytes of ciphertext then the 16-byte tag, 48 bytes, copied over
    // the file's sealed field.
    std::copy_n(reinterpret_cast<const uint8_t*>(sealed.value().data()), kSealedSize, changed.sealed.begin());
    // Goes through Format and SeedFromFileWith so that the mismatch is caught on the full read
    // path, not only by Decrypt.
    s = SeedFromFileWith(Format(changed), "pp", out);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), kMismatchMessage);
    EXPECT_EQ(s.error().code(), kUndecryptable);
    EXPECT_EQ(out.view(), std::string(32, '\0'));
    // The associated data: first line, parameters, public key.
    EXPECT_EQ(AssociatedData(changed),
              std::string(kFirstLineV2) + std::string("\x04\0\0\0\x01\0\0\0\x01", 9) +
                  std::string(crypto::bytesView(changed.publicKey)));
}

// Version 1 only: the 117 bytes of version 2 fill 156 characters exactly,
// with no free bits.
TEST(EncryptedKeyFile, NonCanonicalLastCharacterRefused) {
    // 117 is a multiple of 3, so version 2's text has no partial last group and no free bits to
    // test.
    static_assert(kBlobSizeV2 % 3 == 0);
    crypto::Seed seed;
    seedOf(testutil::kSeed1, seed);
    // Version 1's 85 bytes are 28 groups of 3 and one byte left, which base64url writes as two
    // characters; the second carries 2 data bits and 4 free bits.
    const std::string file = encrypted(seed, "x", kFast, 1);
    // The last character carries 2 data bits; its 4 free bits must be zero.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // The last base64url character, just before the final line feed.
    const size_t last = file.size() - 2;
    const size_t value = alphabet.find(file[last]);
    ASSERT_NE(value, std::string::npos);
    for (size_t low = 1; low < 16; ++low) {
        SCOPED_TRACE(low);
        std::string changed = file;
        // The canonical character's 4 low bits are zero, so OR-ing in 1 to 15 gives 15 distinct
        // characters, each with the same data bits and at least one free bit set.
        changed[last] = alphabet[value | low];
        crypto::Seed out;
        Status s = SeedFromFileWith(changed, "x", out);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().code(), kUndecryptable);
    }
}

// Every byte of the file matters: each change of one byte is refused, with
// the damaged-file message, the bounds message, or (when the first line
// itself changed, so that the file is no longer recognised) the plain
// file's message.
TEST(EncryptedKeyFile, EveryByteFlippedIsRefused) {
    crypto::Seed seed;
    seedOf(testutil::kSeed1, seed);
    for (const Version& v : kVersions) {
    // Masks of 0x01, 0x20 and 0xFF make small changes, case changes of letters, and changes of
    // every bit of each byte.
    const std::string file = encrypted(seed, "flip", kFast, v.number);
    int outOfBounds = 0;
    for (size_t i = 0; i < file.size(); ++i) {
        for (unsigned mask : {0x01u, 0x20u, 0xFFu}) {
            SCOPED_TRACE(testing::Message() << "version " << int{v.number} << " byte " << i << " xor " << mask);
            std::string changed = file;
            changed[i] = static_cast<char>(changed[i] ^ mask);
            crypto::Seed out;
            Status s = SeedFromFileWith(changed, "flip", out);
            ASSERT_FALSE(s);
            // Both versions' first lines are 30 bytes, so kFirstLine.size() bounds the first line
            // of either; a changed first line is no longer recognised and falls to the plain
            // file's rules.
            if (i < kFirstLine.size()) {
                EXPECT_EQ(s.error().message(), "key file is not a ferok-plugin key");
            } else if (s.error().code() == kOutOfBounds) {
                ++outOfBounds;
            } else {
                EXPECT_EQ(s.error().message(), kUndecryptableMessage);
            }
            EXPECT_EQ(out.view(), std::string(32, '\0'));
        }
    }
    // Changes of the parameters' high bytes are caught by the bounds.
    EXPECT_GT(outOfBounds, 0);
    }
}

TEST(EncryptedKeyFile, ParametersOutOfBoundsRefusedBeforeAnyWork) {
    struct Case {
        Params params;
        bool ok;
    } cases[] = {
        {{1, 1, 1}, true},
        {{15, 1, 1}, true},
        {{16, 1, 1}, false},   // N must stay below 2^(16 r)
        {{17, 8, 1}, true},    // the default, 128 MiB, work 2^20
        {{19, 8, 1}, true},    // 512 MiB, work 2^22: four times the default
        {{19, 8, 2}, false},   // work 2^23
        {{20, 8, 1}, false},   // just over 1 GiB
        {{20, 4, 1}, true},    // 512 MiB, work 2^22
        {{20, 4, 2}, false},   // work 2^23
        {{21, 4, 1}, false},
        {{21, 2, 1}, true},    // 512 MiB, work 2^22
        {{22, 2, 1}, false},
        {{12, 32, 4}, true},   // r at its bound, work 2^19
        {{12, 33, 1}, false},  // r over its bound: libcrypto's PBKDF2 copies 128 r p bytes
        {{1, 32, 4}, true},    // the least N
        {{30, 1, 1}, false},
        {{31, 8, 1}, false},
        {{63, 8, 1}, false},
        {{255, 8, 1}, false},
        {{0, 8, 1}, false},
        {{17, 0, 1}, false},
        {{17, 8, 0}, false},
        {{17, 8, 4}, true},
        {{17, 8, 5}, false},
        {{17, 8, 0xFFFFFFFF}, false},
        {{17, 0xFFFFFFFF, 1}, false},
        {{1, 0x00800000, 1}, false},
        {{1, 0x00200000, 4}, false},
    };
    // Worked bounds: memory 128 r N must stay at most 2^29 and work N r p at most 2^22. For {19,
    // 8, 1}, 128 * 8 * 2^19 = 2^29 and 2^19 * 8 = 2^22, both at their limits; {20, 8, 1} doubles
    // the memory and is refused. {16, 1, 1} fails scrypt's rule that N be below 2^(16 r).
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "log2N " << int{c.params.log2N} << " r " << c.params.r
                                        << " p " << c.params.p);
        EXPECT_EQ(static_cast<bool>(CheckParams(c.params)), c.ok);
        if (c.ok) continue;
        // Refused by the parser and by Decrypt, without deriving anything.
        auto parsed = Parse(withParams(c.params));
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().code(), kOutOfBounds);
        // The sealed bytes of a default key are zero, so if Decrypt derived anything it would fail
        // with kUndecryptable; kOutOfBounds shows the parameters are checked first.
        EncryptedKey key;
        key.params = c.params;
        crypto::Seed out;
        Status s = Decrypt(key, "x", out);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().code(), kOutOfBounds);
        // Encrypt refuses the same parameters; the seed's value does not matter here.
        EXPECT_FALSE(Encrypt(out, "x", c.params));
    }
    // The bounds message names N as a power of two and lists every limit; it states 512 MiB, the
    // 2^29 of kMaxMemory.
    auto parsed = Parse(withParams({30, 8, 1}));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(),
              "encrypted key file has scrypt parameters out of bounds: N=2^30, r=8, p=1 "
              "(at most 512 MiB of memory, r at most 32, p at most 4 and N*r*p at most 2^22)");
}

TEST(EncryptedKeyFile, OnlyTheExactFirstLineMarksAnEncryptedFile) {
    struct Case {
        std::string content;
        bool encrypted;
    } cases[] = {
        {"ferok-plugin-encrypted-key/v1\n", true},
        {"ferok-plugin-encrypted-key/v1\nanything", true},
        {"ferok-plugin-encrypted-key/v1", false},
        {"ferok-plugin-encrypted-key/v1\r\n", false},
        {"ferok-plugin-encrypted-key/v2\n", true},
        {"ferok-plugin-encrypted-key/v2\nanything", true},
        {"ferok-plugin-encrypted-key/v2\r\n", false},
        {"ferok-plugin-encrypted-key/v3\n", false},
        {"ferok-plugin-encrypted-key/v10\n", false},
        {" ferok-plugin-encrypted-key/v1\n", false},
        {"\xef\xbb\xbf" "ferok-plugin-encrypted-key/v1\n", false},
        {testutil::kSeed1 + "\n", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        EXPECT_EQ(IsEncrypted(c.content), c.encrypted);
    }
    // Anything not recognised is a plain file with the plain file's rules.
    crypto::Seed seed;
    // A v3 first line is not recognised, so the content is read as a plain key and fails for its
    // extra text.
    Status s = SeedFromFileWith("ferok-plugin-encrypted-key/v3\n" + testutil::kSeed1, "x", seed);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "key file is not a ferok-plugin key");
    // Plain files ignore white space around the seed, including CR and LF, and the passphrase is
    // not used.
    ASSERT_TRUE(SeedFromFileWith("\r\n " + testutil::kSeed1 + "\r\n", "ignored", seed));
    EXPECT_EQ(base64url::encode(seed.view()), testutil::kSeed1);
}

TEST(KeySpec, PathAndPassphraseSource) {
    const std::string malformed =
        "the key's passphrase-... query is malformed: use PATH?passphrase-source=FILE or PATH?passphrase-fd=N";
    struct Row {
        const char* what;
        std::string value;
        // path is the key file's, file the passphrase-source's after "file:" is dropped.
        std::string path, file;  // file: passphrase-source's
        int fd;                  // passphrase-fd's; -1 none
        // Whether a passphrase source is expected at all.
        bool source;
        std::string error;
    } rows[] = {
        {"a path", "publisher.key", "publisher.key", "", -1, false, ""},
        {"a path with a question mark", "odd?name", "odd?name", "", -1, false, ""},
        {"a file", "k.key?passphrase-source=/run/secrets/pp", "k.key", "/run/secrets/pp", -1, true, ""},
        {"a file: URI", "k.key?passphrase-source=file:/run/pp", "k.key", "/run/pp", -1, true, ""},
        {"the last ?passphrase-", "a?b.key?passphrase-source=p?q", "a?b.key", "p?q", -1, true, ""},
        {"a descriptor", "k.key?passphrase-fd=3", "k.key", "", 3, true, ""},
        {"descriptor 0", "k.key?passphrase-fd=0", "k.key", "", 0, true, ""},
        {"an empty file", "k.key?passphrase-source=", "", "", -1, false, malformed},
        {"file: and nothing", "k.key?passphrase-source=file:", "", "", -1, false, malformed},
        {"no digits", "k.key?passphrase-fd=", "", "", -1, false, malformed},
        {"not digits", "k.key?passphrase-fd=3x", "", "", -1, false, malformed},
        {"a negative descriptor", "k.key?passphrase-fd=-1", "", "", -1, false, malformed},
        {"too many digits", "k.key?passphrase-fd=1234567890", "", "", -1, false, malformed},
        {"another passphrase- word", "k.key?passphrase-value=hunter2", "", "", -1, false, malformed},
        {"no path", "?passphrase-fd=3", "", "", -1, false, malformed},
    };
    // The "odd?name" and "a?b.key" rows show that only "?passphrase-" splits a value, and only its
    // last occurrence; ten digits are refused although 1234567890 fits in an int.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        auto got = ParseKeySpec(r.value);
        if (!r.error.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), r.error);
            continue;
        }
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got.value().path, r.path);
        // Asserted so that the dereferences of passphrase below only happen when it holds a value.
        ASSERT_EQ(got.value().passphrase.has_value(), r.source);
        if (!r.source) continue;
        EXPECT_EQ(got.value().passphrase->file, r.file);
        EXPECT_EQ(got.value().passphrase->fd, r.fd);
    }
}

TEST(PassphraseSource, FileAndDescriptor) {
    testutil::TempDir tmp("ferok_passphrase_source");
    // Writes text to a file in the temporary folder, byte for byte, and returns the file's path.
    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(tmp.file(name), std::ios::binary) << text;
        return tmp.file(name);
    };
    crypto::Seed seed;
    seedOf(testutil::kSeed1, seed);
    // One file for every row, of the current version with kFast, under the passphrase the good
    // rows supply.
    const std::string file = encrypted(seed, "pässphrase");
    struct Row {
        const char* what;
        std::string text;  // of the file, or written to the pipe
        bool pipe;
        std::string error;  // empty: decrypts
    } rows[] = {
        {"a file with a line feed", "pässphrase\n", false, ""},
        {"a file with CRLF", "pässphrase\r\n", false, ""},
        {"a file without a line end", "pässphrase", false, ""},
        {"a pipe", "pässphrase\n", true, ""},
        {"two line feeds: the first is the passphrase's", "pässphrase\n\n", false, std::string(kUndecryptableMessage)},
        {"a wrong passphrase", "other\n", true, std::string(kUndecryptableMessage)},
        {"an empty file", "", false, "the passphrase from passphrase-source FILE is empty"},
        {"a line feed alone, by pipe", "\n", true, "the passphrase from passphrase-fd=FD is empty"},
        {"as long as a passphrase may be", std::string(1024, 'x') + "\n", false, std::string(kUndecryptableMessage)},
        {"longer", std::string(1025, 'x'), false, "the passphrase from passphrase-source FILE is longer than 1024 bytes"},
        {"far longer, by pipe", std::string(60000, 'x'), true, "the passphrase from passphrase-fd=FD is longer than 1024 bytes"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        PassphraseSource source;
        int fds[2] = {-1, -1};
        std::thread writer;
        // The writer runs on its own thread so that writing a text longer than the pipe can hold
        // at once does not block the test before SeedFromFile reads it.
        if (r.pipe) {
            ASSERT_EQ(::pipe(fds), 0);
            source.fd = fds[0];
            writer = std::thread([&] {
                EXPECT_EQ(::write(fds[1], r.text.data(), r.text.size()), static_cast<ssize_t>(r.text.size()));
                ::close(fds[1]);
            });
        } else {
            source.file = write("pp", r.text);
        }
        crypto::Seed out;
        Status s = SeedFromFile(file, "k.key", out, &source);
        // Joined before the read end is closed, so the writer never writes to a pipe whose reader
        // is gone.
        if (writer.joinable()) writer.join();
        // fds[0] stays -1 for file rows, so only a pipe's read end is closed; ReadPassphrase
        // leaves the descriptor open for the caller.
        if (fds[0] >= 0) ::close(fds[0]);
        std::string want = r.error;
        // Replaces the FILE or FD placeholder in the expected message with the row's actual path
        // or descriptor number.
        for (auto [from, to] : {std::pair<std::string, std::string>{"FILE", source.file},
                                {"FD", std::to_string(source.fd)}})
            if (size_t at = want.find(from); at != std::string::npos) want.replace(at, from.size(), to);
        if (want.empty()) {
            ASSERT_TRUE(s) << s.error().message();
            EXPECT_EQ(out.view(), seed.view());
        } else {
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error().message(), want);
        }
    }
    // Sources that cannot be read, named without the passphrase.
    PassphraseSource missing;
    missing.file = tmp.file("missing");
    crypto::Seed out;
    Status s = SeedFromFile(file, "k.key", out, &missing);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "cannot read the passphrase (passphrase-source): open " + missing.file + ": no such file or directory");
    PassphraseSource closed;
    // Descriptor 987 is taken to be not open in the test process, so reading it fails with EBADF.
    closed.fd = 987;
    s = SeedFromFile(file, "k.key", out, &closed);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "cannot read the passphrase (passphrase-fd=987): read fd 987: bad file descriptor");
    // A plain key file needs none: the source is not read.
    ASSERT_TRUE(SeedFromFile(testutil::kSeed1 + "\n", "k.key", out, &missing));
}

// A key file is read whole from a file: a FIFO, a pipe or a device is
// refused before anything is read or waited for, and a file past the
// size of any key file is not a key.
TEST(KeyFileReading, RefusesWhatIsNoKeyFile) {
    testutil::TempDir tmp("ferok_read_key_file");
    const std::string fifo = tmp.file("fifo");
    // A FIFO with no writer: opening it for reading would wait, so ReadKeyFile must refuse it
    // before opening it that way.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // no writer
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // /dev/fd/N names the pipe's read end; the write end stays open, so reading it would wait
    // rather than see end of file.
    const std::string pipe = "/dev/fd/" + std::to_string(fds[0]);
    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(tmp.file(name), std::ios::binary) << text;
        return tmp.file(name);
    };
    const std::string whole = ", not a key file: ferok-key reads a key file whole, from the file itself";
    const std::string notAKey(kNotAKeyMessage);
    struct Row {
        const char* what;
        std::string path;
        std::string error;  // empty: read, and the text is the file's
        int code;
    } rows[] = {
        {"a key file", write("k", testutil::kSeed1 + "\n"), "", 0},
        {"an empty file", write("empty", ""), "", 0},
        {"as long as a key file may be", write("at", std::string(kMaxFileSize, 'k')), "", 0},
        {"one byte longer", write("over", std::string(kMaxFileSize + 1, 'k')), notAKey, kNotAKey},
        {"a FIFO", fifo, fifo + " is a FIFO or a pipe" + whole, 0},
        {"a pipe", pipe, pipe + " is a FIFO or a pipe" + whole, 0},
        {"an endless device", "/dev/zero", "/dev/zero is a device" + whole, 0},
        {"an empty device", "/dev/null", "/dev/null is a device" + whole, 0},
        {"a folder", tmp.path(), "read " + tmp.path() + ": is a directory", 0},
        {"no file", tmp.file("missing"), "open " + tmp.file("missing") + ": no such file or directory", 0},
        {"a file that cannot be read", "/proc/self/mem", "read /proc/self/mem: input/output error", 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        auto got = ReadKeyFile(r.path);
        if (r.error.empty()) {
            ASSERT_TRUE(got) << got.error().message();
            std::ifstream in(r.path, std::ios::binary);
            // A successful read must return the file's bytes exactly, compared against an
            // independent read of the same path.
            EXPECT_EQ(got.value(), std::string(std::istreambuf_iterator<char>(in), {}));
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), r.error);
        EXPECT_EQ(got.error().code(), r.code);
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(PlainKeyFile, FormatIsTheSeedTextAndALineFeed) {
    crypto::Seed seed;
    seedOf(testutil::kSeed1, seed);
    EXPECT_EQ(FormatPlain(seed), testutil::kSeed1 + "\n");
}

TEST(Passphrase, EditingKeepsWholeCharacters) {
    Passphrase p;
    // "aé€" is 1, 2 and 3 bytes in UTF-8, so eraseLast must remove 3 bytes, then 2, then 1 to keep
    // whole characters.
    for (char c : std::string("aé€")) ASSERT_TRUE(p.push(c));
    EXPECT_EQ(p.view(), "aé€");
    p.eraseLast();
    EXPECT_EQ(p.view(), "aé");
    p.eraseLast();
    EXPECT_EQ(p.view(), "a");
    p.eraseLast();
    // eraseLast on an empty passphrase leaves it empty rather than failing.
    p.eraseLast();
    EXPECT_TRUE(p.empty());
    // Exactly kMaxSize pushes fit; the next is refused and leaves the size unchanged.
    for (size_t i = 0; i < Passphrase::kMaxSize; ++i) ASSERT_TRUE(p.push('x'));
    EXPECT_FALSE(p.push('y'));
    EXPECT_EQ(p.size(), Passphrase::kMaxSize);
}

TEST(Passphrase, WipedOnDestruction) {
    alignas(Passphrase) unsigned char storage[sizeof(Passphrase)];
    // Placement new into raw storage, so that its bytes can still be inspected after the
    // destructor runs.
    auto* p = new (storage) Passphrase;
    for (char c : std::string("secret")) p->push(c);
    p->~Passphrase();
    // bytes_ is Passphrase's first member, so the first kMaxSize bytes of storage are its buffer,
    // and all must be zero after destruction.
    for (size_t i = 0; i < Passphrase::kMaxSize; ++i) EXPECT_EQ(storage[i], 0) << i;
}

}  // namespace
}  // namespace ferok::keyfile
