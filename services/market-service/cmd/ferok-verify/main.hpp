// The ferok-verify command: entry points of main.cpp, declared here so the
// tests can drive them in process.
#pragma once

#include <string>
#include <vector>

#include "crypto/crypto.hpp"
#include "osfile/osfile.hpp"
#include "result/result.hpp"

namespace ferok::verifycli {

// Runs one invocation: args are the words after the program name. Results
// go to out, diagnostics to err. Returns 0 (verified, or the payload
// written), 1 (not verified or the check could not run, one
// "ferok-verify: " line on err) or 2 (usage error).
int run(const std::vector<std::string>& args, osfile::Writer& out, osfile::Writer& err);

// The public key of its text (43 characters of base64url, white space
// around it ignored); "-pubkey must be the 43-character public key text"
// for anything else.
Result<crypto::PublicKey> parsePublicKey(const std::string& text);

// Checks the signed manifest at inPath against the public key text and
// prints its key identifier and a line feed.
Status verifyManifest(const std::string& pubText, const std::string& inPath, osfile::Writer& out);

// Checks that signature (the text sign-challenge printed) answers message
// (the challenge as the seller site shows it) for the public key text, and
// prints the key identifier the challenge names and a line feed.
Status verifyChallenge(const std::string& pubText, const std::string& message,
                       const std::string& signature, osfile::Writer& out);

// Writes the canonical payload of the manifest at inPath to out, exactly
// its bytes.
Status payload(const std::string& inPath, osfile::Writer& out);

}  // namespace ferok::verifycli
