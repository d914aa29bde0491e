#include "TrackedHelperFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace tolvan::agent {
namespace {

namespace fs = std::filesystem;

class TrackedHelperFileTest : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tolvan-tracked-XXXXXX").string();
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        m_dir = pattern;
    }
    void TearDown() override { fs::remove_all(m_dir); }
    std::string path() const { return m_dir + "/host-helper-processes.json"; }
    std::string content() const {
        std::ifstream in(path());
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    void writeRaw(const std::string &text) const { std::ofstream(path()) << text; }
    std::string m_dir;
};

TEST_F(TrackedHelperFileTest, WritesCompactJsonOwnerOnlyAndReadsItBack) {
    const TrackedHelperFile file(path());
    const std::vector<TrackedHostHelper> helpers{{41, "/b/Contents/Helpers/HostServices/caddy"}, {42, "/b/x \"y\""}};
    file.write(helpers);
    EXPECT_EQ(content(), R"([{"pid":41,"executablePath":"/b/Contents/Helpers/HostServices/caddy"},)"
                         R"({"pid":42,"executablePath":"/b/x \"y\""}])");
    struct stat st {};
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(file.read(), helpers);
    // Nothing but the file itself is left in the directory: the temporary was renamed.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir), fs::directory_iterator()), 1);
}

TEST_F(TrackedHelperFileTest, AnEmptyListDeletesTheFile) {
    const TrackedHelperFile file(path());
    file.write({{7, "/x"}});
    file.write({});
    EXPECT_FALSE(file.exists());
    file.write({});  // nothing to delete is fine
    EXPECT_FALSE(file.exists());
}

TEST_F(TrackedHelperFileTest, ReadsOtherKeysAwayAndRefusesWrongTypes) {
    const TrackedHelperFile file(path());
    writeRaw(R"([{"pid":3,"executablePath":"/x","extra":true}])");
    EXPECT_EQ(file.read(), (std::vector<TrackedHostHelper>{{3, "/x"}}));

    struct Bad { const char *text; const char *message; };
    for (const Bad &bad : {Bad{R"([{"pid":"3","executablePath":"/x"}])",
                               "[0].pid: Expected to decode signed integer but found a string instead."},
                           Bad{R"([{"pid":3}])", "[0].executablePath: No value associated with key \"executablePath\"."},
                           Bad{R"([{"pid":4294967296,"executablePath":"/x"}])", nullptr},
                           Bad{R"({"pid":3})", nullptr},
                           Bad{"not json", "(root): The given data was not valid JSON."}}) {
        writeRaw(bad.text);
        try {
            file.read();
            ADD_FAILURE() << bad.text << " was read";
        } catch (const protocol::DecodingError &e) {
            if (bad.message) {
                EXPECT_STREQ(e.what(), bad.message);
            }
        }
    }
}

}  // namespace
}  // namespace tolvan::agent
