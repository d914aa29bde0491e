#pragma once
#include "core/RealtimeTree.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvan::protocol {

// Reads a server-sent event stream ("text/event-stream") as it arrives, in pieces of any size:
// "event:" and "data:" fields, several data lines joined by "\n", comments (":") ignored, lines
// ended by "\n", "\r\n" or "\r", an empty line ending each event. An event that grows beyond
// `maxEventBytes` fails the stream: the parser then takes nothing more.
class EventStreamParser {
public:
    struct Event {
        std::string type;  // "message" when the event named none
        std::string data;
        friend bool operator==(const Event &, const Event &) = default;
    };

    explicit EventStreamParser(std::size_t maxEventBytes = 1024 * 1024) : m_max(maxEventBytes) {}

    // The events completed by `bytes`.
    std::vector<Event> feed(std::string_view bytes);
    bool failed() const { return m_failed; }

private:
    void line(std::string_view text, std::vector<Event> &events);

    std::size_t m_max;
    std::string m_line;
    std::string m_type;
    std::string m_data;
    bool m_hasData = false;
    bool m_afterCarriageReturn = false;
    bool m_failed = false;
};

// One event of the realtime database's streaming protocol.
struct RealtimeStreamEvent {
    // The deepest nesting an event's data may have; deeper data reads as no event.
    static constexpr std::size_t kMaxDepth = 64;
    enum class Kind { put, patch, keepAlive, cancel, authRevoked };
    Kind kind = Kind::keepAlive;
    std::vector<std::string> path;  // put and patch: where below the observed path
    RealtimeValue data;             // put: the new value there; patch: the children to write

    // The event, or none when it is of an unknown type or its data is not what its type needs.
    static std::optional<RealtimeStreamEvent> read(const EventStreamParser::Event &event);
    // Applies a put or patch to `tree`, the observed value; other kinds change nothing.
    void applyTo(RealtimeTree &tree) const;
};

}  // namespace tolvan::protocol
