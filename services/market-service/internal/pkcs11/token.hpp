// An Ed25519 private key on a PKCS#11 token, used through the module's C
// interface (PKCS#11 3.0, CKM_EDDSA), with the module loaded at run time.
// The seed never leaves the token. Nothing process-wide is configured: the
// module is initialised for this use (with the operating system's locking)
// and finalised and unloaded when the Token goes, unless the host had
// initialised it already.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "crypto/crypto.hpp"
#include "keyfile/keyfile.hpp"
#include "pkcs11/uri.hpp"
#include "result/result.hpp"
#include "signer/signer.hpp"

namespace ferok::pkcs11 {

// Where p11-kit's proxy module is looked for when the URI names none.
extern const char* const kDefaultModules[];

// AskPin fills pin for the token labelled label (asked on the terminal).
using AskPin = std::function<Status(const std::string& label, keyfile::Passphrase& pin)>;

class Token {
public:
    // open loads the module, finds the one token and the one private key
    // the URI matches, logs in when the token wants it (the PIN from
    // pin-value, from the file pin-source names, or else from ask) and
    // reads the public key from the matching public key object. Refusals
    // (TOKEN the token's label):
    //  - "cannot load the PKCS#11 module PATH: WHY", "no PKCS#11 module:
    //    give module-path= in the URI (p11-kit's proxy module is not
    //    installed)";
    //  - "no PKCS#11 token matches the URI (tokens present: "A", "B")",
    //    "N PKCS#11 tokens match the URI: add token= or serial= to choose
    //    one";
    //  - "token "TOKEN" cannot sign with CKM_EDDSA";
    //  - "wrong PIN for token "TOKEN"", "the PIN of token "TOKEN" is
    //    locked";
    //  - "no private key on token "TOKEN" matches the URI", "more than one
    //    private key on token "TOKEN" matches the URI: add object= or id=";
    //  - "the key on token "TOKEN" is not an Ed25519 key";
    //  - "token "TOKEN" has no public key object for the key (its
    //    CKA_EC_POINT gives the public key)".
    static Result<std::unique_ptr<Token>> open(const Uri& uri, const AskPin& ask);

    ~Token();
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;

    const crypto::PublicKey& publicKey() const { return publicKey_; }
    // The token's label as the module gives it, unescaped: a message that
    // quotes it escapes it for the terminal.
    const std::string& label() const { return label_; }

    // sign returns the token's CKM_EDDSA signature of message, unchecked;
    // "token "TOKEN" could not sign: CKR_..." on failure.
    Result<crypto::Signature> sign(std::string_view message) const;

private:
    struct Module;
    Token() = default;
    std::unique_ptr<Module> module_;
    unsigned long session_ = 0;
    bool sessionOpen_ = false;
    bool loggedIn_ = false;
    unsigned long key_ = 0;
    std::string label_;
    crypto::PublicKey publicKey_{};
};

// TokenSigner signs with a Token; every signature is checked.
class TokenSigner final : public signer::Signer {
public:
    explicit TokenSigner(const Token& token) : token_(token) {}
    crypto::PublicKey publicKey() const override { return token_.publicKey(); }

protected:
    Result<crypto::Signature> signUnchecked(std::string_view message) const override {
        return token_.sign(message);
    }
    // The label escaped for the terminal, as every message gives it.
    std::string holder() const override;

private:
    const Token& token_;
};

}  // namespace ferok::pkcs11
