/* The C header compiles as strict C99 and links from a C program. */
#include <ferok/plugin.h>

#include <stdio.h>
#include <string.h>

/* Exercises the header from plain C. It derives a key identifier for the test key and issues a
   challenge for that key. It then expects the all-zero key to be refused as weak, and a keyring
   verification to be refused when the options name no namespace. It prints the library version and
   the identifier, and returns 0 only when every step gives its expected reason. */
int main(void) {
    /* RFC 8032 section 7.1, TEST 1 */
    static const uint8_t key[FEROK_PUBLIC_KEY_SIZE] = {
        0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe, 0xd3, 0xc9, 0x64, 0x07, 0x3a,
        0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6, 0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
    /* y = 0, a point of order 4 */
    static const uint8_t weak[FEROK_PUBLIC_KEY_SIZE] = {0};
    /* Ample room for the 19-character identifier and its NUL. */
    char id[64];
    size_t len = 0;
    ferok_challenge* c = NULL;
    ferok_keyring* ring = NULL;
    ferok_verify_options* options = NULL;
    char* message = NULL;
    int r = ferok_key_id("ns", 2, key, id, sizeof id, &len);
    /* The identifier is the namespace, a colon and 16 characters, so "ns" gives 3 + 16 = 19. */
    if (r != FEROK_R_OK || len != 19 || strncmp(id, "ns:", 3) != 0) {
        fprintf(stderr, "ferok_key_id: %s\n", ferok_reason_text(r));
        return 1;
    }
    r = ferok_new_challenge("ns", 2, key, NULL, 0, &c, &message);
    /* Each field is a four-byte length and its bytes; 2 and 19 are the namespace and identifier
       from above, 43 the key as text. */
    if (r != FEROK_R_OK || ferok_challenge_bytes(c, &len) == NULL || len != 4 + 40 + 4 + 2 + 4 + 19 + 4 + 43 + 4 + 32) {
        fprintf(stderr, "ferok_new_challenge: %s\n", message ? message : ferok_reason_text(r));
        ferok_free(message);
        return 1;
    }
    ferok_challenge_free(c);
    r = ferok_new_challenge("ns", 2, weak, NULL, 0, &c, &message);
    /* A refused challenge leaves the output NULL, so there is nothing to free; only the message is
       released. */
    if (r != FEROK_R_WEAK_PUBLIC_KEY || c != NULL) {
        fprintf(stderr, "ferok_new_challenge of a weak key: %s\n", ferok_reason_text(r));
        return 1;
    }
    ferok_free(message);
    /* The keyring holds a valid key, but the options name no namespace, so the verification must
       be refused as an argument error. */
    if (ferok_keyring_new(&ring) != FEROK_R_OK || ferok_keyring_add(ring, key, NULL) != FEROK_R_OK ||
        ferok_verify_options_new(&options) != FEROK_R_OK ||
        ferok_verify_manifest_keyring("{}", 2, ring, options, NULL, NULL) != FEROK_R_INVALID_ARGUMENT) {
        fprintf(stderr, "a verification without an expected namespace was not refused\n");
        return 1;
    }
    ferok_verify_options_free(options);
    ferok_keyring_free(ring);
    printf("%s %s\n", ferok_version(), id);
    return 0;
}
