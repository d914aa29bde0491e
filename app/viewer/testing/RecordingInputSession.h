#pragma once
#include "viewer/ViewerInputSession.h"

#include <QCoro/QCoroTask>

#include <coroutine>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace tolvan::viewer {

// A session that records what it is given, as text, in the order the sends start. With `hold`
// set, each send stays under way until releaseOne() (or releaseAll()) finishes it. A test that
// holds sends releases them all before it ends.
class RecordingInputSession final : public ViewerInputSession {
public:
    std::optional<protocol::RemoteDisplay> display;
    std::vector<std::string> sent;
    bool hold = false;

    std::optional<protocol::RemoteDisplay> activeDisplay() const override { return display; }
    QCoro::Task<> sendInput(protocol::RemoteInputEvent event) override {
        sent.push_back(describe(event));
        co_await Gate{*this};
    }
    QCoro::Task<> sendClipboardCommand(protocol::RemoteClipboardCommand command, QString notice) override {
        const char *operation = command.operation == protocol::RemoteClipboardOperation::copy ? "copy" : "paste";
        sent.push_back(std::string(operation) + " \"" + notice.toStdString() + "\"");
        co_await Gate{*this};
    }
    QCoro::Task<> pasteLocalClipboard() override {
        sent.push_back("paste local clipboard");
        co_await Gate{*this};
    }

    std::size_t held() const { return m_held.size(); }
    void releaseOne() {
        const auto next = m_held.front();
        m_held.pop_front();
        next.resume();
    }
    void releaseAll() {
        hold = false;
        while (!m_held.empty()) releaseOne();
    }

    // "move 0.5 0 @7", "left down x2 0.5 0 @7" (or "no target"), "scroll 0 10", "key 225 down [8]"
    // (modifier raw value), " repeat" after a repeated key.
    static std::string describe(const protocol::RemoteInputEvent &event) {
        using E = protocol::RemoteInputEvent;
        char text[128] = {};
        if (const auto *move = event.getIf<E::PointerMove>()) {
            std::snprintf(text, sizeof text, "move %g %g @%u", move->normalizedX, move->normalizedY, move->displayID);
        } else if (const auto *button = event.getIf<E::PointerButton>()) {
            static constexpr const char *names[] = {"left", "right", "center"};
            char where[64] = "no target";
            if (button->target) {
                std::snprintf(where, sizeof where, "%g %g @%u", button->target->normalizedX,
                              button->target->normalizedY, button->target->displayID);
            }
            std::snprintf(text, sizeof text, "%s %s x%u %s", names[static_cast<int>(button->button)],
                          button->phase == protocol::ButtonPhase::down ? "down" : "up", unsigned{button->clickCount},
                          where);
        } else if (const auto *scroll = event.getIf<E::Scroll>()) {
            std::snprintf(text, sizeof text, "scroll %g %g", scroll->deltaX, scroll->deltaY);
        } else if (const auto *key = event.getIf<E::Key>()) {
            std::snprintf(text, sizeof text, "key %u %s [%u]%s", unsigned{key->usage},
                          key->phase == protocol::KeyPhase::down ? "down" : "up", unsigned{key->modifiers.rawValue()},
                          key->repeatKey ? " repeat" : "");
        } else {
            std::snprintf(text, sizeof text, "other");
        }
        return text;
    }

private:
    struct Gate {
        RecordingInputSession &session;
        bool await_ready() const { return !session.hold; }
        void await_suspend(std::coroutine_handle<> waiting) { session.m_held.push_back(waiting); }
        void await_resume() const {}
    };
    std::deque<std::coroutine_handle<>> m_held;
};

}  // namespace tolvan::viewer
