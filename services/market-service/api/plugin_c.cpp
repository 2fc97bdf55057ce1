// The C interface over the C++ one. The C++ functions already keep every
// exception inside; what is left here is checking pointers and lengths and
// copying results out, and the few allocations of this file are caught too.

#include <ferok/plugin.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include <ferok/plugin.hpp>

namespace {

using ferok::api::Reason;

int code(Reason r) { return static_cast<int>(r); }

// A (pointer, length) input: NULL only with length 0.
bool validInput(const void* p, size_t n) { return p != nullptr || n == 0; }

std::string_view view(const void* p, size_t n) {
    return n == 0 ? std::string_view() : std::string_view(static_cast<const char*>(p), n);
}

// A malloc'ed NUL-terminated copy, or NULL when memory is short.
char* copyText(std::string_view s) {
    char* p = static_cast<char*>(std::malloc(s.size() + 1));
    if (p == nullptr) return nullptr;
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    return p;
}

void clearMessage(char** message) {
    if (message != nullptr) *message = nullptr;
}

int fail(char** message, Reason r, std::string_view text) {
    if (message != nullptr) *message = copyText(text);
    return code(r);
}
int fail(char** message, const ferok::api::Error& e) { return fail(message, e.reason(), e.message()); }

int invalid(char** message, std::string_view what) {
    return fail(message, Reason::kInvalidArgument, what);
}

// Writes text and a NUL into (out, size) when they fit; *len gets the text's
// length either way.
int putText(std::string_view text, char* out, size_t size, size_t* len, char** message) {
    if (len != nullptr) *len = text.size();
    if (out == nullptr || size < text.size() + 1)
        return fail(message, Reason::kBufferTooSmall,
                    "buffer too small: " + std::to_string(text.size() + 1) + " bytes needed");
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return code(Reason::kOk);
}

ferok::api::PublicKey keyOf(const uint8_t* p) {
    ferok::api::PublicKey key;
    std::memcpy(key.data(), p, key.size());
    return key;
}

size_t limitOf(size_t maxSize) { return maxSize == 0 ? FEROK_DEFAULT_MAX_MANIFEST_SIZE : maxSize; }

template <typename F>
int guarded(char** message, F&& f) noexcept {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return fail(message, Reason::kOutOfMemory, "out of memory");
    } catch (...) {
        return fail(message, Reason::kInternal, "internal error");
    }
}

}  // namespace

extern "C" {

const char* ferok_version(void) { return ferok::api::Version(); }

const char* ferok_reason_text(int reason) {
    // The texts are literals, so the view's data is NUL-terminated.
    return ferok::api::ReasonText(static_cast<Reason>(reason)).data();
}

void ferok_free(void* p) { std::free(p); }

int ferok_parse_public_key_text(const char* text, size_t text_len, uint8_t* public_key,
                                char** message) {
    clearMessage(message);
    if (!validInput(text, text_len)) return invalid(message, "text is NULL");
    if (public_key == nullptr) return invalid(message, "public_key is NULL");
    return guarded(message, [&] {
        auto key = ferok::api::ParsePublicKeyText(view(text, text_len));
        if (!key) return fail(message, key.error());
        std::memcpy(public_key, key.value().data(), key.value().size());
        return code(Reason::kOk);
    });
}

int ferok_key_id(const char* ns, size_t ns_len, const uint8_t* public_key, char* out,
                 size_t out_size, size_t* out_len) {
    if (!validInput(ns, ns_len) || public_key == nullptr || (out == nullptr && out_size != 0))
        return code(Reason::kInvalidArgument);
    return guarded(nullptr, [&] {
        return putText(ferok::api::KeyID(view(ns, ns_len), keyOf(public_key)), out, out_size,
                       out_len, nullptr);
    });
}

int ferok_canonical_payload_sha256(const char* manifest, size_t manifest_len, size_t max_size,
                                   uint8_t* digest, char** message) {
    clearMessage(message);
    if (!validInput(manifest, manifest_len)) return invalid(message, "manifest is NULL");
    if (digest == nullptr) return invalid(message, "digest is NULL");
    return guarded(message, [&] {
        auto d = ferok::api::CanonicalManifestPayloadSha256(view(manifest, manifest_len),
                                                            limitOf(max_size));
        if (!d) return fail(message, d.error());
        std::memcpy(digest, d.value().data(), d.value().size());
        return code(Reason::kOk);
    });
}

int ferok_verify_manifest(const char* manifest, size_t manifest_len, const uint8_t* public_key,
                          const char* expected_ns, size_t expected_ns_len, size_t max_size,
                          char* key_id, size_t key_id_size, size_t* key_id_len, char** message) {
    clearMessage(message);
    if (!validInput(manifest, manifest_len)) return invalid(message, "manifest is NULL");
    if (public_key == nullptr) return invalid(message, "public_key is NULL");
    if (!validInput(expected_ns, expected_ns_len)) return invalid(message, "expected_ns is NULL");
    if (key_id == nullptr && key_id_size != 0) return invalid(message, "key_id is NULL");
    return guarded(message, [&] {
        ferok::api::VerifyOptions options;
        options.expectedNamespace = view(expected_ns, expected_ns_len);
        options.maxManifestSize = limitOf(max_size);
        auto id = ferok::api::VerifyManifest(view(manifest, manifest_len), keyOf(public_key),
                                             options);
        if (!id) return fail(message, id.error());
        if (key_id == nullptr) {
            if (key_id_len != nullptr) *key_id_len = id.value().size();
            return code(Reason::kOk);
        }
        return putText(id.value(), key_id, key_id_size, key_id_len, message);
    });
}

int ferok_new_challenge(const char* ns, size_t ns_len, const uint8_t* public_key,
                        ferok_challenge* challenge, char** message) {
    clearMessage(message);
    if (challenge == nullptr) return invalid(message, "challenge is NULL");
    *challenge = ferok_challenge{};
    if (!validInput(ns, ns_len)) return invalid(message, "ns is NULL");
    if (public_key == nullptr) return invalid(message, "public_key is NULL");
    return guarded(message, [&] {
        auto c = ferok::api::NewChallenge(view(ns, ns_len), keyOf(public_key));
        if (!c) return fail(message, c.error());
        const std::string& bytes = c.value().bytes;
        auto* b = static_cast<uint8_t*>(std::malloc(bytes.size()));
        char* t = copyText(c.value().text);
        if (b == nullptr || t == nullptr) {
            std::free(b);
            std::free(t);
            return fail(message, Reason::kOutOfMemory, "out of memory");
        }
        std::memcpy(b, bytes.data(), bytes.size());
        challenge->bytes = b;
        challenge->bytes_len = bytes.size();
        challenge->text = t;
        challenge->text_len = c.value().text.size();
        return code(Reason::kOk);
    });
}

void ferok_challenge_free(ferok_challenge* challenge) {
    if (challenge == nullptr) return;
    std::free(challenge->bytes);
    std::free(challenge->text);
    *challenge = ferok_challenge{};
}

int ferok_parse_signature_text(const char* text, size_t text_len, uint8_t* signature,
                               char** message) {
    clearMessage(message);
    if (!validInput(text, text_len)) return invalid(message, "text is NULL");
    if (signature == nullptr) return invalid(message, "signature is NULL");
    return guarded(message, [&] {
        auto sig = ferok::api::ParseSignatureText(view(text, text_len));
        if (!sig) return fail(message, sig.error());
        std::memcpy(signature, sig.value().data(), sig.value().size());
        return code(Reason::kOk);
    });
}

int ferok_verify_challenge(const uint8_t* challenge, size_t challenge_len,
                           const uint8_t* signature, size_t signature_len,
                           const uint8_t* public_key, char** message) {
    clearMessage(message);
    if (!validInput(challenge, challenge_len)) return invalid(message, "challenge is NULL");
    if (!validInput(signature, signature_len)) return invalid(message, "signature is NULL");
    if (public_key == nullptr) return invalid(message, "public_key is NULL");
    return guarded(message, [&] {
        ferok::api::Status s = ferok::api::VerifyChallenge(
            view(challenge, challenge_len), view(signature, signature_len), keyOf(public_key));
        if (!s) return fail(message, s.error());
        return code(Reason::kOk);
    });
}

}  // extern "C"
