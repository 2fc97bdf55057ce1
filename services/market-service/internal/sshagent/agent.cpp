#include "sshagent/agent.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "osfile/osfile.hpp"
#include "sshagent/sshkey.hpp"

namespace ferok::sshagent {
namespace {

// Message numbers of the agent protocol.
constexpr uint8_t kFailure = 5;
constexpr uint8_t kRequestIdentities = 11;
constexpr uint8_t kIdentitiesAnswer = 12;
constexpr uint8_t kSignRequest = 13;
constexpr uint8_t kSignResponse = 14;

Error malformed() { return Error("the ssh-agent's answer is malformed", kAgentMalformed); }

// Reads exactly n bytes; false on end of stream or an error.
bool readFull(int fd, char* p, size_t n) {
    while (n > 0) {
        const ssize_t got = ::read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// Writes all of bytes; 0 or the errno. MSG_NOSIGNAL: an agent that went
// away is an error, not a SIGPIPE.
int sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

}  // namespace

Result<Agent> Agent::connect(const std::string& socketPath) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath.empty() || socketPath.size() >= sizeof addr.sun_path)
        return Error("cannot reach the ssh-agent at " + socketPath + ": the socket path is too long",
                     kAgentUnreachable);
    std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return osfile::systemError("socket", socketPath, errno).wrap("cannot reach the ssh-agent: ");
    Agent agent(fd);
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const Error e = osfile::systemError("connect", socketPath, errno);
        return Error("cannot reach the ssh-agent: " + e.message(), kAgentUnreachable);
    }
    return agent;
}

Agent& Agent::operator=(Agent&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

Agent::~Agent() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::string> Agent::roundTrip(std::string_view request) {
    std::string framed;
    putString(framed, request);
    if (int e = sendAll(fd_, framed); e != 0)
        return Error("cannot talk to the ssh-agent: " + osfile::systemError("write", "socket", e).message(),
                     kAgentUnreachable);
    char head[4];
    if (!readFull(fd_, head, sizeof head))
        return Error("the ssh-agent closed the connection without an answer", kAgentMalformed);
    uint32_t n = 0;
    WireReader(std::string_view(head, sizeof head)).u32(n);
    if (n == 0 || n > kMaxMessageSize) return malformed();
    std::string answer(n, '\0');
    if (!readFull(fd_, answer.data(), n))
        return Error("the ssh-agent closed the connection without an answer", kAgentMalformed);
    return answer;
}

Result<std::vector<std::string>> Agent::identities() {
    auto answer = roundTrip(std::string(1, static_cast<char>(kRequestIdentities)));
    if (!answer) return answer.error();
    WireReader r(answer.value());
    uint8_t type = 0;
    uint32_t count = 0;
    if (!r.u8(type) || type != kIdentitiesAnswer || !r.u32(count)) return malformed();
    std::vector<std::string> blobs;
    for (uint32_t i = 0; i < count; ++i) {
        std::string_view blob, comment;
        if (!r.string(blob) || !r.string(comment)) return malformed();
        blobs.emplace_back(blob);
    }
    if (!r.atEnd()) return malformed();
    return blobs;
}

Result<crypto::Signature> Agent::sign(std::string_view blob, std::string_view data) {
    std::string request(1, static_cast<char>(kSignRequest));
    putString(request, blob);
    putString(request, data);
    putU32(request, 0);  // flags: none apply to Ed25519
    auto answer = roundTrip(request);
    if (!answer) return answer.error();
    WireReader r(answer.value());
    uint8_t type = 0;
    if (!r.u8(type)) return malformed();
    if (type == kFailure) return Error("the ssh-agent refused to sign", kAgentRefused);
    std::string_view sigBlob, sigType, sig;
    if (type != kSignResponse || !r.string(sigBlob) || !r.atEnd()) return malformed();
    WireReader s(sigBlob);
    if (!s.string(sigType) || sigType != kEd25519Type || !s.string(sig) || sig.size() != crypto::kSignatureSize ||
        !s.atEnd())
        return malformed();
    crypto::Signature out;
    std::copy(sig.begin(), sig.end(), out.begin());
    return out;
}

Status AgentSigner::holds() const {
    auto blobs = agent_.identities();
    if (!blobs) return blobs.error();
    const std::string want = Ed25519Blob(publicKey_);
    if (std::find(blobs.value().begin(), blobs.value().end(), want) == blobs.value().end())
        return Error("the ssh-agent does not hold the key of " + keyName_ + " (add it with ssh-add)");
    return Status::success();
}

Result<crypto::Signature> AgentSigner::signUnchecked(std::string_view message) const {
    auto sig = agent_.sign(Ed25519Blob(publicKey_), message);
    if (!sig && sig.error().code() == kAgentRefused)
        return Error("the ssh-agent refused to sign with the key of " + keyName_ +
                     " (a confirmation declined, or the key is restricted)");
    return sig;
}

}  // namespace ferok::sshagent
