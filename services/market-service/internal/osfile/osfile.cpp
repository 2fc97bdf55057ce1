#include "osfile/osfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace ferok::osfile {

Error systemError(std::string_view op, std::string_view path, int errnum) {
    std::string desc = std::strerror(errnum);
    // strerror capitalises; our messages are lower-case sentences.
    if (!desc.empty() && desc[0] >= 'A' && desc[0] <= 'Z' &&
        !(desc.size() > 1 && desc[1] >= 'A' && desc[1] <= 'Z')) {
        desc[0] = static_cast<char>(desc[0] - 'A' + 'a');
    }
    std::string m;
    m.reserve(op.size() + path.size() + desc.size() + 3);
    m.append(op).append(" ").append(path).append(": ").append(desc);
    return Error(std::move(m));
}

int writeAll(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;  // a regular write never returns 0 for left > 0
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

Status FdWriter::write(std::string_view bytes) {
    if (int e = writeAll(fd_, bytes); e != 0) return systemError("write", name_, e);
    return Status::success();
}

Result<std::string> readFile(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return systemError("open", path, errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    // Size the buffer from fstat so a regular file is read in one go; keep
    // reading past that size anyway, since files can grow or lie (procfs).
    struct stat st {};
    size_t cap = 0;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        cap = static_cast<size_t>(st.st_size) + 1;
    if (cap < 512) cap = 512;
    std::string buf;
    buf.resize(cap);
    size_t len = 0;
    for (;;) {
        if (len == buf.size()) buf.resize(buf.size() * 2);
        ssize_t n = ::read(fd, buf.data() + len, buf.size() - len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return systemError("read", path, errno);
        }
        if (n == 0) break;
        len += static_cast<size_t>(n);
    }
    buf.resize(len);
    return buf;
}

Result<File> File::open(const std::string& path, int flags, unsigned mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return systemError("open", path, errno);
    return File(fd, path);
}

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
    other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

Status File::write(std::string_view bytes) {
    if (int e = writeAll(fd_, bytes); e != 0) return systemError("write", path_, e);
    return Status::success();
}

Status File::sync() {
    if (::fsync(fd_) != 0) return systemError("sync", path_, errno);
    return Status::success();
}

Status File::close() {
    int fd = fd_;
    fd_ = -1;
    // Linux releases the descriptor even when close reports an error, so it
    // must not be retried on EINTR.
    if (::close(fd) != 0) return systemError("close", path_, errno);
    return Status::success();
}

}  // namespace ferok::osfile
