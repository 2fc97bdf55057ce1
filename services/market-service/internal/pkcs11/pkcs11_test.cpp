/*
 * Checks ParseUri and IsUri against a table of accepted and refused URIs, matching each refusal's
 * whole message. Then checks Token::open against a module path that does not exist and against the
 * fake module. For the fake, each row first sets the fault, label and key through FakeModule::set.
 * It then opens a token by URI and expects either an open error, or a public key equal to the
 * bytes given plus a signing failure with a given message.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "pkcs11/token.hpp"
#include "pkcs11/uri.hpp"
#include "testutil/fake_pkcs11.hpp"

namespace ferok::pkcs11 {
namespace {

TEST(Uri, AttributesAndRefusals) {
    struct Row {
        const char* what;
        const char* text;
        std::string error;  // empty: parsed
    } rows[] = {
        {"token and object", "pkcs11:token=ferok;object=sig", ""},
        {"the scheme in capitals", "PKCS11:token=ferok", ""},
        {"percent-encoded id and label", "pkcs11:token=my%20token;id=%01%ff", ""},
        {"a query", "pkcs11:object=sig?module-path=/usr/lib/m.so&pin-source=file:/run/pin", ""},
        {"type=private", "pkcs11:object=sig;type=private", ""},
        {"nothing at all: any key", "pkcs11:", ""},
        {"another type", "pkcs11:object=sig;type=cert",
         "the PKCS#11 URI is malformed: its type= names no private key (use type=private or none)"},
        {"a PIN typed into the type", "pkcs11:type=private\x7fpin-value=1234",
         "the PKCS#11 URI is malformed: its type= names no private key (use type=private or none)"},
        {"a PIN typed as a name", "pkcs11:1234=x",
         "the PKCS#11 URI attribute (not shown) is not supported (token, manufacturer, serial, model, object, id and "
         "type are)"},
        {"an attribute twice", "pkcs11:token=a;token=b", "the PKCS#11 URI is malformed: the attribute token is given twice"},
        {"a bad escape", "pkcs11:token=a%2", "the PKCS#11 URI is malformed: a \"%\" in token is not followed by two hex digits"},
        {"a bad escape digit", "pkcs11:id=%g1", "the PKCS#11 URI is malformed: a \"%\" in id is not followed by two hex digits"},
        {"no value", "pkcs11:token", "the PKCS#11 URI is malformed: a path attribute is not a name=value pair"},
        {"a PIN without a name", "pkcs11:token=x;1234", "the PKCS#11 URI is malformed: a path attribute is not a name=value pair"},
        {"an unknown path attribute", "pkcs11:slot-id=3",
         "the PKCS#11 URI attribute slot-id is not supported (token, manufacturer, serial, model, object, id and "
         "type are)"},
        {"an unknown query attribute", "pkcs11:?module-name=softhsm2",
         "the PKCS#11 URI attribute module-name is not supported (module-path, pin-source and pin-value are)"},
        {"both PIN forms", "pkcs11:?pin-value=1&pin-source=/p",
         "the PKCS#11 URI is malformed: pin-source and pin-value are both given"},
    };
    // Every row must pass IsUri, refused ones included. Rows whose text puts a PIN where a name or
    // type belongs expect messages that leave that text out, such as "(not shown)" for the name
    // 1234.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_TRUE(IsUri(r.text));
        auto got = ParseUri(r.text);
        if (r.error.empty()) {
            EXPECT_TRUE(got) << got.error().message();
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), r.error);
        }
    }
    // Percent escapes decode inside values: %20 is a space, %01%ff is two raw bytes, and 12%334 is
    // the PIN 1234, since %33 is the digit 3.
    auto u = ParseUri("pkcs11:token=my%20token;id=%01%ff;object=sig?module-path=/m.so&pin-value=12%334");
    ASSERT_TRUE(u);
    EXPECT_EQ(u.value().token, "my token");
    EXPECT_EQ(u.value().id, std::string("\x01\xff"));
    EXPECT_EQ(u.value().object, "sig");
    EXPECT_EQ(u.value().modulePath, "/m.so");
    EXPECT_EQ(u.value().pinValue, "1234");
    EXPECT_FALSE(u.value().serial);
    // Without the colon, or with anything before the scheme, the text is not a URI.
    EXPECT_FALSE(IsUri("pkcs11"));
    EXPECT_FALSE(IsUri("./pkcs11:x"));
}

TEST(Token, NoSuchModule) {
    auto uri = ParseUri("pkcs11:token=x?module-path=/nonexistent/module.so");
    ASSERT_TRUE(uri);
    auto t = Token::open(uri.value(), [](const std::string&, keyfile::Passphrase&) { return Status(); });
    ASSERT_FALSE(t);
    // rfind from position 0 checks only the prefix, since what follows the colon varies.
    EXPECT_EQ(t.error().message().rfind("cannot load the PKCS#11 module /nonexistent/module.so: ", 0), 0u)
        << t.error().message();
}

TEST(Token, FaultyModules) {
    testutil::FakeModule fake;
    ASSERT_TRUE(fake.loaded()) << fake.path();
    std::array<unsigned char, 32> point{};
    // The fake wraps these bytes as an octet string (0x04, 0x20, then the 32 bytes), so comparing
    // publicKey with the bare 32 bytes checks that the wrapper is removed.
    for (size_t i = 0; i < point.size(); ++i) point[i] = static_cast<unsigned char>(0x40 + i);
    struct Row {
        const char* what;
        int fault;  // fake_module.cpp's Fault
        std::string label;
        std::string token;  // the URI's token=
        // The room figures follow from the fake's replies: fault 3 adds 5000 to the key type's 8
        // bytes, giving 5008 for room for 8. Labels with control bytes are expected escaped, ESC
        // as \x1b and carriage return as \x0d. A URI's token=ev%1bil names the label that holds
        // ESC.
        std::string openError, signError;  // empty: succeeds
    } rows[] = {
        {"a sound module", 0, "fake", "fake", "", "token \"fake\" gave a signature that does not verify under the key"},
        {"more objects than room for them", 1, "fake", "fake",
         "the PKCS#11 module is faulty: it reported 1000 objects for room for 2", ""},
        {"more slots than it listed at first", 2, "fake", "fake",
         "the PKCS#11 module is faulty: it reported 1000 slots for room for 1", ""},
        {"an attribute longer than its buffer", 3, "fake", "fake",
         "the PKCS#11 module is faulty: it reported 5008 bytes of an attribute for room for 8", ""},
        {"a signature longer than its buffer", 4, "fake", "fake", "",
         "token \"fake\" gave a signature of 1000 bytes, not 64"},
        {"controls in a label that matches none", 0, "ev\x1b[2Jil\r", "other",
         "no PKCS#11 token matches the URI (tokens present: \"ev\\x1b[2Jil\\x0d\")", ""},
        {"controls in the label of the token used", 4, "ev\x1bil", "ev%1bil", "",
         "token \"ev\\x1bil\" gave a signature of 1000 bytes, not 64"},
        {"controls in the label, in the signer's check", 0, "ev\x1bil", "ev%1bil", "",
         "token \"ev\\x1bil\" gave a signature that does not verify under the key"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Set before the open, so every call into the module sees this row's fault, label and key.
        fake.set(r.fault, r.label, point);
        // FEROK_FAKE_PKCS11 is joined to the literal before it, so it must expand to a string
        // literal, the fake module's path.
        auto uri = ParseUri("pkcs11:token=" + r.token + "?module-path=" FEROK_FAKE_PKCS11);
        ASSERT_TRUE(uri) << uri.error().message();
        // The callback refuses, so an open that asked for a PIN would fail with a message no row
        // expects.
        auto t = Token::open(uri.value(), [](const std::string&, keyfile::Passphrase&) {
            return Status(Error("no PIN here"));
        });
        if (!r.openError.empty()) {
            ASSERT_FALSE(t);
            EXPECT_EQ(t.error().message(), r.openError);
            continue;
        }
        ASSERT_TRUE(t) << t.error().message();
        EXPECT_EQ(crypto::bytesView(t.value()->publicKey()),
                  std::string_view(reinterpret_cast<const char*>(point.data()), point.size()));
        // No row signs successfully. The fake's C_Sign writes 64 zero bytes, which fail the check
        // against the key, or under fault 4 reports 1000 bytes.
        auto sig = TokenSigner(*t.value()).sign("message");
        ASSERT_FALSE(sig);
        EXPECT_EQ(sig.error().message(), r.signError);
    }
}

}  // namespace
}  // namespace ferok::pkcs11
