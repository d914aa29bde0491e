#pragma once
#include "clipboard/Clipboard.h"

namespace tolvan::clipboard {

// A clipboard in memory: what another application copies is set with copy() or copyImage(),
// each a change of owner; what is written is kept in `text`.
class InMemoryClipboard final : public Clipboard {
public:
    std::optional<std::string> text;  // none: no text (empty, or an image)
    bool refusesWrites = false;       // writes fail and change nothing
    std::uint64_t changes = 0;

    void copy(std::string copied) {
        text = std::move(copied);
        ++changes;
    }
    void copyImage() {
        text.reset();
        ++changes;
    }

    std::uint64_t changeCount() const override { return changes; }
    QCoro::Task<std::optional<std::string>> readText(std::stop_token) override { co_return text; }
    QCoro::Task<bool> writeText(std::stop_token, std::string written) override {
        if (refusesWrites) co_return false;
        copy(std::move(written));
        co_return true;
    }
};

}  // namespace tolvan::clipboard
