#pragma once
#include <QCoro/QCoroTask>

#include <optional>
#include <stop_token>
#include <string>

namespace tolvan::clipboard {

// The desktop's two selections: the clipboard, which holds what an application copied, and the
// primary selection, which holds what the person has selected (X's CLIPBOARD and PRIMARY).
enum class Selection { clipboard, primary };

// What a selection holds when it is read.
struct SelectionText {
    bool owned = false;               // an application holds the selection
    std::optional<std::string> text;  // its plain text as UTF-8; none when it offers none (an image)
                                      // or does not answer
};

// The desktop's selections: their text, and a write of both. Reads and writes are answered
// without blocking the caller's thread. Main thread only.
class Clipboard {
public:
    virtual ~Clipboard() = default;

    // What `selection` holds now. Throws async::Cancelled when `stop` stops.
    virtual QCoro::Task<SelectionText> readText(std::stop_token stop, Selection selection) = 0;
    // Puts `text` (UTF-8) in both selections, so that it pastes wherever a paste reads from, and
    // keeps offering it to the other applications until one of them takes a selection; false
    // when either could not be taken. Throws async::Cancelled when `stop` stops.
    virtual QCoro::Task<bool> writeText(std::stop_token stop, std::string text) = 0;
};

}  // namespace tolvan::clipboard
