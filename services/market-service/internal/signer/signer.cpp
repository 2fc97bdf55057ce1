#include "signer/signer.hpp"

namespace ferok::signer {

Result<crypto::Signature> Signer::sign(std::string_view message) const {
    Result<crypto::Signature> sig = signUnchecked(message);
    if (!sig) return sig.error();
    if (!crypto::verify(publicKey(), message, sig.value()))
        return Error(holder() + " gave a signature that does not verify under the key");
    return sig;
}

}  // namespace ferok::signer
