#pragma once
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tolvan::process {

// A temporary application bundle whose agent, "Contents/Helpers/Sentrel", is the scriptable fake
// agent (testing/FakeAgent.cpp describes its script and records), with empty folders beside it
// for a home and a user data directory. Removed with everything in it.
class FakeAgentBundle {
public:
    FakeAgentBundle();
    ~FakeAgentBundle();
    FakeAgentBundle(const FakeAgentBundle &) = delete;
    FakeAgentBundle &operator=(const FakeAgentBundle &) = delete;

    const std::string &root() const { return m_root; }  // ".../Tolvan Remote.app"
    std::string agentPath() const { return m_root + "/Contents/Helpers/Sentrel"; }
    const std::string &homeDirectory() const { return m_home; }
    const std::string &userDataDirectory() const { return m_userData; }

    // One behaviour for every start, or one per start (the last repeats).
    void script(const nlohmann::json &behaviour) const;
    void scriptLaunches(const std::vector<nlohmann::json> &behaviours) const;

    // What the fake recorded: how often it started, and per start its record, the bytes it read
    // and its events.
    int launches() const;
    nlohmann::json launch(int index) const;
    std::string input(int index) const;
    std::vector<std::string> events(int index) const;

private:
    std::string m_base;
    std::string m_root;
    std::string m_home;
    std::string m_userData;
};

}  // namespace tolvan::process
