#pragma once
#include "spaces/SpaceChanges.h"
#include "spaces/Spaces.h"

#include <map>

namespace tolvan::spaces {

// Desktops that the test sets: a configuration tree (a JSON fixture) and the displays' UUIDs;
// change() tells one change.
class FixtureSpaces final : public Spaces {
public:
    std::optional<nlohmann::json> tree;
    std::map<std::uint32_t, QUuid> uuids;

    // Sets the tree from JSON text.
    void load(const std::string &json) { tree = nlohmann::json::parse(json); }
    void change() { m_changes.tell(); }
    void end() { m_changes.end(); }

    std::optional<nlohmann::json> configuration() const override { return tree; }
    QUuid displayUuid(std::uint32_t displayID) const override {
        const auto found = uuids.find(displayID);
        return found == uuids.end() ? QUuid() : found->second;
    }
    QCoro::Task<bool> nextChange(std::stop_token stop) override { return m_changes.next(std::move(stop)); }

private:
    SpaceChanges m_changes;
};

}  // namespace tolvan::spaces
