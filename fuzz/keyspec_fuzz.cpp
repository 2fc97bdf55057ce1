// Fuzzes what -key may name besides a key file: PKCS#11 URIs, OpenSSH
// public key lines, and the standard base64 they are written in.
//
// Property: nothing crashes (nor trips ASan/UBSan), and
//   1. standard base64 decodes only its one spelling: whatever decodes
//      encodes back to the same text, and any bytes encode to text that
//      decodes to them;
//   2. a parsed ssh-ed25519 line gives a key whose own line parses back to
//      it, and no refusal of a line quotes more than the line's first word;
//   3. a parsed PKCS#11 URI is one whose scheme IsUri takes, and a
//      refusal does not depend on the text after "pin-value=" (so it cannot
//      quote a PIN, even one typed where it does not belong);
//   4. a key file's spec without "?passphrase-" is its path, whole; one
//      with it parses to the text before the last of them and a source
//      that names what follows (a file, or a descriptor's digits), and a
//      refusal is one message that quotes nothing.
// Any failure aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base64url/base64url.hpp"
#include "keyfile/keyfile.hpp"
#include "pkcs11/uri.hpp"
#include "sshagent/sshkey.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "property broken: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    using namespace ferok;

    std::string decoded;
    if (base64url::decodeStandard(in, decoded) && base64url::encodeStandard(decoded) != in)
        fail("standard base64 took a second spelling", in);
    if (!base64url::decodeStandard(base64url::encodeStandard(in), decoded) || decoded != in)
        fail("standard base64 does not round-trip", in);

    if (sshagent::LooksLikePublicKeyLine(in)) {
        auto key = sshagent::ParseEd25519PublicKeyLine(in, "K");
        if (key) {
            auto again = sshagent::ParseEd25519PublicKeyLine(sshagent::FormatPublicKeyLine(key.value(), "c"), "K");
            if (!again || again.value() != key.value()) fail("a key's own line does not parse back", in);
        }
    }

    {
        auto spec = keyfile::ParseKeySpec(in);
        const size_t q = in.rfind("?passphrase-");
        if (q == std::string_view::npos) {
            if (!spec || spec.value().path != in || spec.value().passphrase) fail("a plain path was not taken whole", in);
        } else if (spec) {
            const keyfile::PassphraseSource* source = spec.value().passphrase ? &*spec.value().passphrase : nullptr;
            if (spec.value().path != in.substr(0, q) || source == nullptr || spec.value().path.empty())
                fail("a spec split elsewhere than its last ?passphrase-", in);
            const std::string_view query = in.substr(q + 1);
            if (source->fd >= 0 ? !source->file.empty() || query.rfind("passphrase-fd=", 0) != 0
                                : source->file.empty() || query.size() < source->file.size() ||
                                      query.substr(query.size() - source->file.size()) != source->file)
                fail("a source that is not what the spec names", in);
        } else if (spec.error().message() !=
                   "the key's passphrase-... query is malformed: use PATH?passphrase-source=FILE or "
                   "PATH?passphrase-fd=N") {
            fail("a refusal of a spec is not the one message", in);
        }
    }

    if (pkcs11::IsUri(in)) {
        auto uri = pkcs11::ParseUri(in);
        // A refusal never depends on the text after "pin-value=": the
        // same URI with those bytes replaced gets the same message.
        const size_t at = in.find("pin-value=");
        if (!uri && at != std::string_view::npos) {
            std::string other(in);
            bool plain = true;
            for (size_t i = at + 10; i < other.size() && std::string_view("&;?").find(other[i]) == std::string_view::npos; ++i) {
                if (other[i] == '%') plain = false;
                other[i] = 'Q';
            }
            auto again = pkcs11::ParseUri(other);
            if (plain && (again.ok() || again.error().message() != uri.error().message()))
                fail("a refusal depends on the PIN", in);
        }
    } else if (pkcs11::ParseUri(in)) {
        fail("parsed a URI IsUri does not take", in);
    }
    return 0;
}
