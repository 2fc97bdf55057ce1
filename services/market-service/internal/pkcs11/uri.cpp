/*
 * Parses a pkcs11: URI into a Uri. After the scheme the text splits at the first '?' into path and
 * query. Path parts split at ';' and query parts at '&', and each part must be name=value. Each
 * known name is percent-decoded into its own optional field, and a name may appear only once. An
 * unknown name is refused, and its name is printed only when it looks like an attribute name. The
 * Uri destructor wipes pin-value.
 */
#include "pkcs11/uri.hpp"

#include <algorithm>
#include <cctype>

#include "crypto/crypto.hpp"
#include "strutil/strutil.hpp"

namespace ferok::pkcs11 {
namespace {

// Only its length is used: IsUri has already checked the prefix, in any case.
constexpr std::string_view kScheme = "pkcs11:";

using strutil::concat;

Error malformed(std::string_view why) { return Error(concat({"the PKCS#11 URI is malformed: ", why})); }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The percent-decoded value; nullopt for a "%" not followed by two hex digits.
std::optional<std::string> decode(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '%') {
            out.push_back(v[i]);
            continue;
        }
        // A '%' needs two hex digits after it, so "a%2Fb" gives "a/b" while a trailing "%4" gives
        // nullopt.
        const int hi = i + 1 < v.size() ? hexValue(v[i + 1]) : -1;
        const int lo = i + 2 < v.size() ? hexValue(v[i + 2]) : -1;
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
    }
    return out;
}

// A name as the refusal may print it: attribute names are lower-case
// letters and hyphens; anything else may be a PIN typed in the wrong place.
std::string shown(std::string_view name) {
    // "pin" is printed as it is; "1234", or a name over 32 bytes, prints as "(not shown)".
    const bool plain = !name.empty() && name.size() <= 32 &&
                       std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
    return plain ? std::string(name) : std::string("(not shown)");
}

// Sets slot from one "name=value" of the URI; an error for a repeat.
Status setOnce(std::optional<std::string>& slot, std::string_view name, std::string_view value) {
    // A repeat is refused before its value is decoded.
    if (slot) return malformed(concat({"the attribute ", name, " is given twice"}));
    std::optional<std::string> decoded = decode(value);
    if (!decoded) return malformed(concat({"a \"%\" in ", name, " is not followed by two hex digits"}));
    slot = std::move(decoded);
    return Status::success();
}

// Splits s at sep, calling f on each non-empty part.
template <typename F>
Status eachPart(std::string_view s, char sep, F&& f) {
    // A trailing separator ends the loop with no further call, but "a;;b" calls f on an empty
    // middle part, which every caller here refuses as not name=value.
    while (!s.empty()) {
        const size_t end = s.find(sep);
        const std::string_view part = s.substr(0, end);
        if (Status st = f(part); !st) return st;
        if (end == std::string_view::npos) break;
        s.remove_prefix(end + 1);
    }
    return Status::success();
}

}  // namespace

Uri::~Uri() {
    if (pinValue) crypto::wipe(pinValue->data(), pinValue->size());
}

bool IsUri(std::string_view text) { return strutil::IsPkcs11Uri(text); }

Result<Uri> ParseUri(std::string_view text) {
    if (!IsUri(text)) return malformed("it does not start with pkcs11:");
    text.remove_prefix(kScheme.size());
    // Only the first '?' splits, so a later '?' stays part of a query value.
    const size_t q = text.find('?');
    const std::string_view path = text.substr(0, q);
    const std::string_view query = q == std::string_view::npos ? std::string_view() : text.substr(q + 1);
    Uri uri;
    auto attribute = [](std::string_view part, std::string_view& name, std::string_view& value) {
        const size_t eq = part.find('=');
        // "=x" has no name and is refused; "token=" is accepted, with an empty value that matches
        // only an empty label.
        if (eq == std::string_view::npos || eq == 0) return false;
        name = part.substr(0, eq);
        value = part.substr(eq + 1);
        return true;
    };
    Status s = eachPart(path, ';', [&](std::string_view part) -> Status {
        std::string_view name, value;
        if (!attribute(part, name, value)) return malformed("a path attribute is not a name=value pair");
        if (name == "token") return setOnce(uri.token, name, value);
        if (name == "manufacturer") return setOnce(uri.manufacturer, name, value);
        if (name == "serial") return setOnce(uri.serial, name, value);
        if (name == "model") return setOnce(uri.model, name, value);
        if (name == "object") return setOnce(uri.object, name, value);
        if (name == "id") return setOnce(uri.id, name, value);
        // The value is compared undecoded and not stored: only the literal "private" passes, and
        // the key is always looked up as a private key.
        if (name == "type") {
            if (value != "private")
                return malformed("its type= names no private key (use type=private or none)");
            return Status::success();
        }
        // An unsupported name gets its own message, without the "malformed" prefix.
        return Error(concat({"the PKCS#11 URI attribute ", shown(name),
                          " is not supported (token, manufacturer, serial, model, object, id and type are)"}));
    });
    if (!s) return s.error();
    s = eachPart(query, '&', [&](std::string_view part) -> Status {
        std::string_view name, value;
        if (!attribute(part, name, value)) return malformed("a query part is not a name=value attribute");
        if (name == "module-path") return setOnce(uri.modulePath, name, value);
        if (name == "pin-source") return setOnce(uri.pinSource, name, value);
        if (name == "pin-value") return setOnce(uri.pinValue, name, value);
        return Error(concat({"the PKCS#11 URI attribute ", shown(name),
                          " is not supported (module-path, pin-source and pin-value are)"}));
    });
    if (!s) return s.error();
    // Checked only after both loops, since the two may come in either order in the query.
    if (uri.pinSource && uri.pinValue) return malformed("pin-source and pin-value are both given");
    return uri;
}

}  // namespace ferok::pkcs11
