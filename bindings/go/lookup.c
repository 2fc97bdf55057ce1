#include <ferok/plugin.h>

#include "_cgo_export.h"

/* ferokKeyLookup is the ferok_key_lookup of VerifyManifestLookup, with
 * its C types: the Go function it calls sees no const. */
int ferokKeyLookup(void* context, const char* key_id, size_t key_id_len, const char* ns, size_t ns_len,
                   uint8_t public_key[FEROK_PUBLIC_KEY_SIZE]) {
    return ferokGoKeyLookup(context, (char*)key_id, key_id_len, (char*)ns, ns_len, public_key);
}
