// The ferok-verify command: entry points of main.cpp, declared here so the
// tests can drive them in process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "crypto/crypto.hpp"
#include "sink/sink.hpp"
#include "result/result.hpp"

namespace ferok::verifycli {

// The longest manifest manifest and payload read unless -max-size says
// otherwise: the library's default limit, what the marketplace accepts
// unless it sets its own (64 MiB).
inline constexpr size_t kDefaultMaxSize = size_t{64} << 20;

// The longest manifest check reads, and the most -max-size may be: what
// sign-manifest reads (4 GiB, the reader's limit).
inline constexpr size_t kMaxSignedSize = size_t{1} << 32 > SIZE_MAX ? SIZE_MAX : size_t{1} << 32;

// The most lines of findings check prints; one line then counts the rest.
inline constexpr size_t kMaxCheckLines = 1000;

// Runs one invocation: args are the words after the program name. Results
// go to out, diagnostics to err. Returns 0 (verified, or the payload
// written), 1 (not verified or the check could not run, one
// "ferok-verify: " line on err) or 2 (usage error).
int run(const std::vector<std::string>& args, Sink& out, Sink& err);

// The public key of its text (plugin::ParsePublicKeyText: its one
// 43-character spelling, white space around it ignored); "-pubkey must be
// the 43-character public key text" for anything else.
Result<crypto::PublicKey> parsePublicKey(const std::string& text);

// The public key as the command line gives it: -pubkey TEXT or
// -pubkey-file FILE (a file holding the text keygen printed).
struct KeyFlags {
    std::string text;
    std::string file;
};
Result<crypto::PublicKey> publicKeyOf(const KeyFlags& key);

// Checks the signed manifest at inPath against the public key (and, unless
// ns is empty, that it belongs to namespace ns) and prints its key
// identifier, escaped with strutil::escapeForTerminal, and a line feed. A
// manifest longer than maxSize bytes is refused ("manifest is too large
// (more than N bytes)"), unread or once one byte past it was read.
Status verifyManifest(const KeyFlags& key, const std::string& inPath, const std::string& ns, Sink& out,
                      size_t maxSize = kDefaultMaxSize);

// Checks that signature (the text sign-challenge printed) answers message
// (the challenge as the seller site shows it) for the public key, and
// prints the key identifier the challenge names (escaped) and a line feed.
Status verifyChallenge(const KeyFlags& key, const std::string& message, const std::string& signature,
                       Sink& out);

// Writes the canonical payload that sign-manifest would hash for the
// manifest at inPath, signed or not (plugin::PrepareToSign): exactly its
// bytes to a file or a pipe; to a terminal (out.isTerminal()) with control
// characters escaped and a line feed after it, with a note on err when
// anything was escaped. maxSize bounds the manifest as for verifyManifest.
Status payload(const std::string& inPath, Sink& out, Sink& err, size_t maxSize = kDefaultMaxSize);

// Prints a new key-possession challenge for namespace ns and the public
// key (plugin::MakeChallenge), as its base64url text and a line feed.
Status newChallenge(const std::string& ns, const KeyFlags& key, Sink& out);

// The preflight: reads the manifest at inPath as sign-manifest does and
// prints, one line each with its place, everything signing would change
// silently (repeated names, bytes that become U+FFFD, text after the
// manifest) or refuse (a number, boolean or null; no namespace; not JSON),
// then a summary line. The lines of findings are at most kMaxCheckLines,
// the first in the file's order, then one line counts the rest; a manifest
// the marketplace refuses by default (over kDefaultMaxSize) gets a line
// saying so. Time and memory are linear in the manifest. Returns 0 when
// signing would succeed and change nothing, 1 otherwise (2 for a usage
// error). maxSize bounds the manifest as for verifyManifest.
int check(const std::string& inPath, Sink& out, Sink& err, size_t maxSize = kMaxSignedSize);

}  // namespace ferok::verifycli
