// The texts of the reader's messages (internal to the JSON engine).
#pragma once

#include <string>
#include <string_view>

namespace ferok::json {

// A byte as "invalid character" messages show it, in single quotes.
std::string quoteByte(unsigned char b);

// A member name as a message shows it: quoted, control characters (C0,
// DEL, C1) escaped, cut to 64 bytes on a character boundary (then "...").
std::string quoteName(std::string_view name);

// Appends the path step to a member: ".name" for a plain identifier,
// otherwise ["name"] quoted as quoteName does.
void appendPathStep(std::string& path, std::string_view name);

}  // namespace ferok::json
