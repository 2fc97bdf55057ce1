#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "base64url/base64url.hpp"
#include "crypto/signing.hpp"
#include "sshagent/agent.hpp"
#include "sshagent/sshkey.hpp"
#include "testutil/testutil.hpp"

namespace ferok::sshagent {
namespace {

crypto::PublicKey key1() { return testutil::keyBytes(testutil::kPub1); }

// ssh-keygen's line for the RFC 8032 TEST 1 key, as it prints it.
std::string lineOf(const crypto::PublicKey& pub) { return FormatPublicKeyLine(pub, "me@host"); }

TEST(PublicKeyLine, TypesAndRefusals) {
    const std::string good = lineOf(key1());
    const std::string blob = base64url::encodeStandard(Ed25519Blob(key1()));
    struct Row {
        const char* what;
        std::string content;
        bool looks;      // taken as meant for an OpenSSH key
        std::string error;  // empty: parsed to key1
    } rows[] = {
        {"as written", good, true, ""},
        {"no comment, no line feed", "ssh-ed25519 " + blob, true, ""},
        {"tab after the type, CRLF", "ssh-ed25519\t" + blob + " c\r\n", true, ""},
        {"a second line is not read", good + "garbage\n", true, ""},
        {"an RSA key", "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQ c\n", true,
         "K holds an ssh-rsa public key: only ssh-ed25519 keys can sign for ferok"},
        {"an ECDSA key", "ecdsa-sha2-nistp256 AAAAE2VjZHNh c\n", true,
         "K holds an ecdsa-sha2-nistp256 public key: only ssh-ed25519 keys can sign for ferok"},
        {"a security key", "sk-ssh-ed25519@openssh.com AAAAGnNr c\n", true,
         "K holds a security-key public key (sk-ssh-ed25519@openssh.com): its signatures cover more than "
         "the data, so it cannot sign for ferok; use an ssh-ed25519 key"},
        {"base64 cut short", "ssh-ed25519 " + blob.substr(0, 40) + "\n", true,
         "K is not a valid ssh-ed25519 public key line"},
        {"the blob of another type", "ssh-ed25519 " + base64url::encodeStandard([] {
             std::string b;
             putString(b, "ssh-rsa");
             putString(b, std::string(32, 'x'));
             return b;
         }()) + "\n", true, "K is not a valid ssh-ed25519 public key line"},
        {"a key of 31 bytes", "ssh-ed25519 " + base64url::encodeStandard([] {
             std::string b;
             putString(b, "ssh-ed25519");
             putString(b, std::string(31, 'x'));
             return b;
         }()) + "\n", true, "K is not a valid ssh-ed25519 public key line"},
        {"controls in the type", "ssh-\x1b[2Jrsa\r AAAA c\n", true,
         "K holds an ssh-\\x1b[2Jrsa\\x0d public key: only ssh-ed25519 keys can sign for ferok"},
        {"controls in a security key's type", "sk-\x1b]0;x\x07 AAAA c\n", true,
         "K holds a security-key public key (sk-\\x1b]0;x\\x07): its signatures cover more than the data, so it "
         "cannot sign for ferok; use an ssh-ed25519 key"},
        {"a ferok key file", testutil::kSeed1 + "\n", false, ""},
        {"the type alone", "ssh-ed25519\n", false, ""},
        {"a word that is no key type", "ferok-plugin-encrypted-key/v1\n", false, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(LooksLikePublicKeyLine(r.content), r.looks);
        if (!r.looks) continue;
        auto got = ParseEd25519PublicKeyLine(r.content, "K");
        if (r.error.empty()) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(got.value(), key1());
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), r.error);
        }
    }
}

TEST(PrivateKeyFile, LayoutOfOpenSshKeyV1) {
    crypto::Seed seed;
    crypto::PrivateKey key;
    ASSERT_TRUE(crypto::privateKeyFromSeed(seed, key));
    const std::string text = FormatPrivateKeyFile(key, "c", 0x01020304);
    ASSERT_EQ(text.rfind("-----BEGIN OPENSSH PRIVATE KEY-----\n", 0), 0u);
    ASSERT_NE(text.find("\n-----END OPENSSH PRIVATE KEY-----\n"), std::string::npos);
    std::string b64;
    size_t at = text.find('\n') + 1;
    const size_t end = text.find("-----END");
    while (at < end) {
        const size_t nl = text.find('\n', at);
        EXPECT_LE(nl - at, 70u);
        b64.append(text, at, nl - at);
        at = nl + 1;
    }
    std::string body;
    ASSERT_TRUE(base64url::decodeStandard(b64, body));
    ASSERT_EQ(body.substr(0, 15), std::string("openssh-key-v1\0", 15));
    WireReader r(std::string_view(body).substr(15));
    std::string_view cipher, kdf, kdfOptions, pubBlob, section;
    uint32_t count = 0;
    ASSERT_TRUE(r.string(cipher) && r.string(kdf) && r.string(kdfOptions) && r.u32(count) && r.string(pubBlob) &&
                r.string(section) && r.atEnd());
    EXPECT_EQ(cipher, "none");
    EXPECT_EQ(kdf, "none");
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(pubBlob, Ed25519Blob(crypto::publicKeyOf(key)));
    EXPECT_EQ(section.size() % 8, 0u);
    WireReader s(section);
    uint32_t c1 = 0, c2 = 0;
    std::string_view type, pub, priv, comment;
    ASSERT_TRUE(s.u32(c1) && s.u32(c2) && s.string(type) && s.string(pub) && s.string(priv) && s.string(comment));
    EXPECT_EQ(c1, 0x01020304u);
    EXPECT_EQ(c2, c1);
    EXPECT_EQ(type, "ssh-ed25519");
    EXPECT_EQ(priv, key.view());
    EXPECT_EQ(comment, "c");
    uint8_t pad = 0, want = 1;
    while (s.u8(pad)) EXPECT_EQ(pad, want++);
}

// An agent in a thread at the other end of a socket pair, answering each
// request with what respond gives.
class FakeAgent {
public:
    explicit FakeAgent(std::function<std::string(std::string_view)> respond) : respond_(std::move(respond)) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        client_ = fds[0];
        server_ = fds[1];
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeAgent() {
        thread_.join();
        ::close(server_);
    }
    int client() const { return client_; }  // handed to an Agent, which closes it

private:
    void serve() {
        for (;;) {
            char head[4];
            if (::read(server_, head, 4) != 4) return;
            uint32_t n = 0;
            WireReader(std::string_view(head, 4)).u32(n);
            std::string request(n, '\0');
            if (::read(server_, request.data(), n) != static_cast<ssize_t>(n)) return;
            std::string framed;
            putString(framed, respond_(request));
            if (::write(server_, framed.data(), framed.size()) != static_cast<ssize_t>(framed.size())) return;
        }
    }
    std::function<std::string(std::string_view)> respond_;
    int client_ = -1, server_ = -1;
    std::thread thread_;
};

std::string signResponse(std::string_view sig) {
    std::string inner, out(1, '\x0e');
    putString(inner, "ssh-ed25519");
    putString(inner, sig);
    putString(out, inner);
    return out;
}

std::string identitiesAnswer(const std::vector<std::string>& blobs) {
    std::string out(1, '\x0c');
    putU32(out, static_cast<uint32_t>(blobs.size()));
    for (const std::string& b : blobs) {
        putString(out, b);
        putString(out, "comment");
    }
    return out;
}

TEST(AgentSigner, AnswersOfAFakeAgent) {
    crypto::Seed seed;
    seed.data()[0] = 42;
    crypto::PrivateKey key;
    ASSERT_TRUE(crypto::privateKeyFromSeed(seed, key));
    const crypto::PublicKey pub = crypto::publicKeyOf(key);
    const std::string message = "ferok-plugin-manifest/v1\n...";
    const std::string good(crypto::bytesView(crypto::sign(key, message).value()));
    std::string other = good;
    other[5] ^= 1;

    struct Row {
        const char* what;
        std::vector<std::string> held;
        std::string answer;  // to the sign request
        std::string error;   // empty: the signature is good
    } rows[] = {
        {"a good signature", {Ed25519Blob(pub)}, signResponse(good), ""},
        {"a wrong signature", {Ed25519Blob(pub)}, signResponse(other),
         "the ssh-agent gave a signature that does not verify under the key"},
        {"failure: a confirmation declined", {Ed25519Blob(pub)}, "\x05",
         "the ssh-agent refused to sign with the key of k.pub (a confirmation declined, or the key is restricted)"},
        {"a signature of another type", {Ed25519Blob(pub)}, [&] {
             std::string inner, out(1, '\x0e');
             putString(inner, "rsa-sha2-256");
             putString(inner, good);
             putString(out, inner);
             return out;
         }(), "the ssh-agent's answer is malformed"},
        {"a short signature", {Ed25519Blob(pub)}, signResponse(good.substr(0, 63)), "the ssh-agent's answer is malformed"},
        {"bytes after the answer", {Ed25519Blob(pub)}, signResponse(good) + "x", "the ssh-agent's answer is malformed"},
        {"another message type", {Ed25519Blob(pub)}, "\x06", "the ssh-agent's answer is malformed"},
        {"the key not held", {}, "", "the ssh-agent does not hold the key of k.pub (add it with ssh-add)"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        FakeAgent fake([&](std::string_view request) {
            return request[0] == 11 ? identitiesAnswer(r.held) : r.answer;
        });
        Agent agent(fake.client());
        AgentSigner signer(agent, pub, "k.pub");
        Status held = signer.holds();
        Result<crypto::Signature> sig = held ? signer.sign(message) : Result<crypto::Signature>(held.error());
        if (r.error.empty()) {
            ASSERT_TRUE(sig) << sig.error().message();
            EXPECT_EQ(crypto::bytesView(sig.value()), good);
        } else {
            ASSERT_FALSE(sig);
            EXPECT_EQ(sig.error().message(), r.error);
        }
        agent = Agent(-1);  // closes the client: the fake's thread ends
    }
}

TEST(Agent, SilentAgents) {
    struct Row {
        const char* what;
        std::string sent;  // all the agent ever sends
        int timeoutMs;
        std::string error;
    } rows[] = {
        {"no answer at all", "", 200, "the ssh-agent did not answer within 200 ms"},
        {"the length of an answer, and nothing more", std::string("\0\0\0\x0a", 4), 200,
         "the ssh-agent did not answer within 200 ms"},
        {"a part of the answer", std::string("\0\0\0\x05\x0c\0", 6), 1000,
         "the ssh-agent did not answer within 1 s"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ASSERT_EQ(::write(fds[1], r.sent.data(), r.sent.size()), static_cast<ssize_t>(r.sent.size()));
        Agent agent(fds[0], r.timeoutMs);
        auto ids = agent.identities();
        ASSERT_FALSE(ids);
        EXPECT_EQ(ids.error().message(), r.error);
        EXPECT_EQ(ids.error().code(), kAgentSilent);
        ::close(fds[1]);
    }
    EXPECT_EQ(kDefaultTimeoutMs, 5000);
}

TEST(Agent, NothingListening) {
    auto agent = Agent::connect("/nonexistent/agent.sock");
    ASSERT_FALSE(agent);
    EXPECT_EQ(agent.error().message(),
              "cannot reach the ssh-agent: connect /nonexistent/agent.sock: no such file or directory");
    EXPECT_EQ(agent.error().code(), kAgentUnreachable);
}

}  // namespace
}  // namespace ferok::sshagent
