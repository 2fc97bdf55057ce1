/*
 * Builds publisher key identifiers and frames the fields of key-possession challenges. KeyID
 * hashes a public key and puts the namespace in front. DecodeChallengeText turns the text a seller
 * site shows back into challenge bytes. SplitFields and JoinFields read and write a 4-byte
 * big-endian length before each field, and SplitFields returns views into its input, so its result
 * is usable only while those bytes live.
 */
#include "plugin/plugin.hpp"

#include "base64url/base64url.hpp"
#include "crypto/crypto.hpp"
#include "plugin/reason.hpp"
#include "strutil/strutil.hpp"

namespace ferok::plugin {

std::string KeyID(std::string_view ns, const std::array<uint8_t, 32>& publicKey) {
    const crypto::Digest d = crypto::sha256(crypto::bytesView(publicKey));
    std::string id;
    // Reserves room for the namespace plus 17 characters: ":" and 16 hex digits.
    id.reserve(ns.size() + 17);
    id.append(ns);
    id.push_back(':');
    // Only the first 8 of the digest's bytes are used, so the suffix is 16 hex digits whatever the
    // namespace holds.
    id.append(crypto::toHex(crypto::bytesView(d.data(), 8)));
    return id;
}

Result<std::string> DecodeChallengeText(std::string_view text) {
    text = strutil::trimSpace(text);
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    std::string bytes;
    // Text that decodes to zero bytes is refused just like text that does not decode.
    if (!base64url::decode(text, bytes) || bytes.empty())
        return Refusal(Reason::kChallengeTextInvalid,
                       "-message must be the base64url text shown on the seller site");
    return bytes;
}

std::optional<std::vector<std::string_view>> SplitFields(std::string_view bytes) {
    std::vector<std::string_view> fields;
    size_t pos = 0;
    while (pos < bytes.size()) {
        // Fewer than 4 remaining bytes cannot hold a prefix, e.g. two stray zero bytes after a
        // complete field.
        if (bytes.size() - pos < 4) return std::nullopt;
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + pos);
        const uint64_t len = (uint64_t{p[0]} << 24) | (uint64_t{p[1]} << 16) |
                             (uint64_t{p[2]} << 8) | uint64_t{p[3]};
        pos += 4;
        // Compared against what remains, so no length can wrap the position.
        if (len > bytes.size() - pos) return std::nullopt;
        // Each field is a view into bytes; nothing is copied.
        fields.push_back(bytes.substr(pos, static_cast<size_t>(len)));
        pos += static_cast<size_t>(len);
    }
    return fields;
}

std::optional<std::string> JoinFields(const std::vector<std::string_view>& fields) {
    std::string out;
    for (std::string_view f : fields) {
        // Only lengths that fit the 32-bit prefix can be framed; a longer field gives nullopt
        // rather than a truncated prefix.
        if (f.size() > 0xFFFFFFFFu) return std::nullopt;
        const auto len = static_cast<uint32_t>(f.size());
        // Most significant byte first: a length of 258 becomes the bytes 00 00 01 02.
        out.push_back(static_cast<char>(len >> 24));
        out.push_back(static_cast<char>((len >> 16) & 0xFF));
        out.push_back(static_cast<char>((len >> 8) & 0xFF));
        out.push_back(static_cast<char>(len & 0xFF));
        out.append(f);
    }
    return out;
}

}  // namespace ferok::plugin
