#include "controller/RemoteSessionError.h"

namespace tolvan::controller {

const char *RemoteSessionError::textOf(Case c) {
    switch (c) {
    case Case::attemptTimedOut: return "The Mac did not show its screen in time.";
    case Case::attemptCancelled: return "The connection attempt was stopped.";
    case Case::noSession: return "There is no remote session with the Mac.";
    case Case::tunnelCannotSend: return "The direct connection cannot carry messages.";
    }
    return "The remote session failed.";
}

}  // namespace tolvan::controller
