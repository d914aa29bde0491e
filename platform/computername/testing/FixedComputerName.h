#pragma once
#include "computername/ComputerName.h"

namespace tolvan::computername {

// A computer whose name the test sets; none by default.
class FixedComputerName final : public ComputerName {
public:
    std::optional<QString> name;
    std::optional<QString> localizedName() const override { return name; }
};

}  // namespace tolvan::computername
