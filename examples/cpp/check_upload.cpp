// Checks an uploaded plugin manifest the way the marketplace does.
//   check-upload PUBLIC_KEY_TEXT MANIFEST_FILE [NAMESPACE]
// Prints the manifest's key identifier and exits 0, or prints the reason
// code and message and exits 1.
#include <ferok/plugin.hpp>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::cerr << "usage: check-upload PUBLIC_KEY_TEXT MANIFEST_FILE [NAMESPACE]\n";
        return 2;
    }
    auto key = ferok::api::ParsePublicKeyText(argv[1]);
    if (!key) {
        std::cerr << "refused (" << static_cast<int>(key.error().reason()) << ", "
                  << ferok::api::ReasonText(key.error().reason())
                  << "): " << key.error().message() << "\n";
        return 1;
    }
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
        std::cerr << "cannot read " << argv[2] << "\n";
        return 1;
    }
    std::stringstream upload;
    upload << in.rdbuf();

    ferok::api::VerifyOptions options;
    if (argc == 4) options.expectedNamespace = argv[3];
    options.maxManifestSize = 1 << 20;  // this site takes manifests up to 1 MiB
    const std::string text = upload.str();
    auto keyId = ferok::api::VerifyManifest(text, key.value(), options);
    if (!keyId) {
        std::cerr << "refused (" << static_cast<int>(keyId.error().reason()) << ", "
                  << ferok::api::ReasonText(keyId.error().reason())
                  << "): " << keyId.error().message() << "\n";
        return 1;
    }
    std::cout << keyId.value() << "\n";
    return 0;
}
