#pragma once
#include "core/JsonCodec.h"

#include <string>

namespace tolvan::protocol {

// A request to pair with the Mac that shows `code`. Only ever sent, so it has no reader.
struct MacPairRequest {
    std::string code;

    Json toJson() const;
};

}  // namespace tolvan::protocol
