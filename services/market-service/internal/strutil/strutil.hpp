// Text helpers for what users paste into flags: key, challenge and
// signature texts copied from a terminal or a web page.
#pragma once

#include <string_view>

namespace ferok::strutil {

// s without leading and trailing Unicode white space (U+FEFF is not white
// space), the same trimming ferok-plugin applies to key files and
// challenges. Ill-formed UTF-8 is never trimmed. Returns a view into s.
std::string_view trimSpace(std::string_view s);

}  // namespace ferok::strutil
