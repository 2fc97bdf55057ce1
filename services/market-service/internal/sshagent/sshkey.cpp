#include "sshagent/sshkey.hpp"

#include <algorithm>

#include "base64url/base64url.hpp"
#include "strutil/strutil.hpp"

namespace ferok::sshagent {
namespace {

constexpr std::string_view kPrivateBegin = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
constexpr std::string_view kPrivateEnd = "-----END OPENSSH PRIVATE KEY-----\n";
constexpr std::string_view kAuthMagic{"openssh-key-v1\0", 15};
// ssh-keygen wraps the base64 of a private key file at 70 characters.
constexpr size_t kLineWidth = 70;
// The private section is padded to the cipher's block size, 8 for "none".
constexpr size_t kBlockSize = 8;

bool isSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view firstLine(std::string_view content) {
    const size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// The first word of line, and the rest after the white space that follows.
std::pair<std::string_view, std::string_view> splitWord(std::string_view line) {
    size_t end = 0;
    while (end < line.size() && !isSpace(line[end])) ++end;
    size_t next = end;
    while (next < line.size() && isSpace(line[next])) ++next;
    return {line.substr(0, end), line.substr(next)};
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

void putU32(std::string& out, uint32_t v) {
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

void putString(std::string& out, std::string_view s) {
    putU32(out, static_cast<uint32_t>(s.size()));
    out.append(s);
}

bool WireReader::u8(uint8_t& v) {
    if (data_.empty()) return false;
    v = static_cast<uint8_t>(data_[0]);
    data_.remove_prefix(1);
    return true;
}

bool WireReader::u32(uint32_t& v) {
    if (data_.size() < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(data_[i]);
    data_.remove_prefix(4);
    return true;
}

bool WireReader::string(std::string_view& v) {
    uint32_t n = 0;
    if (!u32(n) || n > data_.size()) return false;
    v = data_.substr(0, n);
    data_.remove_prefix(n);
    return true;
}

bool LooksLikePublicKeyLine(std::string_view content) {
    const auto [type, rest] = splitWord(firstLine(content));
    if (rest.empty() || type.size() == firstLine(content).size()) return false;
    return startsWith(type, "ssh-") || startsWith(type, "ecdsa-sha2-") || startsWith(type, "sk-");
}

Result<crypto::PublicKey> ParseEd25519PublicKeyLine(std::string_view content, std::string_view what) {
    const auto [type, rest] = splitWord(firstLine(content));
    // The type word is the file's text: escaped for the terminal.
    if (startsWith(type, "sk-"))
        return Error(std::string(what) + " holds a security-key public key (" + strutil::escapeForTerminal(type) +
                     "): its signatures cover more than the data, so it cannot sign for ferok; use an "
                     "ssh-ed25519 key");
    if (type != kEd25519Type)
        return Error(std::string(what) + " holds an " + strutil::escapeForTerminal(type) +
                     " public key: only ssh-ed25519 keys can sign for ferok");
    const Error malformed(std::string(what) + " is not a valid ssh-ed25519 public key line");
    std::string blob;
    if (!base64url::decodeStandard(splitWord(rest).first, blob)) return malformed;
    WireReader r(blob);
    std::string_view blobType, key;
    if (!r.string(blobType) || blobType != kEd25519Type || !r.string(key) ||
        key.size() != crypto::kPublicKeySize || !r.atEnd())
        return malformed;
    crypto::PublicKey pub;
    std::copy(key.begin(), key.end(), pub.begin());
    return pub;
}

std::string Ed25519Blob(const crypto::PublicKey& publicKey) {
    std::string blob;
    putString(blob, kEd25519Type);
    putString(blob, crypto::bytesView(publicKey));
    return blob;
}

std::string FormatPublicKeyLine(const crypto::PublicKey& publicKey, std::string_view comment) {
    std::string line(kEd25519Type);
    line.append(" ").append(base64url::encodeStandard(Ed25519Blob(publicKey)));
    if (!comment.empty()) line.append(" ").append(comment);
    line.push_back('\n');
    return line;
}

std::string FormatPrivateKeyFile(const crypto::PrivateKey& key, std::string_view comment, uint32_t checkInt) {
    const crypto::PublicKey pub = crypto::publicKeyOf(key);
    // Every buffer that holds the seed is sized once and wiped here; the
    // returned text is the caller's to wipe.
    std::string section;
    section.reserve(4 * 2 + 4 + kEd25519Type.size() + 4 + 32 + 4 + 64 + 4 + comment.size() + kBlockSize);
    putU32(section, checkInt);
    putU32(section, checkInt);
    putString(section, kEd25519Type);
    putString(section, crypto::bytesView(pub));
    putString(section, key.view());
    putString(section, comment);
    for (uint8_t pad = 1; section.size() % kBlockSize != 0; ++pad) section.push_back(static_cast<char>(pad));

    std::string body;
    body.reserve(kAuthMagic.size() + 64 + 4 + 51 + 4 + section.size());
    body.append(kAuthMagic);
    putString(body, "none");  // cipher
    putString(body, "none");  // key derivation
    putString(body, "");      // its options
    putU32(body, 1);          // one key
    putString(body, Ed25519Blob(pub));
    putString(body, section);
    crypto::wipe(section.data(), section.size());

    std::string b64 = base64url::encodeStandard(body);
    crypto::wipe(body.data(), body.size());
    std::string out;
    out.reserve(kPrivateBegin.size() + b64.size() + b64.size() / kLineWidth + 1 + kPrivateEnd.size());
    out.append(kPrivateBegin);
    for (size_t at = 0; at < b64.size(); at += kLineWidth) out.append(b64, at, kLineWidth).push_back('\n');
    out.append(kPrivateEnd);
    crypto::wipe(b64.data(), b64.size());
    return out;
}

}  // namespace ferok::sshagent
