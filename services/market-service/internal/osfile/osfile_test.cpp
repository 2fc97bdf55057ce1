#include "osfile/osfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace ferok::osfile {
namespace {

class OsFile : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/osfile_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::string dir_;
};

TEST(SystemError, LowerCasesTheDescription) {
    EXPECT_EQ(systemError("open", "k", ENOENT).message(), "open k: no such file or directory");
    EXPECT_EQ(systemError("open", "k", EEXIST).message(), "open k: file exists");
    EXPECT_EQ(systemError("write", "/dev/stdout", ENOSPC).message(),
              "write /dev/stdout: no space left on device");
}

TEST_F(OsFile, ReadFileReadsEverythingOrNamesTheFailure) {
    const std::string big(3 << 20, 'x');
    std::ofstream(path("big")) << big;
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
    auto isDir = readFile(dir_);
    ASSERT_FALSE(isDir);
    EXPECT_EQ(isDir.error().message(), "read " + dir_ + ": is a directory");
}

TEST_F(OsFile, ReadFileReadsFilesWhoseSizeIsNotKnown) {
    auto r = readFile("/proc/self/status");
    ASSERT_TRUE(r);
    EXPECT_NE(r.value().find("Name:"), std::string::npos);
}

TEST_F(OsFile, ExclusiveCreateNeverOpensAnExistingFile) {
    auto f = File::open(path("k"), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f.value().write("abc"));
    ASSERT_TRUE(f.value().sync());
    ASSERT_TRUE(f.value().close());
    auto again = File::open(path("k"), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "open " + path("k") + ": file exists");
    EXPECT_EQ(readFile(path("k")).value(), "abc");
}

TEST(FdWriter, ReportsAFullDevice) {
    int fd = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    FdWriter w(fd, "/dev/full");
    Status s = w.write("x");
    ::close(fd);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "write /dev/full: no space left on device");
}

}  // namespace
}  // namespace ferok::osfile
