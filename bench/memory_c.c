/* Calls one function of the installed C interface on a file, for
 * bench/memory.sh to measure from outside: "sha256" for
 * ferok_canonical_payload_sha256, "verify PUBKEY" for ferok_verify_manifest.
 * The file is read whole into memory first, as a service holding an upload
 * would, and as the tools read it: into memory aligned to and marked for
 * huge pages (a malloc'd block of 64 MiB faults in 16,384 small pages,
 * which took a third of the whole run on 64 MiB of wide objects, and the
 * tools do not pay). Prints the result or the
 * refusal (of "sha256", the digest in hex); exits 0 either way, 2 on misuse. */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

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
    const size_t huge = (size_t)2 << 20;
    const size_t length = ((size_t)(size > 0 ? size : 1) + huge - 1) / huge * huge;
    /* A huge page's worth more, to start the text on a boundary. */
    char* const block = mmap(NULL, length + huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
        fprintf(stderr, "cannot read %s\n", argv[2]);
        return 2;
    }
    char* const text = block + (huge - (size_t)((uintptr_t)block % huge)) % huge;
#ifdef MADV_HUGEPAGE
    (void)madvise(text, length, MADV_HUGEPAGE);
#endif
    size_t got = 0;
    while (got < (size_t)size) {
        const ssize_t n = pread(fileno(f), text + got, (size_t)size - got, (off_t)got);
        if (n <= 0) break;
        got += (size_t)n;
    }
    if (got != (size_t)size) {
        fprintf(stderr, "cannot read %s\n", argv[2]);
        return 2;
    }
    fclose(f);
    char* message = NULL;
    int r;
    uint8_t digest[FEROK_SHA256_SIZE];
    if (strcmp(argv[1], "sha256") == 0) {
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
    if (r == FEROK_R_OK && strcmp(argv[1], "sha256") == 0) {
        /* The digest, so that builds can be compared by their output. */
        for (size_t i = 0; i < FEROK_SHA256_SIZE; ++i) printf("%02x", digest[i]);
        printf("\n");
    } else {
        printf("%s\n", r == FEROK_R_OK ? "ok" : message);
    }
    ferok_free(message);
    munmap(block, length + huge);
    return 0;
}
