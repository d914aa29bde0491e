#pragma once

namespace tolvan::controller {

// What a holder of the periodic availability refresh waits for besides a signed-in user: the
// dashboard refreshes whenever someone is signed in on the controller side, the host picker only
// once the host lists are resolved (the first full refresh after a sign-in published them).
enum class AvailabilityHold { signedIn, resolved };

}  // namespace tolvan::controller
