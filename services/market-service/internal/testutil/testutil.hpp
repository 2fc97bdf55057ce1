// Helpers shared by the tests: fixed keys, whole-file reading and public
// keys from their text. Test code only.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "base64url/base64url.hpp"

namespace ferok::testutil {

// RFC 8032 section 7.1, TEST 1 and TEST 2: seeds and public keys as key
// texts. A key file holds a seed text and a line feed.
inline const std::string kSeed1 = "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A";
inline const std::string kPub1 = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";
inline const std::string kSeed2 = "TM0Imyj_ltqdtsNG7BFOD1uKMZ81q6Yk2oz27U-4pvs";
inline const std::string kPub2 = "PUAXw-hDiVqStwqnTRt-vJyYLM8uxJaMwM1V8Sr0Zgw";

// The bytes of the file at path; empty when it cannot be read.
inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The 32 bytes a key text (seed or public key) stands for; the text must
// be valid.
inline std::array<uint8_t, 32> keyBytes(const std::string& text) {
    const std::string b = base64url::decode(text).value_or(std::string());
    std::array<uint8_t, 32> a{};
    std::copy_n(b.begin(), std::min(b.size(), a.size()), a.begin());
    return a;
}

}  // namespace ferok::testutil
