// A fresh temporary folder for one test. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace ferok::testutil {

// Makes a new folder PREFIX.XXXXXX (mkdtemp) under $TMPDIR, or /tmp when
// that is unset or empty, and removes it with everything in it when
// destroyed. A folder that cannot be made fails the running test and
// leaves path() empty.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "ferok_test") {
        const char* env = std::getenv("TMPDIR");
        std::string tmpl = (env != nullptr && *env != '\0') ? env : "/tmp";
        tmpl += "/" + prefix + ".XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp " << tmpl << ": " << std::strerror(errno);
            return;
        }
        path_ = buf.data();
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        if (path_.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }

    // The folder's path, without a trailing slash.
    const std::string& path() const { return path_; }
    // The path of name inside the folder.
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace ferok::testutil
