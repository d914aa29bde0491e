#include "Files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

namespace tolvan::agent {
namespace {

namespace fs = std::filesystem;

unsigned modeOf(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(Files, CreatesTheDirectoryWithItsModeAndMissingParentsWithTheDefault) {
    std::string pattern = (fs::temp_directory_path() / "tolvan-files-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    const std::string root = pattern;
    ::chmod(root.c_str(), 0755);
    const mode_t previous = ::umask(022);

    files::createDirectories(root + "/parent/child/data", 0700);
    EXPECT_EQ(modeOf(root), 0755u);  // an existing directory stays as it is
    EXPECT_EQ(modeOf(root + "/parent"), 0755u);
    EXPECT_EQ(modeOf(root + "/parent/child"), 0755u);
    EXPECT_EQ(modeOf(root + "/parent/child/data"), 0700u);
    files::createDirectories(root + "/parent/child/data", 0700);  // existing: fine

    ::umask(previous);
    fs::remove_all(root);
}

}  // namespace
}  // namespace tolvan::agent
