/* Runs the EXAMPLES section of ferok_new_challenge(3), as
 * scripts/check_man_examples.sh extracts it into EXAMPLE_FILE, with the
 * service around it: an account, a registered key, a publisher who
 * answers with libcrypto's Ed25519 (as ferok-plugin sign-challenge does),
 * and a record of what was issued. Built with AddressSanitizer, so that an
 * example reading memory the library released fails. */
#include <ferok/plugin.h>

#include <openssl/evp.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static const char* ns = "acme-tools";
static const char* account = "account 7";
static uint8_t key[FEROK_PUBLIC_KEY_SIZE];
static const uint8_t service_key[32] = "0123456789abcdef0123456789abcde";
static EVP_PKEY* publisher;
static char shown[4096];
static char answer[FEROK_SIGNATURE_SIZE * 2];
static uint8_t* kept;
static size_t kept_len;
static int registered;

static void fail(const char* what) {
    fprintf(stderr, "ferok_new_challenge(3) example: %s\n", what);
    exit(1);
}

static int refuse(const char* who) {
    (void)who;
    fail("refused to issue");
    return 1;
}

static void remember(const char* who, const uint8_t* bytes, size_t n) {
    (void)who;
    kept = malloc(n);
    if (kept == NULL) fail("out of memory");
    memcpy(kept, bytes, n);
    kept_len = n;
}

static const uint8_t* recall(const char* who, size_t* n) {
    (void)who;
    *n = kept_len;
    return kept;
}

static int forget(const char* who) {
    (void)who;
    free(kept);
    kept = NULL;
    return 1;
}

static int first_use(const uint8_t* bytes, size_t n) { return bytes != NULL && n > 0; }

static void register_key(const char* who, const uint8_t* k) {
    (void)who;
    if (memcmp(k, key, sizeof key) != 0) fail("registered another key");
    ++registered;
}

/* The publisher: decodes the challenge text shown and signs its bytes,
 * writing the answer's unpadded base64url text. */
static void show(const char* who, const char* text) {
    (void)who;
    if (strlen(text) >= sizeof shown) fail("challenge text too long");
    strcpy(shown, text);
    ferok_challenge* c = NULL;
    if (ferok_parse_challenge_text(text, strlen(text), &c, NULL) != FEROK_R_OK) fail("shown text does not decode");
    size_t n = 0;
    const uint8_t* bytes = ferok_challenge_bytes(c, &n);
    unsigned char sig[FEROK_SIGNATURE_SIZE];
    size_t sig_len = sizeof sig;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    if (md == NULL || EVP_DigestSignInit(md, NULL, NULL, NULL, publisher) != 1 ||
        EVP_DigestSign(md, sig, &sig_len, bytes, n) != 1)
        fail("cannot sign");
    EVP_MD_CTX_free(md);
    ferok_challenge_free(c);
    unsigned char b64[FEROK_SIGNATURE_SIZE * 2];
    int len = EVP_EncodeBlock(b64, sig, (int)sig_len);
    int out = 0;
    for (int i = 0; i < len; ++i) {
        if (b64[i] == '=') break;
        answer[out++] = b64[i] == '+' ? '-' : b64[i] == '/' ? '_' : (char)b64[i];
    }
    answer[out] = '\0';
}

static int example(void) {
#include EXAMPLE_FILE
    return 0;
}

int main(void) {
    static const unsigned char seed[32] = {7};
    publisher = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, NULL, seed, sizeof seed);
    size_t n = sizeof key;
    if (publisher == NULL || EVP_PKEY_get_raw_public_key(publisher, key, &n) != 1) fail("no publisher key");
    if (example() != 0) fail("the example returned early");
    if (registered != 2) fail("the key was not registered by both challenges");
    EVP_PKEY_free(publisher);
    free(kept);
    puts("ferok_new_challenge(3) example: both answers checked, the key registered");
    return 0;
}
