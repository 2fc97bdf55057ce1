// A payload's digest made by two threads: the calling one walks the
// payload and gathers its bytes, a second one hashes them. The members of
// a payload read straight from its text lie all over memory, and walking
// them costs about half of what hashing them does.
#pragma once

#include "crypto/crypto.hpp"
#include "plugin/manifest.hpp"

namespace ferok::cli {

// The SHA-256 digest of the payload's bytes, as plugin::SigningPayloadDigest
// makes it; made in turn, on the calling thread, when no second thread is
// to be had. Running out of memory on either thread is thrown here.
crypto::Digest PipedDigest(const plugin::SigningPayload& payload);

}  // namespace ferok::cli
