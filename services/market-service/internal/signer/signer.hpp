// A key that signs, wherever it is held: in this process (a key file), in
// an ssh-agent or in a PKCS#11 token. Whatever holds it, a signature is
// checked against the public key before it is handed on, so a faulty or
// hostile holder cannot make a manifest or an answer that does not verify.
#pragma once

#include <string>
#include <string_view>

#include "crypto/signing.hpp"
#include "result/result.hpp"

namespace ferok::signer {

class Signer {
public:
    virtual ~Signer() = default;

    // publicKey returns the 32-byte public key every signature is checked
    // against: the one the publisher registered.
    virtual crypto::PublicKey publicKey() const = 0;

    // sign returns the pure Ed25519 signature of message made by the
    // holder, once it verifies (strictly, crypto::verify) under
    // publicKey(). Fails with the holder's own error, or with "HOLDER gave
    // a signature that does not verify under the key" when its answer is
    // not a valid signature.
    virtual Result<crypto::Signature> sign(std::string_view message) const;

protected:
    // signUnchecked returns what the holder answers, not yet checked.
    virtual Result<crypto::Signature> signUnchecked(std::string_view message) const = 0;
    // holder names where the key is held, for messages ("the ssh-agent").
    virtual std::string holder() const = 0;
};

// SeedSigner signs with a private key in this process's memory. It keeps a
// reference: key must outlive it.
class SeedSigner final : public Signer {
public:
    explicit SeedSigner(const crypto::PrivateKey& key) : key_(key) {}
    crypto::PublicKey publicKey() const override { return crypto::publicKeyOf(key_); }
    // crypto::sign verifies what it made already.
    Result<crypto::Signature> sign(std::string_view message) const override { return crypto::sign(key_, message); }

protected:
    Result<crypto::Signature> signUnchecked(std::string_view message) const override {
        return crypto::sign(key_, message);
    }
    std::string holder() const override { return "libcrypto"; }

private:
    const crypto::PrivateKey& key_;
};

}  // namespace ferok::signer
