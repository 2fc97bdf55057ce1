#include "osfile/osfile.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdlib>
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

Status writeLine(Writer& out, std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    return out.write(line);
}

Status FdWriter::write(std::string_view bytes) {
    if (int e = writeAll(fd_, bytes); e != 0) return systemError("write", name_, e);
    return Status::success();
}

namespace {

// A read-only descriptor of path, closed when this goes; fd < 0 and errnum
// set when it could not be opened.
struct ReadFd {
    explicit ReadFd(const std::string& path) {
        do {
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) errnum = errno;
    }
    ~ReadFd() {
        if (fd >= 0) ::close(fd);
    }
    ReadFd(const ReadFd&) = delete;
    ReadFd& operator=(const ReadFd&) = delete;
    int fd;
    int errnum = 0;
};

// Reads all of fd; st is its fstat result when that succeeded, else null.
Result<std::string> readAll(int fd, const struct stat* st, const std::string& path) {
    // Size the buffer from fstat so a regular file is read in one go; keep
    // reading past that size anyway, since files can grow or lie (procfs).
    size_t cap = 0;
    if (st != nullptr && S_ISREG(st->st_mode) && st->st_size > 0)
        cap = static_cast<size_t>(st->st_size) + 1;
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

}  // namespace

Result<std::string> readFile(const std::string& path) {
    ReadFd f(path);
    if (f.fd < 0) return systemError("open", path, f.errnum);
    struct stat st {};
    return readAll(f.fd, ::fstat(f.fd, &st) == 0 ? &st : nullptr, path);
}

FileBytes::FileBytes(FileBytes&& other) noexcept
    : copy_(std::move(other.copy_)), mapped_(other.mapped_), size_(other.size_) {
    other.mapped_ = nullptr;
    other.size_ = 0;
}

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
    if (this != &other) {
        if (mapped_) ::munmap(const_cast<char*>(mapped_), size_);
        copy_ = std::move(other.copy_);
        mapped_ = other.mapped_;
        size_ = other.size_;
        other.mapped_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

FileBytes::~FileBytes() {
    if (mapped_) ::munmap(const_cast<char*>(mapped_), size_);
}

Result<FileBytes> readFileBytes(const std::string& path) {
    // Fresh anonymous memory is expensive to fault in; the page cache already
    // holds the file, so a large one is mapped rather than copied.
    constexpr off_t kMapAtLeast = 256 * 1024;
    ReadFd f(path);
    if (f.fd < 0) return systemError("open", path, f.errnum);
    struct stat st {};
    const bool statted = ::fstat(f.fd, &st) == 0;
    FileBytes b;
    if (statted && S_ISREG(st.st_mode) && st.st_size >= kMapAtLeast) {
        void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ,
                         MAP_PRIVATE | MAP_POPULATE, f.fd, 0);
        if (p != MAP_FAILED) {
            b.mapped_ = static_cast<const char*>(p);
            b.size_ = static_cast<size_t>(st.st_size);
            return b;
        }
    }
    auto r = readAll(f.fd, statted ? &st : nullptr, path);
    if (!r) return r.error();
    b.copy_ = std::move(r.value());
    return b;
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

namespace {

std::string dirOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows a chain of symbolic links that ends in nothing, giving the path
// a new file must get so that the links lead to it. 0 or an errno.
int danglingTarget(std::string& path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
        if (!S_ISLNK(st.st_mode)) return 0;
        std::string link(PATH_MAX, '\0');
        ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
        if (n < 0) return errno;
        link.resize(static_cast<size_t>(n));
        path = (!link.empty() && link[0] == '/') ? link : dirOf(path) + "/" + link;
    }
    return ELOOP;
}

Status writeDirectly(const std::string& path, unsigned mode,
                     const std::function<Status(Writer&)>& produce) {
    auto f = File::open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (!f) return f.error();
    FdWriter w(f.value().fd(), path);
    if (Status s = produce(w); !s) return s;
    return f.value().close();
}

void syncDir(const std::string& dir) {
    // Makes the rename itself durable; file systems that cannot sync a
    // folder still have the data, so a failure here is not reported.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

Status replaceFile(const std::string& path, std::string_view content, unsigned newFileMode) {
    return replaceFileWith(path, newFileMode, [&](Writer& w) { return w.write(content); });
}

Status replaceFileWith(const std::string& path, unsigned newFileMode,
                       const std::function<Status(Writer&)>& produce) {
    std::string target;
    mode_t mode;
    bool existed = false;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return writeDirectly(path, newFileMode, produce);
        char resolved[PATH_MAX];
        if (::realpath(path.c_str(), resolved) == nullptr) return systemError("open", path, errno);
        target = resolved;
        mode = st.st_mode & 07777;
        existed = true;
    } else if (errno == ENOENT) {
        target = path;
        if (int e = danglingTarget(target); e != 0) return systemError("open", path, e);
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = static_cast<mode_t>(newFileMode) & ~mask;
    } else {
        return systemError("open", path, errno);
    }

    const std::string dir = dirOf(target);
    std::string temp = dir + "/." + baseOf(target) + ".tmp-XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return systemError("open", path, errno);

    auto fail = [&](std::string_view op, int e) {
        ::close(fd);
        ::unlink(temp.c_str());
        return Status(systemError(op, path, e));
    };
    FdWriter w(fd, path);
    if (Status s = produce(w); !s) {
        ::close(fd);
        ::unlink(temp.c_str());
        return s;
    }
    if (::fsync(fd) != 0) return fail("sync", errno);
    if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
    if (existed && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
        // Keep the owner where we may (as root); otherwise the new file is
        // ours, as it would be after any editor's save.
        (void)!::fchown(fd, st.st_uid, st.st_gid);
    }
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(temp.c_str());
        return systemError("close", path, e);
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int e = errno;
        ::unlink(temp.c_str());
        return systemError("rename", path, e);
    }
    syncDir(dir);
    return Status::success();
}

}  // namespace ferok::osfile
