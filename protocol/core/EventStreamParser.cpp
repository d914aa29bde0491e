#include "core/EventStreamParser.h"

namespace tolvan::protocol {

std::vector<EventStreamParser::Event> EventStreamParser::feed(std::string_view bytes) {
    std::vector<Event> events;
    for (const char c : bytes) {
        if (m_failed) break;
        if (c == '\n' && m_afterCarriageReturn) {  // the second half of "\r\n"
            m_afterCarriageReturn = false;
            continue;
        }
        m_afterCarriageReturn = c == '\r';
        if (c == '\n' || c == '\r') {
            line(m_line, events);
            m_line.clear();
            continue;
        }
        if (m_line.size() + m_data.size() + m_type.size() >= m_max) {
            m_failed = true;
            std::string().swap(m_line);
            std::string().swap(m_data);
            break;
        }
        m_line.push_back(c);
    }
    return events;
}

void EventStreamParser::line(std::string_view text, std::vector<Event> &events) {
    if (text.empty()) {
        if (m_hasData) events.push_back({m_type.empty() ? "message" : m_type, m_data});
        m_type.clear();
        m_data.clear();
        m_hasData = false;
        return;
    }
    if (text.front() == ':') return;  // a comment
    const auto colon = text.find(':');
    const std::string_view name = text.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (name == "event") {
        m_type.assign(value);
    } else if (name == "data") {
        if (m_hasData) m_data.push_back('\n');
        m_data.append(value);
        m_hasData = true;
    }
    // "id", "retry" and unknown fields are of no use here.
}

std::optional<RealtimeStreamEvent> RealtimeStreamEvent::read(const EventStreamParser::Event &event) {
    RealtimeStreamEvent out;
    if (event.type == "keep-alive") {
        out.kind = Kind::keepAlive;
        return out;
    }
    if (event.type == "cancel") {
        out.kind = Kind::cancel;
        return out;
    }
    if (event.type == "auth_revoked") {
        out.kind = Kind::authRevoked;
        return out;
    }
    if (event.type != "put" && event.type != "patch") return std::nullopt;
    out.kind = event.type == "put" ? Kind::put : Kind::patch;
    if (!nestsAtMost(event.data, kMaxDepth)) return std::nullopt;
    auto body = RealtimeValue::parse(event.data, nullptr, false);
    if (!body.is_object()) return std::nullopt;
    const auto path = body.find("path");
    const auto data = body.find("data");
    if (path == body.end() || !path->is_string() || data == body.end()) return std::nullopt;
    auto segments = splitPath(path->get<std::string>());
    if (!segments) return std::nullopt;
    if (out.kind == Kind::patch && !data->is_object()) return std::nullopt;
    out.path = std::move(*segments);
    out.data = std::move(*data);
    return out;
}

void RealtimeStreamEvent::applyTo(RealtimeTree &tree) const {
    if (kind == Kind::put) tree.set(path, data);
    if (kind == Kind::patch) tree.update(path, data);
}

}  // namespace tolvan::protocol
