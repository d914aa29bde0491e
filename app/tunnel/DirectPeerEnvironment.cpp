#include "tunnel/DirectPeerEnvironment.h"

namespace tolvan::tunnel {

bool DirectPeerEnvironment::isSignedInAs(const std::string &userID) const {
    const auto user = signedInUserID ? signedInUserID() : std::nullopt;
    return user && *user == userID;
}

}  // namespace tolvan::tunnel
