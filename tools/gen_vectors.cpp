// gen_vectors: remakes the conformance vectors in testdata/vectors/ from
// fixed seeds and the case inputs listed below. Every expected value is
// what this implementation gives (the tool run in process, through
// ferok::cli::run), so a change of behaviour shows up as a diff of the
// vector files. The format is described in testdata/vectors/README.md.
//
// Usage: gen_vectors SOURCE_DIR [OUT_DIR]
// writes OUT_DIR (by default SOURCE_DIR/testdata/vectors) /*.json.

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base64url/base64url.hpp"
#include "crypto/crypto.hpp"
#include "crypto/strict.hpp"
#include "json/json.hpp"
#include "keyfile/keyfile.hpp"
#include "main.hpp"
#include "osfile/osfile.hpp"
#include "plugin/manifest.hpp"
#include "plugin/plugin.hpp"
#include "plugin/reason.hpp"
#include "plugin/verify.hpp"

namespace {

using namespace ferok;

[[noreturn]] void die(const std::string& why) {
    std::cerr << "gen_vectors: " << why << "\n";
    std::exit(1);
}

// ---- bytes ----

std::string fromHex(std::string_view h) {
    if (h.size() % 2 != 0) die("odd hex length: " + std::string(h));
    auto nibble = [&](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        die("bad hex digit in " + std::string(h));
    };
    std::string out;
    for (size_t i = 0; i < h.size(); i += 2)
        out.push_back(static_cast<char>(nibble(h[i]) << 4 | nibble(h[i + 1])));
    return out;
}

// Well-formed UTF-8: shortest forms, no surrogates, nothing above U+10FFFF.
// Written here rather than taken from the JSON library so that the choice
// between a text and a hex field does not rest on the code under test.
bool wellFormedUtf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size(), i = 0;
    while (i < n) {
        unsigned c = p[i];
        size_t len;
        unsigned cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (n - i < len) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (p[i + k] & 0x3F);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

std::string be32(uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 255),
            static_cast<char>((n >> 8) & 255), static_cast<char>(n & 255)};
}

// ---- a small JSON writer that keeps members in the order given ----

struct J {
    enum Kind { kString, kNumber, kArray, kObject } kind = kObject;
    std::string s;
    std::vector<J> items;
    // Object members in order: names[i] is the name of values[i].
    std::vector<std::string> names;
    std::vector<J> values;

    static J str(std::string v) {
        J j;
        j.kind = kString;
        j.s = std::move(v);
        return j;
    }
    static J number(long long n) {
        J j;
        j.kind = kNumber;
        j.s = std::to_string(n);
        return j;
    }
    static J array() {
        J j;
        j.kind = kArray;
        return j;
    }
    J& set(std::string name, J v) {
        names.push_back(std::move(name));
        values.push_back(std::move(v));
        return *this;
    }
    J& set(std::string name, std::string v) { return set(std::move(name), str(std::move(v))); }
    J& set(std::string name, const char* v) { return set(std::move(name), str(v)); }
    // A byte field: as text when the bytes are well-formed UTF-8, otherwise
    // as NAME_hex.
    J& bytes(const std::string& name, std::string_view b) {
        if (wellFormedUtf8(b)) return set(name, std::string(b));
        return set(name + "_hex", crypto::toHex(b));
    }
    J& hex(const std::string& name, std::string_view b) { return set(name + "_hex", crypto::toHex(b)); }
};

void quote(std::string_view s, std::string& out) {
    static constexpr char k[] = "0123456789abcdef";
    out.push_back('"');
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            out += "\\u00";
            out.push_back(k[c >> 4]);
            out.push_back(k[c & 15]);
        } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
}

void write(const J& j, int indent, std::string& out) {
    const std::string pad(static_cast<size_t>(indent) * 2, ' ');
    const std::string inner(static_cast<size_t>(indent + 1) * 2, ' ');
    switch (j.kind) {
        case J::kString:
            quote(j.s, out);
            return;
        case J::kNumber:
            out += j.s;
            return;
        case J::kArray:
            if (j.items.empty()) {
                out += "[]";
                return;
            }
            out += "[\n";
            for (size_t i = 0; i < j.items.size(); ++i) {
                out += inner;
                write(j.items[i], indent + 1, out);
                out += i + 1 < j.items.size() ? ",\n" : "\n";
            }
            out += pad + "]";
            return;
        case J::kObject:
            if (j.names.empty()) {
                out += "{}";
                return;
            }
            out += "{\n";
            for (size_t i = 0; i < j.names.size(); ++i) {
                out += inner;
                quote(j.names[i], out);
                out += ": ";
                write(j.values[i], indent + 1, out);
                out += i + 1 < j.names.size() ? ",\n" : "\n";
            }
            out += pad + "}";
            return;
    }
}

// ---- running the tool ----

std::string gDir;  // scratch folder for key and manifest files

struct Outcome {
    int status;
    std::string out, err;
};

Outcome runTool(const std::vector<std::string>& args) {
    ferok::StringSink out, err;
    const int status = cli::run(args, out, err);
    return {status, out.data(), err.data()};
}

std::string scratch(const std::string& name, std::string_view content) {
    const std::string path = gDir + "/" + name;
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!f) die("cannot write " + path);
    f.close();
    // As keygen makes key files: no warning that others can read it.
    ::chmod(path.c_str(), 0600);
    return path;
}

// The message of a status-1 outcome, without "ferok-plugin: " and the line feed.
std::string failureOf(const Outcome& o, const std::string& what) {
    const std::string prefix = "ferok-plugin: ";
    if (o.status != 1 || !o.out.empty() || o.err.compare(0, prefix.size(), prefix) != 0 ||
        o.err.back() != '\n')
        die(what + ": unexpected outcome " + std::to_string(o.status) + " " + o.err);
    return o.err.substr(prefix.size(), o.err.size() - prefix.size() - 1);
}

// Every vector file starts with its format name; a reader refuses others.
J fileHeader() {
    J root;
    root.set("format", "ferok-plugin-vectors/1");
    return root;
}

// ---- keys ----

struct Key {
    std::string name;
    std::string seed;  // 32 bytes
    std::string keyFile() const { return base64url::encode(seed) + "\n"; }
    std::string pubText;   // filled in by the tool
    crypto::PublicKey pub{};
};

crypto::PublicKey pubOf(std::string_view text) {
    auto b = base64url::decode(text);
    if (!b || b->size() != crypto::kPublicKeySize) die("bad public key text " + std::string(text));
    crypto::PublicKey p{};
    std::copy(b->begin(), b->end(), p.begin());
    return p;
}

std::vector<Key> makeKeys() {
    std::vector<Key> keys = {
        {"rfc8032-test1", fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"), "", {}},
        {"rfc8032-test2", fromHex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"), "", {}},
        {"rfc8032-test3", fromHex("c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7"), "", {}},
        {"zero-seed", std::string(32, '\0'), "", {}},
        {"ff-seed", std::string(32, '\xff'), "", {}},
    };
    for (Key& k : keys) {
        Outcome o = runTool({"pubkey", "-key", scratch("key", k.keyFile())});
        if (o.status != 0 || o.out.size() != 44) die("pubkey of " + k.name + ": " + o.err);
        k.pubText = o.out.substr(0, 43);
        k.pub = pubOf(k.pubText);
    }
    return keys;
}

const std::vector<std::string> kNamespaces = {
    "", "acme", "acme-tools", "a:b", ":", "ns:with:colons ü", "日本語", "Ünïcödé 😀", "with space",
};

J keysFile(const std::vector<Key>& keys, const std::string& rfcPath) {
    J root = fileHeader();
    root.set("description",
             "Ed25519 as the tools use it (RFC 8032 section 7.1, TEST 1 to TEST 3), and for fixed "
             "seeds: the key file text, the public key text that `pubkey` prints, and the key "
             "identifier of that key in several namespaces");

    J ed = J::array();
    std::ifstream in(rfcPath);
    if (!in) die("cannot read " + rfcPath);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string seedHex, pubHex, msgHex, sigHex;
        words >> seedHex >> pubHex >> msgHex >> sigHex;
        if (msgHex == "-") msgHex.clear();
        const std::string seedBytes = fromHex(seedHex), msg = fromHex(msgHex), sig = fromHex(sigHex);

        crypto::Seed seed;
        std::copy(seedBytes.begin(), seedBytes.end(), seed.data());
        crypto::PrivateKey key;
        if (!crypto::privateKeyFromSeed(seed, key)) die("key derivation failed");
        const crypto::PublicKey pub = crypto::publicKeyOf(key);
        if (crypto::toHex(crypto::bytesView(pub)) != pubHex) die("RFC 8032 public key mismatch: " + pubHex);
        auto mine = crypto::sign(key, msg);
        if (!mine || crypto::toHex(crypto::bytesView(mine.value())) != sigHex)
            die("RFC 8032 signature mismatch: " + sigHex);

        ++n;
        J row;
        row.set("name", "RFC 8032 section 7.1 TEST " + std::to_string(n));
        row.set("seed_hex", seedHex);
        row.set("public_key_hex", pubHex);
        row.set("message_hex", msgHex);
        row.set("signature_hex", sigHex);
        ed.items.push_back(std::move(row));
    }
    if (n != 3) die("expected 3 RFC 8032 vectors in " + rfcPath);
    root.set("ed25519", std::move(ed));

    J rows = J::array();
    for (const Key& k : keys) {
        J row;
        row.set("name", k.name);
        row.hex("seed", k.seed);
        row.set("key_file", k.keyFile());
        row.set("public_key", k.pubText);
        row.hex("public_key_bytes", crypto::bytesView(k.pub));
        J ids = J::array();
        for (const std::string& ns : kNamespaces) {
            J id;
            id.bytes("namespace", ns);
            id.bytes("key_id", plugin::KeyID(ns, k.pub));
            ids.items.push_back(std::move(id));
        }
        row.set("key_ids", std::move(ids));
        rows.items.push_back(std::move(row));
    }
    root.set("keys", std::move(rows));
    return root;
}

// ---- key files ----

J keyFilesFile(const std::vector<Key>& keys) {
    const std::string s1 = base64url::encode(keys[0].seed);
    const std::string s3 = base64url::encode(keys[2].seed);
    const std::string priv64 = base64url::encode(keys[0].seed + std::string(crypto::bytesView(keys[0].pub)));
    const std::string padded = base64url::encode(keys[0].seed + "x");  // 44 characters
    std::string standard = s1;
    for (char& c : standard) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"line feed ending", s1 + "\n"},
        {"no line feed", s1},
        {"crlf ending", s1 + "\r\n"},
        {"another seed", s3 + "\n"},
        {"seed of zeros", keys[3].keyFile()},
        {"surrounding blank lines and spaces", "\n\n  " + s1 + "  \n\n"},
        {"ascii white space", "\t\v\f\r " + s1 + " \f\v\t"},
        {"unicode white space", "\xc2\xa0\xe3\x80\x80\xe2\x80\xa8" + s1 + "\xc2\x85\xe1\x9a\x80\xe2\x81\x9f"},
        {"U+2000 to U+200A, U+2029, U+202F around",
         "\xe2\x80\x80\xe2\x80\x8a\xe2\x80\xa9" + s1 + "\xe2\x80\xaf"},
        {"crlf inside", s1.substr(0, 20) + "\r\n" + s1.substr(20)},
        {"line feeds inside", s1.substr(0, 10) + "\n" + s1.substr(10, 10) + "\n\n" + s1.substr(20) + "\n"},
        {"carriage return inside", s1.substr(0, 5) + "\r" + s1.substr(5)},
        {"low bits of the last character differ (B)", s1.substr(0, 42) + "B\n"},
        {"low bits of the last character differ (C)", s1.substr(0, 42) + "C\n"},
        {"low bits of the last character differ (D)", s1.substr(0, 42) + "D\n"},
        {"pad character", s1 + "=\n"},
        {"pad characters", s1 + "==\n"},
        {"64-byte private key (86 characters)", priv64 + "\n"},
        {"33 bytes (44 characters)", padded + "\n"},
        {"empty", ""},
        {"only a line feed", "\n"},
        {"only white space", " \n\r\n"},
        {"byte-order mark", "\xef\xbb\xbf" + s1 + "\n"},
        {"zero-width no-break space at the end", s1 + "\xef\xbb\xbf"},
        {"zero-width space (not white space)", "\xe2\x80\x8b" + s1},
        {"information separator (not white space)", "\x1c" + s1},
        {"NUL after the text", s1 + std::string(1, '\0')},
        {"space inside", s1.substr(0, 20) + " " + s1.substr(20)},
        {"tab inside", s1.substr(0, 20) + "\t" + s1.substr(20)},
        {"one character short", s1.substr(0, 42)},
        {"one character long", s1 + "A"},
        {"two lines of seeds", s1 + "\n" + s3 + "\n"},
        {"standard alphabet", standard},
        {"cut utf-8 white space", "\xe2\x80" + s1},
        {"latin-1 no-break space", "\xa0" + s1},
        {"quoted", "\"" + s1 + "\"\n"},
    };
    J root = fileHeader();
    root.set("description",
             "Key file contents and what `pubkey -key FILE` makes of them: the public key text "
             "or the error message");
    J rows = J::array();
    for (const auto& [name, content] : cases) {
        Outcome o = runTool({"pubkey", "-key", scratch("key", content)});
        J row;
        row.set("name", name);
        row.bytes("content", content);
        if (o.status == 0) {
            if (!o.err.empty() || o.out.size() != 44) die(name + ": odd pubkey output");
            row.set("public_key", o.out.substr(0, 43));
        } else {
            row.set("error", failureOf(o, name));
        }
        rows.items.push_back(std::move(row));
    }
    root.set("cases", std::move(rows));
    return root;
}

// ---- challenges ----

std::string join(const std::vector<std::string>& fields) {
    std::vector<std::string_view> views(fields.begin(), fields.end());
    auto joined = plugin::JoinFields(views);
    if (!joined) die("cannot join fields");
    return *joined;
}

std::string challengeFor(const std::string& ns, const Key& k, const std::string& issuer = "nonce-123") {
    return join({std::string(plugin::kChallengeDomainTag), ns, plugin::KeyID(ns, k.pub), k.pubText, issuer});
}

J challengesFile(const std::vector<Key>& keys) {
    const Key& k1 = keys[0];
    const Key& k2 = keys[1];
    const std::string tag(plugin::kChallengeDomainTag);
    const std::string ok = challengeFor("acme", k1);
    const std::string b64 = base64url::encode(ok);
    std::string issuerBytes;
    for (int i = 0; i < 256; ++i) issuerBytes.push_back(static_cast<char>(i));
    // The same key as other text: the two data-free bits of the last
    // character set.
    std::string lowBits = k1.pubText;
    {
        static constexpr char kAlphabet[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        const size_t v = std::string_view(kAlphabet).find(k1.pubText.back());
        lowBits.back() = kAlphabet[v | 3];
        if (lowBits == k1.pubText) die("public key text has its free bits set");
    }
    std::string upperId = plugin::KeyID("acme", k1.pub);
    for (char& c : upperId)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');

    struct Case {
        std::string name;
        const Key* key;
        bool hasMessage;
        std::string message;
        std::string challenge;  // the decoded bytes, when the message is base64url
    };
    auto with = [](std::string name, const Key& k, std::string challenge) {
        std::string m = base64url::encode(challenge);
        return Case{std::move(name), &k, true, std::move(m), std::move(challenge)};
    };
    auto text = [](std::string name, const Key& k, std::string message, std::string challenge = "") {
        return Case{std::move(name), &k, true, std::move(message), std::move(challenge)};
    };
    const std::vector<Case> cases = {
        with("valid", k1, ok),
        with("valid for the second key", k2, challengeFor("acme", k2)),
        text("padded", k1, b64 + "==", ok),
        text("one pad character", k1, b64 + "=", ok),
        text("spaces and a trailing line feed", k1, "  " + b64 + "\n", ok),
        text("crlf after", k1, b64 + "\r\n", ok),
        text("tabs around", k1, "\t" + b64 + "\t", ok),
        text("unicode white space around", k1, "\xc2\xa0\xe3\x80\x80" + b64 + "\xe2\x80\xa8\xc2\x85", ok),
        text("line breaks inside", k1, b64.substr(0, 10) + "\r\n" + b64.substr(10, 30) + "\n" + b64.substr(40), ok),
        text("space after the padding is trimmed first", k1, b64 + "= ", ok),
        with("empty namespace", k1, challengeFor("", k1)),
        with("namespace with a colon", k1, challengeFor("a:b", k1)),
        with("namespace that is a colon", k1, challengeFor(":", k1)),
        with("non-ascii namespace", k1, challengeFor("Ünïcödé 😀", k1)),
        with("namespace with a line feed", k1, challengeFor("a\nb", k1)),
        with("namespace that is not utf-8", k1, challengeFor("\xff\xfe", k1)),
        with("empty issuer data", k1, challengeFor("acme", k1, "")),
        with("binary issuer data", k1, challengeFor("acme", k1, issuerBytes)),
        with("long issuer data", k1, challengeFor("acme", k1, std::string(5000, 'n'))),
        with("issuer data that is a challenge", k1, challengeFor("acme", k1, ok)),
        Case{"no message", &k1, false, "", ""},
        text("empty", k1, ""),
        text("only white space", k1, " \n\t"),
        text("only padding", k1, "=="),
        text("not base64url", k1, "abc$"),
        text("standard alphabet", k1, "ab+/"),
        text("standard alphabet in a challenge", k1, [&] {
            std::string s = b64;
            for (char& c : s) {
                if (c == '-') c = '+';
                if (c == '_') c = '/';
            }
            return s == b64 ? s + "+" : s;
        }()),
        text("impossible length", k1, "A"),
        text("one character more", k1, b64 + "A"),
        text("padding inside", k1, b64.substr(0, 8) + "=" + b64.substr(8)),
        text("space inside", k1, b64.substr(0, 8) + " " + b64.substr(8)),
        text("space before the padding", k1, b64 + " ="),
        text("byte-order mark before", k1, "\xef\xbb\xbf" + b64),
        text("zero-width space after", k1, b64 + "\xe2\x80\x8b"),
        text("information separator after (not white space)", k1, b64 + "\x1c"),
        text("not utf-8", k1, "\xff" + b64),
        text("three zero bytes", k1, "AAAA", std::string(3, '\0')),
        text("one empty field", k1, "AAAAAA", std::string(4, '\0')),
        with("one extra byte", k1, ok + "x"),
        with("one byte short", k1, ok.substr(0, ok.size() - 1)),
        with("length of all ones", k1, be32(uint32_t(tag.size())) + tag + be32(0xFFFFFFFFu) + "acme"),
        with("length prefix cut short", k1, ok + std::string(2, '\0')),
        with("four fields", k1, join({tag, "acme", plugin::KeyID("acme", k1.pub), k1.pubText})),
        with("six fields", k1, ok + be32(0)),
        with("fields in another order", k1, join({tag, plugin::KeyID("acme", k1.pub), "acme", k1.pubText, "n"})),
        with("empty tag", k1, join({"", "acme", plugin::KeyID("acme", k1.pub), k1.pubText, "n"})),
        with("tag with a line feed", k1, join({tag + "\n", "acme", plugin::KeyID("acme", k1.pub), k1.pubText, "n"})),
        with("other tag version", k1,
             join({"ferok-market-publisher-key-possession/v2", "acme", plugin::KeyID("acme", k1.pub), k1.pubText, "n"})),
        with("upper-case tag", k1,
             join({"FEROK-MARKET-PUBLISHER-KEY-POSSESSION/V1", "acme", plugin::KeyID("acme", k1.pub), k1.pubText, "n"})),
        with("another key of the publisher", k1, challengeFor("acme", k2)),
        with("another namespace's key identifier", k1,
             join({tag, "acme", plugin::KeyID("other", k1.pub), k1.pubText, "n"})),
        with("key identifier of another key", k1,
             join({tag, "acme", plugin::KeyID("acme", k2.pub), k1.pubText, "n"})),
        with("key identifier in upper-case hex", k1, join({tag, "acme", upperId, k1.pubText, "n"})),
        with("key identifier without the namespace", k1,
             join({tag, "acme", plugin::KeyID("", k1.pub), k1.pubText, "n"})),
        with("public key as padded text", k1,
             join({tag, "acme", plugin::KeyID("acme", k1.pub), k1.pubText + "=", "n"})),
        with("public key text with the free bits set", k1,
             join({tag, "acme", plugin::KeyID("acme", k1.pub), lowBits, "n"})),
        with("public key as raw bytes", k1,
             join({tag, "acme", plugin::KeyID("acme", k1.pub), std::string(crypto::bytesView(k1.pub)), "n"})),
        with("wrong tag is reported before the wrong key", k1, join({"x", "acme", "y", k2.pubText, "n"})),
    };

    J root = fileHeader();
    root.set("description",
             "Seller-site challenge messages and what `sign-challenge -key KEY -message MSG` makes "
             "of them: the signature text or the error message");
    J rows = J::array();
    for (const Case& c : cases) {
        std::vector<std::string> args = {"sign-challenge", "-key", scratch("key", c.key->keyFile())};
        if (c.hasMessage) {
            args.push_back("-message");
            args.push_back(c.message);
        }
        Outcome o = runTool(args);
        J row;
        row.set("name", c.name);
        row.set("key_file", c.key->keyFile());
        row.set("public_key", c.key->pubText);
        if (c.hasMessage) row.bytes("message", c.message);
        // The bytes the message stands for, whenever it is base64url at all.
        std::string challenge = c.challenge;
        if (auto decoded = plugin::DecodeChallengeText(c.message); decoded) {
            if (!challenge.empty() && challenge != decoded.value()) die(c.name + ": challenge bytes differ");
            challenge = decoded.value();
        } else if (!challenge.empty()) {
            die(c.name + ": message does not decode");
        }
        if (!challenge.empty()) row.hex("challenge", challenge);
        if (o.status == 0) {
            if (!o.err.empty() || o.out.size() != 87) die(c.name + ": odd sign-challenge output");
            if (challenge.empty()) die(c.name + ": signed without challenge bytes");
            row.set("signature", o.out.substr(0, 86));
        } else {
            row.set("error", failureOf(o, c.name));
        }
        rows.items.push_back(std::move(row));
    }
    root.set("cases", std::move(rows));
    return root;
}

// ---- manifests ----

// The string value of path a.b.c in doc, or die.
std::string member(const json::Value& v, std::initializer_list<std::string_view> path) {
    const json::Value* at = &v;
    for (std::string_view name : path) {
        at = at->find(name);
        if (at == nullptr) die("signed output lacks " + std::string(name));
    }
    return std::string(at->text());
}

J manifestsFile(const std::vector<Key>& keys) {
    const Key& k1 = keys[0];
    const Key& k2 = keys[1];
    const Key& k3 = keys[2];
    const std::string meta = R"("metadata":{"publisher":{"id":"acme"}})";
    const std::string minimal = "{" + meta + "}";
    const std::string typical = R"({
  "schema": "ferok-plugin/v1",
  "name": "image-resize",
  "version": "2.4.0",
  "metadata": {
    "publisher": {
      "id": "acme-tools",
      "display_name": "Acme Tools Ltd."
    },
    "license": "MIT",
    "keywords": ["image", "resize", "thumbnail"]
  },
  "entry": {"command": ["bin/image-resize", "--serve"], "env": {}},
  "files": [
    {"path": "bin/image-resize", "sha256": "5f70bf18a086007016e948b04aed3b82103a36bea41755b6cddfaf10ace3c6ef"},
    {"path": "README.md", "sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}
  ],
  "permissions": [],
  "description": "Resizes images.\nSupports PNG & JPEG <8 bit>."
}
)";
    const std::string typicalReordered =
        R"({"description":"Resizes images.\u000aSupports PNG \u0026 JPEG \u003c8 bit\u003e.","permissions":[],)"
        R"("files":[{"sha256":"5f70bf18a086007016e948b04aed3b82103a36bea41755b6cddfaf10ace3c6ef","path":"bin\/image-resize"},)"
        R"({"sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","path":"README.md"}],)"
        R"("entry":{"env":{},"command":["bin/image-resize","--serve"]},"version":"2.4.0","name":"image-resize",)"
        R"("schema":"ferok-plugin/v1","integrity":{"algorithm":"Ed25519","key_id":"old","signature":"old"},)"
        R"("metadata":{"keywords":["image","resize","thumbnail"],"license":"MIT",)"
        R"("publisher":{"display_name":"Acme Tools Ltd.","id":"acme-tools"}}})";
    const std::string escapes =
        R"({"metadata":{"publisher":{"id":"ns:with:colons ü"}},"integrity":{"algorithm":"old","signature":"x"},)"
        R"("ctl":"\u0000\u0001\b\t\n\u000b\f\r\u001f\u007f","html":"<a href=\"x\">&amp;</a>","seps":"\u2028\u2029",)"
        R"("slash":"\/","pair":"\ud83d\ude00","lone":"\ud800x\udc00","dup":{"a":"1"},"dup":{"b":"2"},)"
        R"("<&>":"names are escaped too","\u00e9":"","":"empty name","nested":[[[[{"deep":[{},[],""]}]]]],)"
        R"("B":"upper","a":"lower","ä":"umlaut","unicode":"日本語 😀")"
        "}";
    std::string nested50 = "{" + meta + ",\"n\":";
    for (int i = 0; i < 50; ++i) nested50 += i % 2 ? "{\"k\":" : "[";
    nested50 += "\"leaf\"";
    for (int i = 49; i >= 0; --i) nested50 += i % 2 ? "}" : "]";
    nested50 += "}";
    std::string tooDeep = "{" + meta + ",\"x\":";
    for (int i = 0; i < 10000; ++i) tooDeep += "[";
    // The object and 9999 arrays are exactly the nesting limit: this input
    // is read up to its end. (Signed, it would be indented to about 100 MB.)
    std::string deepest = "{" + meta + ",\"x\":";
    for (int i = 0; i < 9999; ++i) deepest += "[";

    struct Case {
        std::string name;
        const Key* key;  // nullptr: no -key flag
        bool hasManifest;
        std::string manifest;
        bool badKey = false;
    };
    auto m = [](std::string name, const Key& k, std::string manifest) {
        return Case{std::move(name), &k, true, std::move(manifest)};
    };
    const std::vector<Case> cases = {
        m("minimal", k1, minimal),
        m("minimal, second key", k2, minimal),
        m("minimal, third key", k3, minimal),
        m("typical", k1, typical),
        m("typical, second key", k2, typical),
        m("typical reordered, re-escaped, with an old integrity block", k1, typicalReordered),
        m("escapes, controls, separators, duplicates, surrogates", k1, escapes),
        m("html characters", k1, "{" + meta + R"(,"h":"<script>&lt;</script>","<>&":"&"})"),
        m("line and paragraph separators raw", k1, "{" + meta + ",\"s\":\"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c\"}"),
        m("DEL and C1 controls raw", k1, "{" + meta + ",\"s\":\"\x7f\xc2\x80\xc2\x9f\"}"),
        m("every short escape", k1, "{" + meta + R"(,"s":"\"\\\/\b\f\n\r\t"})"),
        m("upper-case hex escapes", k1, "{" + meta + R"(,"s":"\u00E9\u00c9\uABCD"})"),
        m("escaped names sort by their text", k1,
          "{" + meta + R"(,"\u0062":"b","a":"a","\u0041":"A","_":"_","\u00e9":"e","~":"t","\ud83d\ude00":"s","\uffff":"f"})"),
        m("names sort by utf-8 bytes, not utf-16 units", k1,
          "{" + meta + ",\"\xef\xbd\xa1\":\"U+FF61\",\"\xf0\x9f\x98\x80\":\"U+1F600\"}"),
        m("empty name and empty string", k1, "{" + meta + R"(,"":""})"),
        m("empty containers", k1, "{" + meta + R"(,"a":[],"o":{},"aa":[[]],"oo":{"":{}},"ao":[{}]})"),
        m("arrays keep their order", k1, "{" + meta + R"(,"a":["z","a","m",["y","b"]]})"),
        m("nested fifty levels", k1, nested50),
        m("integrity nested deeper stays", k1, "{" + meta + R"(,"x":{"integrity":"kept"}})"),
        m("a member named almost integrity stays", k1, "{" + meta + R"(,"integrity ":"kept","Integrity":"kept"})"),
        m("integrity holding numbers and literals is replaced", k1,
          "{" + meta + R"(,"integrity":[1,true,null,{"a":-0.5e+3}]})"),
        m("integrity as a string is replaced", k1, "{" + meta + R"(,"integrity":"x"})"),
        m("duplicate members: the last wins", k1,
          R"({"name":"one","metadata":{"publisher":{"id":"x"}},"name":"two",)" + meta + "}"),
        m("duplicate that removes a number", k1, "{" + meta + R"(,"v":1,"v":"one"})"),
        m("namespace with colons and non-ascii", k1, R"({"metadata":{"publisher":{"id":"ns:with:colons ü"}}})"),
        m("namespace from escapes", k1, R"({"metadata":{"publisher":{"id":"\u0061cme\ud83d\ude00"}}})"),
        m("namespace with a space and a line feed", k1, R"({"metadata":{"publisher":{"id":" a\nb "}}})"),
        m("namespace of one NUL", k1, R"({"metadata":{"publisher":{"id":"\u0000"}}})"),
        m("crlf and tabs between tokens", k1, "\r\n\t{\r\n\t\"metadata\"\t:\r\n{ \"publisher\" : {\"id\":\"acme\"} } }\r\n"),
        m("text after the first value is not read", k1, minimal + "\n{\"trailing\": [1, 2]} garbage"),
        m("a second object after the first", k1, minimal + minimal),
        m("invalid utf-8 becomes U+FFFD", k1, "{" + meta + ",\"b\":\"\xff\xfe(\xc3\x28\xe2\x82\xf0\x9f\x98" "a\xc0\xaf\xed\xa0\x80\"}"),
        m("invalid utf-8 in a name", k1, "{" + meta + ",\"\xff\":\"x\"}"),
        m("lone surrogate escapes", k1, "{" + meta + R"(,"s":"\ud800\udbff\udc00x\ude00\ud83d"})"),
        m("long string", k1, "{" + meta + ",\"s\":\"" + std::string(3000, 'x') + "\"}"),
        // failures
        m("empty file", k1, ""),
        m("white space only", k1, " \n\t\r\n"),
        m("truncated", k1, "{\"metadata\": {"),
        m("truncated inside a string", k1, "{\"metadata\": \"ab"),
        m("truncated after an escape", k1, "{\"metadata\": \"ab\\"),
        m("only an open brace", k1, "{"),
        m("not json", k1, "metadata: x"),
        m("byte-order mark", k1, "\xef\xbb\xbf" + minimal),
        m("single quotes", k1, "{'metadata':{}}"),
        m("trailing comma", k1, "{" + meta + ",}"),
        m("trailing comma in an array", k1, "{" + meta + ",\"a\":[\"x\",]}"),
        m("missing colon", k1, "{\"metadata\" {}}"),
        m("missing comma", k1, "{" + meta + " \"a\":\"b\"}"),
        m("raw control character in a string", k1, "{" + meta + ",\"a\":\"x\x01y\"}"),
        m("raw tab in a string", k1, "{" + meta + ",\"a\":\"\xc3\xa9\ttab\"}"),
        m("raw line feed in a string", k1, "{" + meta + ",\"a\":\"x\ny\"}"),
        m("bad escape", k1, "{" + meta + R"(,"a":"\x"})"),
        m("bad unicode escape", k1, "{" + meta + R"(,"a":"\u12g4"})"),
        m("number with a leading zero", k1, "{" + meta + ",\"v\":01}"),
        m("number without digits after the point", k1, "{" + meta + ",\"v\":1.}"),
        m("number without exponent digits", k1, "{" + meta + ",\"v\":1e}"),
        m("a lone minus", k1, "{" + meta + ",\"v\":-}"),
        m("misspelt literal", k1, "{" + meta + ",\"v\":tru}"),
        m("nesting past the limit", k1, tooDeep),
        m("nesting at the limit, unclosed", k1, deepest),
        m("array", k1, "[" + minimal + "]"),
        m("string", k1, "\"acme\""),
        m("number", k1, "12"),
        m("boolean", k1, "true"),
        m("null", k1, "null"),
        m("empty object", k1, "{}"),
        m("no publisher", k1, R"({"metadata":{}})"),
        m("metadata is a string", k1, R"({"metadata":"acme"})"),
        m("metadata is an array", k1, R"({"metadata":[{"publisher":{"id":"acme"}}]})"),
        m("publisher is a string", k1, R"({"metadata":{"publisher":"acme"}})"),
        m("id is a number", k1, R"({"metadata":{"publisher":{"id":1}}})"),
        m("id is null", k1, R"({"metadata":{"publisher":{"id":null}}})"),
        m("id is empty", k1, R"({"metadata":{"publisher":{"id":""}}})"),
        m("id is an array", k1, R"({"metadata":{"publisher":{"id":["acme"]}}})"),
        m("id at the top level", k1, R"({"publisher":{"id":"acme"}})"),
        m("id removed by a duplicate", k1, R"({"metadata":{"publisher":{"id":"acme"}},"metadata":{}})"),
        m("a number", k1, "{" + meta + ",\"v\":1}"),
        m("a negative fraction", k1, "{" + meta + ",\"v\":-0.5e-3}"),
        m("a boolean deep down", k1, "{" + meta + ",\"v\":[{\"w\":false}]}"),
        m("true in an array", k1, "{" + meta + ",\"v\":[\"a\",true]}"),
        m("a null", k1, "{" + meta + ",\"v\":null}"),
        m("a number in the publisher", k1, R"({"metadata":{"publisher":{"id":"acme","n":0}}})"),
        Case{"no -in", &k1, false, ""},
        Case{"no -key", nullptr, true, minimal},
        Case{"key file that is not a key", &k1, true, minimal, true},
    };

    J root = fileHeader();
    root.set("description",
             "Manifests and what `sign-manifest -key KEY -in MANIFEST` makes of them: the canonical "
             "payload, its SHA-256, the key identifier, the signature and the whole signed output, "
             "or the error message");
    J rows = J::array();
    for (const Case& c : cases) {
        std::vector<std::string> args = {"sign-manifest"};
        if (c.key != nullptr) {
            args.push_back("-key");
            args.push_back(scratch("key", c.badKey ? "not a key\n" : c.key->keyFile()));
        }
        if (c.hasManifest) {
            args.push_back("-in");
            args.push_back(scratch("manifest.json", c.manifest));
        }
        Outcome o = runTool(args);
        J row;
        row.set("name", c.name);
        if (c.key != nullptr) {
            row.set("key_file", c.badKey ? "not a key\n" : c.key->keyFile());
            if (!c.badKey) row.set("public_key", c.key->pubText);
        }
        if (c.hasManifest) row.bytes("manifest", c.manifest);
        if (o.status == 0) {
            if (!o.err.empty()) die(c.name + ": odd sign-manifest output");
            auto doc = json::Document::parse(o.out);
            if (!doc) die(c.name + ": output does not parse: " + doc.error().message());
            auto payload = plugin::CanonicalManifestPayload(o.out);
            if (!payload) die(c.name + ": no payload of the output: " + payload.error().message());
            const json::Value& r = doc.value().root();
            row.bytes("payload", payload.value());
            row.set("payload_sha256", member(r, {"integrity", "payload_sha256"}));
            row.bytes("key_id", member(r, {"integrity", "key_id"}));
            row.set("signature", member(r, {"integrity", "signature"}));
            row.bytes("output", o.out);
        } else {
            row.set("error", failureOf(o, c.name));
        }
        rows.items.push_back(std::move(row));
    }
    root.set("cases", std::move(rows));
    return root;
}

// ---- verification ----

// s with from replaced by to, once; from must be there.
std::string edit(std::string s, std::string_view from, std::string_view to) {
    const size_t at = s.find(from);
    if (at == std::string::npos) die("no " + std::string(from) + " to edit");
    s.replace(at, from.size(), to);
    return s;
}

// The text of a signature with a spare low bit of its last character set:
// the same 64 bytes to a lenient decoder.
std::string withSpareBit(std::string text) {
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    text.back() = kAlphabet[kAlphabet.find(text.back()) | 1];
    return text;
}

// Sets a refusal's reason_code, reason and error on row; the error must
// carry a reason.
void setRefusal(J& row, const Error& e, const std::string& what) {
    if (plugin::ReasonOf(e) == plugin::Reason::kOk) die(what + ": a refusal without a reason");
    row.set("reason_code", J::number(e.code()));
    row.set("reason", std::string(plugin::ReasonText(plugin::ReasonOf(e))));
    row.bytes("error", e.message());
}

J verificationFile(const std::vector<Key>& keys) {
    const Key& k1 = keys[0];
    const Key& k2 = keys[1];
    auto signedBy = [&](const Key& k, const std::string& manifest) {
        Outcome o = runTool({"sign-manifest", "-key", scratch("key", k.keyFile()), "-in",
                             scratch("manifest.json", manifest)});
        if (o.status != 0) die("cannot sign a verification manifest: " + o.err);
        return o.out;
    };
    const std::string base = R"({
  "schema": "ferok-plugin/v1",
  "name": "image-resize",
  "version": "2.4.0",
  "metadata": {
    "publisher": {"id": "acme-tools", "display_name": "Acme Tools Ltd."},
    "license": "MIT",
    "keywords": ["image", "resize"]
  },
  "files": [
    {"path": "bin/image-resize", "sha256": "5f70bf18a086007016e948b04aed3b82103a36bea41755b6cddfaf10ace3c6ef"},
    {"path": "README.md", "sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}
  ],
  "permissions": ["read:images"],
  "description": "Resizes images \ufffd fast."
}
)";
    const std::string s = signedBy(k1, base);
    const std::string s2 = signedBy(k2, base);
    const std::string fffd = "\xef\xbf\xbd";
    auto integrityValue = [&](const std::string& name) {
        auto doc = json::Document::parse(s);
        if (!doc) die("signed output does not parse");
        return member(doc.value().root(), {"integrity", name});
    };
    const std::string sig = integrityValue("signature");
    const std::string sha = integrityValue("payload_sha256");
    // The description changed and the digest put right, the signature not.
    const std::string changed = edit(s, " fast.", " faster.");
    const std::string changedSha = crypto::toHex(crypto::bytesView(
        crypto::sha256(plugin::CanonicalManifestPayload(changed).value())));
    const std::string compact = [&] {
        auto doc = json::Document::parse(s);
        std::string out;
        // Re-ordered and re-spaced by hand: the same tree in another text.
        out = "{\"version\":\"2.4.0\",\"schema\":\"ferok-plugin/v1\",\"permissions\":[\"read:images\"],"
              "\"name\":\"image-\\u0072esize\",\"metadata\":{\"publisher\":{\"id\":\"acme-tools\","
              "\"display_name\":\"Acme Tools Ltd.\"},\"license\":\"MIT\",\"keywords\":[\"image\",\"resize\"]},"
              "\"integrity\":{\"signature\":\"" + sig + "\",\"payload_sha256\":\"" + sha +
              "\",\"key_id\":\"" + member(doc.value().root(), {"integrity", "key_id"}) +
              "\",\"algorithm\":\"Ed25519\"},\"files\":[{\"sha256\":\"5f70bf18a086007016e948b04aed3b82103a36bea41755b6cddfaf10ace3c6ef\","
              "\"path\":\"bin\\/image-resize\"},{\"sha256\":\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\","
              "\"path\":\"README.md\"}],\"description\":\"Resizes images \\ufffd fast.\"}";
        return out;
    }();

    struct Case {
        std::string name;
        const Key* key;
        std::string manifest;
        std::string expectedNamespace;  // empty: not given
    };
    auto c = [&](std::string name, std::string manifest, std::string ns = "") {
        return Case{std::move(name), &k1, std::move(manifest), std::move(ns)};
    };
    const std::vector<Case> cases = {
        c("as signed", s),
        c("as signed, namespace asked for", s, "acme-tools"),
        Case{"as signed, second key", &k2, s2, ""},
        c("the same tree in another text", compact),
        c("trailing white space", s + " \r\n\t\n"),
        // one meaning per text
        c("duplicate at the top, before the signed member", edit(s, "{\n", "{\n  \"name\": \"evil-plugin\",\n")),
        c("duplicate at the top, after the signed member", edit(s, "\n}\n", ",\n  \"permissions\": [\"all\"]\n}\n")),
        c("second metadata with another publisher",
          edit(s, "{\n", "{\n  \"metadata\": {\"publisher\": {\"id\": \"evil\"}},\n")),
        c("duplicate nested", edit(s, "\"display_name\"", "\"id\": \"evil\", \"display_name\"")),
        c("duplicate in an array element", edit(s, "\"path\": \"README.md\"", "\"path\": \"evil\", \"path\": \"README.md\"")),
        c("duplicate inside integrity", edit(s, "\"algorithm\"", "\"key_id\": \"evil:0000000000000000\", \"algorithm\"")),
        c("duplicate integrity", edit(s, "{\n", "{\n  \"integrity\": {},\n")),
        c("names equal only after unescaping", edit(edit(s, "\"name\":", "\"na\\u006de\":"), "{\n", "{\n  \"name\": \"evil\",\n")),
        c("names equal only after unescaping a surrogate pair",
          edit(s, "{\n", "{\n  \"\\ud83d\\ude00\": \"a\",\n  \"\xf0\x9f\x98\x80\": \"b\",\n")),
        c("U+FFFD replaced by a raw invalid byte", edit(s, fffd, "\xff")),
        c("U+FFFD replaced by a stray continuation byte", edit(s, fffd, "\x80")),
        c("an overlong encoding", edit(s, "MIT", "MI\xc1\x94")),
        c("a surrogate encoded raw", edit(s, "MIT", "MIT\xed\xa0\x80")),
        c("a sequence cut short", edit(s, "MIT", "MIT\xe2\x82")),
        c("a code point above U+10FFFF", edit(s, "MIT", "MIT\xf4\x90\x80\x80")),
        c("an invalid byte in a name", edit(s, "\"license\"", "\"licen\xff\"")),
        c("U+FFFD replaced by a lone low surrogate escape", edit(s, fffd, "\\udfff")),
        c("U+FFFD replaced by a lone high surrogate escape", edit(s, fffd, "\\ud800")),
        c("a high surrogate escape before a letter", edit(s, fffd, "\\ud800\\u0041")),
        c("surrogate escapes in the wrong order", edit(s, fffd, "\\udc00\\ud800")),
        c("a lone surrogate escape in a name", edit(s, "\"license\"", "\"license\\udbff\"")),
        c("trailing object", s + "{\"name\": \"evil-plugin\"}\n"),
        c("trailing garbage", s + "x"),
        c("trailing comma", s + ","),
        c("a second copy", s + s),
        c("trailing NUL", s + std::string(1, '\0')),
        // the rest of the checks
        c("not JSON", "{\"integrity\": "),
        c("not an object", "[" + s + "]"),
        c("unsigned", base),
        c("a number", edit(s, "\"2.4.0\"", "2.4")),
        c("no namespace", edit(s, "\"id\": \"acme-tools\"", "\"ids\": \"acme-tools\"")),
        c("another namespace asked for", s, "acme"),
        c("a namespace asked for with another case", s, "Acme-Tools"),
        c("integrity not an object", edit(s, "\"integrity\": {", "\"integrity\": \"x\", \"integrity_old\": {")),
        c("a member of integrity missing", edit(s, "\"algorithm\": \"Ed25519\",", "")),
        c("an extra member in integrity", edit(s, "\"algorithm\"", "\"note\": \"x\", \"algorithm\"")),
        c("another algorithm", edit(s, "\"Ed25519\"", "\"Ed448\"")),
        c("checked against another key", s2),
        c("namespace changed", edit(s, "\"id\": \"acme-tools\"", "\"id\": \"acme-tool\"")),
        c("upper-case digest", edit(s, sha, [&] { std::string u = sha; for (char& ch : u) ch = static_cast<char>(std::toupper(ch)); return u; }())),
        c("a value changed", changed),
        c("a value changed, digest put right", edit(changed, sha, changedSha)),
        c("signature with a spare bit set", edit(s, sig, withSpareBit(sig))),
        c("signature padded", edit(s, sig, sig + "==")),
        c("signature with an escaped line feed", edit(s, sig, sig.substr(0, 40) + "\\n" + sig.substr(40))),
        c("signature of another manifest", edit(s, sig, member(json::Document::parse(signedBy(k1, edit(base, "MIT", "BSD"))).value().root(), {"integrity", "signature"}))),
    };

    J root = fileHeader();
    root.set("description",
             "Signed manifests, most of them tampered with, and what the marketplace's check "
             "(plugin::VerifyManifest, and `ferok-verify manifest -pubkey KEY -in MANIFEST "
             "[-namespace NS]`) makes of them: the key identifier, or the reason, its code and its "
             "exact message; the public key texts it takes; the reason codes; verification with a "
             "keyring (the publisher's registered keys: the key identifier, the index of the key "
             "that signed and the payload digest, or the refusal); the integrity peek (what the "
             "integrity block names, read strictly and not verified, or the refusal)");
    J reasons = J::array();
    for (int code = 1; code <= static_cast<int>(plugin::kLastReason); ++code) {
        J r;
        const auto reason = static_cast<plugin::Reason>(code);
        r.set("name", std::string(plugin::ReasonText(reason)));
        r.set("code", J::number(code));
        r.set("symbol", std::string(plugin::ReasonName(reason)));
        static constexpr const char* kClasses[] = {"ok", "upload", "caller", "library"};
        r.set("class", kClasses[static_cast<int>(plugin::ClassOf(reason))]);
        reasons.items.push_back(std::move(r));
    }
    root.set("reasons", std::move(reasons));

    J rows = J::array();
    for (const Case& cs : cases) {
        plugin::VerifyOptions options;
        options.expectedNamespace = cs.expectedNamespace;
        options.anyNamespace = cs.expectedNamespace.empty();
        auto got = plugin::VerifyManifest(cs.manifest, cs.key->pub, options);
        J row;
        row.set("name", cs.name);
        row.set("public_key", cs.key->pubText);
        if (!cs.expectedNamespace.empty()) row.bytes("namespace", cs.expectedNamespace);
        row.bytes("manifest", cs.manifest);
        if (got) {
            row.bytes("key_id", got.value());
        } else {
            setRefusal(row, got.error(), cs.name);
        }
        rows.items.push_back(std::move(row));
    }
    root.set("cases", std::move(rows));

    const std::string p = k1.pubText;
    const std::vector<std::pair<std::string, std::string>> keyTexts = {
        {"as printed", p},
        {"with a line feed", p + "\n"},
        {"white space around", " \t\r\n" + p + "\xc2\xa0\n"},
        {"line break inside", p.substr(0, 20) + "\r\n" + p.substr(20)},
        {"space inside", p.substr(0, 20) + " " + p.substr(20)},
        {"spare bit set", withSpareBit(p)},
        {"padded", p + "="},
        {"standard alphabet", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo"},
        {"one character short", p.substr(0, 42)},
        {"one character long", p + "A"},
        {"empty", ""},
    };
    J keyRows = J::array();
    for (const auto& [name, text] : keyTexts) {
        auto got = plugin::ParsePublicKeyText(text);
        J row;
        row.set("name", name);
        row.bytes("text", text);
        if (got) {
            row.hex("public_key_bytes", crypto::bytesView(got.value()));
        } else {
            row.set("reason_code", J::number(got.error().code()));
            row.set("error", got.error().message());
        }
        keyRows.items.push_back(std::move(row));
    }
    root.set("public_keys", std::move(keyRows));

    // Keyrings: a publisher's registered keys, old and new; the one the
    // manifest names verifies it, and its index is what is told.
    const Key& k3 = keys[2];
    const std::string moved = edit(s, "\"id\": \"acme-tools\"", "\"id\": \"acme-tool\"");
    struct RingCase {
        std::string name;
        std::vector<const Key*> ring;
        std::string expectedNamespace;  // empty: any namespace
        std::string manifest;
    };
    const std::vector<RingCase> ringCases = {
        {"the old key's manifest, old and new keys", {&k1, &k2}, "acme-tools", s},
        {"the new key's manifest, old and new keys", {&k1, &k2}, "acme-tools", s2},
        {"the new key's manifest, new key first", {&k2, &k1}, "acme-tools", s2},
        {"a key twice: the first", {&k2, &k2, &k1}, "acme-tools", s2},
        {"any namespace, asked for", {&k1, &k2}, "", s2},
        {"the old key retired", {&k2, &k3}, "acme-tools", s},
        {"the old key retired, one key left", {&k2}, "acme-tools", s},
        {"the namespace changed after signing", {&k2, &k1}, "acme-tool", moved},
        {"another namespace expected", {&k1, &k2}, "acme", s},
        {"changed after signing", {&k1, &k2}, "acme-tools", changed},
        {"no key", {}, "acme-tools", s},
    };
    J ringRows = J::array();
    for (const RingCase& rc : ringCases) {
        std::vector<crypto::PublicKey> pubs;
        J texts = J::array();
        for (const Key* k : rc.ring) {
            pubs.push_back(k->pub);
            texts.items.push_back(J::str(k->pubText));
        }
        plugin::VerifyOptions options;
        options.expectedNamespace = rc.expectedNamespace;
        options.anyNamespace = rc.expectedNamespace.empty();
        auto got = plugin::VerifyManifestWithKeys(rc.manifest, pubs, options);
        J row;
        row.set("name", rc.name);
        row.set("public_keys", std::move(texts));
        if (!rc.expectedNamespace.empty()) row.bytes("namespace", rc.expectedNamespace);
        row.bytes("manifest", rc.manifest);
        if (got) {
            row.bytes("key_id", got.value().keyId);
            row.set("key_index", J::number(static_cast<long long>(got.value().keyIndex)));
            row.hex("payload_sha256", crypto::bytesView(got.value().payloadSha256));
        } else {
            setRefusal(row, got.error(), rc.name);
        }
        ringRows.items.push_back(std::move(row));
    }
    root.set("keyring", std::move(ringRows));

    // The integrity peek: what the block names, read strictly, unverified.
    const std::vector<std::pair<std::string, std::string>> peekCases = {
        {"signed", s},
        {"signed with the new key", s2},
        {"changed after signing: named all the same", changed},
        {"another algorithm: named as written", edit(s, "\"Ed25519\"", "\"Ed448\"")},
        {"a key identifier of another namespace", moved},
        {"a name twice", edit(s, "\"name\"", "\"name\": \"x\", \"name\"")},
        {"data after the manifest", s + "{}"},
        {"not signed", base},
        {"no namespace", edit(s, "\"id\": \"acme-tools\"", "\"name\": \"acme-tools\"")},
        {"an extra member in integrity", edit(s, "\"algorithm\"", "\"note\": \"x\", \"algorithm\"")},
        {"a member of integrity missing", edit(s, "\"algorithm\": \"Ed25519\",", "")},
    };
    J peekRows = J::array();
    for (const auto& [name, manifest] : peekCases) {
        auto got = plugin::PeekIntegrity(manifest);
        J row;
        row.set("name", name);
        row.bytes("manifest", manifest);
        if (got) {
            row.bytes("peek_namespace", got.value().ns);
            row.bytes("key_id", got.value().keyId);
            row.bytes("algorithm", got.value().algorithm);
        } else {
            setRefusal(row, got.error(), name);
        }
        peekRows.items.push_back(std::move(row));
    }
    root.set("peek", std::move(peekRows));
    return root;
}

// ---- weak keys and signatures ----

// libcrypto's verification alone, without the strict checks: what a
// forgery must pass to be one.
bool libcryptoVerifies(const crypto::PointEncoding& pub, std::string_view message, std::string_view sig) {
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = key != nullptr && ctx != nullptr &&
                    EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

// The fourteen encodings of the points of small order: each entry of the
// list, then with the sign bit set.
std::vector<std::pair<std::string, crypto::PointEncoding>> smallOrderEncodings() {
    const char* const names[] = {"y = 0 (order 4)",          "y = 1 (the identity)",
                                 "y = y8 (order 8)",         "y = p - y8 (order 8)",
                                 "y = p - 1 (order 2)",      "y = p, non-canonical 0 (order 4)",
                                 "y = p + 1, non-canonical 1 (the identity)"};
    std::vector<std::pair<std::string, crypto::PointEncoding>> out;
    for (size_t i = 0; i < crypto::kSmallOrderEncodings.size(); ++i) {
        crypto::PointEncoding e = crypto::kSmallOrderEncodings[i];
        out.emplace_back(names[i], e);
        e[31] |= 0x80;
        out.emplace_back(std::string(names[i]) + ", sign bit set", e);
    }
    return out;
}

// R || 0, with R the first small-order encoding under which libcrypto
// takes the signature of message by pub; empty when none does.
std::string forge(const crypto::PointEncoding& pub, std::string_view message) {
    for (const auto& [name, r] : smallOrderEncodings()) {
        std::string sig(crypto::bytesView(r));
        sig.append(32, '\0');
        if (libcryptoVerifies(pub, message, sig)) return sig;
    }
    return "";
}

// The 32 little-endian bytes of a + b (mod 2^256).
std::string addLittleEndian(std::string_view a, std::string_view b) {
    std::string out(32, '\0');
    unsigned carry = 0;
    for (size_t i = 0; i < 32; ++i) {
        const unsigned sum = static_cast<unsigned char>(a[i]) + static_cast<unsigned char>(b[i]) + carry;
        out[i] = static_cast<char>(sum & 0xff);
        carry = sum >> 8;
    }
    return out;
}

// The group order L, little-endian.
const std::string kGroupOrder =
    fromHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

// The variants of a real signature sig that are weak in form: every
// small-order R with its S, then S + L, S = L and S = 2^256 - 1 with its R;
// and one that is merely wrong (S = L - 1), refused as a bad signature.
std::vector<std::pair<std::string, std::string>> weakVariants(const std::string& sig) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, r] : smallOrderEncodings())
        out.emplace_back("R of small order: " + name, std::string(crypto::bytesView(r)) + sig.substr(32));
    const std::string r = sig.substr(0, 32);
    out.emplace_back("S + L", r + addLittleEndian(sig.substr(32), kGroupOrder));
    out.emplace_back("S = L", r + kGroupOrder);
    out.emplace_back("S = 2^256 - 1", r + std::string(32, '\xff'));
    out.emplace_back("S = L - 1, the largest S: a wrong signature, not a weak one",
                     r + addLittleEndian(kGroupOrder, std::string(32, '\xff')));
    return out;
}

J outcomeRow(J row, const Status& s, const std::string& keyId) {
    if (s) {
        row.bytes("key_id", keyId);
    } else {
        setRefusal(row, s.error(), "a weak key or signature");
    }
    return row;
}

J weakKeysFile(const std::vector<Key>& keys) {
    const Key& k1 = keys[0];
    const std::string ns = "acme-tools";
    const std::string base = R"({
  "schema": "ferok-plugin/v1",
  "name": "image-resize",
  "version": "2.4.0",
  "metadata": {
    "publisher": {"id": "acme-tools", "display_name": "Acme Tools Ltd."}
  },
  "files": [
    {"path": "bin/image-resize", "sha256": "5f70bf18a086007016e948b04aed3b82103a36bea41755b6cddfaf10ace3c6ef"}
  ]
}
)";
    auto signedBy = [&](const Key& k, const std::string& manifest) {
        Outcome o = runTool({"sign-manifest", "-key", scratch("key", k.keyFile()), "-in",
                             scratch("manifest.json", manifest)});
        if (o.status != 0) die("cannot sign a weak-key manifest: " + o.err);
        return o.out;
    };
    auto integrityOf = [&](const std::string& signedText, const char* name) {
        auto doc = json::Document::parse(signedText);
        if (!doc) die("signed output does not parse");
        return member(doc.value().root(), {"integrity", name});
    };

    J root = fileHeader();
    root.set("description",
             "Public keys and signatures that anyone could make, and their refusals: every "
             "encoding of the eight points of small order and non-canonical keys "
             "(ParsePublicKeyText, `ferok-verify -pubkey`), manifests and challenges forged "
             "under each small-order key with no private key (each one libcrypto's verification "
             "alone accepts), and signatures by a real key with a small-order R or an S not "
             "below the group order L");

    // Public key texts.
    std::vector<std::pair<std::string, crypto::PointEncoding>> texts = smallOrderEncodings();
    auto yPlus = [](uint8_t low, uint8_t top) {
        crypto::PointEncoding e;
        e.fill(0xff);
        e[0] = low;
        e[31] = top;
        return e;
    };
    texts.emplace_back("y = p + 2: non-canonical, not of small order", yPlus(0xef, 0x7f));
    texts.emplace_back("y = p + 2, sign bit set", yPlus(0xef, 0xff));
    texts.emplace_back("y = 2^255 - 1: the largest non-canonical y", yPlus(0xff, 0x7f));
    texts.emplace_back("y = p - 2: the largest canonical y not of small order (taken)", yPlus(0xeb, 0x7f));
    crypto::PointEncoding realKey;
    std::copy(k1.pub.begin(), k1.pub.end(), realKey.begin());
    texts.emplace_back("a real key (taken)", realKey);
    J keyRows = J::array();
    for (const auto& [name, e] : texts) {
        const std::string text = base64url::encode(crypto::bytesView(e));
        J row;
        row.set("name", name);
        row.hex("public_key", crypto::bytesView(e));
        row.set("text", text);
        auto got = plugin::ParsePublicKeyText(text);
        if (got) {
            row.hex("public_key_bytes", crypto::bytesView(got.value()));
            keyRows.items.push_back(std::move(row));
        } else {
            keyRows.items.push_back(outcomeRow(std::move(row), Status(got.error()), ""));
        }
    }
    root.set("public_keys", std::move(keyRows));

    // Manifests: forged under each weak key, then real ones made weak.
    J manifestRows = J::array();
    auto manifestRow = [&](const std::string& name, const crypto::PublicKey& pub, const std::string& manifest) {
        J row;
        row.set("name", name);
        row.hex("public_key", crypto::bytesView(pub));
        row.bytes("manifest", manifest);
        auto got = plugin::VerifyManifest(manifest, pub, plugin::VerifyOptions::AnyNamespace());
        return outcomeRow(std::move(row), got ? Status() : Status(got.error()), got ? got.value() : "");
    };
    const std::string real = signedBy(k1, base);
    const std::string realSig = integrityOf(real, "signature");
    for (const auto& [name, weak] : smallOrderEncodings()) {
        crypto::PublicKey pub;
        std::copy(weak.begin(), weak.end(), pub.begin());
        // A manifest the forger may change at will: the version, until a
        // small-order R verifies.
        std::string forged;
        for (int v = 0; v < 64 && forged.empty(); ++v) {
            const std::string m = signedBy(k1, edit(base, "\"2.4.0\"", "\"2.4." + std::to_string(v) + "\""));
            const std::string digest = fromHex(integrityOf(m, "payload_sha256"));
            crypto::Digest d;
            std::copy(digest.begin(), digest.end(), d.begin());
            const std::string sig = forge(weak, plugin::ManifestSignedMessage(d));
            if (sig.empty()) continue;
            forged = edit(edit(m, integrityOf(m, "key_id"), plugin::KeyID(ns, pub)),
                          integrityOf(m, "signature"), base64url::encode(sig));
        }
        if (forged.empty()) die("no forgery under " + name);
        manifestRows.items.push_back(manifestRow("forged under " + name, pub, forged));
    }
    const std::string realSigBytes = base64url::decode(realSig).value();
    for (const auto& [name, sig] : weakVariants(realSigBytes))
        manifestRows.items.push_back(manifestRow(name, k1.pub, edit(real, realSig, base64url::encode(sig))));
    manifestRows.items.push_back(manifestRow("as signed (taken)", k1.pub, real));
    root.set("manifests", std::move(manifestRows));

    // Challenges, likewise.
    J challengeRows = J::array();
    auto challengeRow = [&](const std::string& name, const crypto::PublicKey& pub, const std::string& challenge,
                            const std::string& sig) {
        J row;
        row.set("name", name);
        row.hex("public_key", crypto::bytesView(pub));
        row.hex("challenge", challenge);
        row.hex("signature", sig);
        const auto s = plugin::VerifyChallenge(challenge, sig, pub, std::nullopt);
        return outcomeRow(std::move(row), s ? Status() : Status(s.error()), s ? s.value() : "");
    };
    for (const auto& [name, weak] : smallOrderEncodings()) {
        crypto::PublicKey pub;
        std::copy(weak.begin(), weak.end(), pub.begin());
        std::string challenge, sig;
        for (int n = 0; n < 64 && sig.empty(); ++n) {
            challenge = join({std::string(plugin::kChallengeDomainTag), ns, plugin::KeyID(ns, pub),
                              base64url::encode(crypto::bytesView(pub)), "nonce-" + std::to_string(n)});
            sig = forge(weak, challenge);
        }
        if (sig.empty()) die("no forged challenge under " + name);
        challengeRows.items.push_back(challengeRow("forged under " + name, pub, challenge, sig));
    }
    const std::string challenge = challengeFor(ns, k1);
    Outcome o = runTool({"sign-challenge", "-key", scratch("key", k1.keyFile()), "-message",
                         base64url::encode(challenge)});
    if (o.status != 0) die("cannot sign a challenge: " + o.err);
    const std::string challengeSig = base64url::decode(o.out.substr(0, 86)).value();
    for (const auto& [name, sig] : weakVariants(challengeSig))
        challengeRows.items.push_back(challengeRow(name, k1.pub, challenge, sig));
    challengeRows.items.push_back(challengeRow("as signed (taken)", k1.pub, challenge, challengeSig));
    root.set("challenges", std::move(challengeRows));
    return root;
}

// ---- encrypted key files ----

template <size_t N>
std::array<uint8_t, N> labelled(const std::string& label) {
    // Fixed "random" bytes for the vectors: the start of SHA-256 of a label.
    const crypto::Digest d = crypto::sha256(label);
    std::array<uint8_t, N> out{};
    std::copy_n(d.begin(), N, out.begin());
    return out;
}

std::string paramsHex(const keyfile::Params& p) {
    std::string b(1, static_cast<char>(p.log2N));
    b += be32(p.r);
    b += be32(p.p);
    return crypto::toHex(b);
}

std::string encryptedText(const keyfile::Params& params, std::string_view salt, std::string_view nonce,
                          std::string_view sealed) {
    keyfile::EncryptedKey key;
    key.params = params;
    std::copy_n(reinterpret_cast<const uint8_t*>(salt.data()), key.salt.size(), key.salt.begin());
    std::copy_n(reinterpret_cast<const uint8_t*>(nonce.data()), key.nonce.size(), key.nonce.begin());
    std::copy_n(reinterpret_cast<const uint8_t*>(sealed.data()), key.sealed.size(), key.sealed.begin());
    return keyfile::Format(key);
}

// What reading content with passphrase gives: the public key text of the
// seed, or the error message (the one ferok-plugin prints after its prefix).
std::pair<std::string, std::string> readEncrypted(std::string_view content, std::string_view passphrase) {
    crypto::Seed seed;
    if (Status s = keyfile::SeedFromFileWith(content, passphrase, seed); !s)
        return {"", s.error().message()};
    crypto::PrivateKey key;
    if (!crypto::privateKeyFromSeed(seed, key)) die("key derivation failed");
    return {base64url::encode(crypto::bytesView(crypto::publicKeyOf(key))), ""};
}

J encryptedKeysFile(const std::vector<Key>& keys) {
    struct Case {
        std::string name;
        const Key& key;
        std::string passphrase;
        keyfile::Params params;
    };
    const std::vector<Case> cases = {
        {"ascii passphrase", keys[0], "correct horse battery staple", {10, 8, 1}},
        {"non-ascii passphrase, bytes as typed (UTF-8, not normalised)", keys[2], "pässwörd ✓ 日本", {10, 8, 1}},
        {"p = 2", keys[3], "p two", {8, 4, 2}},
        {"smallest parameters", keys[4], "x", {1, 1, 1}},
    };
    J root = fileHeader();
    root.set("description",
             "Passphrase-encrypted key files: passphrase, seed, scrypt parameters, salt and nonce "
             "-> the scrypt key, the file text and the public key; and files that must be refused, "
             "with the message");
    J rows = J::array();
    std::vector<std::string> files;
    for (const Case& c : cases) {
        crypto::Seed seed;
        std::copy(c.key.seed.begin(), c.key.seed.end(), seed.data());
        const auto salt = labelled<keyfile::kSaltSize>("salt " + c.name);
        const auto nonce = labelled<crypto::kAeadNonceSize>("nonce " + c.name);
        auto enc = keyfile::EncryptWith(seed, c.passphrase, c.params, salt, nonce);
        if (!enc) die(c.name + ": " + enc.error().message());
        const std::string text = keyfile::Format(enc.value());
        crypto::AeadKey derived;
        if (!crypto::scrypt(c.passphrase, crypto::bytesView(salt),
                            {uint64_t{1} << c.params.log2N, c.params.r, c.params.p}, keyfile::kMaxMemory,
                            derived))
            die(c.name + ": scrypt failed");
        const auto [pub, err] = readEncrypted(text, c.passphrase);
        if (!err.empty() || pub != c.key.pubText) die(c.name + ": does not read back: " + err);

        J row;
        row.set("name", c.name);
        row.bytes("passphrase", c.passphrase);
        row.hex("seed", c.key.seed);
        row.set("log2_n", J::number(c.params.log2N));
        row.set("r", J::number(c.params.r));
        row.set("p", J::number(c.params.p));
        row.set("params_hex", paramsHex(c.params));
        row.hex("salt", crypto::bytesView(salt));
        row.hex("nonce", crypto::bytesView(nonce));
        row.hex("scrypt_key", derived.view());
        row.hex("sealed", crypto::bytesView(enc.value().sealed));
        row.set("key_file", text);
        row.set("public_key", pub);
        rows.items.push_back(std::move(row));
        files.push_back(text);
    }
    root.set("cases", std::move(rows));

    // Refusals, all of the first case's file unless said otherwise.
    const std::string& good = files[0];
    const std::string pass = cases[0].passphrase;
    const size_t body = keyfile::kFirstLine.size();
    auto flipped = [&](size_t at) {
        std::string s = good;
        // Another base64url character in the same place.
        s[at] = s[at] == 'A' ? 'B' : 'A';
        return s;
    };
    auto withParams = [&](const keyfile::Params& p) {
        // The sealed seed and the rest stay; only the parameters differ.
        auto k = keyfile::Parse(good);
        if (!k) die("cannot parse the first vector");
        return encryptedText(p, crypto::bytesView(k.value().salt), crypto::bytesView(k.value().nonce),
                             crypto::bytesView(k.value().sealed));
    };
    const std::vector<std::tuple<std::string, std::string, std::string>> refusals = {
        {"wrong passphrase", good, "correct horse battery stable"},
        {"passphrase with a final line feed", good, pass + "\n"},
        {"empty passphrase", good, ""},
        {"parameters changed within the bounds (associated data)", withParams({11, 8, 1}), pass},
        {"a character of the parameters changed", flipped(body + 2), pass},
        {"a character of the salt changed", flipped(body + 20), pass},
        {"a character of the nonce changed", flipped(body + 40), pass},
        {"a character of the sealed seed changed", flipped(body + 60), pass},
        {"a character of the tag changed", flipped(body + 110), pass},
        {"free bits of the last character set", [&] {
             std::string s = good;
             const std::string alphabet =
                 "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
             s[s.size() - 2] = alphabet[alphabet.find(s[s.size() - 2]) | 1];
             return s;
         }(), pass},
        {"no final line feed", good.substr(0, good.size() - 1), pass},
        {"crlf line ends", std::string("ferok-plugin-encrypted-key/v1\r\n") + good.substr(body, good.size() - body - 1) + "\r\n", pass},
        {"crlf after the text only", good.substr(0, good.size() - 1) + "\r\n", pass},
        {"a line break inside the text", good.substr(0, body + 57) + "\n" + good.substr(body + 57), pass},
        {"one character short", good.substr(0, good.size() - 2) + "\n", pass},
        {"trailing blank line", good + "\n", pass},
        {"version 2", "ferok-plugin-encrypted-key/v2\n" + good.substr(body), pass},
        {"leading space", " " + good, pass},
        {"N = 2^20, r = 8: over 1 GiB", withParams({20, 8, 1}), pass},
        {"N = 2^30", withParams({30, 8, 1}), pass},
        {"r = 2^30", withParams({10, 1u << 30, 1}), pass},
        {"p = 5", withParams({10, 8, 5}), pass},
        {"p = 2^32 - 1", withParams({10, 8, 0xFFFFFFFF}), pass},
        {"r = 0", withParams({10, 0, 1}), pass},
        {"p = 0", withParams({10, 8, 0}), pass},
        {"N = 1", withParams({0, 8, 1}), pass},
        {"N = 2^16 with r = 1 (scrypt needs N < 2^(16 r))", withParams({16, 1, 1}), pass},
    };
    J bad = J::array();
    for (const auto& [name, content, passphrase] : refusals) {
        const auto [pub, err] = readEncrypted(content, passphrase);
        if (err.empty()) die(name + ": was not refused");
        J row;
        row.set("name", name);
        row.bytes("passphrase", passphrase);
        row.bytes("content", content);
        row.set("error", err);
        bad.items.push_back(std::move(row));
    }
    root.set("refusals", std::move(bad));
    return root;
}

// ---- sealed challenges ----

// A fixed "random" part, so that the file is the same each time.
std::string nonceOf(const std::string& label) { return std::string(crypto::bytesView(crypto::sha256(label))).substr(0, 16); }

std::string sealedFor(const std::string& ns, const Key& k, const std::string& serviceKey, int64_t notAfter,
                      const std::string& nonceLabel) {
    auto seal = plugin::SealedIssuerData(ns, k.pub, serviceKey, notAfter, nonceOf(nonceLabel));
    if (!seal) die("cannot seal: " + seal.error().message());
    return seal.value();
}

std::string signWith(const Key& k, std::string_view message) {
    crypto::Seed seed;
    std::copy(k.seed.begin(), k.seed.end(), seed.data());
    crypto::PrivateKey key;
    if (!crypto::privateKeyFromSeed(seed, key)) die("key derivation failed");
    auto sig = crypto::sign(key, message);
    if (!sig) die("cannot sign: " + sig.error().message());
    return std::string(crypto::bytesView(sig.value()));
}

constexpr int64_t kNotAfter = 1893456000;  // 2030-01-01T00:00:00Z

J sealedChallengesFile(const std::vector<Key>& keys) {
    const Key& k1 = keys[0];
    const Key& k2 = keys[1];
    const std::string serviceKey = fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const std::string otherServiceKey(32, '\x42');
    const std::string longServiceKey(100, '\xa5');

    J root = fileHeader();
    root.set("description",
             "Sealed key-possession challenges: issuer data that carries its expiry and an HMAC-SHA256 "
             "under the service's key (ferok_new_sealed_challenge), and what the check of an answer "
             "(ferok_verify_sealed_challenge) makes of each: the key identifier, or the reason, its "
             "code and its exact message");
    root.set("domain", std::string(plugin::kChallengeSealDomain));

    struct Made {
        std::string name;
        const Key* key;
        std::string ns, serviceKey;
        int64_t notAfter;
        std::string nonceLabel;
    };
    const std::vector<Made> made = {
        {"a seal", &k1, "acme-tools", serviceKey, kNotAfter, "one"},
        {"another nonce", &k1, "acme-tools", serviceKey, kNotAfter, "two"},
        {"the second key, a non-ascii namespace", &k2, "Ünïcödé 😀", serviceKey, kNotAfter, "three"},
        {"a key longer than HMAC's block", &k1, "acme-tools", longServiceKey, kNotAfter, "four"},
        {"an expiry before 1970", &k1, "acme-tools", serviceKey, -1, "five"},
        {"the latest expiry", &k1, "a:b", otherServiceKey, INT64_MAX, "six"},
    };
    J madeRows = J::array();
    for (const Made& m : made) {
        const std::string seal = sealedFor(m.ns, *m.key, m.serviceKey, m.notAfter, m.nonceLabel);
        J row;
        row.set("name", m.name);
        row.set("public_key", m.key->pubText);
        row.bytes("namespace", m.ns);
        row.hex("service_key", m.serviceKey);
        row.set("not_after", J::number(m.notAfter));
        row.hex("nonce", nonceOf(m.nonceLabel));
        row.hex("issuer_data", seal);
        row.hex("challenge", challengeFor(m.ns, *m.key, seal));
        madeRows.items.push_back(std::move(row));
    }
    root.set("made", std::move(madeRows));

    const std::string seal = sealedFor("acme-tools", k1, serviceKey, kNotAfter, "one");
    const std::string good = challengeFor("acme-tools", k1, seal);
    // The seal with one byte changed, at an offset of the issuer data.
    auto changedAt = [&](size_t at) {
        std::string s = seal;
        s[at] = static_cast<char>(s[at] ^ 1);
        return challengeFor("acme-tools", k1, s);
    };
    // Version 2 with a right MAC over it.
    std::string v2 = seal.substr(0, 25);
    v2[0] = 2;
    {
        const std::string tag(plugin::kChallengeDomainTag);
        const std::string id = plugin::KeyID("acme-tools", k1.pub);
        const std::string text = join({std::string(plugin::kChallengeSealDomain), tag, "acme-tools", id, k1.pubText}) + v2;
        v2 += std::string(crypto::bytesView(crypto::hmacSha256(serviceKey, text)));
    }
    struct Check {
        std::string name;
        std::string challenge;
        const Key* signer;  // nullptr: the signature below as it is
        std::string signature;
        const Key* key;
        std::string ns, serviceKey;
        int64_t now;
    };
    auto answered = [&](std::string name, std::string challenge, std::string ns = "acme-tools",
                        int64_t now = kNotAfter - 3600, const Key* key = nullptr, std::string sk = "") {
        return Check{std::move(name), std::move(challenge), &k1, "", key == nullptr ? &k1 : key, std::move(ns),
                     sk.empty() ? serviceKey : std::move(sk), now};
    };
    const std::string sig = signWith(k1, good);
    std::string flipped = sig;
    flipped[10] = static_cast<char>(flipped[10] ^ 1);
    std::vector<Check> checks = {
        answered("in time", good),
        answered("at its expiry", good, "acme-tools", kNotAfter),
        answered("a second after its expiry", good, "acme-tools", kNotAfter + 1),
        answered("another service's key", good, "acme-tools", 0, nullptr, otherServiceKey),
        answered("the MAC changed", changedAt(56)),
        answered("the nonce changed", changedAt(12)),
        answered("the expiry changed", changedAt(8)),
        answered("the version changed", changedAt(0)),
        answered("another version with a right MAC", challengeFor("acme-tools", k1, v2)),
        answered("not sealed: random issuer data", challengeFor("acme-tools", k1, nonceOf("x") + nonceOf("y"))),
        answered("not sealed: no issuer data", challengeFor("acme-tools", k1, "")),
        answered("one byte short", challengeFor("acme-tools", k1, seal.substr(0, 56))),
        answered("one byte more", challengeFor("acme-tools", k1, seal + "x")),
        answered("sealed for another namespace", challengeFor("acme-tools", k1,
                                                               sealedFor("acme-toolz", k1, serviceKey, kNotAfter, "one"))),
        answered("expired and not issued here: not issued here first", good, "acme-tools", kNotAfter + 1, nullptr,
                 otherServiceKey),
        answered("checked for another namespace", good, "acme-toolz"),
        answered("checked for another key", good, "acme-tools", 0, &k2),
        answered("no expected namespace", good, ""),
        answered("a short service key", good, "acme-tools", 0, nullptr, serviceKey.substr(1)),
        answered("not a challenge", good.substr(0, good.size() - 1)),
        Check{"an answer of 63 bytes", good, nullptr, sig.substr(0, 63), &k1, "acme-tools", serviceKey, 0},
        Check{"an all-zero answer", good, nullptr, std::string(64, '\0'), &k1, "acme-tools", serviceKey, 0},
        Check{"a wrong answer", good, nullptr, flipped, &k1, "acme-tools", serviceKey, 0},
        Check{"an expired challenge, a wrong answer: expired first", good, nullptr, flipped, &k1, "acme-tools",
              serviceKey, kNotAfter + 1},
    };
    J checkRows = J::array();
    for (const Check& c : checks) {
        const std::string signature = c.signer != nullptr ? signWith(*c.signer, c.challenge) : c.signature;
        auto got = plugin::VerifySealedChallenge(c.challenge, signature, c.key->pub, c.ns, c.serviceKey, c.now);
        J row;
        row.set("name", c.name);
        row.set("public_key", c.key->pubText);
        row.bytes("namespace", c.ns);
        row.hex("service_key", c.serviceKey);
        row.set("now", J::number(c.now));
        row.hex("challenge", c.challenge);
        row.hex("signature", signature);
        if (got) row.bytes("key_id", got.value());
        else setRefusal(row, got.error(), c.name);
        checkRows.items.push_back(std::move(row));
    }
    root.set("checks", std::move(checkRows));
    return root;
}

void save(const J& j, const std::string& path) {
    std::string text;
    write(j, 0, text);
    text.push_back('\n');
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    f.close();
    if (!f) die("cannot write " + path);
    std::cout << "wrote " << path << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::cerr << "usage: gen_vectors SOURCE_DIR [OUT_DIR]\n";
        return 2;
    }
    const std::string src = argv[1];
    const std::string outDir = argc == 3 ? argv[2] : src + "/testdata/vectors";
    std::filesystem::create_directories(outDir);

    char tmpl[] = "/tmp/gen_vectors.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) die("cannot make a scratch folder");
    gDir = tmpl;

    const std::vector<Key> keys = makeKeys();
    save(keysFile(keys, src + "/services/market-service/internal/crypto/testdata/rfc8032-ed25519.txt"),
         outDir + "/keys.json");
    save(keyFilesFile(keys), outDir + "/key_files.json");
    save(challengesFile(keys), outDir + "/challenges.json");
    save(manifestsFile(keys), outDir + "/manifests.json");
    save(verificationFile(keys), outDir + "/verification.json");
    save(encryptedKeysFile(keys), outDir + "/encrypted_keys.json");
    save(weakKeysFile(keys), outDir + "/weak_keys.json");
    save(sealedChallengesFile(keys), outDir + "/sealed_challenges.json");

    std::filesystem::remove_all(gDir);
    return 0;
}
