/* Checks an uploaded plugin manifest the way the marketplace does.
 *   check-upload PUBLIC_KEY_TEXT MANIFEST_FILE [NAMESPACE]
 * Prints the manifest's key identifier and exits 0, or prints the reason
 * code and message and exits 1. */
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
    uint8_t key[FEROK_PUBLIC_KEY_SIZE];
    char key_id[256];
    char* message = NULL;
    size_t len = 0;
    const char* ns = argc == 4 ? argv[3] : NULL;
    char* manifest;
    int r;

    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: check-upload PUBLIC_KEY_TEXT MANIFEST_FILE [NAMESPACE]\n");
        return 2;
    }
    r = ferok_parse_public_key_text(argv[1], strlen(argv[1]), key, &message);
    if (r != FEROK_R_OK) return refused(r, message);

    manifest = read_file(argv[2], &len);
    if (manifest == NULL) {
        fprintf(stderr, "cannot read %s\n", argv[2]);
        return 1;
    }
    r = ferok_verify_manifest(manifest, len, key, ns, ns != NULL ? strlen(ns) : 0,
                              (size_t)1 << 20, key_id, sizeof key_id, NULL, &message);
    free(manifest);
    if (r != FEROK_R_OK) return refused(r, message);
    printf("%s\n", key_id);
    return 0;
}
