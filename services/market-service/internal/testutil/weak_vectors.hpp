// The rows of testdata/vectors/weak_keys.json as plain values, for the
// tests that replay them through the C++ interface, the C interface and
// ferok-verify. Test code only.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "oracle/tree.hpp"
#include "testutil/testutil.hpp"

namespace ferok::testutil {

// One row: its list ("public_keys", "manifests" or "challenges"), the key,
// the input of its list, and the outcome: reasonCode 0 with keyId (empty
// for a public key text) when it is taken, else the code and the message.
struct WeakVector {
    std::string list;
    std::string name;
    std::array<uint8_t, 32> publicKey{};
    std::string text;       // public_keys: the key text
    std::string manifest;   // manifests
    std::string challenge;  // challenges: the bytes
    std::string signature;  // challenges: the 64 bytes
    int reasonCode = 0;
    std::string error;
    std::string keyId;
};

// The bytes of lower-case hex text; empty for text that is not hex.
inline std::string unhex(std::string_view h) {
    auto nibble = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        const int hi = nibble(h[i]), lo = nibble(h[i + 1]);
        if (hi < 0 || lo < 0) return "";
        out.push_back(static_cast<char>(hi << 4 | lo));
    }
    return out;
}

// Every row of the file at path; empty when it cannot be read or parsed.
inline std::vector<WeakVector> loadWeakVectors(const std::string& path) {
    std::vector<WeakVector> rows;
    const std::string text = readAll(path);
    auto doc = json::Document::parse(text);
    if (!doc) return rows;
    // A byte field: NAME as text, or NAME_hex.
    auto bytes = [](const json::Value& row, const std::string& name) {
        if (const json::Value* v = row.find(name)) return std::string(v->text());
        if (const json::Value* v = row.find(name + "_hex")) return unhex(v->text());
        return std::string();
    };
    for (const char* list : {"public_keys", "manifests", "challenges"}) {
        const json::Value* a = doc.value().root().find(list);
        if (a == nullptr || !a->isArray()) return {};
        for (const json::Value& row : a->elements()) {
            WeakVector v;
            v.list = list;
            v.name = bytes(row, "name");
            const std::string key = bytes(row, "public_key");
            std::copy_n(key.begin(), std::min(key.size(), v.publicKey.size()), v.publicKey.begin());
            v.text = bytes(row, "text");
            v.manifest = bytes(row, "manifest");
            v.challenge = bytes(row, "challenge");
            v.signature = bytes(row, "signature");
            if (const json::Value* code = row.find("reason_code")) v.reasonCode = std::stoi(std::string(code->literal()));
            v.error = bytes(row, "error");
            v.keyId = bytes(row, "key_id");
            rows.push_back(std::move(v));
        }
    }
    return rows;
}

}  // namespace ferok::testutil
