/* The ferok plugin library, C interface (C99; also for foreign-function
 * interfaces such as Python's ctypes). This is the library's whole binary
 * interface: <ferok/plugin.hpp> is a header-only C++ layer over it.
 *
 * Conventions of every function:
 *  - The return value is FEROK_R_OK (0) on success, otherwise one of the
 *    stable FEROK_R_* reason codes; ferok_reason_text() describes a code.
 *  - Inputs are (pointer, length) pairs and need not be NUL-terminated; a
 *    pointer may be NULL only when its length is 0. Keys and digests are
 *    fixed-size byte arrays (FEROK_PUBLIC_KEY_SIZE, FEROK_SHA256_SIZE).
 *  - Text results go to a caller-owned buffer (out, out_size): the text and
 *    a terminating NUL are written when they fit, else the call fails with
 *    FEROK_R_BUFFER_TOO_SMALL and writes nothing to out. *out_len (if
 *    out_len is not NULL) always receives the text's length without the
 *    NUL, so the buffer needed is *out_len + 1 bytes.
 *  - Everything else the library makes (verification results, peeks,
 *    challenges, keyrings, options, payloads) is an opaque object or a
 *    buffer it allocates, with the function that releases it. On failure
 *    the output pointer is set to NULL. The accessors of an object return
 *    pointers into it, valid until it is released.
 *  - message, when not NULL, receives on failure a NUL-terminated
 *    description of the refusal (which member, which position) that the
 *    caller releases with ferok_free(), and NULL on success (or when even
 *    the message could not be allocated).
 *  - Where a refusal has a place in the manifest, the functions ending in
 *    _with_offset also give it as data: see ferok_verify_manifest_with_offset.
 *  - A NULL pointer where one is needed, or a length that cannot be right,
 *    gives FEROK_R_INVALID_ARGUMENT; nothing is written then but *message.
 *  - No C++ exception ever leaves a function; memory exhaustion is
 *    FEROK_R_OUT_OF_MEMORY.
 *  - A function that succeeds has written every output it was given; a
 *    function that could not write one fails.
 *
 * Thread safety: every function may be called from any number of threads
 * at once; the library keeps nothing of one call for the next but
 * libcrypto's SHA-256, fetched on the first call. An object may be
 * read (passed as const) from any number of threads at once, but not
 * changed or released while another thread uses it.
 *
 * What the library leaves alone: it sets nothing process-wide. It does not
 * initialise or configure OpenSSL (libcrypto is used with its defaults, so
 * a host that configures OpenSSL itself, before or after, keeps its crypto
 * policy, providers and FIPS setting; SHA-256, fetched once, comes from
 * what was configured at the first call, so a host that changes its
 * providers or default properties does so before its first call),
 * installs no signal handlers, changes no allocator settings, resource
 * limits, locale or environment, reads no files and starts no threads.
 *
 * Bounds: a manifest longer than the caller's limit (FEROK_DEFAULT_MAX_
 * MANIFEST_SIZE unless set) is refused with FEROK_R_TOO_LARGE before any of
 * its bytes is read.
 *
 * The manual pages ferok_verify_manifest(3), ferok_new_challenge(3),
 * ferok_parse_public_key_text(3) and ferok_reason_text(3) describe each
 * call group with examples. */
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
/* Bytes of fresh random issuer data in a challenge unless the caller gives
 * its own, and the most issuer data a caller may give. */
#define FEROK_CHALLENGE_ISSUER_DATA_SIZE 32
#define FEROK_CHALLENGE_MAX_ISSUER_DATA_SIZE 1024
/* 64 MiB */
#define FEROK_DEFAULT_MAX_MANIFEST_SIZE ((size_t)64 << 20)
/* The offset of a failure met at no place in the manifest (SIZE_MAX). */
#define FEROK_NO_OFFSET ((size_t)-1)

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
    FEROK_R_WEAK_SIGNATURE = 32,       /* R of small order, or S not below the group order */
    FEROK_R_CHALLENGE_FOR_OTHER_NAMESPACE = 33,
    FEROK_R_CHALLENGE_NOT_ISSUED_HERE = 34, /* a sealed challenge without this service's seal */
    FEROK_R_CHALLENGE_EXPIRED = 35          /* a sealed challenge answered after its expiry */
};

/* Reason classes (ferok_reason_class): whose fault a refusal is, so that a
 * service maps every reason to a response without a table of its own. */
#define FEROK_CLASS_OK 0      /* FEROK_R_OK */
#define FEROK_CLASS_UPLOAD 1  /* what the upload, the key being registered or the
                               * challenge answer holds: the uploader's fault (4xx) */
#define FEROK_CLASS_CALLER 2  /* the calling service's mistake: FEROK_R_INVALID_ARGUMENT,
                               * FEROK_R_BUFFER_TOO_SMALL */
#define FEROK_CLASS_LIBRARY 3 /* the library or the system failed: FEROK_R_OUT_OF_MEMORY,
                               * FEROK_R_INTERNAL (5xx) */

/* ---- the library ---- */

/* ferok_version returns the library's version, "MAJOR.MINOR.PATCH"
 * (FEROK_PLUGIN_VERSION_STRING is that of the headers). Static storage. */
FEROK_PLUGIN_API const char* ferok_version(void);

/* ferok_version_number returns the library's version as MAJOR * 10000 +
 * MINOR * 100 + PATCH, to compare with FEROK_PLUGIN_VERSION_NUMBER: a
 * program refuses a library of another major version. */
FEROK_PLUGIN_API int ferok_version_number(void);

/* ferok_reason_text returns a short fixed description of a reason code,
 * "unknown reason" for any other number. Static storage; never NULL. */
FEROK_PLUGIN_API const char* ferok_reason_text(int reason);

/* ferok_reason_name returns the stable symbolic name of a reason code, its
 * FEROK_R_ name without the prefix ("OK", "TOO_LARGE", "PAYLOAD_MISMATCH",
 * ...), for an API response; NULL for a number that is no reason. Static
 * storage. (Since 1.1.) */
FEROK_PLUGIN_API const char* ferok_reason_name(int reason);

/* ferok_reason_class returns the class of a reason code (FEROK_CLASS_OK,
 * _UPLOAD, _CALLER or _LIBRARY), -1 for a number that is no reason.
 * (Since 1.1.) */
FEROK_PLUGIN_API int ferok_reason_class(int reason);

/* ferok_free releases a message, a payload, or anything else documented as
 * released with it. NULL is fine. */
FEROK_PLUGIN_API void ferok_free(void* p);

/* ---- keys and identifiers ---- */

/* ferok_parse_public_key_text writes the 32 bytes of a public key text:
 * exactly the canonical 43 characters of unpadded base64url, white space
 * around it allowed. FEROK_R_MALFORMED_PUBLIC_KEY otherwise, and
 * FEROK_R_WEAK_PUBLIC_KEY for a key no signature by which proves anything:
 * any encoding of the eight points of small order (under such a key a
 * signature made with no private key, R of small order and S = 0, passes
 * the RFC 8032 equation for a fair share of all messages) or a
 * non-canonical encoding (y not below 2^255 - 19). Every function here
 * that takes a public key refuses those the same way. */
FEROK_PLUGIN_API int ferok_parse_public_key_text(const char* text, size_t text_len,
                                                 uint8_t public_key[FEROK_PUBLIC_KEY_SIZE],
                                                 char** message);

/* ferok_public_key_text writes the 43-character text of a public key (what
 * ferok-plugin pubkey prints) into (out, out_size): 44 bytes with the NUL. */
FEROK_PLUGIN_API int ferok_public_key_text(const uint8_t public_key[FEROK_PUBLIC_KEY_SIZE],
                                           char* out, size_t out_size, size_t* out_len);

/* ferok_key_id writes the key identifier of public_key within namespace ns
 * (ns, ":", 16 hex digits: ns_len + 17 bytes, plus the NUL) into (out,
 * out_size). FEROK_R_INVALID_ARGUMENT for an ns_len whose identifier
 * would not fit in memory. */
FEROK_PLUGIN_API int ferok_key_id(const char* ns, size_t ns_len,
                                  const uint8_t public_key[FEROK_PUBLIC_KEY_SIZE], char* out,
                                  size_t out_size, size_t* out_len);

/* ---- manifests ---- */

/* ferok_canonical_payload gives the canonical payload of a manifest (the
 * object without its top-level integrity member, members sorted by the
 * bytes of their names, no white space), read as ferok-plugin reads it.
 * On success *payload is a buffer of *payload_len bytes and a NUL (the
 * payload itself may hold NUL bytes) that the caller releases with
 * ferok_free. max_size 0 means FEROK_DEFAULT_MAX_MANIFEST_SIZE. */
FEROK_PLUGIN_API int ferok_canonical_payload(const char* manifest, size_t manifest_len,
                                             size_t max_size, char** payload,
                                             size_t* payload_len, char** message);

/* ferok_canonical_payload_sha256 writes the SHA-256 digest of the
 * manifest's canonical payload (what integrity.payload_sha256 is the hex
 * form of), hashed in pieces without holding the payload whole. max_size 0
 * means FEROK_DEFAULT_MAX_MANIFEST_SIZE. */
FEROK_PLUGIN_API int ferok_canonical_payload_sha256(const char* manifest, size_t manifest_len,
                                                    size_t max_size,
                                                    uint8_t digest[FEROK_SHA256_SIZE],
                                                    char** message);

/* What a verification checks beyond the signature. Made by
 * ferok_verify_options_new with no expected namespace (a verification
 * with it is refused until one is set) and the default size limit;
 * released with ferok_verify_options_free. New settings only ever come
 * as new functions. */
typedef struct ferok_verify_options ferok_verify_options;

/* ferok_verify_options_new makes options; FEROK_R_OUT_OF_MEMORY else. */
FEROK_PLUGIN_API int ferok_verify_options_new(ferok_verify_options** options);

/* ferok_verify_options_free releases options. NULL is fine. */
FEROK_PLUGIN_API void ferok_verify_options_free(ferok_verify_options* options);

/* ferok_verify_options_set_namespace sets the namespace the manifest must
 * belong to (metadata.publisher.id, byte for byte: the account uploading),
 * copied, replacing one set before. An empty ns is a missing one:
 * FEROK_R_INVALID_ARGUMENT, and nothing changes (a lookup that found no
 * namespace must not accept every publisher's manifests). Options with
 * both an expected namespace and ferok_verify_options_accept_any_namespace
 * are contradictory: a verification with them is refused with
 * FEROK_R_INVALID_ARGUMENT, naming both. */
FEROK_PLUGIN_API int ferok_verify_options_set_namespace(ferok_verify_options* options,
                                                        const char* ns, size_t ns_len);

/* ferok_verify_options_accept_any_namespace makes the verification take a
 * manifest of any namespace, for a caller that checks the namespace
 * itself afterwards (ferok_verification_namespace). Together with an
 * expected namespace it is refused at verification (see above). */
FEROK_PLUGIN_API int ferok_verify_options_accept_any_namespace(ferok_verify_options* options);

/* ferok_verify_options_set_max_size sets the longest manifest read;
 * longer ones are FEROK_R_TOO_LARGE unread. 0 means
 * FEROK_DEFAULT_MAX_MANIFEST_SIZE, as everywhere a size limit is taken. */
FEROK_PLUGIN_API int ferok_verify_options_set_max_size(ferok_verify_options* options,
                                                       size_t max_size);

/* A publisher's registered public keys (a keyring), for verifying across a
 * key rotation. Made empty by ferok_keyring_new, released with
 * ferok_keyring_free. */
typedef struct ferok_keyring ferok_keyring;

/* ferok_keyring_new makes an empty keyring; FEROK_R_OUT_OF_MEMORY else. */
FEROK_PLUGIN_API int ferok_keyring_new(ferok_keyring** keyring);

/* ferok_keyring_free releases a keyring. NULL is fine. */
FEROK_PLUGIN_API void ferok_keyring_free(ferok_keyring* keyring);

/* ferok_keyring_add adds a copy of public_key at the end, its index the
 * keyring's size before the call. FEROK_R_WEAK_PUBLIC_KEY (the keyring
 * unchanged) for a key that must not be registered. */
FEROK_PLUGIN_API int ferok_keyring_add(ferok_keyring* keyring,
                                       const uint8_t public_key[FEROK_PUBLIC_KEY_SIZE],
                                       char** message);

/* ferok_keyring_remove removes the key equal to public_key (the first such)
 * from the keyring; the keys after it move down an index. When no key is
 * equal, FEROK_R_INVALID_ARGUMENT and the keyring is unchanged. For a key
 * rotation: add the new key, verify with both while uploads signed by
 * either are accepted, then remove the old one. (Since 1.1.) */
FEROK_PLUGIN_API int ferok_keyring_remove(ferok_keyring* keyring,
                                          const uint8_t public_key[FEROK_PUBLIC_KEY_SIZE],
                                          char** message);

/* ferok_keyring_size returns how many keys the keyring holds (0 for
 * NULL). */
FEROK_PLUGIN_API size_t ferok_keyring_size(const ferok_keyring* keyring);

/* What a verified manifest (or challenge) is: what a service stores with
 * the upload. Released with ferok_verification_free. */
typedef struct ferok_verification ferok_verification;

/* ferok_verify_manifest checks an uploaded signed manifest against the
 * publisher's public key, reading it strictly, and on success sets
 * *result (unless result is NULL) to what it verified. options is
 * required and must name the expected namespace or accept any
 * explicitly, not both: otherwise FEROK_R_INVALID_ARGUMENT, before
 * anything else.
 *
 * Reasons, in order: FEROK_R_INVALID_ARGUMENT, FEROK_R_WEAK_PUBLIC_KEY
 * (see ferok_parse_public_key_text), FEROK_R_TOO_LARGE, the strict
 * reading's first offence in the input (FEROK_R_SYNTAX, _TOO_DEEP,
 * _DUPLICATE_NAME, _INVALID_UTF8, _LONE_SURROGATE, then _TRAILING_DATA),
 * FEROK_R_NOT_AN_OBJECT, _INTEGRITY_MISSING, _FORBIDDEN_VALUE,
 * _NAMESPACE_MISSING, _NAMESPACE_NOT_EXPECTED, _INTEGRITY_MALFORMED,
 * _UNSUPPORTED_ALGORITHM, _WRONG_NAMESPACE or _WRONG_KEY, _MALFORMED_DIGEST,
 * _PAYLOAD_MISMATCH, _MALFORMED_SIGNATURE, FEROK_R_WEAK_SIGNATURE (R of
 * small order or S not below the group order L: a signature no private
 * key is needed for, or another spelling of one) and, last,
 * FEROK_R_BAD_SIGNATURE. */
FEROK_PLUGIN_API int ferok_verify_manifest(const char* manifest, size_t manifest_len,
                                           const uint8_t public_key[FEROK_PUBLIC_KEY_SIZE],
                                           const ferok_verify_options* options,
                                           ferok_verification** result, char** message);

/* ferok_verify_manifest_keyring is ferok_verify_manifest against the key
 * of keyring whose key identifier the manifest's integrity.key_id is (the
 * first such, ferok_verification_key_index). An empty keyring is
 * FEROK_R_INVALID_ARGUMENT; no key matching is FEROK_R_WRONG_KEY (or
 * FEROK_R_WRONG_NAMESPACE when one key matches but for the namespace). */
FEROK_PLUGIN_API int ferok_verify_manifest_keyring(const char* manifest, size_t manifest_len,
                                                   const ferok_keyring* keyring,
                                                   const ferok_verify_options* options,
                                                   ferok_verification** result,
                                                   char** message);

/* ferok_verify_manifest_with_offset is ferok_verify_manifest that also
 * says where in the manifest the refusal was met: on a refusal of the
 * strict reading (FEROK_R_SYNTAX, _TOO_DEEP, _DUPLICATE_NAME,
 * _INVALID_UTF8, _LONE_SURROGATE, _TRAILING_DATA) *offset (when offset is
 * not NULL) receives its byte offset from the start of manifest: the byte
 * that is not JSON, the container one level too deep, the quote of the
 * repeated name, the bad byte, the backslash of the lone escape, the first
 * byte after the value (manifest_len for input that ends too soon). On
 * success, and on every refusal that has no such place (a bad argument, a
 * manifest too large, a wrong key or signature...), *offset receives
 * FEROK_NO_OFFSET. Everything else, *result and *message included, is as
 * for ferok_verify_manifest, which is this function with offset NULL.
 *
 * Why a twin and not an accessor: a failed call sets its result to NULL,
 * so there is no object to ask; one more output of the same call gives
 * the place without a second reading of the manifest, without state kept
 * between calls, and without changing what any existing function does. A
 * service turns the offset into a line and column itself (count the line
 * feeds before it), or shows the bytes around it. */
FEROK_PLUGIN_API int ferok_verify_manifest_with_offset(const char* manifest, size_t manifest_len,
                                                       const uint8_t public_key[FEROK_PUBLIC_KEY_SIZE],
                                                       const ferok_verify_options* options,
                                                       ferok_verification** result, char** message,
                                                       size_t* offset);

/* ferok_verify_manifest_keyring_with_offset is
 * ferok_verify_manifest_keyring with the offset of
 * ferok_verify_manifest_with_offset. */
FEROK_PLUGIN_API int ferok_verify_manifest_keyring_with_offset(const char* manifest, size_t manifest_len,
                                                               const ferok_keyring* keyring,
                                                               const ferok_verify_options* options,
                                                               ferok_verification** result,
                                                               char** message, size_t* offset);
/* ferok_key_lookup is a caller's lookup of the public key registered
 * under a key identifier, for ferok_verify_manifest_lookup: key_id is the
 * manifest's integrity.key_id and ns its metadata.publisher.id, each
 * NUL-terminated and valid during the call only; context is the caller's
 * own pointer, passed through. It writes the FEROK_PUBLIC_KEY_SIZE bytes
 * of the key to public_key and returns 1 when one is registered under
 * key_id, returns 0 when none is, and any other value when the lookup
 * itself failed (its store is unreachable). */
typedef int (*ferok_key_lookup)(void* context, const char* key_id, size_t key_id_len,
                                const char* ns, size_t ns_len,
                                uint8_t public_key[FEROK_PUBLIC_KEY_SIZE]);

/* ferok_verify_manifest_lookup is ferok_verify_manifest against the key
 * lookup finds for the manifest's integrity.key_id: what a service that
 * would peek at the key identifier (ferok_peek_integrity) and then verify
 * does in one call, the manifest read once. lookup is called at most
 * once, where the key is picked (after FEROK_R_UNSUPPORTED_ALGORITHM), so
 * never for a manifest refused before, nor for one of another namespace
 * than the expected one. There, lookup returning 0 is FEROK_R_WRONG_KEY,
 * any value but 0 and 1 FEROK_R_INTERNAL ("the key lookup failed"); then
 * the key found is checked: FEROK_R_WEAK_PUBLIC_KEY, then
 * FEROK_R_WRONG_NAMESPACE or FEROK_R_WRONG_KEY when its key identifier is
 * not integrity.key_id. A NULL lookup is FEROK_R_INVALID_ARGUMENT. The
 * result's key index is 0 and its public key the one found. offset, when
 * not NULL, receives where a refusal was met, as for
 * ferok_verify_manifest_with_offset. Since 1.1. */
FEROK_PLUGIN_API int ferok_verify_manifest_lookup(const char* manifest, size_t manifest_len,
                                                  ferok_key_lookup lookup, void* context,
                                                  const ferok_verify_options* options,
                                                  ferok_verification** result, char** message,
                                                  size_t* offset);

/* ferok_verification_free releases a result. NULL is fine. */
FEROK_PLUGIN_API void ferok_verification_free(ferok_verification* result);

/* ferok_verification_namespace returns the namespace verified
 * (metadata.publisher.id, or a challenge's field 2), NUL-terminated, its
 * length in *len when len is not NULL. NULL for a NULL result. */
FEROK_PLUGIN_API const char* ferok_verification_namespace(const ferok_verification* result,
                                                          size_t* len);

/* ferok_verification_key_id returns the key identifier verified
 * (integrity.key_id, or a challenge's field 3), as
 * ferok_verification_namespace returns the namespace. */
FEROK_PLUGIN_API const char* ferok_verification_key_id(const ferok_verification* result,
                                                       size_t* len);

/* ferok_verification_payload_sha256 returns the FEROK_SHA256_SIZE bytes of
 * the manifest's payload digest (what the signature covers), or NULL for a
 * challenge's result or a NULL result. */
FEROK_PLUGIN_API const uint8_t* ferok_verification_payload_sha256(
    const ferok_verification* result);

/* ferok_verification_public_key returns the FEROK_PUBLIC_KEY_SIZE bytes of
 * the public key that signed (NULL for a NULL result). */
FEROK_PLUGIN_API const uint8_t* ferok_verification_public_key(const ferok_verification* result);

/* ferok_verification_key_index returns the index in the keyring of the key
 * that signed (0 for a verification with one key, or a NULL result). */
FEROK_PLUGIN_API size_t ferok_verification_key_index(const ferok_verification* result);

/* What a manifest's integrity block names, read without verifying.
 * Released with ferok_integrity_free. */
typedef struct ferok_integrity ferok_integrity;

/* ferok_peek_integrity reads the manifest strictly, as
 * ferok_verify_manifest does, and sets *integrity to what its integrity
 * block names: key identifier, namespace, algorithm. Nothing is verified:
 * use it only to pick the key to verify with. options may be NULL (only
 * its size limit is used). Reasons, in order: FEROK_R_TOO_LARGE, the
 * strict reading's, FEROK_R_NOT_AN_OBJECT, _INTEGRITY_MISSING,
 * _FORBIDDEN_VALUE, _NAMESPACE_MISSING, _INTEGRITY_MALFORMED. */
FEROK_PLUGIN_API int ferok_peek_integrity(const char* manifest, size_t manifest_len,
                                          const ferok_verify_options* options,
                                          ferok_integrity** integrity, char** message);

/* ferok_peek_integrity_with_offset is ferok_peek_integrity with the
 * offset of ferok_verify_manifest_with_offset: the same reading, so the
 * same place. */
FEROK_PLUGIN_API int ferok_peek_integrity_with_offset(const char* manifest, size_t manifest_len,
                                                      const ferok_verify_options* options,
                                                      ferok_integrity** integrity, char** message,
                                                      size_t* offset);

/* ferok_integrity_free releases a peek. NULL is fine. */
FEROK_PLUGIN_API void ferok_integrity_free(ferok_integrity* integrity);

/* ferok_integrity_key_id, ferok_integrity_namespace and
 * ferok_integrity_algorithm return integrity.key_id, metadata.publisher.id
 * and integrity.algorithm (as written, not checked), NUL-terminated, their
 * length in *len when len is not NULL; NULL for a NULL peek. */
FEROK_PLUGIN_API const char* ferok_integrity_key_id(const ferok_integrity* integrity, size_t* len);
FEROK_PLUGIN_API const char* ferok_integrity_namespace(const ferok_integrity* integrity,
                                                       size_t* len);
FEROK_PLUGIN_API const char* ferok_integrity_algorithm(const ferok_integrity* integrity,
                                                       size_t* len);

/* ---- key-possession challenges ----
 *
 * The service's duties. A challenge proves possession of a key only if
 * the service checks that it issued the challenge and accepts each answer
 * once. With ferok_new_challenge it keeps the challenge's bytes (or its
 * issuer data) when issuing it and compares, forgets the challenge once
 * answered and lets it expire. A sealed challenge
 * (ferok_new_sealed_challenge) carries its expiry and a MAC under the
 * service's key instead, which ferok_verify_sealed_challenge checks: the
 * service then only refuses an answer it has accepted before (remember
 * each accepted challenge until it expires). The library keeps nothing
 * between calls. */

/* A challenge: its bytes (what is signed and what ferok_verify_challenge
 * takes) and their unpadded base64url text (what the site shows).
 * Released with ferok_challenge_free. */
typedef struct ferok_challenge ferok_challenge;

/* ferok_new_challenge makes a key-possession challenge for namespace ns and
 * public_key: five length-prefixed fields (the domain tag, ns, the key
 * identifier, the public key text, and the issuer data). The issuer data
 * is (issuer_data, issuer_data_len) when issuer_data_len is not 0 (up to
 * FEROK_CHALLENGE_MAX_ISSUER_DATA_SIZE bytes, such as the service's own
 * nonce id and expiry: it must then make each challenge unique itself),
 * else FEROK_CHALLENGE_ISSUER_DATA_SIZE fresh bytes from the system's
 * secure random source. Reasons: FEROK_R_WEAK_PUBLIC_KEY (a key that must
 * not be registered), FEROK_R_INVALID_ARGUMENT (empty ns, issuer data too
 * long), FEROK_R_INTERNAL (the random source failed). */
FEROK_PLUGIN_API int ferok_new_challenge(const char* ns, size_t ns_len,
                                         const uint8_t public_key[FEROK_PUBLIC_KEY_SIZE],
                                         const uint8_t* issuer_data, size_t issuer_data_len,
                                         ferok_challenge** challenge, char** message);

/* ferok_parse_challenge_text decodes challenge text (as the site showed it
 * and sign-challenge read it: base64url, white space around it and
 * trailing "=" allowed) into a challenge holding its bytes and text.
 * FEROK_R_CHALLENGE_TEXT_INVALID when it is not base64url or decodes to
 * nothing. The bytes are not checked: ferok_verify_challenge does. */
FEROK_PLUGIN_API int ferok_parse_challenge_text(const char* text, size_t text_len,
                                                ferok_challenge** challenge, char** message);

/* ferok_challenge_free releases a challenge. NULL is fine. */
FEROK_PLUGIN_API void ferok_challenge_free(ferok_challenge* challenge);

/* ferok_challenge_bytes returns the challenge's bytes, their length in
 * *len (when len is not NULL); NULL for a NULL challenge. */
FEROK_PLUGIN_API const uint8_t* ferok_challenge_bytes(const ferok_challenge* challenge,
                                                      size_t* len);

/* ferok_challenge_text returns the challenge's unpadded base64url text,
 * NUL-terminated, its length in *len (when len is not NULL); NULL for a
 * NULL challenge. */
FEROK_PLUGIN_API const char* ferok_challenge_text(const ferok_challenge* challenge, size_t* len);

/* ferok_parse_signature_text writes the 64 bytes of an answer as
 * sign-challenge prints it (86 characters of unpadded base64url, white
 * space around it allowed). FEROK_R_MALFORMED_CHALLENGE_SIGNATURE
 * otherwise. */
FEROK_PLUGIN_API int ferok_parse_signature_text(const char* text, size_t text_len,
                                                uint8_t signature[FEROK_SIGNATURE_SIZE],
                                                char** message);

/* ferok_verify_challenge checks that signature (signature_len bytes, 64
 * for a valid one) answers the challenge (its bytes) issued for
 * expected_ns and public_key, and on success sets *result (unless result
 * is NULL) to the namespace and key identifier it names; it has no payload
 * digest. Reasons in order: FEROK_R_INVALID_ARGUMENT (an empty
 * expected_ns among them), FEROK_R_WEAK_PUBLIC_KEY,
 * FEROK_R_NOT_A_CHALLENGE, FEROK_R_CHALLENGE_FOR_OTHER_KEY,
 * FEROK_R_CHALLENGE_FOR_OTHER_NAMESPACE,
 * FEROK_R_MALFORMED_CHALLENGE_SIGNATURE, FEROK_R_WEAK_SIGNATURE,
 * FEROK_R_BAD_CHALLENGE_SIGNATURE. Success does not say the service issued
 * the challenge, nor that it was not answered before: see the duties
 * above. */
FEROK_PLUGIN_API int ferok_verify_challenge(const uint8_t* challenge, size_t challenge_len,
                                            const uint8_t* signature, size_t signature_len,
                                            const uint8_t public_key[FEROK_PUBLIC_KEY_SIZE],
                                            const char* expected_ns, size_t expected_ns_len,
                                            ferok_verification** result, char** message);

/* The shortest service key a sealed challenge takes: 32 bytes from the
 * secure random source, kept secret by the service (and shared by its
 * instances). */
#define FEROK_CHALLENGE_SEAL_KEY_MIN_SIZE 32

/* ferok_new_sealed_challenge is ferok_new_challenge with sealed issuer
 * data: a version byte (1), not_after (Unix seconds, 8 bytes big-endian),
 * 16 fresh random bytes, and the HMAC-SHA256 under service_key of the
 * text "ferok-market-challenge-seal/v1" and fields 1 to 4 (each framed as
 * a challenge field) and those 25 bytes: 57 bytes in all. Reasons:
 * FEROK_R_INVALID_ARGUMENT (a NULL pointer, an empty ns, a service key
 * shorter than FEROK_CHALLENGE_SEAL_KEY_MIN_SIZE), FEROK_R_WEAK_PUBLIC_KEY,
 * FEROK_R_INTERNAL (the random source failed). (Since 1.1.) */
FEROK_PLUGIN_API int ferok_new_sealed_challenge(const char* ns, size_t ns_len,
                                                const uint8_t public_key[FEROK_PUBLIC_KEY_SIZE],
                                                const uint8_t* service_key, size_t service_key_len,
                                                int64_t not_after, ferok_challenge** challenge,
                                                char** message);

/* ferok_verify_sealed_challenge is ferok_verify_challenge for a challenge
 * made by ferok_new_sealed_challenge: it also checks that this service
 * (service_key) issued it and that now (Unix seconds) is not later than
 * its not_after. Reasons in order: FEROK_R_INVALID_ARGUMENT (a NULL
 * pointer, an empty expected_ns, a service key shorter than
 * FEROK_CHALLENGE_SEAL_KEY_MIN_SIZE), FEROK_R_WEAK_PUBLIC_KEY,
 * FEROK_R_NOT_A_CHALLENGE, FEROK_R_CHALLENGE_FOR_OTHER_KEY,
 * FEROK_R_CHALLENGE_FOR_OTHER_NAMESPACE, FEROK_R_CHALLENGE_NOT_ISSUED_HERE
 * (no seal, another version, or a MAC under another key: compared in
 * constant time), FEROK_R_CHALLENGE_EXPIRED,
 * FEROK_R_MALFORMED_CHALLENGE_SIGNATURE, FEROK_R_WEAK_SIGNATURE,
 * FEROK_R_BAD_CHALLENGE_SIGNATURE. Success does not say that the answer
 * was not accepted before: see the duties above. (Since 1.1.) */
FEROK_PLUGIN_API int ferok_verify_sealed_challenge(const uint8_t* challenge, size_t challenge_len,
                                                   const uint8_t* signature, size_t signature_len,
                                                   const uint8_t public_key[FEROK_PUBLIC_KEY_SIZE],
                                                   const char* expected_ns, size_t expected_ns_len,
                                                   const uint8_t* service_key, size_t service_key_len,
                                                   int64_t now, ferok_verification** result,
                                                   char** message);

#ifdef __cplusplus
}
#endif

#endif /* FEROK_PLUGIN_H */
