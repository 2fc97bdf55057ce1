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

}  // namespace ferok::base64url
