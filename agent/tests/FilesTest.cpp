/*
 * Checks two path helpers against real folders built under the system's temporary directory:
 * creating a directory chain with a given mode, and deciding whether a path lies inside a
 * directory. Each test makes its own root and removes it at the end.
 */
#include "Files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

namespace tolvan::agent {
namespace {

namespace fs = std::filesystem;

// Keeps the permission bits with setuid, setgid and sticky. A path that cannot be read gives 0, so
// a directory that was not created fails the comparison with 0755 or 0700.
unsigned modeOf(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(Files, CreatesTheDirectoryWithItsModeAndMissingParentsWithTheDefault) {
    std::string pattern = (fs::temp_directory_path() / "tolvan-files-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    // mkdtemp replaced the X characters in place, so the real name exists only now. It also made
    // the folder 0700, hence the change to 0755, which lets the check on the root notice a mode
    // that was altered.
    const std::string root = pattern;
    ::chmod(root.c_str(), 0755);
    // The umask belongs to the whole process, so it is pinned for the expected modes and put back
    // afterwards. With 022 a default of 0777 becomes 0755.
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

struct InsideCase {
    const char *name;
    const char *path;  // below the temporary folder, whose "servers" folder is the directory
    bool inside;
    friend void PrintTo(const InsideCase &c, std::ostream *os) { *os << c.name; }
};

class InsideDirectory : public testing::TestWithParam<InsideCase> {};

TEST_P(InsideDirectory, IsDecidedOnTheResolvedParentFolder) {
    std::string pattern = (fs::temp_directory_path() / "tolvan-inside-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    const std::string root = pattern;
    fs::create_directories(root + "/servers/app/Contents");
    fs::create_directories(root + "/Elsewhere");
    fs::create_directories(root + "/serversEvil");
    // Two kinds of link: "caddy" is a final entry whose target must not matter, while "away" is a
    // folder on the way to the entry and must be followed.
    fs::create_symlink("/usr/bin/env", root + "/servers/caddy");
    fs::create_symlink(root + "/Elsewhere", root + "/servers/away");
    // Most of the tested entries do not exist, only their folders do, so the answer may not depend
    // on finding the file itself.
    EXPECT_EQ(files::isInsideDirectory(root + GetParam().path, root + "/servers/"), GetParam().inside);
    fs::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(Paths, InsideDirectory, testing::Values(
    InsideCase{"Entry", "/servers/caddy", true},  // a link to a program outside
    InsideCase{"Deeper", "/servers/app/Contents/server", true},
    InsideCase{"DotSegment", "/servers/./app/server", true},
    InsideCase{"DotDotOut", "/servers/../Elsewhere/x", false},
    InsideCase{"DotDotDeepOut", "/servers/app/../../Elsewhere/x", false},
    InsideCase{"LinkedFolderOut", "/servers/away/x", false},
    InsideCase{"SiblingWithTheSamePrefix", "/serversEvil/x", false},
    InsideCase{"TheFolderItself", "/servers/.", false},
    InsideCase{"ItsParent", "/servers/..", false},
    InsideCase{"MissingFolder", "/servers/missing/x", false}),
    [](const auto &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tolvan::agent
