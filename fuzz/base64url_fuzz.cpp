// Fuzzes unpadded base64url in both directions.
//
// Property: decode never crashes and accepts exactly the texts that, with
// CR and LF removed, hold only URL-safe alphabet characters and do not
// leave a single character in the last group. When it accepts, the bytes
// number floor(6n/8) for n characters, and encoding them gives the text
// back except for the data-free low bits of the last character (which the
// encoder writes as zero); decoding that again gives the same bytes. In the
// other direction, encoding any bytes gives ceil(4n/3) characters that
// decode back to the same bytes.

#include <cstdint>
#include <string>
#include <string_view>

#include "base64url/base64url.hpp"
#include "check.hpp"

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c) {
    const size_t i = kAlphabet.find(c);
    return i == std::string_view::npos ? -1 : static_cast<int>(i);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    using ferok::base64url::decode;
    using ferok::base64url::encode;

    std::string text;  // the input without CR and LF
    bool alphabetOnly = true;
    for (char c : in) {
        if (c == '\r' || c == '\n') continue;
        text.push_back(c);
        if (sextet(c) < 0) alphabetOnly = false;
    }
    const size_t n = text.size();

    std::string decoded = "junk that decode must replace";
    const bool ok = decode(in, decoded);
    FUZZ_CHECK(ok == (alphabetOnly && n % 4 != 1));

    const auto opt = decode(in);
    FUZZ_CHECK(opt.has_value() == ok);

    if (ok) {
        FUZZ_CHECK(*opt == decoded);
        FUZZ_CHECK(decoded.size() == n * 6 / 8);
        const std::string again = encode(decoded);
        FUZZ_CHECK(again.size() == n);
        if (n > 0) {
            FUZZ_CHECK(std::string_view(again).substr(0, n - 1) == std::string_view(text).substr(0, n - 1));
            // 4 free bits after two characters of a group, 2 after three.
            const int freeBits = n % 4 == 2 ? 0x0F : n % 4 == 3 ? 0x03 : 0;
            FUZZ_CHECK(sextet(again.back()) == (sextet(text.back()) & ~freeBits));
        }
        std::string round;
        FUZZ_CHECK(decode(again, round));
        FUZZ_CHECK(round == decoded);
    }

    const std::string enc = encode(in);
    FUZZ_CHECK(enc.size() == (4 * size + 2) / 3);
    for (char c : enc) FUZZ_CHECK(sextet(c) >= 0);
    std::string back;
    FUZZ_CHECK(decode(enc, back));
    FUZZ_CHECK(back == in);
    return 0;
}
