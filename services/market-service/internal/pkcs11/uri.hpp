// PKCS#11 URIs (RFC 7512) naming one private key on one token:
//   pkcs11:token=ferok;object=signing?module-path=/usr/lib/softhsm/libsofthsm2.so&pin-source=/run/pin
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "result/result.hpp"

namespace ferok::pkcs11 {

// IsUri returns true when text is meant as a PKCS#11 URI: it starts with
// "pkcs11:" (the scheme compared without regard to case).
bool IsUri(std::string_view text);

// What a URI says, percent-decoded. An absent attribute matches anything.
struct Uri {
    // Path attributes: which token (its label, manufacturer, serial number
    // and model, as in CK_TOKEN_INFO) and which key (CKA_LABEL, CKA_ID).
    std::optional<std::string> token, manufacturer, serial, model;
    std::optional<std::string> object, id;
    // Query attributes: the module to load, and where the PIN is.
    std::optional<std::string> modulePath;
    std::optional<std::string> pinSource;
    // The PIN itself, in the clear in the URI. Wiped with the Uri.
    std::optional<std::string> pinValue;

    Uri() = default;
    Uri(Uri&&) = default;
    Uri& operator=(Uri&&) = default;
    ~Uri();
};

// ParseUri returns the attributes of text, or "the PKCS#11 URI is
// malformed: WHY" for a text that is not a URI of RFC 7512, an attribute
// given twice, an attribute this tool does not take ("the PKCS#11 URI
// attribute NAME is not supported") or a type= other than private. The
// message never repeats the URI, which may hold the PIN.
Result<Uri> ParseUri(std::string_view text);

}  // namespace ferok::pkcs11
