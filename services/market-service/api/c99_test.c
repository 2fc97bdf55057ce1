/* The C header compiles as strict C99 and links from a C program. */
#include <ferok/plugin.h>

#include <stdio.h>
#include <string.h>

int main(void) {
    static const uint8_t key[FEROK_PUBLIC_KEY_SIZE] = {0};
    char id[64];
    size_t len = 0;
    ferok_challenge c;
    char* message = NULL;
    int r = ferok_key_id("ns", 2, key, id, sizeof id, &len);
    if (r != FEROK_R_OK || len != 19 || strncmp(id, "ns:", 3) != 0) {
        fprintf(stderr, "ferok_key_id: %s\n", ferok_reason_text(r));
        return 1;
    }
    r = ferok_new_challenge("ns", 2, key, &c, &message);
    if (r != FEROK_R_OK) {
        fprintf(stderr, "ferok_new_challenge: %s\n", message ? message : ferok_reason_text(r));
        ferok_free(message);
        return 1;
    }
    ferok_challenge_free(&c);
    printf("%s %s\n", ferok_version(), id);
    return 0;
}
