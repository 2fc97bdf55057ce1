/* Calls one function of the installed C interface on a file, for
 * bench/memory.sh to measure from outside: "sha256" for
 * ferok_canonical_payload_sha256, "verify PUBKEY" for ferok_verify_manifest.
 * The file is read whole into memory first, as a service holding an upload
 * would. Prints the result or the refusal; exits 0 either way, 2 on misuse. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <ferok/plugin.h>

int main(int argc, char** argv) {
    if (argc < 3 || (strcmp(argv[1], "sha256") != 0 && strcmp(argv[1], "verify") != 0) ||
        (strcmp(argv[1], "verify") == 0 && argc != 4)) {
        fprintf(stderr, "usage: memory_c sha256 FILE | memory_c verify FILE PUBKEY\n");
        return 2;
    }
    FILE* f = fopen(argv[2], "rb");
    if (f == NULL) {
        perror(argv[2]);
        return 2;
    }
    fseek(f, 0, SEEK_END);
    const long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    char* text = malloc(size > 0 ? (size_t)size : 1);
    if (text == NULL || fread(text, 1, (size_t)size, f) != (size_t)size) {
        fprintf(stderr, "cannot read %s\n", argv[2]);
        return 2;
    }
    fclose(f);
    char* message = NULL;
    int r;
    if (strcmp(argv[1], "sha256") == 0) {
        uint8_t digest[FEROK_SHA256_SIZE];
        r = ferok_canonical_payload_sha256(text, (size_t)size, (size_t)size + 1, digest, &message);
    } else {
        uint8_t key[FEROK_PUBLIC_KEY_SIZE];
        r = ferok_parse_public_key_text(argv[3], strlen(argv[3]), key, &message);
        ferok_verify_options* options = NULL;
        if (r == FEROK_R_OK) r = ferok_verify_options_new(&options);
        if (r == FEROK_R_OK) r = ferok_verify_options_accept_any_namespace(options);
        if (r == FEROK_R_OK) r = ferok_verify_options_set_max_size(options, (size_t)size + 1);
        if (r == FEROK_R_OK) r = ferok_verify_manifest(text, (size_t)size, key, options, NULL, &message);
        ferok_verify_options_free(options);
    }
    printf("%s\n", r == FEROK_R_OK ? "ok" : message);
    ferok_free(message);
    free(text);
    return 0;
}
