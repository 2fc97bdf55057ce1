#include <gtest/gtest.h>

#include <string>

#include "pkcs11/token.hpp"
#include "pkcs11/uri.hpp"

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
    auto u = ParseUri("pkcs11:token=my%20token;id=%01%ff;object=sig?module-path=/m.so&pin-value=12%334");
    ASSERT_TRUE(u);
    EXPECT_EQ(u.value().token, "my token");
    EXPECT_EQ(u.value().id, std::string("\x01\xff"));
    EXPECT_EQ(u.value().object, "sig");
    EXPECT_EQ(u.value().modulePath, "/m.so");
    EXPECT_EQ(u.value().pinValue, "1234");
    EXPECT_FALSE(u.value().serial);
    EXPECT_FALSE(IsUri("pkcs11"));
    EXPECT_FALSE(IsUri("./pkcs11:x"));
}

TEST(Token, NoSuchModule) {
    auto uri = ParseUri("pkcs11:token=x?module-path=/nonexistent/module.so");
    ASSERT_TRUE(uri);
    auto t = Token::open(uri.value(), [](const std::string&, keyfile::Passphrase&) { return Status(); });
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message().rfind("cannot load the PKCS#11 module /nonexistent/module.so: ", 0), 0u)
        << t.error().message();
}

}  // namespace
}  // namespace ferok::pkcs11
