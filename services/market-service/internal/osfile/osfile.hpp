// Thin, error-value wrappers over the POSIX file calls the tools need.
// Every error message names the operation and the path and ends with the
// system's description in lower case, e.g. "open publisher.key: file exists".
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "result/result.hpp"
#include "sink/sink.hpp"

namespace ferok::osfile {

// Formats "op path: description of errnum" (the description lower-cased).
Error systemError(std::string_view op, std::string_view path, int errnum);

// Writes straight to a file descriptor it does not own; errors name `name`
// (e.g. "write /dev/stdout: no space left on device").
class FdWriter final : public Sink {
public:
    FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    Status write(std::string_view bytes) override;
    bool isTerminal() const override;

private:
    int fd_;
    std::string name_;
};

// Reads the whole file at path, however long. Errors: "open PATH: ..." or
// "read PATH: ...". Unbounded, so for files the program or its tests made;
// what a tool is given to read goes through readFileBytes or
// readFileLimited, which stop at a limit.
Result<std::string> readFile(const std::string& path);

// What a file opened for reading is, for a caller of readFileLimited
// that takes some kinds only. kOther when fstat fails.
enum class FileKind { kRegular, kFolder, kFifo, kDevice, kOther };

// Decides, from the kind of the file opened, whether it is read: an error
// it returns is the reading's, before anything is read.
using KindCheck = std::function<Status(FileKind)>;

// Reads the file at path when it holds at most limit bytes. Returns the
// bytes, or std::nullopt when it holds more: a regular file whose size
// (fstat) is over limit is refused unread, anything else as soon as more
// than limit bytes have been read, without reading further (a device
// costs one read of limit + 1 bytes). Meant for small secret files: the
// bytes go into one buffer, allocated up front on the heap and never
// reallocated, so moving the result never copies them and wiping the
// returned string wipes the only copy; the bytes of a file that was too
// large, or whose reading failed, are wiped before returning. With check,
// the file is opened without waiting for a FIFO's writer, and check is
// called with its kind before anything is read: its error is returned,
// the file unread; what it lets through is read as usual, waiting for a
// pipe's data (a FIFO with no writer when it is read reads as empty).
// Errors: "open PATH: ..." or "read PATH: ...".
Result<std::optional<std::string>> readFileLimited(const std::string& path, size_t limit,
                                                   const KindCheck& check = nullptr);

// readFdLimited reads fd (which it does not own, and leaves open) to its
// end, as readFileLimited reads a file of unknown size: the bytes in one
// buffer of limit + 1 bytes, or std::nullopt (the bytes wiped) once more
// than limit bytes have been read. Errors: "read NAME: ...".
Result<std::optional<std::string>> readFdLimited(int fd, std::string_view name, size_t limit);

// The bytes of a whole file, read into memory this object owns: a snapshot
// that later changes to the file do not reach.
class FileBytes {
public:
    FileBytes() = default;
    FileBytes(FileBytes&& other) noexcept;
    FileBytes& operator=(FileBytes&& other) noexcept;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    ~FileBytes();

    std::string_view view() const { return std::string_view(data_, size_); }
    // The memory held, for tests of the bound: at least size, and never
    // more than the limit of the reading plus one byte (before rounding to
    // whole pages).
    size_t capacity() const { return capacity_; }

private:
    friend class BoundedRead;
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// The most a reading of a file of unknown size (a pipe, a device) asks of
// read(2) at a time.
inline constexpr size_t kReadChunk = size_t{1} << 20;

// readFileBytes reads the whole file at path once into memory when it
// holds at most limit bytes: the one bounded reading of whatever a tool
// reads whole (manifests). std::nullopt when it holds more: a regular
// file whose size (fstat) is over limit is refused unread; anything else
// (a pipe, a device, a file that grows meanwhile) is read in chunks of at
// most kReadChunk bytes and refused once limit + 1 bytes have been read,
// without reading further. The memory held never exceeds limit + 1 bytes
// (rounded up to whole pages): a regular file takes one block of its size,
// anything else a block that grows in place, never copied once large.
// Errors: "open PATH: ..." or "read PATH: ..."; running out of memory
// throws std::bad_alloc, as operator new does.
Result<std::optional<FileBytes>> readFileBytes(const std::string& path, size_t limit);

// refuseForeignFolderLinks fails when a folder on the way to path (every
// component but the last, as written) is a symbolic link that neither the
// caller nor the owner of the folder holding it owns, in a folder that
// group members or others can write to: "open PATH: not following the
// symbolic link FOLDER that another user owns in a folder others can
// write to (remove it, or write elsewhere)". The kernel's
// protected_symlinks rule (which it applies in sticky folders that all can
// write to only), for each folder a new or replaced file goes through:
// another user cannot lead the output into the caller's folders.
Status refuseForeignFolderLinks(const std::string& path);

// An open file descriptor, closed (errors ignored) when destroyed unless
// close() was called. Errors name the path the file was opened with.
class File {
public:
    // open(2) with the given flags and mode; "open PATH: ..." on failure.
    // With O_CREAT, refuseForeignFolderLinks(path) first.
    static Result<File> open(const std::string& path, int flags, unsigned mode);

    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    Status write(std::string_view bytes);  // all bytes or "write PATH: ..."
    Status sync();                         // fsync(2); "sync PATH: ..."
    Status close();                        // close(2); "close PATH: ..."
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

private:
    File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::string path_;
};

// Writes content to the file at path, creating it or replacing its
// contents, so that a failure part-way never leaves a half-written file as
// the only copy. Errors name path: "write PATH: no space left on device".
//
// - A path that names a descriptor of this process open for writing
//   (/dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N) or the very file
//   (device and inode) that standard output or standard error is open on is
//   written through that descriptor, at its offset: never replaced, never
//   truncated.
// - Anything else that is not a regular file (a terminal, a pipe,
//   /dev/null) is opened and written directly.
// - A new file (a dangling symbolic link makes its target) is written to a
//   temporary file in its folder, flushed and renamed into place, with
//   newFileMode under the umask.
// - An existing regular file keeps what truncating it would have kept:
//   mode, owner, group, extended attributes (ACLs included) and hard links;
//   a symbolic link stays a link to it. It must be writable by the caller,
//   or the replacement fails as opening it for writing does ("open PATH:
//   permission denied"). Where a renamed temporary file can carry all of
//   that, the content is written to one beside the target, flushed and
//   renamed over it. Otherwise (another owner, several hard links, a
//   folder the caller cannot write, attributes that cannot be copied) the
//   content is first stored in full and flushed in a temporary file (beside
//   the target, else in /var/tmp or /tmp), then written over the target in
//   place and flushed; a failure during that step leaves the temporary file
//   and names it: "write PATH: ...; its complete new content is in TEMP".
// - A symbolic link that neither the caller nor the folder's owner owns, in
//   a folder that group members or others can write to, is not followed,
//   dangling or not: "open PATH: not following a symbolic link that another
//   user owns in a folder others can write to (remove it, or write
//   elsewhere)" (the kernel's protected_symlinks rule, for every such
//   folder, sticky or not).
// - A folder on the way to path that is such a link is refused the same
//   way (refuseForeignFolderLinks).
// Temporary files are named .NAME.tmp-XXXXXX (NAME shortened, at a
// character boundary, so that the name fits the file-name limit; X random)
// and are removed on every other outcome.
Status replaceFile(const std::string& path, std::string_view content, unsigned newFileMode);

// replaceFile for content made piece by piece: produce writes it to the
// sink it is given (the temporary file, or the device), and its error
// fails the replacement the same way. produce runs once.
Status replaceFileWith(const std::string& path, unsigned newFileMode,
                       const std::function<Status(Sink&)>& produce);

// For a handler of a signal that ends the process: removes the temporary
// file replaceFile has in existence, if any, and returns null. While an
// existing file is being written over in place the temporary file holds
// the only complete copy of its new content, so it is kept, and a line of
// text (without a line feed) that names both files is returned instead.
// Async-signal-safe: it calls only unlinkat and reads storage filled in
// before the temporary file was created.
const char* discardTemporaryFile() noexcept;

// True when both paths name existing files (after following symbolic
// links) that are the same file: the same device and inode.
bool sameFile(const std::string& a, const std::string& b);

// Flushes the folder holding path (its entry for path, after a create or
// a rename) to stable storage. A folder that cannot be opened or a file
// system that cannot flush folders is not an error; a failed flush is
// "sync FOLDER: ...".
Status syncFolderOf(const std::string& path);

// Writes all of bytes to fd, retrying short writes and EINTR.
// Returns 0 or the errno of the failing write.
int writeAll(int fd, std::string_view bytes);

}  // namespace ferok::osfile
