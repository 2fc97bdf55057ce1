// Which key file is which. A public key text and a plain key file are both
// 43 characters of base64url, so either can be given where the other
// belongs; these refusals tell them apart by what a key file keygen made
// never shows (a name ending in .pub), by what a private key file shows
// (only its owner may read it, its name, the encrypted form), and keep a
// key file's text out of the messages of a manifest's reader. No message
// quotes a file's text.
#pragma once

#include <string>
#include <string_view>

#include "result/result.hpp"

namespace ferok::keyfile {

// NamesPublicKey returns true when the final component of path ends in
// ".pub", as ssh-keygen, ferok-key export-ssh and the docs name a public
// key file.
bool NamesPublicKey(std::string_view path);

// RefusePublicKeyFile fails when path names a public key (NamesPublicKey):
// "PATH looks like a public key (its name ends in .pub): FLAG takes the
// private key file keygen or ferok-key new wrote". It looks at the name
// alone; ferok-plugin asks it once the file is known to hold no OpenSSH
// public key line (an agent's key, named by its .pub).
Status RefusePublicKeyFile(std::string_view flag, const std::string& path);

// RefusePublicKeyName fails when path, where a private key file is to be
// written, ends in ".pub": a file named so would later be refused as a
// public key. "FLAG names a .pub file, the name of a public key: name the
// private key file otherwise (e.g. publisher.key)".
Status RefusePublicKeyName(std::string_view flag, const std::string& path);

// RefusePrivateKeyFile fails when the file at path, whose content was read
// where a public key text file belongs (FLAG), looks like a private key
// file: the encrypted form, a regular file only its owner may read (as
// keygen makes the key file), or a name ending in ".key". The message names
// the file and what to pass instead.
Status RefusePrivateKeyFile(std::string_view flag, const std::string& path, std::string_view content);

// RefuseKeyFileText fails with "FLAG names a key file, not a manifest (its
// text is not shown)" when content, read from the file FLAG names, is a
// key file's text (LooksLikeKeyText): every message of a manifest's reader
// would quote a part of it.
Status RefuseKeyFileText(std::string_view flag, std::string_view content);

}  // namespace ferok::keyfile
