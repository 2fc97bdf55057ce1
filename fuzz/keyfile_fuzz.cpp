// Fuzzes the reading of key files, plain and encrypted.
//
// Property: reading never crashes. A file is taken as encrypted exactly
// when it begins with the first line of one of the format's versions. An encrypted file that
// parses has parameters within the bounds and is the one text Format gives
// for what was parsed, so that no byte can change unnoticed. When its
// parameters are cheap it is decrypted with the passphrase "fuzz": that
// succeeds only for a file sealed under it, which encrypting the seed again
// with the same parameters, salt, nonce and version rebuilds byte for
// byte; every other failure is the one wrong-passphrase-or-damaged
// message (or, in version 2, the one of a public key not the seed's).

#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "keyfile/keyfile.hpp"

using namespace ferok;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const bool encrypted = keyfile::IsEncrypted(input);
    FUZZ_CHECK(encrypted == (input.substr(0, keyfile::kFirstLine.size()) == keyfile::kFirstLine ||
                             input.substr(0, keyfile::kFirstLineV2.size()) == keyfile::kFirstLineV2));

    if (!encrypted) {
        crypto::Seed seed;
        Status s = keyfile::ParsePlain(input, seed);
        FUZZ_CHECK(s || s.error().message() == keyfile::kNotAKeyMessage);
        return 0;
    }

    auto parsed = keyfile::Parse(input);
    if (!parsed) {
        const int code = parsed.error().code();
        FUZZ_CHECK(code == keyfile::kUndecryptable || code == keyfile::kOutOfBounds);
        if (code == keyfile::kUndecryptable)
            FUZZ_CHECK(parsed.error().message() == keyfile::kUndecryptableMessage);
        return 0;
    }
    const keyfile::EncryptedKey& key = parsed.value();
    FUZZ_CHECK(keyfile::CheckParams(key.params));
    FUZZ_CHECK(keyfile::Format(key) == input);

    if (key.params.log2N > 8 || key.params.r > 4 || key.params.p > 2) return 0;
    crypto::Seed seed;
    Status s = keyfile::Decrypt(key, "fuzz", seed);
    if (!s) {
        FUZZ_CHECK(s.error().message() == keyfile::kUndecryptableMessage ||
                   (keyfile::HasPublicKey(key) && s.error().message() == keyfile::kMismatchMessage));
        return 0;
    }
    auto again = keyfile::EncryptWith(seed, "fuzz", key.params, key.salt, key.nonce, key.version);
    FUZZ_CHECK(again && keyfile::Format(again.value()) == input);
    return 0;
}
