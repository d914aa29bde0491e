#pragma once
#include "clipboard/Clipboard.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QSocketNotifier;
typedef union _XEvent XEvent;

namespace tolvan::capture {
class X11Connection;
}

namespace tolvan::clipboard {

// An X client of the tests' own, served on the main loop: it owns a selection with a text or an
// image as another application would, asks a selection's owner for it in a form, and as the
// focused application records the keys it gets and, as a terminal does, asks for the primary
// selection's text on Shift+Insert.
class SelectionProbe {
public:
    // What it offers: each form by its target name ("UTF8_STRING", "STRING", "image/png"),
    // with its bytes. TARGETS is answered on its own.
    using Content = std::vector<std::pair<std::string, QByteArray>>;
    static Content text(const std::string &utf8) { return {{"UTF8_STRING", QByteArray::fromStdString(utf8)}}; }
    static Content image() { return {{"image/png", QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)}}; }

    // Connects to `displayName`; check isConnected().
    explicit SelectionProbe(const QString &displayName);
    ~SelectionProbe();
    bool isConnected() const { return m_connection != nullptr; }

    // Takes `selection` with `content` now (a person selecting text takes the primary one).
    void own(Content content, Selection selection = Selection::clipboard);
    // Asks the owner of `selection` for `target`; the answer is appended to received(): the
    // bytes, the names of the atoms of an ATOM answer joined by spaces, or none when refused.
    void request(const std::string &target, Selection selection = Selection::clipboard);
    const std::vector<std::optional<std::string>> &received() const { return m_received; }
    // Runs the main loop until received() holds `count` answers, for at most 5 s; false when
    // they did not come.
    bool waitForReceived(std::size_t count);

    // Maps a window and gives it the input focus; every key pressed in it is then recorded in
    // keys() ("c", "Control+c", "Shift+Insert"), and Shift+Insert requests the primary
    // selection's UTF8_STRING.
    void focus();
    const std::vector<std::string> &keys() const { return m_keys; }

    // False: requests go unanswered, as by an application that hangs.
    bool answers = true;
    // Forms longer than this are sent in parts of this size (INCR); 0: never.
    std::size_t incrementalAbove = 0;

    // Leaves the display, as an application that quits.
    void disconnect();

private:
    struct Transfer;
    void pump();
    void handle(const XEvent &event);
    void answer(const XEvent &request);
    void sendPart();
    unsigned long atom(const std::string &name) const;
    std::string atomName(unsigned long atom) const;

    std::unique_ptr<capture::X11Connection> m_connection;
    std::unique_ptr<QSocketNotifier> m_notifier;
    unsigned long m_window = 0;
    std::map<unsigned long, Content> m_owned;  // by selection atom
    std::vector<std::optional<std::string>> m_received;
    std::vector<std::string> m_keys;
    std::unique_ptr<Transfer> m_transfer;  // the one incremental answer in progress
};

}  // namespace tolvan::clipboard
