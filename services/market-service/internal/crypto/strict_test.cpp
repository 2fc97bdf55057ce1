/*
 * Tests the strict Ed25519 checks against facts derived independently with libcrypto's big-number
 * arithmetic and its own unchecked verification. derivedSmallOrderYs recomputes the y values of
 * the small-order points from the curve constant d, and the list must equal them plus their
 * non-canonical spellings. libcryptoVerifies then shows that each listed key admits a signature
 * made with no private key, which verify refuses. Boundary tables probe isCanonicalEncoding,
 * isSmallOrderEncoding and isReducedScalar next to p and L, and the last tests apply the checks to
 * real signatures and to keys from random seeds. Numbers move between BIGNUM and 32 little-endian
 * bytes through le and BN_lebin2bn.
 */
#include "crypto/strict.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "crypto/signing.hpp"

namespace ferok::crypto {
namespace {

// ---- numbers as 32 little-endian bytes ----

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn(unsigned long w) {
    Bn b(BN_new());
    BN_set_word(b.get(), w);
    return b;
}

// Pads to exactly 32 little-endian bytes; a number that does not fit makes BN_bn2lebinpad return
// something other than 32, and the expectation fails.
PointEncoding le(const BIGNUM* b) {
    PointEncoding out{};
    EXPECT_EQ(BN_bn2lebinpad(b, out.data(), static_cast<int>(out.size())), 32);
    return out;
}

PointEncoding withSign(PointEncoding e) {
    // Sets the top bit of byte 31, the sign of x, which leaves y unchanged.
    e[31] |= 0x80;
    return e;
}

// A 32-byte little-endian number from its big-endian hex digits.
PointEncoding fromHexNumber(const std::string& hex) {
    BIGNUM* raw = nullptr;
    // BN_hex2bn allocates the number and returns how many digits it read, so 0 means bad input.
    EXPECT_GT(BN_hex2bn(&raw, hex.c_str()), 0);
    Bn b(raw);
    return le(b.get());
}

// The y values of the eight points of small order, derived from the curve
// with libcrypto's modular arithmetic, independently of the list: 1, p - 1,
// 0, and the two square roots of the square among (-1 +- sqrt(1 + d)) / d.
std::set<PointEncoding> derivedSmallOrderYs() {
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    // p = 2^255 - 19, built as 1 shifted left by 255, minus 19.
    Bn p = bn(1);
    BN_lshift(p.get(), p.get(), 255);
    BN_sub_word(p.get(), 19);
    // d = -121665 / 121666 mod p
    Bn d(BN_new()), inv(BN_new());
    // d is computed as 121665 times the inverse of 121666, then turned into p minus that product,
    // which is -121665/121666 mod p.
    BN_mod_inverse(inv.get(), bn(121666).get(), p.get(), ctx.get());
    BN_mod_mul(d.get(), bn(121665).get(), inv.get(), p.get(), ctx.get());
    BN_sub(d.get(), p.get(), d.get());

    std::set<PointEncoding> ys;
    // y = 0, 1 and p - 1 are the points of order 4, 1 and 2; their x is 0 or a square root of -1,
    // so no square roots are needed here.
    ys.insert(le(bn(0).get()));
    ys.insert(le(bn(1).get()));
    Bn pm1(BN_dup(p.get()));
    BN_sub_word(pm1.get(), 1);
    ys.insert(le(pm1.get()));

    Bn onePlusD(BN_dup(d.get()));
    BN_add_word(onePlusD.get(), 1);
    // BN_mod_sqrt returns null when no root exists; the expectation records that 1 + d has one.
    Bn root(BN_mod_sqrt(nullptr, onePlusD.get(), p.get(), ctx.get()));
    EXPECT_TRUE(root) << "1 + d is a square mod p";
    Bn dInv(BN_mod_inverse(nullptr, d.get(), p.get(), ctx.get()));
    int squares = 0;
    for (int sign = 0; sign < 2; ++sign) {
        Bn r(BN_dup(root.get()));
        // The second pass uses the other root, p - root.
        if (sign == 1) BN_sub(r.get(), p.get(), r.get());
        Bn y2(BN_new());
        BN_sub_word(r.get(), 1);  // -1 + r
        // After the subtraction r holds -1 + root, so y2 = (-1 +- root) / d, a candidate for y
        // squared.
        BN_mod_mul(y2.get(), r.get(), dInv.get(), p.get(), ctx.get());
        Bn y(BN_mod_sqrt(nullptr, y2.get(), p.get(), ctx.get()));
        // A candidate with no square root gives no point, so it is skipped.
        if (!y) continue;
        ++squares;
        ys.insert(le(y.get()));
        Bn negY(BN_new());
        BN_sub(negY.get(), p.get(), y.get());
        // Both y and p - y are stored, so each successful root adds two encodings.
        ys.insert(le(negY.get()));
    }
    EXPECT_EQ(squares, 1) << "exactly one root gives a square y^2";
    return ys;
}

TEST(SmallOrder, ListIsTheDerivedSetWithItsNonCanonicalSpellings) {
    std::set<PointEncoding> want = derivedSmallOrderYs();
    // Three fixed values plus one pair gives five.
    EXPECT_EQ(want.size(), 5u);
    // y + p fits in 255 bits only when y < 19; of the five, 0 and 1.
    want.insert(fromHexNumber("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed"));
    want.insert(fromHexNumber("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffee"));
    // Building a set removes duplicates, so the size check below proves that no entry is listed
    // twice.
    const std::set<PointEncoding> got(kSmallOrderEncodings.begin(), kSmallOrderEncodings.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(got.size(), kSmallOrderEncodings.size()) << "no entry twice";
}

// libcrypto's own verification, without the strict checks.
bool libcryptoVerifies(const PointEncoding& pub, const std::string& message, const Signature& sig) {
    // Loads the 32 bytes as a raw public key without any strict check; any setup failure counts as
    // not verified.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Every entry, with either sign bit, is a key under which libcrypto takes
// a signature made with no private key (R of small order, S = 0) for some
// message, and under which verify takes none.
TEST(SmallOrder, EveryEntryForgesUnderLibcryptoAndIsRefusedByVerify) {
    // 7 entries, each with and without the sign bit, give 14 candidate R values.
    std::vector<PointEncoding> rs;
    for (const PointEncoding& e : kSmallOrderEncodings) {
        rs.push_back(e);
        rs.push_back(withSign(e));
    }
    for (const PointEncoding& entry : kSmallOrderEncodings) {
        for (const PointEncoding& pub : {entry, withSign(entry)}) {
            SCOPED_TRACE(toHex(bytesView(pub)));
            EXPECT_TRUE(isSmallOrderEncoding(pub.data()));
            EXPECT_EQ(publicKeyDefectOf(pub.data()), PublicKeyDefect::kSmallOrder);
            int forged = 0;
            // With S = 0 the equation becomes R = -[k]A, a small-order point that changes with the
            // message through k, so 32 messages give many chances that some listed R matches.
            for (int m = 0; m < 32; ++m) {
                const std::string message = "any manifest " + std::to_string(m);
                for (const PointEncoding& r : rs) {
                    Signature sig{};
                    std::copy(r.begin(), r.end(), sig.begin());
                    // Only signatures that libcrypto accepts are counted and checked against
                    // verify.
                    if (!libcryptoVerifies(pub, message, sig)) continue;
                    ++forged;
                    EXPECT_FALSE(verify(pub, message, sig));
                    // Every forgery found is refused for its R, whatever S is.
                    EXPECT_EQ(signatureDefectOf(sig.data()), SignatureDefect::kSmallOrderR);
                }
            }
            // An entry for which no forgery turns up is suspect, since a key of small order should
            // allow one.
            EXPECT_GT(forged, 0) << "no forgery found: the entry may not be of small order";
        }
    }
}

// Bytes 1 to 30 of every row are 0xff unless the row says otherwise.
PointEncoding yBytes(uint8_t first, uint8_t last, uint8_t middle = 0xff) {
    PointEncoding e;
    e.fill(middle);
    e[0] = first;
    e[31] = last;
    return e;
}

TEST(Encodings, CanonicalBoundary) {
    struct Row {
        const char* what;
        PointEncoding e;
        bool canonical;
        bool smallOrder;
    } rows[] = {
        {"p - 2: the largest canonical y not of small order", yBytes(0xeb, 0x7f), true, false},
        {"p - 1: canonical, of order 2", yBytes(0xec, 0x7f), true, true},
        {"p: the first non-canonical y, 0 again", yBytes(0xed, 0x7f), false, true},
        {"p + 1: 1 again", yBytes(0xee, 0x7f), false, true},
        {"p + 2: non-canonical, 2 again", yBytes(0xef, 0x7f), false, false},
        {"2^255 - 1: the largest y", yBytes(0xff, 0x7f), false, false},
        {"2^255 - 1 with the sign bit", yBytes(0xff, 0xff), false, false},
        {"p - 2 with the sign bit: still canonical", yBytes(0xeb, 0xff), true, false},
        {"p with the sign bit", yBytes(0xed, 0xff), false, true},
        {"a byte in the middle below 0xff: canonical", [] { auto e = yBytes(0xff, 0x7f); e[15] = 0xfe; return e; }(),
         true, false},
        {"byte 31 below 0x7f: canonical", yBytes(0xff, 0x7e), true, false},
        {"byte 1 below 0xff: canonical", [] { auto e = yBytes(0xff, 0x7f); e[1] = 0xfe; return e; }(), true, false},
        {"byte 30 below 0xff: canonical", [] { auto e = yBytes(0xff, 0x7f); e[30] = 0xfe; return e; }(), true, false},
        {"y = 2: canonical", yBytes(0x02, 0x00, 0x00), true, false},
        {"y = 1 with bit 254 set: not 1", yBytes(0x01, 0x40, 0x00), true, false},
        {"y = 0 with the sign bit: order 4", yBytes(0x00, 0x80, 0x00), true, true},
        {"y = 1 with the sign bit: the identity", yBytes(0x01, 0x80, 0x00), true, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(isCanonicalEncoding(r.e.data()), r.canonical);
        EXPECT_EQ(isSmallOrderEncoding(r.e.data()), r.smallOrder);
        // Small order takes precedence: p is both non-canonical and small order and must give
        // kSmallOrder, while p + 2 is only non-canonical and gives kNonCanonical.
        const PublicKeyDefect want = r.smallOrder   ? PublicKeyDefect::kSmallOrder
                                     : !r.canonical ? PublicKeyDefect::kNonCanonical
                                                    : PublicKeyDefect::kNone;
        EXPECT_EQ(publicKeyDefectOf(r.e.data()), want);
    }
}

TEST(Encodings, ScalarBoundary) {
    // L as 32 little-endian bytes.
    const PointEncoding l =
        fromHexNumber("1000000000000000000000000000000014def9dea2f79cd65812631a5cf5d3ed");
    // Reads L back into a BIGNUM and moves it by a small delta. The two branches exist because
    // BN_add_word and BN_sub_word take unsigned words: plus(-1) subtracts 1.
    auto plus = [&](long delta) {
        Bn b(BN_new());
        BN_lebin2bn(l.data(), 32, b.get());
        if (delta >= 0)
            BN_add_word(b.get(), static_cast<BN_ULONG>(delta));
        else
            BN_sub_word(b.get(), static_cast<BN_ULONG>(-delta));
        return le(b.get());
    };
    struct Row {
        const char* what;
        PointEncoding s;
        bool reduced;
    } rows[] = {
        {"0", PointEncoding{}, true},
        {"L - 1: the largest S", plus(-1), true},
        {"L", l, false},
        {"L + 1", plus(1), false},
        {"L - 1 + 2^8: byte 1 above L's", [&] { auto s = plus(-1); s[1] = 0xd4; return s; }(), false},
        {"byte 0 above L's, the rest L's", [&] { auto s = l; s[0] = 0xee; return s; }(), false},
        {"byte 0 below L's, the rest L's", [&] { auto s = l; s[0] = 0xec; return s; }(), true},
        {"byte 15 below L's, byte 0 above", [&] { auto s = l; s[15] = 0x13; s[0] = 0xff; return s; }(), true},
        {"byte 31 is 0x0f, the rest 0xff", [] { PointEncoding s; s.fill(0xff); s[31] = 0x0f; return s; }(), true},
        {"byte 31 is 0x10, the rest 0: 2^252, below L", [] { PointEncoding s{}; s[31] = 0x10; return s; }(), true},
        {"byte 31 is 0x11", [] { PointEncoding s{}; s[31] = 0x11; return s; }(), false},
        {"2^256 - 1", [] { PointEncoding s; s.fill(0xff); return s; }(), false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(isReducedScalar(r.s.data()), r.reduced);
        Signature sig{};
        // R is fixed to an encoding outside the small-order list, so only S decides the defect.
        sig[0] = 0x58;  // R: the base point's y, 4/5, starts 0x58 0x66 ...
        // S fills bytes 32 to 63, after R.
        std::copy(r.s.begin(), r.s.end(), sig.begin() + 32);
        EXPECT_EQ(signatureDefectOf(sig.data()),
                  r.reduced ? SignatureDefect::kNone : SignatureDefect::kScalarNotReduced);
    }
}

// A real signature with S + L in place of S: libcrypto refuses it already
// (OpenSSL checks S < L since 1.1.1), and verify refuses it before.
TEST(Signatures, UnreducedScalarOfARealSignature) {
    Seed seed;
    // Seed bytes 0, 1, ..., 31 make the test deterministic.
    for (size_t i = 0; i < seed.size(); ++i) seed.data()[i] = static_cast<uint8_t>(i);
    PrivateKey key;
    ASSERT_TRUE(privateKeyFromSeed(seed, key));
    const std::string message = "ferok-plugin-manifest/v1\n0123456789abcdef0123456789abcdef";
    auto sig = sign(key, message);
    ASSERT_TRUE(sig);
    const PublicKey pub = publicKeyOf(key);
    ASSERT_TRUE(verify(pub, message, sig.value()));
    ASSERT_TRUE(libcryptoVerifies(pub, message, sig.value()));

    Signature bumped = sig.value();
    Bn s(BN_new()), l(BN_new());
    BN_lebin2bn(bumped.data() + 32, 32, s.get());
    const PointEncoding lBytes =
        fromHexNumber("1000000000000000000000000000000014def9dea2f79cd65812631a5cf5d3ed");
    BN_lebin2bn(lBytes.data(), 32, l.get());
    // S < L < 2^253, so S + L < 2^254 still fits in 32 bytes, which the next assertion confirms.
    BN_add(s.get(), s.get(), l.get());
    ASSERT_EQ(BN_bn2lebinpad(s.get(), bumped.data() + 32, 32), 32);
    EXPECT_EQ(signatureDefectOf(bumped.data()), SignatureDefect::kScalarNotReduced);
    EXPECT_FALSE(libcryptoVerifies(pub, message, bumped));
    EXPECT_FALSE(verify(pub, message, bumped));

    // The same signature with R replaced by the identity is refused for R.
    Signature identityR = sig.value();
    // S stays reduced, so R is the only defect that signatureDefectOf can report.
    std::copy(kSmallOrderEncodings[1].begin(), kSmallOrderEncodings[1].end(), identityR.begin());
    EXPECT_EQ(signatureDefectOf(identityR.data()), SignatureDefect::kSmallOrderR);
}

// Keys made from seeds are never weak; a thousand fresh ones.
TEST(Keys, DerivedKeysHaveNoDefect) {
    // privateKeyFromSeed already refuses a key with a defect; this loop checks the public key and
    // each signature separately.
    for (int i = 0; i < 1000; ++i) {
        Seed seed;
        ASSERT_TRUE(randomSeed(seed));
        PrivateKey key;
        ASSERT_TRUE(privateKeyFromSeed(seed, key));
        const PublicKey pub = publicKeyOf(key);
        EXPECT_EQ(publicKeyDefectOf(pub.data()), PublicKeyDefect::kNone);
        auto sig = sign(key, std::to_string(i));
        ASSERT_TRUE(sig);
        EXPECT_EQ(signatureDefectOf(sig.value().data()), SignatureDefect::kNone);
    }
}

}  // namespace
}  // namespace ferok::crypto
