/* Checks an uploaded plugin manifest the way the marketplace does, against
 * every key the publisher has registered (a keyring: keys are rotated).
 *   check-upload NAMESPACE MANIFEST_FILE PUBLIC_KEY_TEXT...
 * First peeks at the integrity block (what it names, unverified), then
 * verifies with the keyring. Prints the key identifier, the index of the
 * key that signed and the payload digest, and exits 0; or prints the
 * reason code and message and exits 1. */
#include <ferok/plugin.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The whole file, malloc'ed; NULL when it cannot be read. */
static char* read_file(const char* path, size_t* len) {
    FILE* f = fopen(path, "rb");
    char* buf = NULL;
    size_t cap = 0;
    *len = 0;
    if (f == NULL) return NULL;
    for (;;) {
        if (*len == cap) {
            char* more = realloc(buf, cap ? 2 * cap : 4096);
            if (more == NULL) break;
            buf = more;
            cap = cap ? 2 * cap : 4096;
        }
        size_t n = fread(buf + *len, 1, cap - *len, f);
        *len += n;
        if (n == 0) break;
    }
    if (ferror(f)) {
        free(buf);
        buf = NULL;
    }
    fclose(f);
    return buf;
}

static int refused(int reason, char* message) {
    fprintf(stderr, "refused (%d, %s): %s\n", reason, ferok_reason_text(reason),
            message != NULL ? message : "");
    ferok_free(message);
    return 1;
}

int main(int argc, char** argv) {
    char* message = NULL;
    size_t len = 0;
    ferok_keyring* ring = NULL;
    ferok_verify_options* options = NULL;
    ferok_integrity* peek = NULL;
    ferok_verification* result = NULL;
    char* manifest;
    int r, i;

    if (argc < 4) {
        fprintf(stderr, "usage: check-upload NAMESPACE MANIFEST_FILE PUBLIC_KEY_TEXT...\n");
        return 2;
    }
    if (ferok_version_number() / 10000 != FEROK_PLUGIN_VERSION_MAJOR) {
        fprintf(stderr, "libferok-plugin %s is not of major version %d\n", ferok_version(),
                FEROK_PLUGIN_VERSION_MAJOR);
        return 1;
    }
    /* The publisher's registered keys, old and new. */
    if ((r = ferok_keyring_new(&ring)) != FEROK_R_OK) return refused(r, NULL);
    for (i = 3; i < argc; ++i) {
        uint8_t key[FEROK_PUBLIC_KEY_SIZE];
        r = ferok_parse_public_key_text(argv[i], strlen(argv[i]), key, &message);
        if (r == FEROK_R_OK) r = ferok_keyring_add(ring, key, &message);
        if (r != FEROK_R_OK) return refused(r, message);
    }
    /* The namespace of the account uploading: required. */
    if ((r = ferok_verify_options_new(&options)) != FEROK_R_OK) return refused(r, NULL);
    r = ferok_verify_options_set_namespace(options, argv[1], strlen(argv[1]));
    if (r != FEROK_R_OK) {
        fprintf(stderr, "refused (%d, %s): the namespace must not be empty\n", r, ferok_reason_text(r));
        return 1;
    }
    if ((r = ferok_verify_options_set_max_size(options, (size_t)1 << 20)) != FEROK_R_OK) return refused(r, NULL);

    manifest = read_file(argv[2], &len);
    if (manifest == NULL) {
        fprintf(stderr, "cannot read %s\n", argv[2]);
        return 1;
    }
    /* What the manifest says signed it, before anything is verified: a
     * service could look up that one key instead of passing them all. */
    r = ferok_peek_integrity(manifest, len, options, &peek, &message);
    if (r != FEROK_R_OK) return refused(r, message);
    printf("names %s (%s)\n", ferok_integrity_key_id(peek, NULL), ferok_integrity_algorithm(peek, NULL));
    ferok_integrity_free(peek);

    r = ferok_verify_manifest_keyring(manifest, len, ring, options, &result, &message);
    free(manifest);
    if (r != FEROK_R_OK) return refused(r, message);
    /* What the service stores with the upload. */
    printf("%s key %zu sha256 ", ferok_verification_key_id(result, NULL), ferok_verification_key_index(result));
    for (i = 0; i < FEROK_SHA256_SIZE; ++i) printf("%02x", ferok_verification_payload_sha256(result)[i]);
    printf("\n");
    ferok_verification_free(result);
    ferok_verify_options_free(options);
    ferok_keyring_free(ring);
    return 0;
}
