/*
 * Flattens the platform's configuration tree into one list of desktops for the displays that the
 * caller names. The helpers turn a missing or mistyped node into null, none or an empty list, and
 * desktops() gives up where it cannot go on. They hand out pointers into the tree, so `tree` must
 * stay in scope until the list is built.
 */
#include "hostsession/SpaceTreeCoordinator.h"

#include <QString>

#include <cstdint>
#include <string>

namespace tolvan::hostsession {
namespace {

using nlohmann::json;

// The member `key` of `object` when it is an object (or list) itself, else null.
const json *child(const json &object, const char *key, json::value_t type) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    // The type must match exactly: a list where an object is wanted gives null.
    return found != object.end() && found->type() == type ? &*found : nullptr;
}

bool isOrdinaryDesktop(const json &space) {
    if (!space.is_object()) return false;
    const auto type = space.find("type");
    if (type == space.end() || !type->is_number()) return true;
    // Read as a double so that a fraction such as 0.5 is not cut to 0 and taken for ordinary.
    return type->get<double>() == 0;
}

std::optional<std::int64_t> spaceID(const json &space) {
    if (!space.is_object()) return std::nullopt;
    // A first key that is present but not numeric falls through to the second, so an "id64" of "x"
    // beside a "ManagedSpaceID" of 7 gives 7.
    for (const char *key : {"id64", "ManagedSpaceID"}) {
        const auto found = space.find(key);
        if (found != space.end() && found->is_number()) return found->get<std::int64_t>();
    }
    return std::nullopt;
}

std::vector<const json *> ordinaryDesktops(const json &monitor) {
    std::vector<const json *> found;
    if (const json *spaces = child(monitor, "Spaces", json::value_t::array)) {
        for (const auto &space : *spaces) {
            if (isOrdinaryDesktop(space)) found.push_back(&space);
        }
    }
    return found;
}

}  // namespace

std::optional<std::vector<protocol::RemoteDesktop>> SpaceTreeCoordinator::desktops(
    const std::vector<protocol::RemoteDisplay> &displays) {
    if (displays.empty()) return std::nullopt;
    const auto tree = m_spaces.configuration();
    if (!tree) return std::nullopt;
    const json *configuration = child(*tree, "SpacesDisplayConfiguration", json::value_t::object);
    const json *management = configuration ? child(*configuration, "Management Data", json::value_t::object) : nullptr;
    const json *monitors = management ? child(*management, "Monitors", json::value_t::array) : nullptr;
    if (!monitors) return std::nullopt;

    std::vector<const json *> kept;
    for (const auto &monitor : *monitors) {
        if (!ordinaryDesktops(monitor).empty()) kept.push_back(&monitor);
    }
    // The loop below walks the displays and would not notice a monitor left over. Three monitors,
    // one of them without ordinary desktops, can pair with two displays but not with three.
    if (kept.size() != displays.size()) return std::nullopt;

    std::vector<protocol::RemoteDesktop> result;
    for (const auto &display : displays) {
        const QUuid uuid = display.isMain ? QUuid() : m_spaces.displayUuid(display.displayID);
        const QString wanted = display.isMain ? QStringLiteral("Main")
                               : uuid.isNull() ? QString()
                                               : uuid.toString(QUuid::WithoutBraces);
        const auto matches = [&](const json *monitor) {
            const auto identifier = monitor->find("Display Identifier");
            if (identifier == monitor->end() || !identifier->is_string()) return false;
            const QString text = QString::fromStdString(identifier->get<std::string>());
            return display.isMain ? text == wanted : text.compare(wanted, Qt::CaseInsensitive) == 0;
        };
        const auto match = std::find_if(kept.begin(), kept.end(), matches);
        if (match == kept.end()) return std::nullopt;
        const json &monitor = **match;
        // A monitor serves one display only, so it leaves the candidates. `monitor` refers into
        // the tree, not into `kept`, and stays valid.
        kept.erase(match);

        const auto desktops = ordinaryDesktops(monitor);
        const json *current = child(monitor, "Current Space", json::value_t::object);
        const auto currentID = current ? spaceID(*current) : std::nullopt;
        // The count starts over on each display: two desktops on the first and one on the second
        // give "Desktop 1", "Desktop 2", "Desktop 1".
        for (std::size_t k = 1; k <= desktops.size(); ++k) {
            result.push_back({display.displayID, static_cast<std::int64_t>(k), "Desktop " + std::to_string(k),
                              spaceID(*desktops[k - 1]) == currentID});
        }
    }
    return result;
}

}  // namespace tolvan::hostsession
