// Realistic signed manifests for the verification benchmarks: a plugin's
// metadata and a list of files with their digests, signed and written by
// sign-manifest itself, the way an upload arrives, with the public key of
// RFC 8032 section 7.1, TEST 1.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/signing.hpp"
#include "main.hpp"

namespace ferok::bench {

inline constexpr uint8_t kSeed[32] = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                      0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                      0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};

// An unsigned manifest of about size bytes: metadata, an entry point and
// as many files as fill the rest, each with a path and a SHA-256 digest.
inline std::string unsignedManifest(size_t size, bool sized = false) {
    std::string m = R"({
  "name": "image-resize",
  "version": "2.4.1",
  "description": "Resizes images.\nSupports PNG & JPEG <8 bit>.",
  "metadata": {
    "publisher": {"id": "acme-tools", "name": "Acme Tools Ltd."},
    "homepage": "https://example.org/acme/image-resize",
    "keywords": ["image", "resize", "thumbnail"],
    "license": "Apache-2.0"
  },
  "entry": {"command": ["bin/image-resize", "--serve"], "env": {"RUST_LOG": "info"}},
  "files": [)";
    const std::string tail = "\n  ]\n}\n";
    const size_t budget = sized ? size : size - 500;
    for (int i = 0; m.size() + tail.size() < budget; ++i) {
        char digest[65];
        for (int j = 0; j < 64; ++j) digest[j] = "0123456789abcdef"[(i * 7 + j * 13) % 16];
        digest[64] = '\0';
        m += std::string(i == 0 ? "" : ",") + "\n    {\"path\": \"share/image-resize/lib/module-" +
             std::to_string(i) + ".wasm\", \"sha256\": \"" + digest + "\"}";
    }
    return m + tail;
}

struct SignedInput {
    std::string manifest;
    crypto::PublicKey key;
};

// A manifest signed by sign-manifest of about size bytes: signed once to
// learn how much signing and indenting add, then again from an input
// scaled to land near size. Exits the process on failure.
inline SignedInput signedManifest(size_t size) {
    crypto::Seed seed;
    std::memcpy(seed.data(), kSeed, sizeof kSeed);
    crypto::PrivateKey key;
    if (!crypto::privateKeyFromSeed(seed, key)) std::exit(1);
    std::string text = unsignedManifest(size);
    std::string signedText;
    for (int pass = 0; pass < 2; ++pass) {
        char path[] = "/tmp/signed_manifest.XXXXXX";
        const int fd = ::mkstemp(path);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            std::perror("temporary manifest");
            std::exit(1);
        }
        ::close(fd);
        StringSink out;
        Status s = cli::signManifest(key, path, "", out);
        ::unlink(path);
        if (!s) {
            std::fprintf(stderr, "signing the benchmark's manifest: %s\n", s.error().message().c_str());
            std::exit(1);
        }
        signedText = out.data();
        const double growth = static_cast<double>(signedText.size()) / static_cast<double>(text.size());
        text = unsignedManifest(static_cast<size_t>(static_cast<double>(size) / growth), true);
    }
    return {signedText, crypto::publicKeyOf(key)};
}

}  // namespace ferok::bench
