/* Runs the EXAMPLES section of ferok_verify_manifest(3), as
 * scripts/check_man_examples.sh extracts it into EXAMPLE_FILE, with the
 * service around it: the upload (a manifest file), the account's namespace
 * and its two registered keys, all from the command line, and what the
 * service responds or stores. Built with AddressSanitizer.
 * Usage: ferok_verify_manifest MANIFEST NAMESPACE OLD_KEY_TEXT NEW_KEY_TEXT WANT_KEY_ID */
#include <ferok/plugin.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char* account_ns;
static char* upload;
static size_t upload_len;
static uint8_t old_key[FEROK_PUBLIC_KEY_SIZE], new_key[FEROK_PUBLIC_KEY_SIZE];
static const char* want_key_id;
static int stored;

static void fail(const char* what) {
    fprintf(stderr, "ferok_verify_manifest(3) example: %s\n", what);
    exit(1);
}

static void respond(int reason, const char* why) {
    fprintf(stderr, "refused (%d, %s): %s\n", reason, ferok_reason_name(reason), why != NULL ? why : "");
    fail("the upload was refused");
}

static void store(const char* key_id, const uint8_t* digest) {
    if (key_id == NULL || strcmp(key_id, want_key_id) != 0 || digest == NULL) fail("stored something else");
    ++stored;
}

static void example(void) {
#include EXAMPLE_FILE
}

int main(int argc, char** argv) {
    if (argc != 6) fail("usage: ferok_verify_manifest MANIFEST NAMESPACE OLD_KEY NEW_KEY WANT_KEY_ID");
    FILE* f = fopen(argv[1], "rb");
    if (f == NULL) fail("cannot open the manifest");
    static char buf[1 << 20];
    upload_len = fread(buf, 1, sizeof buf, f);
    fclose(f);
    upload = buf;
    account_ns = argv[2];
    if (ferok_parse_public_key_text(argv[3], strlen(argv[3]), old_key, NULL) != FEROK_R_OK ||
        ferok_parse_public_key_text(argv[4], strlen(argv[4]), new_key, NULL) != FEROK_R_OK)
        fail("bad key text");
    want_key_id = argv[5];
    example();
    if (stored != 1) fail("nothing stored");
    puts("ferok_verify_manifest(3) example: verified and stored");
    return 0;
}
