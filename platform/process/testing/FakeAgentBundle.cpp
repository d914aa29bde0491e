/*
 * Builds a throwaway bundle on disk and exchanges plain files with the fake agent through the
 * bundle's fake-agent folder. The script goes in as script.json, and what the agent records comes
 * back from the launch-n files. Each query reads the disk anew, so its answer can change while an
 * agent is still running.
 */
#include "process/testing/FakeAgentBundle.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tolvan::process {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text, so a missing record is no error here.
std::string readText(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

FakeAgentBundle::FakeAgentBundle() {
    std::string pattern = (fs::temp_directory_path() / "fake-agent-bundle-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_base = pattern;
    m_root = m_base + "/Tolvan Remote.app";
    m_home = m_base + "/home";
    m_userData = m_base + "/home/.local/share";
    fs::create_directories(m_root + "/Contents/Helpers");
    fs::create_directories(m_root + "/fake-agent");
    fs::create_directories(m_userData);
    fs::create_symlink(TOLVAN_FAKE_AGENT, agentPath());
    // A test that scripts nothing still gets an agent that writes a ready line.
    script(nlohmann::json::object({{"ready", R"({"ready":true})"}}));
}

FakeAgentBundle::~FakeAgentBundle() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(m_base, ignored);
}

void FakeAgentBundle::script(const nlohmann::json &behaviour) const { scriptLaunches({behaviour}); }

void FakeAgentBundle::scriptLaunches(const std::vector<nlohmann::json> &behaviours) const {
    const nlohmann::json script = {{"launches", behaviours}};
    const std::string file = m_root + "/fake-agent/script.json";
    // The temporary stream is closed at the end of this statement, and the rename then swaps the
    // whole file in, so a starting agent cannot read half a script.
    std::ofstream(file + ".part") << script.dump();
    fs::rename(file + ".part", file);
}

int FakeAgentBundle::launches() const {
    // Counts up to the first missing number: with launch-0.json and launch-1.json there, the
    // answer is 2.
    int count = 0;
    while (fs::exists(m_root + "/fake-agent/launch-" + std::to_string(count) + ".json")) ++count;
    return count;
}

nlohmann::json FakeAgentBundle::launch(int index) const {
    const auto text = readText(m_root + "/fake-agent/launch-" + std::to_string(index) + ".json");
    // A start without a record gives JSON null instead of a parse error.
    return nlohmann::json::parse(text.empty() ? "null" : text);
}

std::string FakeAgentBundle::input(int index) const {
    return readText(m_root + "/fake-agent/launch-" + std::to_string(index) + ".input");
}

std::vector<std::string> FakeAgentBundle::events(int index) const {
    std::vector<std::string> out;
    std::istringstream lines(readText(m_root + "/fake-agent/launch-" + std::to_string(index) + ".events"));
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
}

}  // namespace tolvan::process
