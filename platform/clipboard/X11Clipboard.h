#pragma once
#include "clipboard/Clipboard.h"

#include <QString>

#include <memory>

namespace tolvan::clipboard {

// The CLIPBOARD and PRIMARY selections of an X display. A thread of its own, on a connection of
// its own, does all the X work: it converts a selection when its text is read (UTF8_STRING, else
// STRING; incremental transfers included), and after a write owns both and answers the other
// clients' requests (TARGETS, UTF8_STRING, STRING, TEXT) until one of them takes a selection.
// Reads give up after 2 s without an answer, and ask a new owner that XFixes reports meanwhile.
// The calling thread only queues requests and awaits their results.
class X11Clipboard final : public Clipboard {
public:
    // Connects to `displayName` (empty: the DISPLAY of the environment); null when it cannot
    // or the server has no XFixes.
    static std::unique_ptr<X11Clipboard> open(const QString &displayName);
    ~X11Clipboard() override;

    QCoro::Task<SelectionText> readText(std::stop_token stop, Selection selection) override;
    QCoro::Task<bool> writeText(std::stop_token stop, std::string text) override;

private:
    class Worker;
    explicit X11Clipboard(std::unique_ptr<Worker> worker);
    std::unique_ptr<Worker> m_worker;
};

}  // namespace tolvan::clipboard
