// Replays the conformance vectors of testdata/vectors/ (format in its
// README.md) against the library and the tool run in process, byte for byte.

#include <sys/stat.h>
#include <unistd.h>

#include <ferok/plugin.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base64url/base64url.hpp"
#include "crypto/crypto.hpp"
#include "json/json.hpp"
#include "keyfile/keyfile.hpp"
#include "main.hpp"
#include "plugin/manifest.hpp"
#include "plugin/plugin.hpp"
#include "plugin/reason.hpp"
#include "plugin/verify.hpp"
#include "testutil/tempdir.hpp"
#include "testutil/testutil.hpp"
#include "testutil/weak_vectors.hpp"

namespace ferok::cli {
namespace {

using testutil::readAll;

// Turns lowercase hex into bytes two digits at a time, so "0aff" gives the bytes 0x0a and 0xff,
// and "" gives an empty string. An odd length, an uppercase letter or any other character gives
// nullopt, and the caller reports that as a failure.
std::optional<std::string> fromHex(std::string_view h) {
    if (h.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < h.size(); i += 2) {
        const int hi = nibble(h[i]), lo = nibble(h[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The high digit is shifted into the top four bits. For "af", hi is 10 and lo is 15, so
        // the byte is 10 << 4 | 15, which is 0xaf.
        out.push_back(static_cast<char>(hi << 4 | lo));
    }
    return out;
}

// One vector file, parsed. The document refers into text, so both live here.
struct VectorFile {
    std::string text;
    json::Document doc;
};

// Loads testdata/vectors/NAME and checks its format name; fails the test
// (returning null) when it cannot.
std::unique_ptr<VectorFile> load(const std::string& name) {
    // The file is returned behind a pointer, so the string the document refers into keeps its
    // place in memory after load returns; moving the string itself could move its characters.
    auto f = std::make_unique<VectorFile>();
    f->text = readAll(std::string(FEROK_VECTORS_DIR) + "/" + name);
    // The parse is over f->text, which already sits in its final place, so the views the document
    // keeps into the text stay valid for as long as the VectorFile lives.
    auto parsed = json::Document::parse(f->text);
    if (!parsed) {
        ADD_FAILURE() << name << ": " << parsed.error().message();
        return nullptr;
    }
    f->doc = std::move(parsed.value());
    const json::Value* format = f->doc.root().find("format");
    // A missing or different "format" member stops the test at its ASSERT_TRUE(f), before any row
    // is read under the wrong layout.
    if (format == nullptr || format->text() != "ferok-plugin-vectors/1") {
        ADD_FAILURE() << name << ": not a ferok-plugin-vectors/1 file";
        return nullptr;
    }
    return f;
}

// The rows of member `list`, which must be a non-empty array of objects
// with unique names.
std::vector<json::Value> rowsOf(const VectorFile& f, std::string_view list) {
    std::vector<json::Value> rows;
    const json::Value* a = f.doc.root().find(list);
    // A missing, non-array or empty list is a failure and gives no rows, so the caller's loop runs
    // zero times instead of passing with nothing checked.
    if (a == nullptr || !a->isArray() || a->size() == 0) {
        ADD_FAILURE() << "no rows in " << list;
        return rows;
    }
    // The transparent comparator lets the set be searched with string views. insert's second
    // member is false for a repeated name, and that fails the test with the name shown.
    std::set<std::string, std::less<>> names;
    for (const json::Value& row : a->elements()) {
        EXPECT_TRUE(row.isObject());
        const json::Value* name = row.find("name");
        EXPECT_TRUE(name != nullptr && name->isString());
        if (name != nullptr) {
            EXPECT_TRUE(names.insert(std::string(name->text())).second) << name->text();
        }
        // Rows are kept even when a check above failed, so one bad row is reported without hiding
        // the rows after it.
        rows.push_back(row);
    }
    return rows;
}

// A text field, or nullopt when absent.
std::optional<std::string> text(const json::Value& row, std::string_view name) {
    const json::Value* v = row.find(name);
    if (v == nullptr) return std::nullopt;
    // A value of another kind is reported but its text is still returned, so the row goes on to
    // fail on its content as well.
    EXPECT_TRUE(v->isString()) << name;
    return std::string(v->text());
}

// A byte field given as NAME (its UTF-8 text) or NAME_hex; nullopt when
// neither is there. Both at once is an error in the vectors.
std::optional<std::string> bytes(const json::Value& row, const std::string& name) {
    std::optional<std::string> plain = text(row, name);
    std::optional<std::string> hex = text(row, name + "_hex");
    // When both forms are present the plain text is used and the duplicate is recorded as a
    // failure.
    EXPECT_FALSE(plain && hex) << name << " given twice";
    if (plain) return plain;
    if (!hex) return std::nullopt;
    // An empty NAME_hex gives an empty byte string, not nullopt, so an empty byte field can still
    // be told apart from an absent one.
    auto b = fromHex(*hex);
    EXPECT_TRUE(b.has_value()) << name << "_hex is not hex";
    return b;
}

// A missing field is recorded as a failure and read as "", so the rest of the row still runs and
// reports its own mismatches.
std::string need(const std::optional<std::string>& v, const char* what) {
    EXPECT_TRUE(v.has_value()) << "missing " << what;
    return v.value_or("");
}

// Decodes a base64url key and copies it only when the length matches the key type exactly.
// Otherwise the failure is recorded and the value-initialized key is returned.
crypto::PublicKey publicKey(const std::string& text) {
    crypto::PublicKey p{};
    auto b = base64url::decode(text);
    EXPECT_TRUE(b && b->size() == p.size()) << text;
    if (b && b->size() == p.size()) std::copy(b->begin(), b->end(), p.begin());
    return p;
}

// The same check and copy as publicKey, for a signature of the fixed signature size.
crypto::Signature signature(const std::string& text) {
    crypto::Signature s{};
    auto b = base64url::decode(text);
    EXPECT_TRUE(b && b->size() == s.size()) << text;
    if (b && b->size() == s.size()) std::copy(b->begin(), b->end(), s.begin());
    return s;
}

class Vectors : public testing::Test {
protected:
    void SetUp() override {
        // Every test writes its key and manifest files under this directory, so a directory that
        // could not be made stops the test early.
        ASSERT_FALSE(tmp_.path().empty());
    }

    // Each call with the same name overwrites the earlier file (trunc), so the rows of a test
    // reuse one "key" path in turn.
    std::string file(const std::string& name, const std::string& content) const {
        const std::string p = tmp_.file(name);
        std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
        // As keygen makes key files: no warning that others can read it.
        ::chmod(p.c_str(), 0600);
        return p;
    }

    struct Outcome {
        int status;
        std::string out, err;
    };
    // Runs the tool's entry point in this process with its arguments, catching stdout and stderr
    // in memory so they can be compared byte for byte.
    static Outcome runTool(const std::vector<std::string>& args) {
        StringSink out, err;
        const int status = run(args, out, err);
        return {status, out.data(), err.data()};
    }

    // Checks a row's expected outcome: `success` (stdout) or its "error".
    static void expectOutcome(const Outcome& o, const json::Value& row,
                              const std::optional<std::string>& success) {
        // A row gives exactly one of the two: an expected stdout (`success`) or an "error" text.
        // Having both or neither is a fault in the vectors and stops the check.
        std::optional<std::string> error = text(row, "error");
        ASSERT_NE(success.has_value(), error.has_value()) << "a row has either a result or an error";
        if (error) {
            // A refusal must leave stdout empty and print only "ferok-plugin: " with the row's
            // error and a newline on stderr, with exit status 1.
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.out, "");
            EXPECT_EQ(o.err, "ferok-plugin: " + *error + "\n");
        } else {
            // Success means exit status 0, stdout equal to the row's result, and nothing at all on
            // stderr.
            EXPECT_EQ(o.status, 0);
            EXPECT_EQ(o.out, *success);
            EXPECT_EQ(o.err, "");
        }
    }

    // The directory every file() call writes into.
    testutil::TempDir tmp_{"ferok_vectors_test"};
};

TEST_F(Vectors, Ed25519) {
    auto f = load("keys.json");
    ASSERT_TRUE(f);
    for (const json::Value& row : rowsOf(*f, "ed25519")) {
        SCOPED_TRACE(need(text(row, "name"), "name"));
        const std::string seedBytes = need(bytes(row, "seed"), "seed");
        const std::string message = need(bytes(row, "message"), "message");
        const std::string sigBytes = need(bytes(row, "signature"), "signature");
        // The seed and the signature must have their fixed sizes before they are copied into
        // fixed-size arrays.
        ASSERT_EQ(seedBytes.size(), crypto::kSeedSize);
        ASSERT_EQ(sigBytes.size(), crypto::kSignatureSize);

        crypto::Seed seed;
        std::copy(seedBytes.begin(), seedBytes.end(), seed.data());
        crypto::PrivateKey key;
        ASSERT_TRUE(crypto::privateKeyFromSeed(seed, key));
        const crypto::PublicKey pub = crypto::publicKeyOf(key);
        EXPECT_EQ(crypto::bytesView(pub), need(bytes(row, "public_key"), "public_key"));
        // The expected signature is compared byte for byte, so signing must give the same bytes
        // for the same key and message every time.
        auto sig = crypto::sign(key, message);
        ASSERT_TRUE(sig);
        EXPECT_EQ(crypto::bytesView(sig.value()), sigBytes);
        EXPECT_TRUE(crypto::verify(pub, message, sig.value()));
        // Flipping the lowest bit of the first signature byte, and separately adding "x" to the
        // message, must both make verification fail, so it is not just accepting anything.
        crypto::Signature flipped = sig.value();
        flipped[0] ^= 1;
        EXPECT_FALSE(crypto::verify(pub, message, flipped));
        EXPECT_FALSE(crypto::verify(pub, message + "x", sig.value()));
    }
}

TEST_F(Vectors, KeysAndKeyIdentifiers) {
    auto f = load("keys.json");
    ASSERT_TRUE(f);
    for (const json::Value& row : rowsOf(*f, "keys")) {
        SCOPED_TRACE(need(text(row, "name"), "name"));
        const std::string keyFile = need(text(row, "key_file"), "key_file");
        const std::string pubText = need(text(row, "public_key"), "public_key");
        // A plain key file is the base64url text of the 32-byte seed followed by one newline.
        EXPECT_EQ(keyFile, base64url::encode(need(bytes(row, "seed"), "seed")) + "\n");
        const crypto::PublicKey pub = publicKey(pubText);
        EXPECT_EQ(crypto::bytesView(pub), need(bytes(row, "public_key_bytes"), "public_key_bytes"));

        // The tool's pubkey command must print the row's base64url public key with a trailing
        // newline and nothing on stderr.
        Outcome o = runTool({"pubkey", "-key", file("key", keyFile)});
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, pubText + "\n");
        EXPECT_EQ(o.err, "");

        const json::Value* ids = row.find("key_ids");
        // Each key row lists at least one namespace with the key identifier expected for that
        // namespace and key.
        ASSERT_TRUE(ids != nullptr && ids->size() > 0);
        for (const json::Value& id : ids->elements()) {
            const std::string ns = need(bytes(id, "namespace"), "namespace");
            SCOPED_TRACE(ns);
            EXPECT_EQ(plugin::KeyID(ns, pub), need(bytes(id, "key_id"), "key_id"));
        }
    }
}

TEST_F(Vectors, KeyFiles) {
    auto f = load("key_files.json");
    ASSERT_TRUE(f);
    for (const json::Value& row : rowsOf(*f, "cases")) {
        SCOPED_TRACE(need(text(row, "name"), "name"));
        Outcome o = runTool({"pubkey", "-key", file("key", need(bytes(row, "content"), "content"))});
        std::optional<std::string> pub = text(row, "public_key");
        // Rows that succeed give the public key without a newline; the tool prints it with one, so
        // the newline is added before comparing.
        expectOutcome(o, row, pub ? std::optional(*pub + "\n") : std::nullopt);
    }
}

TEST_F(Vectors, Challenges) {
    auto f = load("challenges.json");
    ASSERT_TRUE(f);
    for (const json::Value& row : rowsOf(*f, "cases")) {
        SCOPED_TRACE(need(text(row, "name"), "name"));
        std::vector<std::string> args = {"sign-challenge", "-key",
                                         file("key", need(text(row, "key_file"), "key_file"))};
        // The -message flag is passed only when the row has a message, so rows without one
        // exercise the tool's own default or its refusal.
        if (std::optional<std::string> m = bytes(row, "message")) {
            args.push_back("-message");
            args.push_back(*m);
        }
        Outcome o = runTool(args);
        std::optional<std::string> sig = text(row, "signature");
        expectOutcome(o, row, sig ? std::optional(*sig + "\n") : std::nullopt);
        // Besides matching the expected text, the printed signature must verify over the row's
        // challenge bytes, which the tool built from the message.
        if (sig) {
            const std::string challenge = need(bytes(row, "challenge"), "challenge");
            EXPECT_TRUE(crypto::verify(publicKey(need(text(row, "public_key"), "public_key")),
                                       challenge, signature(*sig)));
        }
    }
}

TEST_F(Vectors, Manifests) {
    auto f = load("manifests.json");
    ASSERT_TRUE(f);
    // The signed message is this prefix followed by the raw 32 digest bytes, not their hex, as the
    // verify call below rebuilds it.
    const std::string kPrefix = "ferok-plugin-manifest/v1\n";
    for (const json::Value& row : rowsOf(*f, "cases")) {
        SCOPED_TRACE(need(text(row, "name"), "name"));
        std::vector<std::string> args = {"sign-manifest"};
        // The key and input flags are added only when the row gives them, so rows can check
        // refusals for a missing key or a missing input.
        if (std::optional<std::string> k = text(row, "key_file")) {
            args.push_back("-key");
            args.push_back(file("key", *k));
        }
        if (std::optional<std::string> m = bytes(row, "manifest")) {
            args.push_back("-in");
            args.push_back(file("manifest.json", *m));
        }
        Outcome o = runTool(args);
        std::optional<std::string> output = bytes(row, "output");
        expectOutcome(o, row, output);
        if (!output) continue;

        // What the marketplace recomputes from the signed file.
        const std::string payload = need(bytes(row, "payload"), "payload");
        // The canonical payload is taken again from the signed output, so it must not depend on
        // the integrity block that signing added.
        auto got = plugin::CanonicalManifestPayload(*output);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got.value(), payload);
        const crypto::Digest digest = crypto::sha256(payload);
        // The hex of the payload's SHA-256 must match the row and also the payload_sha256 written
        // into the output's integrity block.
        EXPECT_EQ(crypto::toHex(crypto::bytesView(digest)), need(text(row, "payload_sha256"), "payload_sha256"));

        auto doc = json::Document::parse(*output);
        ASSERT_TRUE(doc);
        const json::Value* integrity = doc.value().root().find("integrity");
        ASSERT_NE(integrity, nullptr);
        const json::Value* sigText = integrity->find("signature");
        const json::Value* keyId = integrity->find("key_id");
        const json::Value* sha = integrity->find("payload_sha256");
        const json::Value* alg = integrity->find("algorithm");
        ASSERT_TRUE(sigText && keyId && sha && alg);
        EXPECT_EQ(alg->text(), "Ed25519");
        EXPECT_EQ(sigText->text(), need(text(row, "signature"), "signature"));
        EXPECT_EQ(sha->text(), need(text(row, "payload_sha256"), "payload_sha256"));
        EXPECT_EQ(keyId->text(), need(bytes(row, "key_id"), "key_id"));

        const crypto::PublicKey pub = publicKey(need(text(row, "public_key"), "public_key"));
        const json::Value* ns = doc.value().root().find("metadata")->find("publisher")->find("id");
        // The key identifier in the file must be the one made from the publisher id in metadata
        // and the row's public key.
        EXPECT_EQ(plugin::KeyID(ns->text(), pub), keyId->text());
        EXPECT_TRUE(crypto::verify(pub, kPrefix + std::string(crypto::bytesView(digest)),
                                   signature(std::string(sigText->text()))));

        // The marketplace's check takes it.
        auto verified = plugin::VerifyManifest(*output, pub, plugin::VerifyOptions::AnyNamespace());
        EXPECT_TRUE(verified) << verified.error().message();

        // Signing the signed file again changes nothing.
        Outcome again = runTool({"sign-manifest", "-key", args[2], "-in", file("signed.json", *output)});
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(again.out, *output);
    }
}

// A number field's literal, or nullopt when absent.
std::optional<std::string> number(const json::Value& row, std::string_view name) {
    // The number is kept as its literal text, so a code is compared as written, for example "7",
    // with no conversion that could round it.
    const json::Value* v = row.find(name);
    if (v == nullptr) return std::nullopt;
    EXPECT_TRUE(v->isNumber()) << name;
    return std::string(v->literal());
}

TEST_F(Vectors, Verification) {
    auto f = load("verification.json");
    ASSERT_TRUE(f);
    for (const json::Value& row : rowsOf(*f, "reasons")) {
        const std::string code = need(number(row, "code"), "code");
        // Each reason code must map to the same name in the package and to the row's symbol in the
        // C interface.
        EXPECT_EQ(need(text(row, "name"), "name"), plugin::ReasonText(static_cast<plugin::Reason>(std::stoi(code))));
        // The C interface's name and class of the code.
        EXPECT_EQ(need(text(row, "symbol"), "symbol"), ferok_reason_name(std::stoi(code)));
        // ferok_reason_class gives an index into these four names. The ASSERT_GE stops the row
        // before a negative value could be used as an index.
        const char* const classes[] = {"ok", "upload", "caller", "library"};
        ASSERT_GE(ferok_reason_class(std::stoi(code)), 0) << code;
        EXPECT_EQ(need(text(row, "class"), "class"), classes[ferok_reason_class(std::stoi(code))]);
    }
    for (const json::Value& row : rowsOf(*f, "cases")) {
        SCOPED_TRACE(need(text(row, "name"), "name"));
        const std::optional<std::string> ns = bytes(row, "namespace");
        plugin::VerifyOptions options;
        // With no namespace in the row any namespace is accepted; otherwise the manifest's
        // namespace must equal the given one.
        if (ns) options.expectedNamespace = *ns;
        options.anyNamespace = !ns;
        auto got = plugin::VerifyManifest(need(bytes(row, "manifest"), "manifest"),
                                          publicKey(need(text(row, "public_key"), "public_key")), options);
        // A key_id means the manifest must be accepted with that identifier and the row must have
        // no error. Otherwise the message, the numeric code and the reason name must all match.
        if (std::optional<std::string> keyId = bytes(row, "key_id")) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(got.value(), *keyId);
            EXPECT_FALSE(bytes(row, "error"));
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), need(bytes(row, "error"), "error"));
            EXPECT_EQ(std::to_string(got.error().code()), need(number(row, "reason_code"), "reason_code"));
            EXPECT_EQ(plugin::ReasonText(plugin::ReasonOf(got.error())), need(text(row, "reason"), "reason"));
        }
    }
    for (const json::Value& row : rowsOf(*f, "public_keys")) {
        SCOPED_TRACE(need(text(row, "name"), "name"));
        // The public_key_bytes field decides which of the two is expected: a parsed key of exactly
        // those bytes, or a refusal with the row's message and code.
        auto got = plugin::ParsePublicKeyText(need(bytes(row, "text"), "text"));
        if (std::optional<std::string> key = bytes(row, "public_key_bytes")) {
            ASSERT_TRUE(got);
            EXPECT_EQ(crypto::bytesView(got.value()), *key);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), need(text(row, "error"), "error"));
            EXPECT_EQ(std::to_string(got.error().code()), need(number(row, "reason_code"), "reason_code"));
        }
    }
}

// Keyrings and peeks, through the package and through the library's C
// interface, which must agree with them byte for byte.
TEST_F(Vectors, KeyringAndPeek) {
    auto f = load("verification.json");
    ASSERT_TRUE(f);
    for (const json::Value& row : rowsOf(*f, "keyring")) {
        SCOPED_TRACE(need(text(row, "name"), "name"));
        std::vector<crypto::PublicKey> keys;
        const json::Value* texts = row.find("public_keys");
        ASSERT_TRUE(texts != nullptr && texts->isArray());
        for (const json::Value& t : texts->elements()) keys.push_back(publicKey(std::string(t.text())));
        const std::optional<std::string> ns = bytes(row, "namespace");
        const std::string manifest = need(bytes(row, "manifest"), "manifest");
        plugin::VerifyOptions options;
        if (ns) options.expectedNamespace = *ns;
        options.anyNamespace = !ns;
        auto got = plugin::VerifyManifestWithKeys(manifest, keys, options);

        ferok_keyring* ring = nullptr;
        ferok_verify_options* o = nullptr;
        ASSERT_EQ(ferok_keyring_new(&ring), FEROK_R_OK);
        ASSERT_EQ(ferok_verify_options_new(&o), FEROK_R_OK);
        // Every key is added to the C keyring in the row's order, so the key_index reported by
        // both interfaces refers to the same list.
        for (const crypto::PublicKey& k : keys) ASSERT_EQ(ferok_keyring_add(ring, k.data(), nullptr), FEROK_R_OK);
        if (ns) ASSERT_EQ(ferok_verify_options_set_namespace(o, ns->data(), ns->size()), FEROK_R_OK);
        else ASSERT_EQ(ferok_verify_options_accept_any_namespace(o), FEROK_R_OK);
        ferok_verification* v = nullptr;
        char* message = nullptr;
        // The message is copied into a std::string and freed right away, whatever the result. A
        // null message reads as "".
        const int r = ferok_verify_manifest_keyring(manifest.data(), manifest.size(), ring, o, &v, &message);
        const std::string cMessage = message == nullptr ? "" : message;
        ferok_free(message);

        if (std::optional<std::string> keyId = bytes(row, "key_id")) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(got.value().keyId, *keyId);
            // Both interfaces must report the same index into the keys and the same payload
            // digest, which is 32 bytes read through the C accessor.
            EXPECT_EQ(std::to_string(got.value().keyIndex), need(number(row, "key_index"), "key_index"));
            EXPECT_EQ(crypto::bytesView(got.value().payloadSha256), need(bytes(row, "payload_sha256"), "payload_sha256"));
            ASSERT_EQ(r, FEROK_R_OK) << cMessage;
            EXPECT_EQ(std::string(ferok_verification_key_id(v, nullptr)), *keyId);
            EXPECT_EQ(std::to_string(ferok_verification_key_index(v)), need(number(row, "key_index"), "key_index"));
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(ferok_verification_payload_sha256(v)), 32),
                      need(bytes(row, "payload_sha256"), "payload_sha256"));
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), need(bytes(row, "error"), "error"));
            EXPECT_EQ(std::to_string(got.error().code()), need(number(row, "reason_code"), "reason_code"));
            EXPECT_EQ(plugin::ReasonText(plugin::ReasonOf(got.error())), need(text(row, "reason"), "reason"));
            // On refusal the C function's return value is the same reason code the package
            // reports, and its message is the same text.
            EXPECT_EQ(std::to_string(r), need(number(row, "reason_code"), "reason_code"));
            EXPECT_EQ(cMessage, need(bytes(row, "error"), "error"));
        }
        // The handles are freed at the end of each row, which ran to completion, so the next row
        // starts with new ones.
        ferok_verification_free(v);
        ferok_verify_options_free(o);
        ferok_keyring_free(ring);
    }
    for (const json::Value& row : rowsOf(*f, "peek")) {
        SCOPED_TRACE(need(text(row, "name"), "name"));
        const std::string manifest = need(bytes(row, "manifest"), "manifest");
        auto got = plugin::PeekIntegrity(manifest);
        ferok_integrity* peek = nullptr;
        char* message = nullptr;
        // The C peek gives the key identifier, namespace and algorithm without checking the
        // signature; each must equal what the package's PeekIntegrity found.
        const int r = ferok_peek_integrity(manifest.data(), manifest.size(), nullptr, &peek, &message);
        const std::string cMessage = message == nullptr ? "" : message;
        ferok_free(message);
        if (std::optional<std::string> keyId = bytes(row, "key_id")) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(got.value().keyId, *keyId);
            EXPECT_EQ(got.value().ns, need(bytes(row, "peek_namespace"), "peek_namespace"));
            EXPECT_EQ(got.value().algorithm, need(bytes(row, "algorithm"), "algorithm"));
            ASSERT_EQ(r, FEROK_R_OK) << cMessage;
            EXPECT_EQ(std::string(ferok_integrity_key_id(peek, nullptr)), *keyId);
            EXPECT_EQ(std::string(ferok_integrity_namespace(peek, nullptr)), got.value().ns);
            EXPECT_EQ(std::string(ferok_integrity_algorithm(peek, nullptr)), got.value().algorithm);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), need(bytes(row, "error"), "error"));
            EXPECT_EQ(std::to_string(got.error().code()), need(number(row, "reason_code"), "reason_code"));
            EXPECT_EQ(std::to_string(r), need(number(row, "reason_code"), "reason_code"));
            EXPECT_EQ(cMessage, need(bytes(row, "error"), "error"));
        }
        ferok_integrity_free(peek);
    }
}

TEST_F(Vectors, WeakKeysAndSignatures) {
    auto f = load("weak_keys.json");
    ASSERT_TRUE(f);
    const auto rows = testutil::loadWeakVectors(FEROK_WEAK_VECTORS);
    ASSERT_FALSE(rows.empty());
    // These lists are loaded only to check that their names are unique; the rows themselves come
    // from the separate weak-vector loader.
    for (const char* list : {"public_keys", "manifests", "challenges"}) rowsOf(*f, list);  // names unique
    for (const testutil::WeakVector& v : rows) {
        SCOPED_TRACE(v.list + ": " + v.name);
        // got stays in its default state when the call succeeds, which reads here as reason code 0
        // and an empty message, so one comparison covers success and refusal rows alike.
        Status got;
        std::string keyId;
        if (v.list == "public_keys") {
            auto key = plugin::ParsePublicKeyText(v.text);
            // A key that parses must equal the row's key exactly; keyId stays "" for this list.
            if (!key) got = key.error();
            else EXPECT_EQ(key.value(), v.publicKey);
        } else if (v.list == "manifests") {
            auto id = plugin::VerifyManifest(v.manifest, v.publicKey, plugin::VerifyOptions::AnyNamespace());
            if (!id) got = id.error();
            else keyId = id.value();
        } else {
            // Passing no namespace lets the challenge be checked whatever its namespace.
            auto id = plugin::VerifyChallenge(v.challenge, v.signature, v.publicKey, std::nullopt);
            if (!id) got = id.error();
            else keyId = id.value();
        }
        // The reason code, the message and the key identifier are compared on every row, so a row
        // expecting a refusal must also give an empty keyId.
        EXPECT_EQ(got.ok() ? 0 : got.error().code(), v.reasonCode);
        EXPECT_EQ(got.ok() ? "" : got.error().message(), v.error);
        EXPECT_EQ(keyId, v.keyId);
    }
}

// Sealed challenges: each seal remade from its inputs (with the nonce
// given), and each answer checked through the package and the C interface.
TEST_F(Vectors, SealedChallenges) {
    auto f = load("sealed_challenges.json");
    ASSERT_TRUE(f);
    // The file's seal domain must equal the package's constant, so the vectors and the code seal
    // under the same domain.
    EXPECT_EQ(need(text(f->doc.root(), "domain"), "domain"), plugin::kChallengeSealDomain);
    for (const json::Value& row : rowsOf(*f, "made")) {
        SCOPED_TRACE(need(text(row, "name"), "name"));
        const crypto::PublicKey key = publicKey(need(text(row, "public_key"), "public_key"));
        const std::string ns = need(bytes(row, "namespace"), "namespace");
        // The nonce comes from the row, so the seal is deterministic and can be compared byte for
        // byte with issuer_data.
        auto seal = plugin::SealedIssuerData(ns, key, need(bytes(row, "service_key"), "service_key"),
                                             std::stoll(need(number(row, "not_after"), "not_after")),
                                             need(bytes(row, "nonce"), "nonce"));
        ASSERT_TRUE(seal) << seal.error().message();
        EXPECT_EQ(seal.value(), need(bytes(row, "issuer_data"), "issuer_data"));
        auto challenge = plugin::MakeChallenge(ns, key, seal.value());
        ASSERT_TRUE(challenge) << challenge.error().message();
        EXPECT_EQ(challenge.value().bytes, need(bytes(row, "challenge"), "challenge"));
        // The expiry time read back from the seal must be the not_after it was made with.
        EXPECT_EQ(plugin::SealNotAfter(seal.value()), std::stoll(need(number(row, "not_after"), "not_after")));
    }
    for (const json::Value& row : rowsOf(*f, "checks")) {
        SCOPED_TRACE(need(text(row, "name"), "name"));
        const crypto::PublicKey key = publicKey(need(text(row, "public_key"), "public_key"));
        const std::string ns = need(bytes(row, "namespace"), "namespace");
        const std::string serviceKey = need(bytes(row, "service_key"), "service_key");
        const std::string challenge = need(bytes(row, "challenge"), "challenge");
        const std::string sig = need(bytes(row, "signature"), "signature");
        // The row's "now" replaces the clock, so expired and still-valid seals give fixed results
        // on every run.
        const int64_t now = std::stoll(need(number(row, "now"), "now"));
        auto got = plugin::VerifySealedChallenge(challenge, sig, key, ns, serviceKey, now);
        // Turns a string's characters into the unsigned byte pointer the C interface takes,
        // without copying.
        auto u = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
        ferok_verification* v = nullptr;
        char* message = nullptr;
        // The C call gets the same challenge, signature, key, namespace, service key and time as
        // the package call, and its result is compared with the package's below.
        const int r = ferok_verify_sealed_challenge(u(challenge), challenge.size(), u(sig), sig.size(), key.data(),
                                                    ns.data(), ns.size(), u(serviceKey), serviceKey.size(), now, &v,
                                                    &message);
        const std::string cMessage = message == nullptr ? "" : message;
        ferok_free(message);
        if (std::optional<std::string> keyId = bytes(row, "key_id")) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(got.value(), *keyId);
            ASSERT_EQ(r, FEROK_R_OK) << cMessage;
            EXPECT_EQ(std::string(ferok_verification_key_id(v, nullptr)), *keyId);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), need(bytes(row, "error"), "error"));
            EXPECT_EQ(std::to_string(got.error().code()), need(number(row, "reason_code"), "reason_code"));
            EXPECT_EQ(plugin::ReasonText(plugin::ReasonOf(got.error())), need(text(row, "reason"), "reason"));
            EXPECT_EQ(std::to_string(r), need(number(row, "reason_code"), "reason_code"));
            EXPECT_EQ(cMessage, need(bytes(row, "error"), "error"));
        }
        ferok_verification_free(v);
    }
}

// An encrypted key file cannot be read through the tool without a
// terminal; the rows are replayed against the reading withKey does, with
// the passphrase given, and each file is rebuilt from its inputs.
TEST_F(Vectors, EncryptedKeyFiles) {
    auto f = load("encrypted_keys.json");
    ASSERT_TRUE(f);
    // This lambda hides the free number() above inside this test and returns the value as an
    // unsigned integer. A missing or non-number field is a failure and reads as 0.
    auto number = [](const json::Value& row, std::string_view name) -> uint64_t {
        const json::Value* v = row.find(name);
        EXPECT_TRUE(v != nullptr && v->isNumber()) << name;
        return v != nullptr && v->isNumber() ? std::stoull(std::string(v->literal())) : 0;
    };
    for (const json::Value& row : rowsOf(*f, "cases")) {
        SCOPED_TRACE(need(text(row, "name"), "name"));
        const std::string passphrase = need(bytes(row, "passphrase"), "passphrase");
        const std::string content = need(text(row, "key_file"), "key_file");
        const std::string seedBytes = need(bytes(row, "seed"), "seed");
        ASSERT_EQ(seedBytes.size(), crypto::kSeedSize);

        crypto::Seed seed;
        // The file is read with the row's passphrase, giving the seed that the tool would read
        // only after prompting at a terminal.
        ASSERT_TRUE(keyfile::SeedFromFileWith(content, passphrase, seed));
        EXPECT_EQ(seed.view(), seedBytes);
        crypto::PrivateKey key;
        ASSERT_TRUE(crypto::privateKeyFromSeed(seed, key));
        EXPECT_EQ(base64url::encode(crypto::bytesView(crypto::publicKeyOf(key))),
                  need(text(row, "public_key"), "public_key"));

        // The file's cost parameters come from the row and are narrowed to the widths Params
        // holds, so the file can be rebuilt with the same settings.
        const keyfile::Params params{static_cast<uint8_t>(number(row, "log2_n")),
                                     static_cast<uint32_t>(number(row, "r")),
                                     static_cast<uint32_t>(number(row, "p"))};
        const std::string salt = need(bytes(row, "salt"), "salt");
        const std::string nonce = need(bytes(row, "nonce"), "nonce");
        ASSERT_EQ(salt.size(), keyfile::kSaltSize);
        ASSERT_EQ(nonce.size(), crypto::kAeadNonceSize);
        // The salt and nonce were checked for their exact sizes above, so each copy fills its
        // array exactly.
        std::array<uint8_t, keyfile::kSaltSize> s{};
        crypto::AeadNonce n{};
        std::copy(salt.begin(), salt.end(), s.begin());
        std::copy(nonce.begin(), nonce.end(), n.begin());
        auto made = keyfile::EncryptWith(seed, passphrase, params, s, n);
        ASSERT_TRUE(made);
        // Encrypting again with the same seed, passphrase, parameters, salt and nonce must give
        // the very same file text and sealed bytes.
        EXPECT_EQ(keyfile::Format(made.value()), content);
        EXPECT_EQ(crypto::bytesView(made.value().sealed), need(bytes(row, "sealed"), "sealed"));
    }
    // Each refusal row must fail to give a seed, with exactly the row's error message.
    for (const json::Value& row : rowsOf(*f, "refusals")) {
        SCOPED_TRACE(need(text(row, "name"), "name"));
        crypto::Seed seed;
        Status s = keyfile::SeedFromFileWith(need(bytes(row, "content"), "content"),
                                             need(bytes(row, "passphrase"), "passphrase"), seed);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), need(text(row, "error"), "error"));
    }
}

}  // namespace
}  // namespace ferok::cli
