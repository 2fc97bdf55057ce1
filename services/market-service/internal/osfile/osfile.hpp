// Thin, error-value wrappers over the POSIX file calls the tools need.
// Every error message names the operation and the path and ends with the
// system's description in lower case, e.g. "open publisher.key: file exists".
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "result/result.hpp"

namespace ferok::osfile {

// Formats "op path: description of errnum" (the description lower-cased).
Error systemError(std::string_view op, std::string_view path, int errnum);

// A byte sink. write() either writes every byte or returns the error.
class Writer {
public:
    virtual ~Writer() = default;
    virtual Status write(std::string_view bytes) = 0;
};

// Writes straight to a file descriptor it does not own; errors name `name`
// (e.g. "write /dev/stdout: no space left on device").
class FdWriter final : public Writer {
public:
    FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    Status write(std::string_view bytes) override;

private:
    int fd_;
    std::string name_;
};

// Collects everything written; for tests and for building output in memory.
class StringWriter final : public Writer {
public:
    Status write(std::string_view bytes) override {
        data_.append(bytes);
        return Status::success();
    }
    const std::string& data() const { return data_; }
    void clear() { data_.clear(); }

private:
    std::string data_;
};

// Writes text and a line feed in one write.
Status writeLine(Writer& out, std::string_view text);

// Reads the whole file at path. Errors: "open PATH: ..." or "read PATH: ...".
Result<std::string> readFile(const std::string& path);

// The bytes of a whole file, owned by this object. A large regular file is
// mapped read-only instead of copied, which spares fresh memory; if such a
// file is truncated while mapped, reading the lost part raises SIGBUS.
class FileBytes {
public:
    FileBytes() = default;
    FileBytes(FileBytes&& other) noexcept;
    FileBytes& operator=(FileBytes&& other) noexcept;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    ~FileBytes();

    std::string_view view() const { return mapped_ ? std::string_view(mapped_, size_) : std::string_view(copy_); }

private:
    friend Result<FileBytes> readFileBytes(const std::string& path);
    std::string copy_;
    const char* mapped_ = nullptr;
    size_t size_ = 0;
};

// Reads the whole file at path like readFile, mapping it when it is a large
// regular file.
Result<FileBytes> readFileBytes(const std::string& path);

// An open file descriptor, closed (errors ignored) when destroyed unless
// close() was called. Errors name the path the file was opened with.
class File {
public:
    // open(2) with the given flags and mode; "open PATH: ..." on failure.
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

// Writes content to the file at path, creating it or replacing it, so that
// a failure part-way never leaves a half-written file behind. When path
// names a regular file (after following symbolic links) or nothing yet, the
// content goes to a temporary file in the target's folder, is flushed to
// stable storage, gets the existing file's permission bits (newFileMode
// under the umask for a new file) and is renamed over the target; on any
// failure the temporary file is removed and the old file is untouched. A
// symbolic link stays a link to the updated file. Anything else (a
// terminal, a pipe, /dev/stdout) is opened and written directly.
// Errors name path: "write PATH: no space left on device".
Status replaceFile(const std::string& path, std::string_view content, unsigned newFileMode);

// replaceFile for content made piece by piece: produce writes it to the
// writer it is given (the temporary file, or the device), and its error
// fails the replacement the same way.
Status replaceFileWith(const std::string& path, unsigned newFileMode,
                       const std::function<Status(Writer&)>& produce);

// Writes all of bytes to fd, retrying short writes and EINTR.
// Returns 0 or the errno of the failing write.
int writeAll(int fd, std::string_view bytes);

}  // namespace ferok::osfile
