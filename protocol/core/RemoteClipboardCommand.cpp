/*
 * Reads and writes clipboard commands and the results that answer them. The readers check fields
 * one by one and not against each other, so a paste without text or a failure without a message is
 * still accepted.
 */
#include "core/RemoteClipboardCommand.h"

namespace tolvan::protocol {

RemoteClipboardCommand RemoteClipboardCommand::fromJson(const Json &value, const JsonPath &path) {
    const ObjectReader r(value, path);
    return {r.required<Uuid>("requestID"), r.required<RemoteClipboardOperation>("operation"),
            r.optional<std::string>("text")};
}

Json RemoteClipboardCommand::toJson() const {
    return ObjectWriter().add("requestID", requestID).add("operation", operation).add("text", text).take();
}

RemoteClipboardResult RemoteClipboardResult::fromJson(const Json &value, const JsonPath &path) {
    const ObjectReader r(value, path);
    // Both text and message are optional strings filled by position; swapping them would compile
    // and present a failure reason as copied text.
    return {r.required<Uuid>("requestID"), r.required<RemoteClipboardOperation>("operation"),
            r.required<bool>("succeeded"), r.optional<std::string>("text"), r.optional<std::string>("message")};
}

Json RemoteClipboardResult::toJson() const {
    return ObjectWriter()
        .add("requestID", requestID)
        .add("operation", operation)
        .add("succeeded", succeeded)
        .add("text", text)
        .add("message", message)
        .take();
}

}  // namespace tolvan::protocol
