// The ferok-verify command: entry points of main.cpp, declared here so the
// tests can drive them in process.
#pragma once

#include <string>
#include <vector>

#include "crypto/crypto.hpp"
#include "sink/sink.hpp"
#include "result/result.hpp"

namespace ferok::verifycli {

// Runs one invocation: args are the words after the program name. Results
// go to out, diagnostics to err. Returns 0 (verified, or the payload
// written), 1 (not verified or the check could not run, one
// "ferok-verify: " line on err) or 2 (usage error).
int run(const std::vector<std::string>& args, Sink& out, Sink& err);

// The public key of its text (plugin::ParsePublicKeyText: its one
// 43-character spelling, white space around it ignored); "-pubkey must be
// the 43-character public key text" for anything else.
Result<crypto::PublicKey> parsePublicKey(const std::string& text);

// Checks the signed manifest at inPath against the public key text (and,
// unless ns is empty, that it belongs to namespace ns) and prints its key
// identifier, escaped with strutil::escapeForTerminal, and a line feed.
Status verifyManifest(const std::string& pubText, const std::string& inPath, const std::string& ns,
                      Sink& out);

// Checks that signature (the text sign-challenge printed) answers message
// (the challenge as the seller site shows it) for the public key text, and
// prints the key identifier the challenge names (escaped) and a line feed.
Status verifyChallenge(const std::string& pubText, const std::string& message,
                       const std::string& signature, Sink& out);

// Writes to out, exactly its bytes, the canonical payload that
// sign-manifest would hash for the manifest at inPath, signed or not
// (plugin::PayloadToSign).
Status payload(const std::string& inPath, Sink& out);

}  // namespace ferok::verifycli
