// Checks an uploaded plugin manifest the way the marketplace does, against
// every key the publisher has registered (a keyring: keys are rotated).
//   check-upload NAMESPACE MANIFEST_FILE PUBLIC_KEY_TEXT...
// First peeks at the integrity block (what it names, unverified), then
// verifies with the keyring. Prints the key identifier, the index of the
// key that signed and the payload digest, and exits 0; or prints the
// reason code and message and exits 1.
#include <ferok/plugin.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

int refused(const ferok::api::Error& e) {
    std::cerr << "refused (" << static_cast<int>(e.reason()) << ", " << ferok::api::ReasonText(e.reason())
              << "): " << e.message() << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: check-upload NAMESPACE MANIFEST_FILE PUBLIC_KEY_TEXT...\n";
        return 2;
    }
    // The publisher's registered keys, old and new.
    ferok::api::Keyring ring;
    for (int i = 3; i < argc; ++i) {
        auto key = ferok::api::ParsePublicKeyText(argv[i]);
        if (!key) return refused(key.error());
        if (auto added = ring.Add(key.value()); !added) return refused(added.error());
    }
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
        std::cerr << "cannot read " << argv[2] << "\n";
        return 1;
    }
    std::stringstream upload;
    upload << in.rdbuf();
    const std::string text = upload.str();

    // What the manifest says signed it, before anything is verified.
    auto peek = ferok::api::PeekIntegrity(text, 1 << 20);
    if (!peek) return refused(peek.error());
    std::cout << "names " << peek.value().keyId << " (" << peek.value().algorithm << ")\n";

    ferok::api::VerifyOptions options;
    options.expectedNamespace = argv[1];  // the account uploading: required
    options.maxManifestSize = 1 << 20;    // this site takes manifests up to 1 MiB
    auto verified = ferok::api::VerifyManifest(text, ring, options);
    if (!verified) return refused(verified.error());
    // What the service stores with the upload.
    std::cout << verified.value().keyId << " key " << verified.value().keyIndex << " sha256 ";
    for (unsigned char b : verified.value().payloadSha256) std::printf("%02x", b);
    std::fflush(stdout);
    std::cout << "\n";
    return 0;
}
