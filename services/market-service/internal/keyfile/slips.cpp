/*
 * Turns mix-ups between key files into errors before a key is used. Each Refuse function returns
 * success when nothing is wrong, and otherwise an Error that names the flag and the path as
 * pathInMessage shows it, never the file's content. NamesPublicKey looks only at the last path
 * component. RefusePrivateKeyFile checks three things in order, and the first match decides the
 * message: the content's encrypted form, then an owner-only file mode through stat, then a ".key"
 * suffix.
 */
#include "keyfile/slips.hpp"

#include <sys/stat.h>

#include <cstdio>

#include "keyfile/keyfile.hpp"
#include "strutil/strutil.hpp"

namespace ferok::keyfile {
namespace {

using strutil::concat;
using strutil::pathInMessage;

// Returns the part after the last slash. So "keys/a.pub" gives "a.pub", a path with no slash comes
// back whole, and a trailing slash gives an empty view.
std::string_view finalComponent(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The name must be strictly longer than tail, so a last component that is exactly ".pub" (as in
// "/x/.pub") does not count as a public key name.
bool endsWith(std::string_view s, std::string_view tail) {
    return s.size() > tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The shared ending of RefusePrivateKeyFile's messages, placed right after the flag.
constexpr std::string_view kPassPublic =
    " takes the file holding the public key text (ferok-plugin pubkey -key KEY > publisher.pub)";

}  // namespace

bool NamesPublicKey(std::string_view path) { return endsWith(finalComponent(path), ".pub"); }

Status RefusePublicKeyFile(std::string_view flag, const std::string& path) {
    if (!NamesPublicKey(path)) return Status::success();
    return Error(concat({pathInMessage(path), " looks like a public key (its name ends in .pub): ", flag,
                         " takes the private key file keygen or ferok-key new wrote"}));
}

Status RefusePublicKeyName(std::string_view flag, const std::string& path) {
    if (!NamesPublicKey(path)) return Status::success();
    return Error(concat({flag, " names a .pub file, the name of a public key: name the private key file "
                               "otherwise (e.g. publisher.key)"}));
}

Status RefusePrivateKeyFile(std::string_view flag, const std::string& path, std::string_view content) {
    const std::string shown = pathInMessage(path);
    if (IsEncrypted(content))
        return Error(concat({shown, " is an encrypted key file, a private key: ", flag, kPassPublic}));
    // A private key file is made readable by its owner alone; a public key
    // is for everyone to read. Pipes and devices have no such mode.
    struct stat st {};
    // Fires only for a regular file whose group and other permission bits are all clear. If stat
    // fails, or the path is a pipe or device, the check falls through to the name check, so a 0644
    // file passes here.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0) {
        char mode[8];
        // Masks to the permission, set-id and sticky bits and prints four octal digits: mode
        // 0100600 prints as "0600". Eight bytes hold these digits and the terminator.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return Error(concat({shown, " looks like a private key file (only its owner may read it, mode ", mode, "): ",
                             flag, kPassPublic, "; if it is a public key, let others read it (chmod 644 ",
                             shown, ")"}));
    }
    // Reached only for files that others may read, so a 0644 file named "x.key" is still refused,
    // this time by its name.
    if (endsWith(finalComponent(path), ".key"))
        return Error(concat({shown, " looks like a private key file (its name ends in .key): ", flag, kPassPublic,
                             "; if it is a public key, name it .pub"}));
    return Status::success();
}

Status RefuseKeyFileText(std::string_view flag, std::string_view content) {
    // Only the flag goes into the message, so no byte of the key text reaches any output.
    if (!LooksLikeKeyText(content)) return Status::success();
    return Error(concat({flag, " names a key file, not a manifest (its text is not shown)"}));
}

}  // namespace ferok::keyfile
