/* A key-possession challenge round trip, as the seller site does it:
 *   challenge issue NAMESPACE PUBLIC_KEY_TEXT
 *     prints the challenge text to show the publisher (who answers it with
 *     ferok-plugin sign-challenge);
 *   challenge check NAMESPACE PUBLIC_KEY_TEXT CHALLENGE_TEXT ANSWER_TEXT
 *     checks the answer and prints the key identifier.
 * A real service keeps the bytes of each challenge it issued, checks that
 * the one answered is among them and accepts it once: the library cannot,
 * as it keeps nothing. Here the challenge comes back as text instead. */
#include <ferok/plugin.h>

#include <stdio.h>
#include <string.h>

static int refused(int reason, char* message) {
    fprintf(stderr, "refused (%d, %s): %s\n", reason, ferok_reason_text(reason),
            message != NULL ? message : "");
    ferok_free(message);
    return 1;
}

int main(int argc, char** argv) {
    uint8_t key[FEROK_PUBLIC_KEY_SIZE];
    uint8_t answer[FEROK_SIGNATURE_SIZE];
    char* message = NULL;
    ferok_challenge* challenge = NULL;
    ferok_verification* result = NULL;
    const uint8_t* bytes;
    size_t len = 0;
    int r;

    if (!((argc == 4 && strcmp(argv[1], "issue") == 0) || (argc == 6 && strcmp(argv[1], "check") == 0))) {
        fprintf(stderr, "usage: challenge issue NAMESPACE PUBLIC_KEY_TEXT\n"
                        "       challenge check NAMESPACE PUBLIC_KEY_TEXT CHALLENGE_TEXT ANSWER_TEXT\n");
        return 2;
    }
    r = ferok_parse_public_key_text(argv[3], strlen(argv[3]), key, &message);
    if (r != FEROK_R_OK) return refused(r, message);

    if (strcmp(argv[1], "issue") == 0) {
        /* 32 fresh random bytes make it unique; a service may pass its own
         * issuer data (a nonce id and expiry) instead. */
        r = ferok_new_challenge(argv[2], strlen(argv[2]), key, NULL, 0, &challenge, &message);
        if (r != FEROK_R_OK) return refused(r, message);
        printf("%s\n", ferok_challenge_text(challenge, NULL));
        ferok_challenge_free(challenge);
        return 0;
    }

    r = ferok_parse_challenge_text(argv[4], strlen(argv[4]), &challenge, &message);
    if (r == FEROK_R_OK) r = ferok_parse_signature_text(argv[5], strlen(argv[5]), answer, &message);
    if (r != FEROK_R_OK) return refused(r, message);
    bytes = ferok_challenge_bytes(challenge, &len);
    r = ferok_verify_challenge(bytes, len, answer, sizeof answer, key, argv[2], strlen(argv[2]), &result,
                               &message);
    ferok_challenge_free(challenge);
    if (r != FEROK_R_OK) return refused(r, message);
    printf("%s\n", ferok_verification_key_id(result, NULL));
    ferok_verification_free(result);
    return 0;
}
