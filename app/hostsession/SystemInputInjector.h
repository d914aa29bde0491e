#pragma once
#include "hostsession/InputInjector.h"
#include "input/EventPoster.h"

#include <cstdint>
#include <optional>
#include <set>

namespace tolvan::hostsession {

// The host's injector of remote input: each event becomes the desktop's pointer, wheel and key
// events through the event poster, and the keys and buttons that remote input holds down are
// remembered so that releaseAll() can let go of them; releaseAll() drops the text still to type
// as well (a session's end, a repair and the release key all come through it). Main thread only.
class SystemInputInjector final : public hostsession::InputInjector {
public:
    // `poster` must outlive the injector.
    explicit SystemInputInjector(input::EventPoster &poster);

    void inject(const protocol::RemoteInputEvent &event, std::optional<std::uint32_t> activeDisplayID) override;
    void releaseAll() override;

    static constexpr std::size_t textLimitBytes = 16384;

private:
    void pointerMove(const protocol::RemoteInputEvent::PointerMove &move, std::optional<std::uint32_t> activeDisplayID);
    void pointerButton(const protocol::RemoteInputEvent::PointerButton &press,
                       std::optional<std::uint32_t> activeDisplayID);
    void scroll(const protocol::RemoteInputEvent::Scroll &scroll);
    void key(const protocol::RemoteInputEvent::Key &key);
    void shortcut(const protocol::RemoteInputEvent::Shortcut &shortcut, std::optional<std::uint32_t> activeDisplayID);

    input::EventPoster &m_poster;
    bool m_leftButtonDown = false;
    std::set<std::uint16_t> m_heldKeys;
    std::set<protocol::PointerButton> m_heldButtons;
};

}  // namespace tolvan::hostsession
