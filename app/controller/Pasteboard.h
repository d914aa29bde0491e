#pragma once
#include <QString>

#include <optional>

namespace tolvan::controller {

// The local clipboard's plain text, as the controller's copy and paste use it. Main thread only.
class Pasteboard {
public:
    virtual ~Pasteboard() = default;
    // The clipboard's text; none when it holds no text.
    virtual std::optional<QString> text() const = 0;
    // Replaces everything the clipboard holds with `text` as plain text.
    virtual void setText(const QString &text) = 0;
};

}  // namespace tolvan::controller
