// Text helpers for what users paste into flags (key, challenge and
// signature texts copied from a terminal or a web page) and for printing
// text that came from a file or a command line.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace ferok::strutil {

// s without leading and trailing Unicode white space (U+FEFF is not white
// space), the same trimming ferok-plugin applies to key files and
// challenges. Ill-formed UTF-8 is never trimmed. Returns a view into s.
std::string_view trimSpace(std::string_view s);

// s made safe to print on a terminal: every byte below 0x20 and DEL as
// \xNN, every byte that does not begin a well-formed UTF-8 sequence
// (shortest form, no surrogates, at most U+10FFFF) as \xNN, and the C1
// controls U+0080..U+009F as \u{80}..\u{9f}, all with lower-case hex
// digits. Everything else, the backslash included, is copied unchanged,
// so printable text comes out as it went in.
std::string escapeForTerminal(std::string_view s);

// IsPkcs11Uri returns true when text starts with the scheme "pkcs11:"
// (in any case): a PKCS#11 URI (RFC 7512), which may hold a PIN.
bool IsPkcs11Uri(std::string_view text);

// pathInMessage returns path as a message names it: unchanged, but for a
// PKCS#11 URI given where a file's path belongs, which is replaced by "a
// PKCS#11 URI (not shown)" since it may hold a PIN (pin-value=) or name a
// token and a module. Every message that names a path writes it through
// this function.
std::string pathInMessage(std::string_view path);

// concat returns the pieces one after another, built by appending. (g++ 12
// warns, wrongly, of overlapping copies in chains of operator+ on
// temporaries; this is the one place messages are built without them.)
std::string concat(std::initializer_list<std::string_view> pieces);

}  // namespace ferok::strutil
