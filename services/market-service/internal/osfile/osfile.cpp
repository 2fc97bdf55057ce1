#include "osfile/osfile.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "pages/pages.hpp"
#include "strutil/strutil.hpp"

namespace ferok::osfile {

Error systemError(std::string_view op, std::string_view path, int errnum) {
    std::string desc = std::strerror(errnum);
    // strerror capitalises; our messages are lower-case sentences.
    if (!desc.empty() && desc[0] >= 'A' && desc[0] <= 'Z' &&
        !(desc.size() > 1 && desc[1] >= 'A' && desc[1] <= 'Z')) {
        desc[0] = static_cast<char>(desc[0] - 'A' + 'a');
    }
    const std::string shown = strutil::pathInMessage(path);
    std::string m;
    m.reserve(op.size() + shown.size() + desc.size() + 3);
    m.append(op).append(" ").append(shown).append(": ").append(desc);
    return Error(std::move(m));
}

namespace {

// True when a link owned by linkOwner, in the folder described by dir, is
// one the kernel's protected_symlinks rule would not follow: the folder is
// writable by group members or others, and neither the caller nor the
// folder's owner owns the link.
bool foreignLink(uid_t linkOwner, const struct stat& dir) {
    const bool shared = (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return shared && linkOwner != ::geteuid() && linkOwner != dir.st_uid;
}

}  // namespace

Status refuseForeignFolderLinks(const std::string& path) {
    // Each folder on the way, as written: "a/b" is looked at through "a",
    // which was looked at before it.
    std::string prefix = !path.empty() && path[0] == '/' ? "/" : "";
    size_t at = prefix.size();
    for (;;) {
        const size_t slash = path.find('/', at);
        if (slash == std::string::npos) break;  // the final component is the caller's
        const std::string name = path.substr(at, slash - at);
        at = slash + 1;
        if (name.empty() || name == "." || name == "..") {
            if (!name.empty()) prefix += name + "/";
            continue;
        }
        const std::string folder = prefix + name;
        struct stat link {}, dir {};
        if (::lstat(folder.c_str(), &link) == 0 && S_ISLNK(link.st_mode) &&
            ::stat(prefix.empty() ? "." : prefix.c_str(), &dir) == 0 && foreignLink(link.st_uid, dir))
            return Error("open " + path + ": not following the symbolic link " + folder +
                         " that another user owns in a folder others can write to (remove it, or write elsewhere)");
        prefix = folder + "/";
    }
    return Status::success();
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

bool FdWriter::isTerminal() const { return ::isatty(fd_) == 1; }

namespace {

// A read-only descriptor of path (with flags added), closed when this
// goes; fd < 0 and errnum set when it could not be opened.
struct ReadFd {
    explicit ReadFd(const std::string& path, int flags = 0) {
        do {
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | flags);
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

// Zeros a buffer that held secret bytes; explicit_bzero is not optimised
// away.
void wipeString(std::string& s) { ::explicit_bzero(s.data(), s.size()); }

// read(2) retried on EINTR: the count, or -1 with errno set.
ssize_t readSome(int fd, char* p, size_t n) {
    for (;;) {
        ssize_t r = ::read(fd, p, n);
        if (r >= 0 || errno != EINTR) return r;
    }
}

FileKind kindOf(mode_t mode) {
    if (S_ISREG(mode)) return FileKind::kRegular;
    if (S_ISDIR(mode)) return FileKind::kFolder;
    if (S_ISFIFO(mode)) return FileKind::kFifo;
    if (S_ISCHR(mode) || S_ISBLK(mode)) return FileKind::kDevice;
    return FileKind::kOther;
}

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
        ssize_t n = readSome(fd, buf.data() + len, buf.size() - len);
        if (n < 0) return systemError("read", path, errno);
        if (n == 0) break;
        len += static_cast<size_t>(n);
    }
    buf.resize(len);
    return buf;
}

// Memory for file contents. Large blocks come straight from the kernel,
// aligned for transparent huge pages: faulting fresh memory in is most of
// the cost of reading a large file, and a huge page takes one fault where
// small pages take 512.
constexpr size_t kMapAtLeast = size_t{1} << 20;

char* allocateBlock(size_t n) {
    if (n < kMapAtLeast) return new char[n];
    pages::Mapping m = pages::Mapping::hugeAligned(n);
    if (!m) throw std::bad_alloc();
    return m.release();
}

void freeBlock(char* p, size_t n) {
    if (p == nullptr) return;
    if (n < kMapAtLeast) {
        delete[] p;
    } else {
        pages::unmap(p, pages::roundUpToHuge(n));
    }
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
    ReadFd f(path);
    if (f.fd < 0) return systemError("open", path, f.errnum);
    struct stat st {};
    return readAll(f.fd, ::fstat(f.fd, &st) == 0 ? &st : nullptr, path);
}

Result<std::optional<std::string>> readFdLimited(int fd, std::string_view name, size_t limit) {
    // One buffer, big enough to see that the text is too long, and past the
    // string's inline storage so that moves hand the heap block over.
    std::string buf;
    buf.resize(std::max<size_t>(limit + 1, 64));
    size_t len = 0;
    while (len <= limit) {
        ssize_t n = readSome(fd, buf.data() + len, limit + 1 - len);
        if (n < 0) {
            const int e = errno;
            wipeString(buf);
            return systemError("read", name, e);
        }
        if (n == 0) break;
        len += static_cast<size_t>(n);
    }
    if (len > limit) {
        wipeString(buf);
        return std::optional<std::string>();
    }
    buf.resize(len);  // shrinking keeps the block
    return std::optional<std::string>(std::move(buf));
}

Result<std::optional<std::string>> readFileLimited(const std::string& path, size_t limit, const KindCheck& check) {
    // A caller that checks the kind may refuse a FIFO: opening one must not
    // wait for a writer first.
    ReadFd f(path, check ? O_NONBLOCK : 0);
    if (f.fd < 0) return systemError("open", path, f.errnum);
    struct stat st {};
    const bool known = ::fstat(f.fd, &st) == 0;
    const FileKind kind = known ? kindOf(st.st_mode) : FileKind::kOther;
    if (check) {
        if (Status s = check(kind); !s) return s.error();
        // What is let through is read as it comes, a pipe's writer waited
        // for; a regular file never blocks.
        if (kind != FileKind::kRegular) {
            const int flags = ::fcntl(f.fd, F_GETFL);
            if (flags >= 0) ::fcntl(f.fd, F_SETFL, flags & ~O_NONBLOCK);
        }
    }
    // Too large by its size: refused unread.
    if (kind == FileKind::kRegular && static_cast<uint64_t>(st.st_size) > limit)
        return std::optional<std::string>();
    return readFdLimited(f.fd, path, limit);
}

FileBytes::FileBytes(FileBytes&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
    other.data_ = nullptr;
    other.size_ = 0;
    other.capacity_ = 0;
}

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
    if (this != &other) {
        freeBlock(data_, capacity_);
        data_ = other.data_;
        size_ = other.size_;
        capacity_ = other.capacity_;
        other.data_ = nullptr;
        other.size_ = 0;
        other.capacity_ = 0;
    }
    return *this;
}

FileBytes::~FileBytes() { freeBlock(data_, capacity_); }

// Fills a FileBytes from a descriptor, within a limit.
class BoundedRead {
public:
    BoundedRead(int fd, const std::string& path, size_t limit)
        : fd_(fd), path_(path), most_(limit == SIZE_MAX ? SIZE_MAX : limit + 1) {}

    Result<std::optional<FileBytes>> run() {
        struct stat st {};
        const bool regular = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
        // A regular file too large is refused from its size, unread.
        if (regular && static_cast<uint64_t>(st.st_size) >= most_) return std::optional<FileBytes>();
        // One byte more than the file holds, so that the read which finds
        // the end needs no new block; a pipe or a device starts small.
        size_t cap = regular ? static_cast<size_t>(st.st_size) + 1 : size_t{64} << 10;
        b_.data_ = allocateBlock(std::min(cap, most_));
        b_.capacity_ = std::min(cap, most_);
        for (;;) {
            if (b_.size_ == b_.capacity_) {
                // One byte past the limit has been read: refused, the rest
                // left unread.
                if (b_.capacity_ == most_) return std::optional<FileBytes>();
                grow();
            }
            size_t want = b_.capacity_ - b_.size_;
            if (!regular) want = std::min(want, kReadChunk);
            ssize_t n = readSome(fd_, b_.data_ + b_.size_, want);
            if (n < 0) return systemError("read", path_, errno);
            if (n == 0) break;
            b_.size_ += static_cast<size_t>(n);
        }
        return std::optional<FileBytes>(std::move(b_));
    }

private:
    // Doubles the block, up to the limit's one byte more. A large block
    // is moved by the kernel (mremap), never copied, so growing holds no
    // second copy; a small one is copied.
    void grow() {
        const size_t bigger = b_.capacity_ > most_ / 2 ? most_ : b_.capacity_ * 2;
        if (b_.capacity_ >= kMapAtLeast) {
            void* p = ::mremap(b_.data_, pages::roundUpToHuge(b_.capacity_), pages::roundUpToHuge(bigger),
                               MREMAP_MAYMOVE);
            if (p == MAP_FAILED) throw std::bad_alloc();
            b_.data_ = static_cast<char*>(p);
            b_.capacity_ = bigger;
            return;
        }
        char* p = allocateBlock(bigger);
        std::memcpy(p, b_.data_, b_.size_);
        freeBlock(b_.data_, b_.capacity_);
        b_.data_ = p;
        b_.capacity_ = bigger;
    }

    int fd_;
    const std::string& path_;
    size_t most_;
    FileBytes b_;
};

Result<std::optional<FileBytes>> readFileBytes(const std::string& path, size_t limit) {
    ReadFd f(path);
    if (f.fd < 0) return systemError("open", path, f.errnum);
    return BoundedRead(f.fd, path, limit).run();
}

Result<File> File::open(const std::string& path, int flags, unsigned mode) {
    // A file made here must not land where another user's link points.
    if ((flags & O_CREAT) != 0)
        if (Status s = refuseForeignFolderLinks(path); !s) return s.error();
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

bool writable(int fd) {
    const int fl = ::fcntl(fd, F_GETFL);
    return fl >= 0 && (fl & O_ACCMODE) != O_RDONLY;
}

// The descriptor of this process that path names: by its name in /dev or
// /proc, or, for standard output and error, by being their very file.
// -1 when there is none.
int streamDescriptor(const std::string& path) {
    auto number = [&](std::string_view prefix) -> int {
        if (path.size() <= prefix.size() || path.size() > prefix.size() + 9 ||
            path.compare(0, prefix.size(), prefix) != 0)
            return -1;
        int n = 0;
        for (size_t i = prefix.size(); i < path.size(); ++i) {
            if (path[i] < '0' || path[i] > '9') return -1;
            n = n * 10 + (path[i] - '0');
        }
        return n;
    };
    int n = -1;
    if (path == "/dev/stdout") {
        n = STDOUT_FILENO;
    } else if (path == "/dev/stderr") {
        n = STDERR_FILENO;
    } else {
        const std::string ownFd = "/proc/" + std::to_string(::getpid()) + "/fd/";
        for (std::string_view prefix : {std::string_view("/dev/fd/"), std::string_view("/proc/self/fd/"),
                                        std::string_view("/proc/thread-self/fd/"), std::string_view(ownFd)}) {
            if ((n = number(prefix)) >= 0) break;
        }
    }
    if (n >= 0 && writable(n)) return n;

    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat s {};
        if (::fstat(fd, &s) == 0 && s.st_dev == st.st_dev && s.st_ino == st.st_ino && writable(fd))
            return fd;
    }
    return -1;
}

// What discardTemporaryFile works from. The names are filled in while
// state is kNone and published by the store to state, so that a signal
// handler never sees them half-written.
struct TempRecord {
    enum : int { kNone = 0, kRemove = 1, kKeep = 2 };
    std::atomic<int> state{kNone};
    int dirFd = -1;
    char name[NAME_MAX + 1] = {};
    char notice[2 * PATH_MAX + 128] = {};
};
static_assert(std::atomic<int>::is_always_lock_free);
TempRecord g_temp;

void copyInto(char* dst, size_t cap, std::string_view s) {
    const size_t n = std::min(s.size(), cap - 1);
    std::memcpy(dst, s.data(), n);
    dst[n] = '\0';
}

// A temporary file this process created, removed when this goes unless it
// was renamed into place or is to be kept. While it exists it is the one
// discardTemporaryFile knows.
class TempFile {
public:
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (dirFd_ >= 0) {
            if (!name_.empty()) {
                g_temp.state.store(TempRecord::kNone);
                ::unlinkat(dirFd_, name_.c_str(), 0);
            }
            ::close(dirFd_);
        }
    }

    // Creates .BASE.tmp-XXXXXX in dir; 0 or an errno.
    int create(const std::string& dir, const std::string& base) {
        if (dirFd_ >= 0) ::close(dirFd_);
        dirFd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dirFd_ < 0) return errno;
        dir_ = dir;
        long nameMax = ::fpathconf(dirFd_, _PC_NAME_MAX);
        if (nameMax <= 0 || nameMax > NAME_MAX) nameMax = NAME_MAX;
        constexpr std::string_view kSuffix = ".tmp-";
        constexpr size_t kRandom = 6;
        const size_t room = static_cast<size_t>(nameMax) - 1 - kSuffix.size() - kRandom;
        size_t keep = std::min(base.size(), room);
        // Cut at a character boundary, not inside a UTF-8 sequence.
        while (keep > 0 && keep < base.size() && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80)
            --keep;
        static constexpr char kAlphabet[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        for (int attempt = 0; attempt < 100; ++attempt) {
            unsigned char r[kRandom];
            if (::getrandom(r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
                uint64_t x = static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15u ^
                             static_cast<uint64_t>(::clock()) ^ (static_cast<uint64_t>(attempt) << 40);
                for (auto& c : r) c = static_cast<unsigned char>(x >>= 7);
            }
            std::string name;
            name.reserve(1 + keep + kSuffix.size() + kRandom);
            name.append(1, '.').append(base, 0, keep).append(kSuffix);
            for (unsigned char c : r) name += kAlphabet[c % (sizeof kAlphabet - 1)];
            // Published before it exists, so that no signal falls between
            // its creation and its record.
            copyInto(g_temp.name, sizeof g_temp.name, name);
            g_temp.dirFd = dirFd_;
            g_temp.state.store(TempRecord::kRemove);
            int fd;
            do {
                fd = ::openat(dirFd_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            } while (fd < 0 && errno == EINTR);
            if (fd >= 0) {
                fd_ = fd;
                name_ = std::move(name);
                return 0;
            }
            const int e = errno;
            g_temp.state.store(TempRecord::kNone);
            if (e != EEXIST) return e;
        }
        return EEXIST;
    }

    int fd() const { return fd_; }
    int dirFd() const { return dirFd_; }
    const std::string& name() const { return name_; }
    std::string path() const { return dir_ == "/" ? "/" + name_ : dir_ + "/" + name_; }

    // close(2); 0 or an errno.
    int close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

    // The file got its place (renamed) or must stay: it is not removed.
    void release() {
        g_temp.state.store(TempRecord::kNone);
        name_.clear();
    }

    // From now on a signal keeps the file and reports notice.
    void keepOnSignal(const std::string& notice) {
        g_temp.state.store(TempRecord::kNone);
        copyInto(g_temp.notice, sizeof g_temp.notice, notice);
        g_temp.state.store(TempRecord::kKeep);
    }

private:
    int fd_ = -1;
    int dirFd_ = -1;
    std::string dir_, name_;
};

Status writeDirectly(const std::string& path, const std::function<Status(Sink&)>& produce) {
    // It exists and is not a regular file: nothing to create or truncate.
    auto f = File::open(path, O_WRONLY | O_NOCTTY, 0);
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

// A writer onto a temporary file that is synced at the end: every few
// MiB it asks the kernel to start writing out what came before, so that
// the disk works while the output is still being made and the closing
// fsync waits only for the tail. The request only starts writeback; its
// failures show up, if they matter, in the fsync. Nobody sees the file
// before it is complete, so what was written may be written over.
class WritebackWriter final : public Sink {
public:
    WritebackWriter(int fd, const std::string& name) : fd_(fd), name_(name) {}
    Status write(std::string_view bytes) override {
        if (int e = writeAll(fd_, bytes); e != 0) return systemError("write", name_, e);
        written_ += bytes.size();
#ifdef SYNC_FILE_RANGE_WRITE
        if (written_ - started_ >= kStep) {
            (void)::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(written_ - started_),
                                    SYNC_FILE_RANGE_WRITE);
            started_ = written_;
        }
#endif
        return Status::success();
    }

private:
    static constexpr uint64_t kStep = uint64_t{8} << 20;
    int fd_;
    const std::string& name_;
    uint64_t written_ = 0;
    uint64_t started_ = 0;
};

// Writes produce's output to temp and flushes it; the error names path.
Status fillTemp(TempFile& temp, const std::string& path,
                const std::function<Status(Sink&)>& produce) {
    WritebackWriter w(temp.fd(), path);
    if (Status s = produce(w); !s) return s;
    if (::fsync(temp.fd()) != 0) return systemError("sync", path, errno);
    return Status::success();
}

Status renameIntoPlace(TempFile& temp, const std::string& path, const std::string& dir,
                       const std::string& base) {
    if (int e = temp.close(); e != 0) return systemError("close", path, e);
    if (::renameat(temp.dirFd(), temp.name().c_str(), temp.dirFd(), base.c_str()) != 0)
        return systemError("rename", path, errno);
    temp.release();
    syncDir(dir);
    return Status::success();
}

// Gives temp the mode, owner, group and extended attributes of the file
// open as target (st its fstat); false where any of them cannot be made
// the same.
bool copyAttributes(int target, const struct stat& st, int temp) {
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
        if (::fchown(temp, st.st_uid, st.st_gid) != 0) return false;
    }
    // Names are NUL-terminated, one after another.
    auto names = [](int fd, std::vector<char>& out) -> bool {
        for (;;) {
            ssize_t n = ::flistxattr(fd, nullptr, 0);
            if (n < 0) return errno == ENOTSUP;
            out.resize(static_cast<size_t>(n));
            n = ::flistxattr(fd, out.data(), out.size());
            if (n >= 0) {
                out.resize(static_cast<size_t>(n));
                return true;
            }
            if (errno != ERANGE) return false;
        }
    };
    std::vector<char> want, have;
    if (!names(target, want) || !names(temp, have)) return false;
    // What the folder gave the new file (a default ACL) and the target has
    // not, goes.
    for (size_t i = 0; i < have.size(); i += std::strlen(have.data() + i) + 1) {
        const std::string_view name(have.data() + i);
        bool wanted = false;
        for (size_t j = 0; j < want.size(); j += std::strlen(want.data() + j) + 1)
            wanted = wanted || name == std::string_view(want.data() + j);
        if (!wanted && ::fremovexattr(temp, have.data() + i) != 0) return false;
    }
    std::vector<char> value;
    for (size_t j = 0; j < want.size(); j += std::strlen(want.data() + j) + 1) {
        const char* name = want.data() + j;
        ssize_t n;
        for (;;) {
            n = ::fgetxattr(target, name, nullptr, 0);
            if (n < 0) return false;
            value.resize(static_cast<size_t>(n));
            n = ::fgetxattr(target, name, value.data(), value.size());
            if (n >= 0 || errno != ERANGE) break;
        }
        if (n < 0 || ::fsetxattr(temp, name, value.data(), static_cast<size_t>(n), 0) != 0)
            return false;
    }
    // After the owner and the ACL, which both touch the mode bits.
    if (::fchmod(temp, st.st_mode & 07777) != 0) return false;
    struct stat now {};
    return ::fstat(temp, &now) == 0 && now.st_uid == st.st_uid && now.st_gid == st.st_gid &&
           (now.st_mode & 07777) == (st.st_mode & 07777);
}

Status createNew(const std::string& path, const std::string& target, unsigned newFileMode,
                 const std::function<Status(Sink&)>& produce) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const std::string dir = dirOf(target);
    TempFile temp;
    if (int e = temp.create(dir, baseOf(target)); e != 0) return systemError("open", path, e);
    if (Status s = fillTemp(temp, path, produce); !s) return s;
    if (::fchmod(temp.fd(), static_cast<mode_t>(newFileMode) & ~mask & 07777) != 0)
        return systemError("chmod", path, errno);
    return renameIntoPlace(temp, path, dir, baseOf(target));
}

// Writes the whole of temp over the file open as target, from its start,
// and cuts it to that length. 0 or the errno, with op the failed step.
int overwrite(int target, int temp, const char*& op) {
    std::unique_ptr<char[]> buf(new char[1 << 20]);
    const off_t size = ::lseek(temp, 0, SEEK_END);
    if (size < 0) {
        op = "read";
        return errno;
    }
    // Reserve the blocks first: a full disk then fails here, before
    // anything of the target has been overwritten.
    if (::fallocate(target, FALLOC_FL_KEEP_SIZE, 0, size) != 0 && errno != EOPNOTSUPP &&
        errno != ENOSYS && errno != EINVAL) {
        op = "write";
        return -errno;
    }
    for (off_t at = 0; at < size;) {
        const ssize_t n = ::pread(temp, buf.get(), 1 << 20, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            op = "read";
            return errno;
        }
        if (n == 0) {
            op = "read";
            return EIO;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::pwrite(target, buf.get() + done, static_cast<size_t>(n - done), at + done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                op = "write";
                return w < 0 ? errno : EIO;
            }
            done += w;
        }
        at += n;
    }
    if (::ftruncate(target, size) != 0) {
        op = "truncate";
        return errno;
    }
    if (::fsync(target) != 0) {
        op = "sync";
        return errno;
    }
    return 0;
}

Status writeInPlace(File& target, const std::string& path, const std::string& dir,
                    const std::string& base, const std::function<Status(Sink&)>& produce) {
    TempFile temp;
    int e = temp.create(dir, base);
    for (const char* elsewhere : {"/var/tmp", "/tmp"}) {
        if (e == 0) break;
        e = temp.create(elsewhere, base);
    }
    if (e != 0) return systemError("open", path, e);
    if (Status s = fillTemp(temp, path, produce); !s) return s;

    const std::string kept = "; its complete new content is in " + temp.path();
    temp.keepOnSignal(strutil::pathInMessage(path) + " was being written over in place" + kept);
    const char* op = "write";
    e = overwrite(target.fd(), temp.fd(), op);
    if (e < 0) return systemError(op, path, -e);  // the target is untouched
    Status closed = e == 0 ? target.close() : Status::success();
    if (e != 0 || !closed) {
        temp.release();
        return Error((e != 0 ? systemError(op, path, e) : closed.error()).message() + kept);
    }
    return Status::success();
}

}  // namespace

Status replaceFile(const std::string& path, std::string_view content, unsigned newFileMode) {
    return replaceFileWith(path, newFileMode, [&](Sink& w) { return w.write(content); });
}

namespace {

// The kernel's protected_symlinks rule, for folders group members or
// others can write to (a sticky /tmp, a shared CI workspace): a symbolic
// link there is followed only when the caller or the folder's owner owns
// it, so that another user cannot point the output at the caller's files.
Status refuseForeignLink(const std::string& path) {
    struct stat link {};
    if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return Status::success();
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat dir {};
    if (::stat(folder.c_str(), &dir) != 0 || !foreignLink(link.st_uid, dir)) return Status::success();
    return Error("open " + strutil::pathInMessage(path) + ": not following a symbolic link that another user owns in a folder "
                 "others can write to (remove it, or write elsewhere)");
}

}  // namespace

Status replaceFileWith(const std::string& path, unsigned newFileMode,
                       const std::function<Status(Sink&)>& produce) {
    if (const int fd = streamDescriptor(path); fd >= 0) {
        FdWriter w(fd, path);
        return produce(w);
    }
    if (Status s = refuseForeignFolderLinks(path); !s) return s;
    if (Status s = refuseForeignLink(path); !s) return s;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return systemError("open", path, errno);
        std::string target = path;
        if (int e = danglingTarget(target); e != 0) return systemError("open", path, e);
        return createNew(path, target, newFileMode, produce);
    }
    if (!S_ISREG(st.st_mode)) return writeDirectly(path, produce);

    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) return systemError("open", path, errno);
    const std::string target = resolved;
    // Opening for writing is the check truncation would make: permission
    // bits, a read-only mount, an immutable or append-only file.
    auto opened = File::open(path, O_WRONLY | O_NOCTTY, 0);
    if (!opened) return opened.error();
    File& file = opened.value();
    if (::fstat(file.fd(), &st) != 0) return systemError("open", path, errno);
    const std::string dir = dirOf(target), base = baseOf(target);
    if (!S_ISREG(st.st_mode)) {
        FdWriter w(file.fd(), path);
        if (Status s = produce(w); !s) return s;
        return file.close();
    }

    if (st.st_nlink == 1) {
        TempFile temp;
        if (temp.create(dir, base) == 0 && copyAttributes(file.fd(), st, temp.fd())) {
            if (Status s = fillTemp(temp, path, produce); !s) return s;
            return renameIntoPlace(temp, path, dir, base);
        }
    }
    return writeInPlace(file, path, dir, base, produce);
}

const char* discardTemporaryFile() noexcept {
    switch (g_temp.state.load()) {
        case TempRecord::kRemove:
            ::unlinkat(g_temp.dirFd, g_temp.name, 0);
            return nullptr;
        case TempRecord::kKeep:
            return g_temp.notice;
        default:
            return nullptr;
    }
}

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

Status syncFolderOf(const std::string& path) {
    const std::string dir = dirOf(path);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Status::success();
    int e = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    if (e != 0 && e != EINVAL && e != EROFS) return systemError("sync", dir, e);
    return Status::success();
}

}  // namespace ferok::osfile
