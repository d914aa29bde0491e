#pragma once
#include <QCoro/QCoroTask>

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

namespace tolvan::clipboard {

// The desktop's clipboard: its text, and a count of the changes of its owner. Reads and writes
// are answered without blocking the caller's thread. Main thread only, except changeCount().
class Clipboard {
public:
    virtual ~Clipboard() = default;

    // Counts every change of the clipboard's owner since this object was made (a new copy in
    // any application, ours included, or the owner going away). Never blocks; any thread.
    virtual std::uint64_t changeCount() const = 0;
    // The clipboard's plain text as UTF-8; none when it holds no text (nothing, or an image)
    // or its owner does not answer. Throws async::Cancelled when `stop` stops.
    virtual QCoro::Task<std::optional<std::string>> readText(std::stop_token stop) = 0;
    // Replaces the clipboard's content with `text` (UTF-8) and keeps offering it to the other
    // applications until one of them takes the clipboard; false when it could not be taken.
    // Throws async::Cancelled when `stop` stops.
    virtual QCoro::Task<bool> writeText(std::stop_token stop, std::string text) = 0;
};

}  // namespace tolvan::clipboard
