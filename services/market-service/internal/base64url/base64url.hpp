// Unpadded base64url (RFC 4648 section 5, no "=").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ferok::base64url {

// The unpadded base64url text of bytes: ceil(4n/3) characters.
std::string encode(std::string_view bytes);

// Decodes unpadded base64url text into out (replacing its contents).
// Carriage returns and line feeds anywhere are skipped; "=", any other
// character outside the URL-safe alphabet, or a length that leaves a single
// character in the last group makes it return false (out is then
// unspecified). The data-free low bits of the last character are ignored.
bool decode(std::string_view text, std::string& out);

// Convenience form of decode(); nullopt on failure.
std::optional<std::string> decode(std::string_view text);

// Decodes text only when it is the one spelling encode() gives for its
// bytes: URL-safe alphabet characters and nothing else (no line breaks, no
// "="), no single character in the last group, and the data-free low bits
// of the last character zero. For signatures and keys, where two texts of
// one value must not both pass. Returns false otherwise (out unspecified).
bool decodeCanonical(std::string_view text, std::string& out);

// The standard base64 of bytes (RFC 4648 section 4: "+" and "/", padded
// with "=" to a multiple of four characters), as OpenSSH writes keys.
std::string encodeStandard(std::string_view bytes);

// Decodes standard padded base64 text into out when it is the one spelling
// encodeStandard gives for its bytes; false otherwise (out unspecified).
bool decodeStandard(std::string_view text, std::string& out);

}  // namespace ferok::base64url
