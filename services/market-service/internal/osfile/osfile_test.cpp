/*
 * Exercises the osfile layer against real files, pipes, FIFOs and devices. It covers whole and
 * bounded reads, exclusive creation, and atomic replacement that keeps modes, links, hard links
 * and extended attributes. It also covers the refusal to follow a symbolic link that another user
 * planted in a folder others can write to. Each test makes its files in its own temporary folder,
 * calls the library, and checks both the result and the exact error text: the system call, the
 * path as the caller gave it, then the lower-cased description. Folder listings taken afterwards
 * show that no temporary file is left behind. The bound tests count bytes actually read, so they
 * prove the reading stopped and not just what it returned.
 */
#include "osfile/osfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <csignal>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "testutil/reads.hpp"
#include "testutil/tempdir.hpp"
#include "testutil/testutil.hpp"

namespace ferok::osfile {
namespace {

// A limit no file of these tests reaches.
constexpr size_t kAnySize = size_t{1} << 32;

// Each test gets a fresh temporary folder, and path(name) names a file inside it.
class OsFile : public testing::Test {
protected:
    // Stops a test whose temporary folder has no path, before any file is placed.
    void SetUp() override { ASSERT_FALSE(tmp_.path().empty()); }
    std::string path(const std::string& name) const { return tmp_.file(name); }
    testutil::TempDir tmp_{"osfile_test"};
};

// The message is "<call> <path>: " followed by the system's description in lower case, so callers
// and tests can match it exactly.
TEST(SystemError, LowerCasesTheDescription) {
    EXPECT_EQ(systemError("open", "k", ENOENT).message(), "open k: no such file or directory");
    EXPECT_EQ(systemError("open", "k", EEXIST).message(), "open k: file exists");
    EXPECT_EQ(systemError("write", "/dev/stdout", ENOSPC).message(),
              "write /dev/stdout: no space left on device");
}

TEST_F(OsFile, ReadFileReadsEverythingOrNamesTheFailure) {
    // 3 << 20 is 3145728 bytes, enough that a single small read cannot return it all.
    const std::string big(3 << 20, 'x');
    std::ofstream(path("big")) << big;
    // Flushing a fresh stream creates the file with no bytes in it.
    std::ofstream(path("empty")).flush();
    auto r = readFile(path("big"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value(), big);
    auto e = readFile(path("empty"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e.value(), "");

    auto missing = readFile(path("missing"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "open " + path("missing") + ": no such file or directory");
    // Opening a folder read-only succeeds, so the failure comes from read and the message names
    // read, not open.
    auto isDir = readFile(tmp_.path());
    ASSERT_FALSE(isDir);
    EXPECT_EQ(isDir.error().message(), "read " + tmp_.path() + ": is a directory");
}

// The outer result carries errors; the inner optional is empty only when the file is over the
// limit, which kAnySize never is here.
TEST_F(OsFile, ReadFileBytesReadsTheWholeFile) {
    std::string big(3 << 20, 'x');
    // One differing byte deep in the file catches a copy that drops or shifts a block.
    big[12345] = 'y';
    std::ofstream(path("big")) << big;
    std::ofstream(path("small")) << "small";
    std::ofstream(path("empty")).flush();
    struct Case {
        std::string path, want;
    } cases[] = {{path("big"), big}, {path("small"), "small"}, {path("empty"), ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = readFileBytes(c.path, kAnySize);
        ASSERT_TRUE(r);
        ASSERT_TRUE(r.value());
        // Moving the bytes out of the result shows that they belong to the FileBytes object and
        // survive the move.
        FileBytes moved = std::move(*r.value());
        EXPECT_EQ(moved.view(), c.want);
    }
    // Files under /proc report a size of 0, so this only passes if the reading goes on until read
    // returns end of file.
    auto proc = readFileBytes("/proc/self/status", kAnySize);
    ASSERT_TRUE(proc);
    ASSERT_TRUE(proc.value());
    EXPECT_NE(proc.value()->view().find("Name:"), std::string::npos);
    auto missing = readFileBytes(path("missing"), kAnySize);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "open " + path("missing") + ": no such file or directory");
    auto isDir = readFileBytes(tmp_.path(), kAnySize);
    ASSERT_FALSE(isDir);
    EXPECT_EQ(isDir.error().message(), "read " + tmp_.path() + ": is a directory");
}

// Rewriting the first MiB and cutting the file to 10 bytes after the read must leave the view
// unchanged. A view that still reads from the file would fail this.
TEST_F(OsFile, ReadFileBytesIsASnapshot) {
    std::ofstream(path("m")) << std::string(2 << 20, 'a');
    auto r = readFileBytes(path("m"), kAnySize);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r.value());
    // Changed in place, then cut short: what was read stays as it was.
    {
        std::fstream f(path("m"), std::ios::in | std::ios::out | std::ios::binary);
        f << std::string(1 << 20, 'b');
    }
    // Cuts the 2 MiB file to 10 bytes.
    ASSERT_EQ(::truncate(path("m").c_str(), 10), 0);
    EXPECT_EQ(r.value()->view(), std::string(2 << 20, 'a'));
}

// A child process writes the text and exits 0 only if it was written in full. The parent closes
// its write end, so the reader sees end of file once the child is done.
TEST_F(OsFile, ReadFileBytesReadsAPipeOfAnyLength) {
    // Longer than the first block a file of unknown size gets, so it grows.
    const std::string text(1000000, 'p');
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        ::_exit(writeAll(fds[1], text) == 0 ? 0 : 1);
    }
    ::close(fds[1]);
    // /dev/fd/N opens the pipe's read end by name, so readFileBytes sees a stream whose size it
    // cannot know in advance.
    auto r = readFileBytes("/dev/fd/" + std::to_string(fds[0]), kAnySize);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r.value());
    EXPECT_EQ(r.value()->view(), text);
}

// With a limit of 100, a 100-byte file is returned whole. A 101-byte file, or endless /dev/zero,
// gives an empty optional rather than an error.
TEST_F(OsFile, ReadFileLimitedStopsPastTheLimit) {
    std::ofstream(path("at")) << std::string(100, 'k');
    std::ofstream(path("over")) << std::string(101, 'k');
    std::ofstream(path("empty")).flush();
    struct Case {
        std::string path;
        std::optional<std::string> want;
    } cases[] = {
        {path("at"), std::string(100, 'k')},
        {path("over"), std::nullopt},
        {path("empty"), std::string()},
        {"/dev/zero", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = readFileLimited(c.path, 100);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r.value(), c.want);
    }
    auto missing = readFileLimited(path("missing"), 100);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "open " + path("missing") + ": no such file or directory");
    auto isDir = readFileLimited(tmp_.path(), 100);
    ASSERT_FALSE(isDir);
    EXPECT_EQ(isDir.error().message(), "read " + tmp_.path() + ": is a directory");
}

// The caller's check sees what was opened, before anything is read, and
// its error is the reading's; a FIFO is not waited on for it.
TEST_F(OsFile, ReadFileLimitedLetsTheCallerRefuseAKind) {
    std::ofstream(path("file")) << "text";
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);  // no writer: opening it must not wait
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Names the pipe's read end through /dev/fd, so it reaches the check as a FIFO.
    const std::string pipe = "/dev/fd/" + std::to_string(fds[0]);
    struct Case {
        std::string path;
        FileKind kind;
        std::string error;  // empty: read
        std::optional<std::string> want;
    } cases[] = {
        {path("file"), FileKind::kRegular, "", std::string("text")},
        {path("fifo"), FileKind::kFifo, "refused", std::nullopt},
        {pipe, FileKind::kFifo, "refused", std::nullopt},
        {"/dev/zero", FileKind::kDevice, "refused", std::nullopt},
        {"/dev/null", FileKind::kDevice, "refused", std::nullopt},
        // Let through: what the reading itself says of it.
        {tmp_.path(), FileKind::kFolder, "read " + tmp_.path() + ": is a directory", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::optional<FileKind> seen;
        // The check is called with the kind of what was opened. An Error it returns becomes
        // readFileLimited's own result unchanged.
        auto r = readFileLimited(c.path, 100, [&](FileKind kind) -> Status {
            seen = kind;
            if (kind == FileKind::kFifo || kind == FileKind::kDevice) return Error("refused");
            return Status::success();
        });
        // Holds for every case, the folder included, which shows the check runs after opening and
        // before any read.
        EXPECT_EQ(seen, c.kind);
        if (!c.error.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r.value(), c.want);
    }
    // Not opened, not checked.
    bool called = false;
    // For a missing file the open fails first, so the check is never reached.
    auto missing = readFileLimited(path("missing"), 100, [&](FileKind) {
        called = true;
        return Status::success();
    });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "open " + path("missing") + ": no such file or directory");
    EXPECT_FALSE(called);
    ::close(fds[0]);
    ::close(fds[1]);
}

// True once thread tid sleeps in read(2) (or when that cannot be seen).
bool sleepsInRead(pid_t tid) {
    // The first field of this /proc file is the number of the system call the thread is blocked
    // in.
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string call;
    // If the file cannot be read, it reports true, so the waiting loop below cannot spin for ever.
    if (!(f >> call)) return true;
    return call == std::to_string(SYS_read);
}

// A FIFO the check lets through is read as it comes: the reading waits
// for its writer rather than failing when the writer has not written yet.
TEST_F(OsFile, ReadFileLimitedWaitsForAFifoItLetsThrough) {
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    // Opening with O_RDWR does not block and keeps a writer on the FIFO from the start, so the
    // reader never sees end of file early.
    const int writer = ::open(path("fifo").c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    // "first" is already in the FIFO before the reader starts.
    ASSERT_EQ(writeAll(writer, "first"), 0);
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    // Written only by the reader thread, and read here only after join.
    std::optional<Result<std::optional<std::string>>> got;
    std::thread reader([&] {
        // The thread's kernel id, which the main thread uses to look it up under /proc.
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        got.emplace(readFileLimited(path("fifo"), 100, [](FileKind) { return Status::success(); }));
        done = true;
    });
    // The first piece read, the reading waits for more while the writer
    // is there; then the writer writes the rest and goes.
    while (!done && (tid == 0 || !sleepsInRead(tid))) std::this_thread::yield();
    // Closing the writer after this gives end of file, so a result of "first second" shows the
    // reading waited instead of stopping when the FIFO was momentarily empty.
    EXPECT_EQ(writeAll(writer, " second"), 0);
    ::close(writer);
    reader.join();
    ASSERT_TRUE(*got) << got->error().message();
    EXPECT_EQ(got->value(), "first second");
}

// A descriptor is read to its end within the limit, or refused one byte
// past it; errors name it as the caller does.
TEST_F(OsFile, ReadFdLimitedStopsPastTheLimit) {
    // Empty, exactly at the limit, one byte past it, and far past it.
    for (const size_t size : {size_t{0}, size_t{100}, size_t{101}, size_t{5000}}) {
        SCOPED_TRACE(size);
        const std::string text(size, 'p');
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // The writer runs on its own thread, so a write that must wait for the reader cannot block
        // the test.
        std::thread writer([&] {
            writeAll(fds[1], text);
            ::close(fds[1]);
        });
        // The name is used only in error messages.
        auto r = readFdLimited(fds[0], "fd " + std::to_string(fds[0]), 100);
        // Not read to its end: the writer goes once nothing reads.
        ::close(fds[0]);
        writer.join();
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r.value(), size <= 100 ? std::optional<std::string>(text) : std::nullopt);
        // One buffer, never reallocated: as large as the limit and one.
        if (r.value()) {
            // The buffer holds limit + 1 bytes, so one read can reveal the byte that puts the
            // input over the limit.
            EXPECT_GE(r.value()->capacity(), 101u);
        }
    }
    const int zero = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(zero, 0);
    auto endless = readFdLimited(zero, "/dev/zero", 100);
    ::close(zero);
    ASSERT_TRUE(endless);
    EXPECT_EQ(endless.value(), std::nullopt);
    // An unopened descriptor number: read fails with EBADF, and the message uses the name given.
    auto closed = readFdLimited(987, "fd 987", 100);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), "read fd 987: bad file descriptor");
    // A folder opened read-only gives a descriptor whose read fails with EISDIR.
    const int dir = ::open(tmp_.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    auto folder = readFdLimited(dir, "fd " + std::to_string(dir), 100);
    ::close(dir);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message(), "read fd " + std::to_string(dir) + ": is a directory");
}

TEST_F(OsFile, ReadFileReadsFilesWhoseSizeIsNotKnown) {
    auto r = readFile("/proc/self/status");
    ASSERT_TRUE(r);
    EXPECT_NE(r.value().find("Name:"), std::string::npos);
}

// O_EXCL makes the second open fail with EEXIST, and the content written first stays.
TEST_F(OsFile, ExclusiveCreateNeverOpensAnExistingFile) {
    auto f = File::open(path("k"), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(f);
    // write, sync and close each return a Status, so a failure while closing is reported too.
    ASSERT_TRUE(f.value().write("abc"));
    ASSERT_TRUE(f.value().sync());
    ASSERT_TRUE(f.value().close());
    auto again = File::open(path("k"), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "open " + path("k") + ": file exists");
    EXPECT_EQ(readFile(path("k")).value(), "abc");
}

// Names sorted, so whole listings can be compared; tests use this to show no temporary file was
// left behind.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Keeps the permission bits together with the setuid, setgid and sticky bits: the low twelve bits
// of st_mode.
unsigned modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// The requested mode is masked by the umask: 0644 under 022 stays 0644, while under 077 it becomes
// 0644 & ~077 = 0600. The old umask is restored before checking.
TEST_F(OsFile, ReplaceFileCreatesUnderTheUmask) {
    const mode_t old = ::umask(022);
    ASSERT_TRUE(replaceFile(path("new"), "hello", 0644));
    ::umask(077);
    ASSERT_TRUE(replaceFile(path("private"), "x", 0644));
    ::umask(old);
    EXPECT_EQ(readFile(path("new")).value(), "hello");
    EXPECT_EQ(modeOf(path("new")), 0644u);
    EXPECT_EQ(modeOf(path("private")), 0600u);
    EXPECT_EQ(entries(tmp_.path()), (std::vector<std::string>{"new", "private"}));
}

// Replacing through a symbolic link writes the target and leaves the link a link. The target keeps
// its mode 0640 rather than taking the requested 0644.
TEST_F(OsFile, ReplaceFileKeepsModeAndLinks) {
    std::ofstream(path("target")) << "old content";
    ASSERT_EQ(::chmod(path("target").c_str(), 0640), 0);
    std::filesystem::create_symlink("target", path("link"));
    ASSERT_TRUE(replaceFile(path("link"), "new", 0644));
    EXPECT_TRUE(std::filesystem::is_symlink(path("link")));
    EXPECT_EQ(readFile(path("target")).value(), "new");
    EXPECT_EQ(modeOf(path("target")), 0640u);

    // a dangling link gets its target made
    std::filesystem::create_symlink("sub/made", path("dangling"));
    // The link is made before its folder exists, so it dangles until replaceFile creates sub/made.
    std::filesystem::create_directory(path("sub"));
    ASSERT_TRUE(replaceFile(path("dangling"), "made", 0644));
    EXPECT_TRUE(std::filesystem::is_symlink(path("dangling")));
    EXPECT_EQ(readFile(path("sub/made")).value(), "made");
    // Only the new file is in sub, so no temporary file was left beside it.
    EXPECT_EQ(entries(path("sub")), (std::vector<std::string>{"made"}));
}

// Devices are written directly rather than replaced. /dev/full fails on write with ENOSPC, and the
// message names write.
TEST_F(OsFile, ReplaceFileWritesDevicesDirectly) {
    EXPECT_TRUE(replaceFile("/dev/null", "anything", 0644));
    Status s = replaceFile("/dev/full", "anything", 0644);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "write /dev/full: no space left on device");
}

TEST_F(OsFile, ReplaceFileFailurePartWayLeavesTheOldFileWhole) {
    const std::string old(100000, 'o');
    std::ofstream(path("manifest.json")) << old;

    // Allow 4096 bytes per file: the new content cannot be written in full.
    struct rlimit saved {};
    // The current limits are saved so they can be restored right after the call.
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Ignoring SIGXFSZ makes a write past RLIMIT_FSIZE fail with EFBIG instead of ending the
    // process.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Allows 4096 bytes, so the 200000-byte content is cut off partway.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    Status s = replaceFile(path("manifest.json"), std::string(200000, 'n'), 0644);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "write " + path("manifest.json") + ": file too large");
    // The old 100000 bytes are intact and the listing holds only the original, so the partial
    // write happened elsewhere and was removed.
    EXPECT_EQ(readFile(path("manifest.json")).value(), old);
    EXPECT_EQ(entries(tmp_.path()), (std::vector<std::string>{"manifest.json"}));
}

TEST_F(OsFile, ReplaceFileWithWritesLongOutputWhole) {
    // Long enough for writeback to be started several times on the way.
    std::string want;
    // Pieces of 99991 to 499955 bytes of one letter each, repeated until the text passes 21 MiB +
    // 7 bytes.
    for (int i = 0; want.size() < (size_t{21} << 20) + 7; ++i)
        want += std::string((i % 5 + 1) * 99991, static_cast<char>('a' + i % 26));
    std::ofstream(path("old")) << "old content";
    for (const char* name : {"old", "new"}) {
        SCOPED_TRACE(name);
        // Done once over an existing file and once for a new one. The writes come in 300007-byte
        // slices that do not line up with the letter pieces.
        ASSERT_TRUE(replaceFileWith(path(name), 0644, [&](Sink& w) -> Status {
            for (size_t at = 0; at < want.size(); at += 300007)
                if (Status s = w.write(want.substr(at, 300007)); !s) return s;
            return Status::success();
        }));
        // Comparing with == inside EXPECT_TRUE keeps a failure from printing two strings of over
        // 21 MiB.
        EXPECT_TRUE(readFile(path(name)).value() == want);
    }
    EXPECT_EQ(entries(tmp_.path()), (std::vector<std::string>{"new", "old"}));
}

// A missing folder on the way fails at open with ENOENT, and the message names the path as given.
TEST_F(OsFile, ReplaceFileReportsAMissingFolder) {
    Status s = replaceFile(path("no/such/file"), "x", 0644);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "open " + path("no/such/file") + ": no such file or directory");
}

TEST_F(OsFile, ReplaceFileKeepsHardLinksAndExtendedAttributes) {
    std::ofstream(path("a")) << "old";
    std::filesystem::create_hard_link(path("a"), path("b"));
    // b sees the new text and the count stays 2, so the file shared by both names was written in
    // place.
    ASSERT_TRUE(replaceFile(path("a"), "linked", 0644));
    EXPECT_EQ(readFile(path("b")).value(), "linked");
    EXPECT_EQ(std::filesystem::hard_link_count(path("a")), 2u);

    std::ofstream(path("x")) << "old";
    // Some file systems refuse user attributes, and then this part cannot be tested.
    if (::setxattr(path("x").c_str(), "user.origin", "kept", 4, 0) != 0)
        GTEST_SKIP() << "no user extended attributes here";
    ASSERT_TRUE(replaceFile(path("x"), "new", 0644));
    EXPECT_EQ(readFile(path("x")).value(), "new");
    char value[16] = {};
    // getxattr returns the value's length, 4.
    EXPECT_EQ(::getxattr(path("x").c_str(), "user.origin", value, sizeof value), 4);
    EXPECT_STREQ(value, "kept");
    EXPECT_EQ(entries(tmp_.path()), (std::vector<std::string>{"a", "b", "x"}));
}

// 255 bytes is the usual limit for one name, and the temporary name adds 12 bytes to whatever part
// of the name it keeps.
TEST_F(OsFile, TemporaryNamesFitTheFileNameLimit) {
    const std::string ascii(255, 'n');
    // 127 two-byte characters and one byte: a cut must not split one.
    std::string utf8;
    // 127 two-byte characters fill bytes 0 to 253. Keeping at most 243 bytes would end inside a
    // character, so the cut must fall at 242 or below.
    for (int i = 0; i < 127; ++i) utf8 += "\xc3\xa9";
    utf8 += "z";
    for (const std::string& name : {ascii, utf8}) {
        SCOPED_TRACE(name.size());
        std::string seen;
        Status s = replaceFileWith(path(name), 0644, [&](Sink& w) {
            // While the writer runs, the target does not exist yet, so any other entry is the
            // temporary file.
            for (const auto& e : entries(tmp_.path()))
                if (e != name) seen = e;
            return w.write("long");
        });
        ASSERT_TRUE(s) << s.error().message();
        EXPECT_EQ(readFile(path(name)).value(), "long");
        // .NAME.tmp-XXXXXX, NAME a prefix of the name cut between characters
        ASSERT_GE(seen.size(), 12u);
        EXPECT_LE(seen.size(), 255u);
        EXPECT_EQ(seen[0], '.');
        EXPECT_EQ(seen.substr(seen.size() - 11, 5), ".tmp-");
        const std::string kept = seen.substr(1, seen.size() - 12);
        EXPECT_EQ(name.compare(0, kept.size(), kept), 0);
        // The byte after the kept prefix must not be a continuation byte (top bits 10), or the cut
        // split a character.
        EXPECT_NE(static_cast<unsigned char>(name[kept.size()]) & 0xC0, 0x80);
        // Removed so the next name starts from a folder with no target.
        std::filesystem::remove(path(name));
    }
}

TEST_F(OsFile, DiscardTemporaryFileRemovesTheOneInExistence) {
    // Called with no replacement under way.
    EXPECT_EQ(discardTemporaryFile(), nullptr);
    std::ofstream(path("out")) << "old";
    std::ofstream(path("linked")) << "old";
    std::filesystem::create_hard_link(path("linked"), path("other"));
    // What a signal handler would do while the new content is being made,
    // for the renaming and the in-place ways of replacing a file.
    for (const std::string& name : {std::string("out"), std::string("new"), std::string("linked")}) {
        SCOPED_TRACE(name);
        std::vector<std::string> during;
        Status s = replaceFileWith(path(name), 0644, [&](Sink& w) -> Status {
            if (Status ws = w.write("partial"); !ws) return ws;
            // Called from inside the writer, it removes the temporary file then in existence, so
            // the listing taken next shows only the files that were there before.
            EXPECT_EQ(discardTemporaryFile(), nullptr);
            during = entries(tmp_.path());
            return Error("stopped");
        });
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), "stopped");
        std::vector<std::string> want = {"linked", "other", "out"};
        EXPECT_EQ(during, want);
        // After the failure the folder is unchanged, and "new" was never created.
        EXPECT_EQ(entries(tmp_.path()), want);
    }
    EXPECT_EQ(readFile(path("out")).value(), "old");
    EXPECT_EQ(discardTemporaryFile(), nullptr);
}

// Paths are the same file when they reach one device and inode, whatever the spelling, a hard link
// or a symbolic link.
TEST_F(OsFile, SameFileComparesDeviceAndInode) {
    std::ofstream(path("a")) << "a";
    std::ofstream(path("b")) << "b";
    std::filesystem::create_hard_link(path("a"), path("hard"));
    std::filesystem::create_symlink("a", path("soft"));
    struct Case {
        std::string x, y;
        bool same;
    } cases[] = {
        {path("a"), path("a"), true},         {path("a"), tmp_.path() + "/./a", true},
        {path("a"), path("hard"), true},      {path("soft"), path("a"), true},
        {path("a"), path("b"), false},        {path("a"), path("missing"), false},
        {path("missing"), path("missing"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x + " " + c.y);
        EXPECT_EQ(sameFile(c.x, c.y), c.same);
    }
}

// Neither file needs to exist: only the folder holding it is synced, and a bare relative name
// works too.
TEST_F(OsFile, SyncFolderOf) {
    EXPECT_TRUE(syncFolderOf(path("anything")));
    EXPECT_TRUE(syncFolderOf("relative"));
}

TEST(FdWriter, ReportsAFullDevice) {
    int fd = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    // The writer is given a descriptor the test opened, and a name for its messages; the test
    // closes the descriptor itself.
    FdWriter w(fd, "/dev/full");
    Status s = w.write("x");
    ::close(fd);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "write /dev/full: no space left on device");
}

}  // namespace
}  // namespace ferok::osfile

namespace ferok::osfile {
namespace {

// A link another user planted in a folder others can write to is not
// followed, dangling or not; the caller's own links, and the folder
// owner's, are.
TEST(ReplaceFile, AnotherUsersLinkInASharedFolderIsNotFollowed) {
    // lchown to another user's id needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "making a link of another user needs root";
    testutil::TempDir tmp("ferok_osfile_links");
    const std::string shared = tmp.file("shared");
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    // mkdir's mode is masked by the umask, so the bits are set afterwards with chmod.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::string precious = tmp.file("precious.txt");
    std::ofstream(precious) << "mine";
    struct Row {
        const char* what;
        std::string target;
        uid_t owner;
        unsigned folderMode;
        bool followed;
    } rows[] = {
        {"another user's link to my file", precious, 4242, 01777, false},
        {"another user's dangling link", tmp.file("planted.txt"), 4242, 01777, false},
        {"another user's link in a group-writable folder", precious, 4242, 0770, false},
        {"my own link", precious, 0, 01777, true},
        {"another user's link in a folder only its owner writes", precious, 4242, 0755, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Each row starts from the same target content, with no planted file and no old link, so
        // symlink() can create the link again.
        std::ofstream(precious) << "mine";
        ::unlink(tmp.file("planted.txt").c_str());
        const std::string link = shared + "/out.json";
        ::unlink(link.c_str());
        ASSERT_EQ(::chmod(shared.c_str(), r.folderMode), 0);
        ASSERT_EQ(::symlink(r.target.c_str(), link.c_str()), 0);
        // lchown changes the owner of the link itself, not of what it points to.
        ASSERT_EQ(::lchown(link.c_str(), r.owner, r.owner), 0);
        Status s = replaceFile(link, "signed", 0644);
        if (r.followed) {
            EXPECT_TRUE(s) << s.error().message();
            EXPECT_EQ(testutil::readAll(r.target), "signed");
        } else {
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error().message(), "open " + link +
                                               ": not following a symbolic link that another user owns in a "
                                               "folder others can write to (remove it, or write elsewhere)");
            EXPECT_EQ(testutil::readAll(precious), "mine");
            // Even a dangling link's target is not created when the link is refused.
            EXPECT_NE(::access(tmp.file("planted.txt").c_str(), F_OK), 0);
        }
    }
    // The folder's owner's link is followed too.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    // The link left from the last row belongs to another user; once that user also owns the
    // folder, the link is followed.
    ASSERT_EQ(::chown(shared.c_str(), 4242, 4242), 0);
    EXPECT_TRUE(replaceFile(shared + "/out.json", "again", 0644));
}

// A folder on the way that is such a link is refused as the final
// component is, by replacement and by exclusive creation alike; the
// rows that need a link of another user run as root only (as CI does).
TEST(ReplaceFile, AnotherUsersLinkAsAFolderOnTheWayIsNotFollowed) {
    testutil::TempDir tmp("ferok_osfile_folder_links");
    const std::string shared = tmp.file("shared");
    const std::string victim = tmp.file("victim");
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(victim.c_str(), 0700), 0);
    const std::string precious = victim + "/precious.txt";
    // Without root, only the row with the caller's own link can run.
    const bool root = ::geteuid() == 0;
    struct Row {
        const char* what;
        uid_t owner;  // of the link; 0: the caller
        unsigned folderMode;
        bool followed;
    } rows[] = {
        {"another user's link in a folder all can write to", 4242, 0777, false},
        {"another user's link in a sticky folder", 4242, 01777, false},
        {"another user's link in a group-writable folder", 4242, 0770, false},
        {"another user's link in a folder only its owner writes", 4242, 0755, true},
        {"my own link in a folder all can write to", 0, 0777, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.owner != 0 && !root) {
            // Skipped row by row, so the rows that need no root still run.
            std::cout << "skipped (a link of another user needs root): " << r.what << "\n";
            continue;
        }
        std::ofstream(precious) << "mine";
        ::unlink((victim + "/new.key").c_str());
        const std::string link = shared + "/build";
        ::unlink(link.c_str());
        ASSERT_EQ(::chmod(shared.c_str(), r.folderMode), 0);
        // "build" in the shared folder points to the victim's private folder.
        ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
        if (r.owner != 0) {
            ASSERT_EQ(::lchown(link.c_str(), r.owner, r.owner), 0);
        }
        // Through a "." and a doubled slash too: the folder as written.
        const std::string out = shared + "/./build//precious.txt";
        const std::string created = link + "/new.key";
        Status replaced = replaceFile(out, "signed", 0644);
        // Exclusive creation through the same link must be refused in the same way.
        auto made = File::open(created, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (r.followed) {
            EXPECT_TRUE(replaced) << replaced.error().message();
            EXPECT_EQ(testutil::readAll(precious), "signed");
            EXPECT_TRUE(made) << made.error().message();
        } else {
            const std::string why = " that another user owns in a folder others can write to (remove it, or write elsewhere)";
            ASSERT_FALSE(replaced);
            EXPECT_EQ(replaced.error().message(),
                      "open " + out + ": not following the symbolic link " + shared + "/./build" + why);
            EXPECT_EQ(testutil::readAll(precious), "mine");
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error().message(), "open " + created + ": not following the symbolic link " + link + why);
            // Nothing was made in the victim's folder through the link.
            EXPECT_NE(::access((victim + "/new.key").c_str(), F_OK), 0);
        }
    }
    // A relative path is walked from the current folder.
    EXPECT_TRUE(refuseForeignFolderLinks("a/b/c"));
    EXPECT_TRUE(refuseForeignFolderLinks("plain"));
}

}  // namespace
}  // namespace ferok::osfile

namespace ferok::osfile {
namespace {

using testutil::bytesRead;
using testutil::readingCost;

// A FIFO that a child process fills for ever (until the reader goes).
class EndlessFifo {
public:
    // The child's open for writing blocks until a reader opens the FIFO. It then writes 65536-byte
    // blocks until a write fails because the reader has gone.
    explicit EndlessFifo(const std::string& path) : path_(path) {
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(path.c_str(), O_WRONLY);
            static char block[1 << 16];
            std::memset(block, 'f', sizeof block);
            while (fd >= 0 && writeAll(fd, std::string_view(block, sizeof block)) == 0) {
            }
            ::_exit(0);
        }
    }
    // The child may still be blocked in open if nothing ever read, so it is killed and reaped
    // rather than waited on to exit by itself.
    ~EndlessFifo() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    // A copy would kill and reap the same child a second time.
    EndlessFifo(const EndlessFifo&) = delete;
    EndlessFifo& operator=(const EndlessFifo&) = delete;

private:
    std::string path_;
    pid_t pid_ = -1;
};

// A device or a pipe that never ends, or a file past the bound, costs at
// most the bound: the reading stops one byte past it (or never starts),
// and holds no more than the bound and one byte.
TEST(ReadFileBytes, StopsAtTheBound) {
    // 3145733 bytes: past 3 MiB by 5.
    constexpr size_t kLimit = (3 << 20) + 5;  // past the first block, not a power of two
    testutil::TempDir tmp("ferok_osfile_upto");
    EndlessFifo fifo(tmp.file("fifo"));
    // What the counting itself reads, subtracted from every measurement.
    const uint64_t cost = readingCost();
    for (const std::string& endless : {std::string("/dev/zero"), tmp.file("fifo")}) {
        SCOPED_TRACE(endless);
        const uint64_t before = bytesRead();
        auto r = readFileBytes(endless, kLimit);
        const uint64_t read = bytesRead() - before - cost;
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_FALSE(r.value().has_value());
        // (Give or take the few bytes by which the text of /proc/self/io
        // changes length.)
        EXPECT_GE(read + 16, kLimit + 1);
        EXPECT_LE(read, kLimit + 1 + 16);
    }

    // A sparse regular file is refused from its size: nothing is read.
    const std::string sparse = tmp.file("sparse");
    std::ofstream(sparse).close();
    // 8 GiB of size with no data written: its size from stat is already over the bound, so it is
    // refused without reading.
    ASSERT_EQ(::truncate(sparse.c_str(), off_t{8} << 30), 0);  // 8 GiB
    const uint64_t before = bytesRead();
    auto big = readFileBytes(sparse, kLimit);
    EXPECT_LE(bytesRead() - before - cost, 16u);
    ASSERT_TRUE(big);
    EXPECT_FALSE(big.value().has_value());

    // Exactly at the bound: read whole, in a block of the bound and one.
    const std::string exact = tmp.file("exact");
    std::ofstream(exact) << std::string(kLimit, 'x');
    auto fits = readFileBytes(exact, kLimit);
    ASSERT_TRUE(fits);
    ASSERT_TRUE(fits.value().has_value());
    EXPECT_EQ(fits.value()->view(), std::string(kLimit, 'x'));
    // A file exactly at the bound fits in a single block of kLimit + 1 bytes.
    EXPECT_LE(fits.value()->capacity(), kLimit + 1);
    // One more byte makes it kLimit + 1, which is over the bound and so refused.
    std::ofstream(exact, std::ios::app) << "y";
    auto over = readFileBytes(exact, kLimit);
    ASSERT_TRUE(over);
    EXPECT_FALSE(over.value().has_value());
    // A missing file is an error, not an empty optional.
    EXPECT_FALSE(readFileBytes(tmp.file("none"), kLimit));
}

// A regular file over the limit of a small reading is refused from its
// size: none of it is read.
TEST(ReadFileLimited, ARegularFileOverTheLimitIsNotRead) {
    testutil::TempDir tmp("ferok_osfile_limited");
    const std::string sparse = tmp.file("sparse");
    std::ofstream(sparse).close();
    // 1 GiB against a limit of 1000: refused from its size alone, with at most the 16 bytes of
    // slack read.
    ASSERT_EQ(::truncate(sparse.c_str(), off_t{1} << 30), 0);  // 1 GiB
    const uint64_t cost = readingCost();
    const uint64_t before = bytesRead();
    auto r = readFileLimited(sparse, 1000);
    EXPECT_LE(bytesRead() - before - cost, 16u);
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value(), std::nullopt);
}

// A pipe at the bound is read whole, in chunks, into a block that grew to
// the bound and one byte, never more.
TEST(ReadFileBytes, APipeAtTheBoundIsReadWhole) {
    constexpr size_t kLimit = (3 << 20) + 5;
    // At the bound, one past it, empty, and 70000 bytes, more than a default 65536-byte pipe holds
    // at once, so the child waits on the reader.
    for (const size_t size : {kLimit, kLimit + 1, size_t{0}, size_t{70000}}) {
        SCOPED_TRACE(size);
        const std::string text(size, 'p');
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            ::_exit(writeAll(fds[1], text) == 0 ? 0 : 1);
        }
        ::close(fds[1]);
        // For kLimit + 1 the reader stops early, and the child ends once the read end is closed,
        // so waitpid returns.
        auto r = readFileBytes("/dev/fd/" + std::to_string(fds[0]), kLimit);
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(r) << r.error().message();
        if (size > kLimit) {
            EXPECT_FALSE(r.value().has_value());
            continue;
        }
        ASSERT_TRUE(r.value().has_value());
        EXPECT_TRUE(r.value()->view() == text);
        // The block grew as the data came, but never past kLimit + 1 bytes.
        EXPECT_LE(r.value()->capacity(), kLimit + 1);
    }
}

}  // namespace
}  // namespace ferok::osfile
