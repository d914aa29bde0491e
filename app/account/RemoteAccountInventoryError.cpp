/*
 * Builds the three errors, each factory tying a case to its text so that callers cannot mix them
 * up. Only `rejected` takes its text from the caller.
 */
#include "account/RemoteAccountInventoryError.h"

namespace tolvan::account {

RemoteAccountInventoryError RemoteAccountInventoryError::rejected(std::string message) {
    return {Case::rejected, std::move(message)};
}

RemoteAccountInventoryError RemoteAccountInventoryError::signedOut() {
    return {Case::signedOut, "Sign in to your account again."};
}

RemoteAccountInventoryError RemoteAccountInventoryError::invalidResponse() {
    return {Case::invalidResponse, "Firebase returned an invalid Mac pairing response."};
}

}  // namespace tolvan::account
