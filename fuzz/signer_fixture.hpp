// What the fuzz targets that sign share: the RFC 8032 TEST 1 key and a
// manifest file in memory that the signer can open by name.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "base64url/base64url.hpp"
#include "check.hpp"
#include "crypto/signing.hpp"

namespace ferok::fuzz {

// The RFC 8032 TEST 1 key.
struct FixedKey {
    crypto::PrivateKey key;
    crypto::PublicKey pub{};
    std::string pubText;  // its base64url text

    FixedKey() {
        crypto::Seed seed;
        const auto bytes = base64url::decode("nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A");
        FUZZ_CHECK(bytes && bytes->size() == seed.size());
        std::copy(bytes->begin(), bytes->end(), seed.data());
        FUZZ_CHECK(crypto::privateKeyFromSeed(seed, key));
        pub = crypto::publicKeyOf(key);
        pubText = base64url::encode(crypto::bytesView(pub));
    }
};

const FixedKey& fixedKey() {
    static const FixedKey k;
    return k;
}

// The key and a manifest file.
struct Fixture : FixedKey {
    int fd = -1;       // the manifest file, in memory
    std::string path;  // a name the signer can open it by

    Fixture() {
        fd = ::memfd_create("manifest", 0);
        FUZZ_CHECK(fd >= 0);
        path = "/proc/self/fd/" + std::to_string(fd);
    }

    void setFile(std::string_view content) const {
        FUZZ_CHECK(::ftruncate(fd, 0) == 0);
        FUZZ_CHECK(::pwrite(fd, content.data(), content.size(), 0) == static_cast<ssize_t>(content.size()));
    }
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

}  // namespace ferok::fuzz
