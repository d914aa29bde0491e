#include "AgentRequest.h"

#include "HostServiceFailure.h"
#include "Text.h"
#include "core/JsonCodec.h"

#include <algorithm>
#include <optional>

namespace tolvan::agent {
namespace {

using protocol::Json;

const std::string *member(const Json &object, const char *key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &it->get_ref<const std::string &>();
}

std::optional<std::uint16_t> port(const std::string *text) {
    if (!text) return std::nullopt;
    const auto value = parseUnsignedDecimal(*text, 65535);
    if (!value) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

}  // namespace

AgentRequest AgentRequest::parse(std::string_view line) {
    const Json value = protocol::parseJson(validUtf8(line));
    if (!value.is_object() && !value.is_array()) {
        throw protocol::DecodingError(protocol::DecodingError::Kind::DataCorrupted, {},
                                      "The given data was not valid JSON.");
    }
    if (!value.is_object() ||
        !std::all_of(value.begin(), value.end(), [](const Json &v) { return v.is_string(); })) {
        throw HostServiceFailure::invalidRoute();
    }
    const std::string *command = member(value, "command");
    if (command && *command == "ping") return {Ping{}};
    if (command && *command == "direct-peer-route") return {DirectPeerRoute{}};
    if (!command || *command != "route") throw HostServiceFailure::invalidRoute();

    const std::string *publicIPv4 = member(value, "publicIPv4");
    const std::string *privateIPv4 = member(value, "privateIPv4");
    const auto tcp = port(member(value, "liveKitTCPPort"));
    const auto udp = port(member(value, "liveKitUDPPort"));
    if (!publicIPv4 || !privateIPv4 || !tcp || !udp) throw HostServiceFailure::invalidRoute();
    return {Route{*publicIPv4, *privateIPv4, *tcp, *udp}};
}

}  // namespace tolvan::agent
