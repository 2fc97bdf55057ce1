#include "sshagent/agent.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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

using Clock = std::chrono::steady_clock;

// Waits until fd is ready for events or the deadline passes: 1 ready, 0
// the time is up, -1 an error.
int waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return 0;
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60 * 1000)));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return -1;
        if (rc > 0) return 1;
    }
}

// Reads exactly n bytes by the deadline: 1 done, 0 the time is up, -1 end
// of stream or an error.
int readFull(int fd, char* p, size_t n, Clock::time_point deadline) {
    while (n > 0) {
        const int ready = waitFor(fd, POLLIN, deadline);
        if (ready <= 0) return ready;
        const ssize_t got = ::recv(fd, p, n, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (got <= 0) return -1;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return 1;
}

// Writes all of bytes by the deadline; 0, ETIMEDOUT or the errno.
// MSG_NOSIGNAL: an agent that went away is an error, not a SIGPIPE.
int sendAll(int fd, std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        const int ready = waitFor(fd, POLLOUT, deadline);
        if (ready == 0) return ETIMEDOUT;
        if (ready < 0) return errno;
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0) return errno;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

Error silent(int timeoutMs) {
    const std::string limit =
        timeoutMs >= 1000 && timeoutMs % 1000 == 0 ? std::to_string(timeoutMs / 1000) + " s" : std::to_string(timeoutMs) + " ms";
    return Error("the ssh-agent did not answer within " + limit, kAgentSilent);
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
        timeoutMs_ = other.timeoutMs_;
        other.fd_ = -1;
    }
    return *this;
}

Agent::~Agent() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::string> Agent::roundTrip(std::string_view request) {
    // One limit for the whole exchange: an agent that sends its answer a
    // byte at a time is as silent as one that sends none.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
    std::string framed;
    putString(framed, request);
    if (int e = sendAll(fd_, framed, deadline); e != 0) {
        if (e == ETIMEDOUT) return silent(timeoutMs_);
        return Error("cannot talk to the ssh-agent: " + osfile::systemError("write", "socket", e).message(),
                     kAgentUnreachable);
    }
    char head[4];
    int got = readFull(fd_, head, sizeof head, deadline);
    if (got == 0) return silent(timeoutMs_);
    if (got < 0) return Error("the ssh-agent closed the connection without an answer", kAgentMalformed);
    uint32_t n = 0;
    WireReader(std::string_view(head, sizeof head)).u32(n);
    if (n == 0 || n > kMaxMessageSize) return malformed();
    std::string answer(n, '\0');
    got = readFull(fd_, answer.data(), n, deadline);
    if (got == 0) return silent(timeoutMs_);
    if (got < 0) return Error("the ssh-agent closed the connection without an answer", kAgentMalformed);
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
