/* The ferok plugin library, C interface (C99; also for foreign-function
 * interfaces such as Python's ctypes).
 *
 * Conventions of every function:
 *  - The return value is FEROK_R_OK (0) on success, otherwise one of the
 *    stable FEROK_R_* reason codes; ferok_reason_text() describes a code.
 *  - Inputs are (pointer, length) pairs and need not be NUL-terminated; a
 *    pointer may be NULL only when its length is 0. Keys and digests are
 *    fixed-size byte arrays (FEROK_PUBLIC_KEY_SIZE, FEROK_SHA256_SIZE).
 *  - Text results go to a caller-owned buffer (out, out_size): the text and
 *    a terminating NUL are written when they fit; *out_len (if out_len is
 *    not NULL) always receives the text's length without the NUL, so that a
 *    call failing with FEROK_R_BUFFER_TOO_SMALL tells the size needed.
 *    Variable-length results (challenges) are allocated by the library and
 *    released with the matching free function.
 *  - message, when not NULL, receives on failure a NUL-terminated
 *    description of the refusal (which member, which position) that the
 *    caller releases with ferok_free(), and NULL on success (or when even
 *    the message could not be allocated).
 *  - A NULL pointer where one is needed, or a length that cannot be right,
 *    gives FEROK_R_INVALID_ARGUMENT; nothing is written then but *message.
 *  - No C++ exception ever leaves a function; memory exhaustion is
 *    FEROK_R_OUT_OF_MEMORY.
 *
 * Thread safety: every function may be called from any number of threads
 * at once; the library keeps no state between calls.
 *
 * What the library leaves alone: it sets nothing process-wide. It does not
 * initialise or configure OpenSSL (libcrypto is used with its defaults, so
 * a host that configures OpenSSL itself, before or after, keeps its crypto
 * policy, providers and FIPS setting), installs no signal handlers, changes
 * no allocator settings, resource limits, locale or environment, reads no
 * files and starts no threads.
 *
 * Bounds: a manifest longer than the caller's limit (max_size; 0 means
 * FEROK_DEFAULT_MAX_MANIFEST_SIZE) is refused with FEROK_R_TOO_LARGE before
 * any of its bytes is read. */
#ifndef FEROK_PLUGIN_H
#define FEROK_PLUGIN_H

#include <stddef.h>
#include <stdint.h>

#include <ferok/version.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FEROK_PUBLIC_KEY_SIZE 32
#define FEROK_SHA256_SIZE 32
#define FEROK_SIGNATURE_SIZE 64
#define FEROK_PUBLIC_KEY_TEXT_SIZE 43
#define FEROK_CHALLENGE_ISSUER_DATA_SIZE 32
/* 64 MiB */
#define FEROK_DEFAULT_MAX_MANIFEST_SIZE ((size_t)64 << 20)

/* Reason codes. The numbers are stable; new reasons get new numbers. */
enum {
    FEROK_R_OK = 0,
    FEROK_R_TOO_LARGE = 1,             /* manifest longer than the limit */
    FEROK_R_SYNTAX = 2,                /* not JSON */
    FEROK_R_TOO_DEEP = 3,              /* nested deeper than 10000 levels */
    FEROK_R_TRAILING_DATA = 4,         /* anything but white space after the manifest */
    FEROK_R_DUPLICATE_NAME = 5,        /* a member name twice in one object */
    FEROK_R_INVALID_UTF8 = 6,
    FEROK_R_LONE_SURROGATE = 7,
    FEROK_R_NOT_AN_OBJECT = 8,
    FEROK_R_INTEGRITY_MISSING = 9,
    FEROK_R_FORBIDDEN_VALUE = 10,      /* a number, boolean or null outside integrity */
    FEROK_R_NAMESPACE_MISSING = 11,    /* no usable metadata.publisher.id */
    FEROK_R_INTEGRITY_MALFORMED = 12,
    FEROK_R_UNSUPPORTED_ALGORITHM = 13,
    FEROK_R_WRONG_NAMESPACE = 14,      /* key_id names another namespace */
    FEROK_R_WRONG_KEY = 15,            /* key_id names another key */
    FEROK_R_MALFORMED_DIGEST = 16,
    FEROK_R_PAYLOAD_MISMATCH = 17,     /* changed after signing */
    FEROK_R_MALFORMED_SIGNATURE = 18,
    FEROK_R_BAD_SIGNATURE = 19,
    FEROK_R_NAMESPACE_NOT_EXPECTED = 20,
    FEROK_R_NOT_A_CHALLENGE = 21,
    FEROK_R_CHALLENGE_FOR_OTHER_KEY = 22,
    FEROK_R_CHALLENGE_TEXT_INVALID = 23,
    FEROK_R_MALFORMED_CHALLENGE_SIGNATURE = 24,
    FEROK_R_BAD_CHALLENGE_SIGNATURE = 25,
    FEROK_R_MALFORMED_PUBLIC_KEY = 26,
    FEROK_R_INVALID_ARGUMENT = 27,
    FEROK_R_BUFFER_TOO_SMALL = 28,
    FEROK_R_OUT_OF_MEMORY = 29,
    FEROK_R_INTERNAL = 30,             /* the random source or libcrypto failed */
    FEROK_R_WEAK_PUBLIC_KEY = 31,      /* a point of small order, or y not below p */
    FEROK_R_WEAK_SIGNATURE = 32        /* R of small order, or S not below the group order */
};

/* The library's version, "MAJOR.MINOR.PATCH" (FEROK_PLUGIN_VERSION_STRING is
 * that of the headers). Static storage. */
FEROK_PLUGIN_API const char* ferok_version(void);

/* A short fixed description of a reason code, "unknown reason" for any
 * other number. Static storage; never NULL. */
FEROK_PLUGIN_API const char* ferok_reason_text(int reason);

/* Releases a message (or anything else documented as released with it).
 * NULL is fine. */
FEROK_PLUGIN_API void ferok_free(void* p);

/* The 32 bytes of a public key text: exactly the canonical 43 characters of
 * unpadded base64url, white space around it allowed.
 * FEROK_R_MALFORMED_PUBLIC_KEY otherwise, and FEROK_R_WEAK_PUBLIC_KEY for a
 * key no signature by which proves anything (see ferok_verify_manifest). */
FEROK_PLUGIN_API int ferok_parse_public_key_text(const char* text, size_t text_len,
                                                 uint8_t public_key[FEROK_PUBLIC_KEY_SIZE],
                                                 char** message);

/* The key identifier of public_key within namespace ns (ns, ":", 16 hex
 * digits: ns_len + 17 bytes, plus the NUL), into (out, out_size). */
FEROK_PLUGIN_API int ferok_key_id(const char* ns, size_t ns_len,
                                  const uint8_t public_key[FEROK_PUBLIC_KEY_SIZE], char* out,
                                  size_t out_size, size_t* out_len);

/* The SHA-256 digest of the manifest's canonical payload (what
 * integrity.payload_sha256 is the hex form of), read as ferok-plugin reads
 * it. max_size 0 means FEROK_DEFAULT_MAX_MANIFEST_SIZE. */
FEROK_PLUGIN_API int ferok_canonical_payload_sha256(const char* manifest, size_t manifest_len,
                                                    size_t max_size,
                                                    uint8_t digest[FEROK_SHA256_SIZE],
                                                    char** message);

/* Checks an uploaded signed manifest against the publisher's public key,
 * reading it strictly, and on success writes its integrity.key_id to
 * (key_id, key_id_size) (key_id may be NULL with key_id_size 0 when the
 * caller does not want it). expected_ns (expected_ns_len bytes), when
 * expected_ns_len is not 0, is the namespace metadata.publisher.id must
 * name. max_size 0 means FEROK_DEFAULT_MAX_MANIFEST_SIZE. The reasons and
 * their order are those of the C++ VerifyManifest. FEROK_R_BUFFER_TOO_SMALL
 * means the manifest verified but the key identifier did not fit.
 *
 * Weak keys and signatures. public_key is refused first, with
 * FEROK_R_WEAK_PUBLIC_KEY, when it is any encoding of one of the eight
 * points of small order (under such a key a signature made with no private
 * key, R of small order and S = 0, passes the RFC 8032 equation for a fair
 * share of all messages) or a non-canonical encoding (y not below
 * 2^255 - 19). A signature whose R is of small order or whose S is not
 * below the group order L is FEROK_R_WEAK_SIGNATURE, after
 * FEROK_R_MALFORMED_SIGNATURE and before FEROK_R_BAD_SIGNATURE. libcrypto's
 * verification takes such keys; these checks are libsodium's. Every
 * function here that takes a public key refuses them the same way. */
FEROK_PLUGIN_API int ferok_verify_manifest(const char* manifest, size_t manifest_len,
                                           const uint8_t public_key[FEROK_PUBLIC_KEY_SIZE],
                                           const char* expected_ns, size_t expected_ns_len,
                                           size_t max_size, char* key_id, size_t key_id_size,
                                           size_t* key_id_len, char** message);

/* A challenge made by ferok_new_challenge. bytes (bytes_len long) is what
 * is signed and what ferok_verify_challenge takes; text (text_len long,
 * NUL-terminated) is its unpadded base64url, what the site shows. */
typedef struct ferok_challenge {
    uint8_t* bytes;
    size_t bytes_len;
    char* text;
    size_t text_len;
} ferok_challenge;

/* A new key-possession challenge for namespace ns and public_key: five
 * length-prefixed fields (the domain tag, ns, the key identifier, the
 * public key text, FEROK_CHALLENGE_ISSUER_DATA_SIZE fresh bytes from the
 * system's secure random source). FEROK_R_WEAK_PUBLIC_KEY for a key that
 * must not be registered (see ferok_verify_manifest). On success *challenge holds memory the
 * caller releases with ferok_challenge_free; on failure it is zeroed. */
FEROK_PLUGIN_API int ferok_new_challenge(const char* ns, size_t ns_len,
                                         const uint8_t public_key[FEROK_PUBLIC_KEY_SIZE],
                                         ferok_challenge* challenge, char** message);

/* Releases what a challenge holds and zeroes it. NULL is fine. */
FEROK_PLUGIN_API void ferok_challenge_free(ferok_challenge* challenge);

/* The 64 bytes of an answer as sign-challenge prints it (86 characters of
 * unpadded base64url, white space around it allowed).
 * FEROK_R_MALFORMED_CHALLENGE_SIGNATURE otherwise. */
FEROK_PLUGIN_API int ferok_parse_signature_text(const char* text, size_t text_len,
                                                uint8_t signature[FEROK_SIGNATURE_SIZE],
                                                char** message);

/* Checks that signature (signature_len bytes, 64 for a valid one) answers
 * the challenge (its bytes) for public_key. Reasons in order:
 * FEROK_R_WEAK_PUBLIC_KEY, FEROK_R_NOT_A_CHALLENGE,
 * FEROK_R_CHALLENGE_FOR_OTHER_KEY, FEROK_R_MALFORMED_CHALLENGE_SIGNATURE,
 * FEROK_R_WEAK_SIGNATURE, FEROK_R_BAD_CHALLENGE_SIGNATURE. */
FEROK_PLUGIN_API int ferok_verify_challenge(const uint8_t* challenge, size_t challenge_len,
                                            const uint8_t* signature, size_t signature_len,
                                            const uint8_t public_key[FEROK_PUBLIC_KEY_SIZE],
                                            char** message);

#ifdef __cplusplus
}
#endif

#endif /* FEROK_PLUGIN_H */
