// A client of the ssh-agent protocol (draft-miller-ssh-agent), over the
// agent's Unix socket: the list of keys it holds, and a signature by one of
// them. For an ssh-ed25519 key the agent's signature is the plain Ed25519
// signature (RFC 8032, pure) of the data it was handed, so a manifest or a
// challenge signed through the agent is exactly what the key file would
// give.
//
// Which socket to use is the caller's choice (the tools take it from
// SSH_AUTH_SOCK in their main); nothing here reads the environment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "crypto/crypto.hpp"
#include "result/result.hpp"
#include "signer/signer.hpp"

namespace ferok::sshagent {

// The largest agent message read; an agent's answers are a few KiB.
inline constexpr size_t kMaxMessageSize = 256 * 1024;

// Codes on the errors of Agent, for callers that act on them.
enum AgentErrorCode : int {
    kAgentUnreachable = 1,  // no socket, or nothing listening
    kAgentRefused = 2,      // SSH_AGENT_FAILURE to a sign request
    kAgentMalformed = 3,    // an answer that breaks the protocol
    kAgentSilent = 4,       // no answer within the time limit
};

// How long an agent may take to answer a request (a confirmation asked of
// the user included, as ssh-add -c does), in milliseconds.
inline constexpr int kDefaultTimeoutMs = 5000;

class Agent {
public:
    // connect opens the agent's socket at socketPath. Fails with "cannot
    // reach the ssh-agent at PATH: connect: REASON" (kAgentUnreachable).
    static Result<Agent> connect(const std::string& socketPath);
    // Takes an open stream socket to an agent (tests use a socket pair);
    // the Agent closes it. Each request must be answered within timeoutMs,
    // or fails with "the ssh-agent did not answer within 5 s" (the limit
    // in seconds, or in ms below one second; kAgentSilent).
    explicit Agent(int fd, int timeoutMs = kDefaultTimeoutMs) : fd_(fd), timeoutMs_(timeoutMs) {}

    Agent(Agent&& other) noexcept : fd_(other.fd_), timeoutMs_(other.timeoutMs_) { other.fd_ = -1; }
    Agent& operator=(Agent&& other) noexcept;
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;
    ~Agent();

    // identities returns the wire blobs of the keys the agent holds.
    Result<std::vector<std::string>> identities();

    // sign returns the agent's signature of data by the key of blob, with
    // no flags: for an ssh-ed25519 key, the 64 signature bytes. Fails with
    // "the ssh-agent refused to sign" (kAgentRefused) or "the ssh-agent's
    // answer is malformed" (kAgentMalformed); not checked against the key.
    Result<crypto::Signature> sign(std::string_view blob, std::string_view data);

private:
    Result<std::string> roundTrip(std::string_view request);
    int fd_ = -1;
    int timeoutMs_ = kDefaultTimeoutMs;
};

// AgentSigner signs through an agent with the ssh-ed25519 key publicKey,
// named keyName in messages (the .pub file). Every signature is checked
// (signer::Signer::sign).
class AgentSigner final : public signer::Signer {
public:
    AgentSigner(Agent& agent, const crypto::PublicKey& publicKey, std::string keyName)
        : agent_(agent), publicKey_(publicKey), keyName_(std::move(keyName)) {}

    crypto::PublicKey publicKey() const override { return publicKey_; }

    // holds returns success when the agent holds the key, else "the
    // ssh-agent does not hold the key of NAME (add it with ssh-add)".
    Status holds() const;

protected:
    Result<crypto::Signature> signUnchecked(std::string_view message) const override;
    std::string holder() const override { return "the ssh-agent"; }

private:
    Agent& agent_;
    crypto::PublicKey publicKey_;
    std::string keyName_;
};

}  // namespace ferok::sshagent
