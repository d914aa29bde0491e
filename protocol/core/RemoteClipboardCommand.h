#pragma once
#include "core/JsonCodec.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolvan::protocol {

// What a controller asks the host's clipboard to do. Raw values as written.
enum class RemoteClipboardOperation { copy, paste };

template <>
struct EnumStrings<RemoteClipboardOperation> {
    static constexpr std::array values{std::pair{RemoteClipboardOperation::copy, std::string_view("copy")},
                                       std::pair{RemoteClipboardOperation::paste, std::string_view("paste")}};
    static constexpr std::string_view typeName = "RemoteClipboardOperation";
};

// A controller's clipboard request. `text` is the text to paste; none for a copy. The record sets no
// length limit: the senders keep the text within the clipboard limit.
struct RemoteClipboardCommand {
    Uuid requestID;  // repeated in the result that answers this command
    RemoteClipboardOperation operation = RemoteClipboardOperation::copy;
    std::optional<std::string> text;

    static RemoteClipboardCommand fromJson(const Json &value, const JsonPath &path);
    Json toJson() const;
};

// The host's answer to one clipboard command: the copied text of a successful copy, or the
// user-facing reason of a failure.
struct RemoteClipboardResult {
    Uuid requestID;
    RemoteClipboardOperation operation = RemoteClipboardOperation::copy;
    bool succeeded = false;
    std::optional<std::string> text;
    std::optional<std::string> message;

    static RemoteClipboardResult fromJson(const Json &value, const JsonPath &path);
    Json toJson() const;
};

}  // namespace tolvan::protocol
