// Stand-ins for the verification options, the public key text parser and
// the reason codes that plugin::VerifyManifest and its siblings are to
// provide themselves. The facade calls only these three functions, so once
// the plugin package has them each body becomes a single call (see the
// .cpp). Internal to the library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "crypto/crypto.hpp"
#include "plugin/reason.hpp"
#include "result/result.hpp"

namespace ferok::shim {

// plugin::VerifyManifest(manifest, publicKey, {expectedNamespace,
// maxManifestSize}), every refusal carrying its plugin::Reason code.
Result<std::string> verifyManifest(std::string_view manifest, const crypto::PublicKey& publicKey,
                                   std::string_view expectedNamespace, size_t maxManifestSize);

// plugin::ParsePublicKeyText: the canonical 43 characters of unpadded
// base64url, white space around them allowed; Reason::kMalformedPublicKey.
Result<crypto::PublicKey> parsePublicKeyText(std::string_view text);

// The plugin::Reason of an error of the plugin package: its code when it
// has one, else worked out from its message.
plugin::Reason reasonOf(const Error& error);

}  // namespace ferok::shim
