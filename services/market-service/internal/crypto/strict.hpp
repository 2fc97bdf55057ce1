// What strict Ed25519 verification refuses before libcrypto sees a public
// key or a signature: encodings that let a signature verify without any
// private key, or that give one key or one signature a second spelling.
//
// libcrypto's Ed25519 verification follows RFC 8032's check equation
// ([S]B = R + [k]A, without the cofactor) and takes any 32 bytes it can
// decode as A. For a point A of small order [k]A is itself of small order,
// so R chosen among those eight points and S = 0 verify, for a fair share
// of all messages, under no private key at all. The checks below are
// libsodium's: a fixed list of the encodings of those eight points, the
// check that y < p, and the check that S < L. Nothing here does curve
// arithmetic.
//
// Every function is pure and may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ferok::crypto {

// Bytes of an Ed25519 point encoding and of a scalar.
inline constexpr size_t kPointSize = 32;
inline constexpr size_t kScalarSize = 32;

// A 32-byte point encoding: y as 255 bits little-endian, then the sign of
// x in the top bit of byte 31 (RFC 8032 section 5.1.2).
using PointEncoding = std::array<uint8_t, kPointSize>;

// kSmallOrderEncodings holds, with the sign bit clear, every encoding
// whose y (read as a 255-bit number, reduced modulo p = 2^255 - 19 or not)
// is the y of one of the eight points of small order. An encoding with
// the sign bit set names the same y and is of small order too, so the
// list is compared with that bit masked off (isSmallOrderEncoding).
extern const std::array<PointEncoding, 7> kSmallOrderEncodings;

// isSmallOrderEncoding returns true when the 32 bytes at encoding, with
// either sign bit, are in kSmallOrderEncodings: a public key no signature
// by which proves anything, or a signature's R that makes S meaningless.
bool isSmallOrderEncoding(const uint8_t* encoding);

// isCanonicalEncoding returns true when the y of the 32 bytes at encoding
// is below p = 2^255 - 19, so that no other 32 bytes name the same y.
bool isCanonicalEncoding(const uint8_t* encoding);

// isReducedScalar returns true when the 32 little-endian bytes at scalar
// are below the group order L = 2^252 + 27742317777372353535851937790883648493,
// as a signature's S must be (RFC 8032 section 5.1.7): S + L would verify
// as well as S.
bool isReducedScalar(const uint8_t* scalar);

// What is wrong with a public key, if anything.
enum class PublicKeyDefect {
    kNone,
    kSmallOrder,    // one of the eight points of small order, in any spelling
    kNonCanonical,  // y is not below p
};

// publicKeyDefectOf returns what makes the 32 bytes at publicKey unfit as
// a public key. kNone says nothing of whether they encode a point at all;
// libcrypto refuses every signature under bytes that do not.
PublicKeyDefect publicKeyDefectOf(const uint8_t* publicKey);

// What is wrong with a signature's form, if anything.
enum class SignatureDefect {
    kNone,
    kSmallOrderR,        // R is one of the eight points of small order
    kScalarNotReduced,   // S is not below L
};

// signatureDefectOf returns what makes the 64 bytes at signature (R, then
// S) unfit as a signature whatever the message and key.
SignatureDefect signatureDefectOf(const uint8_t* signature);

}  // namespace ferok::crypto
