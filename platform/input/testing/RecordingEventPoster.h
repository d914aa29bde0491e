/*
 * Keeps posted input in memory so that a test can compare the calls with an expected list. The
 * four post methods wrap their arguments unchanged in one variant type and append it to one shared
 * vector, which keeps the order across the kinds of event. Cancellations go to a separate counter
 * and so have no place in that order.
 */
#pragma once
#include "input/EventPoster.h"

#include <variant>
#include <vector>

namespace tolvan::input {

// Records every posted event in order, and counts the text cancellations; canPost() answers what
// the test set.
class RecordingEventPoster final : public EventPoster {
public:
    struct Mouse {
        MouseEventType type;
        // Empty when the caller gave no position, which compares unequal to any given point.
        std::optional<DisplayPoint> at;
        int clickState;
        friend bool operator==(const Mouse &, const Mouse &) = default;
    };
    struct Scroll {
        std::int32_t wheel1;
        std::int32_t wheel2;
        friend bool operator==(const Scroll &, const Scroll &) = default;
    };
    struct Key {
        std::uint16_t keyCode;
        bool down;
        KeyFlags flags;
        bool autorepeat;
        friend bool operator==(const Key &, const Key &) = default;
    };
    struct Text {
        std::string utf8;
        friend bool operator==(const Text &, const Text &) = default;
    };
    using Posted = std::variant<Mouse, Scroll, Key, Text>;

    std::vector<Posted> posted;
    int textCancels = 0;
    // Read by canPost() alone; the post methods go on recording while it is false.
    bool accepting = true;

    bool canPost() const override { return accepting; }
    void postMouse(MouseEventType type, std::optional<DisplayPoint> at, int clickState) override {
        posted.emplace_back(Mouse{type, at, clickState});
    }
    void postScroll(std::int32_t wheel1, std::int32_t wheel2) override { posted.emplace_back(Scroll{wheel1, wheel2}); }
    void postKey(std::uint16_t keyCode, bool down, KeyFlags flags, bool autorepeat) override {
        posted.emplace_back(Key{keyCode, down, flags, autorepeat});
    }
    void postText(const std::string &utf8) override { posted.emplace_back(Text{utf8}); }
    void cancelText() override { ++textCancels; }
};

}  // namespace tolvan::input
