#pragma once
#include "controller/Pasteboard.h"

namespace tolvan::controller {

// The local clipboard of the model's tests.
class FakePasteboard final : public Pasteboard {
public:
    std::optional<QString> contents;
    int writes = 0;

    std::optional<QString> text() const override { return contents; }
    void setText(const QString &text) override {
        contents = text;
        ++writes;
    }
};

}  // namespace tolvan::controller
