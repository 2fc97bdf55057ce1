// Publisher key identifiers and the length-prefixed field lists of
// key-possession challenges, shared by the publisher tool and the
// marketplace service.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result/result.hpp"

namespace ferok::plugin {

// The key identifier of a 32-byte Ed25519 public key within a namespace:
// the namespace exactly as given, ":", then the first 8 bytes of the
// SHA-256 digest of the key as 16 lower-case hex digits. Cannot fail.
std::string KeyID(std::string_view ns, const std::array<uint8_t, 32>& publicKey);

// Splits bytes into fields, each a 4-byte big-endian unsigned length L
// followed by L bytes of data. Returns views into bytes, or nullopt unless
// the fields use the bytes up exactly.
std::optional<std::vector<std::string_view>> SplitFields(std::string_view bytes);

// The inverse of SplitFields: each field prefixed with its length. Fields
// longer than 0xFFFFFFFF bytes cannot be framed and yield nullopt.
std::optional<std::string> JoinFields(const std::vector<std::string_view>& fields);

// The bytes of a challenge as the seller site shows it: white space around
// it and trailing "=" are dropped, the rest is unpadded base64url. Fails
// with "-message must be the base64url text shown on the seller site"
// (kChallengeTextInvalid) when it is not base64url or decodes to nothing.
Result<std::string> DecodeChallengeText(std::string_view text);

// Field 1 of a key-possession challenge.
inline constexpr std::string_view kChallengeDomainTag =
    "ferok-market-publisher-key-possession/v1";

// The number of fields in a key-possession challenge.
inline constexpr size_t kChallengeFieldCount = 5;

}  // namespace ferok::plugin
