#pragma once
#include <QString>

#include <optional>

namespace tolvan::computername {

// The name the user gave this computer, as the system reports it for display. Main thread only.
class ComputerName {
public:
    virtual ~ComputerName() = default;
    // None when the system knows no name.
    virtual std::optional<QString> localizedName() const = 0;
};

}  // namespace tolvan::computername
