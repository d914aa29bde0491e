#pragma once
#include "clipboard/Clipboard.h"

#include <map>

namespace tolvan::clipboard {

// The two selections in memory: what another application holds is set with hold() (an owner
// with a text, or with none: an image); what is written goes into both.
class InMemoryClipboard final : public Clipboard {
public:
    std::map<Selection, SelectionText> selections;  // a selection not in it has no owner
    bool refusesWrites = false;                     // writes fail and change nothing

    void hold(Selection selection, std::optional<std::string> text) { selections[selection] = {true, std::move(text)}; }
    std::optional<std::string> text(Selection selection) const {
        const auto held = selections.find(selection);
        return held == selections.end() ? std::nullopt : held->second.text;
    }

    QCoro::Task<SelectionText> readText(std::stop_token, Selection selection) override {
        const auto held = selections.find(selection);
        co_return held == selections.end() ? SelectionText{} : held->second;
    }
    QCoro::Task<bool> writeText(std::stop_token, std::string written) override {
        if (refusesWrites) co_return false;
        hold(Selection::clipboard, written);
        hold(Selection::primary, std::move(written));
        co_return true;
    }
};

}  // namespace tolvan::clipboard
