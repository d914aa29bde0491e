#include "controller/AttemptFailure.h"

#include "async/Cancelled.h"
#include "controller/ErrorDescription.h"
#include "controller/RemoteSessionError.h"
#include "controlplane/ControlPlaneClientError.h"

namespace tolvan::controller {

namespace {
constexpr char kRequestingSession[] = "Requesting a remote session";
constexpr char kHostOffline[] = "This Mac is offline.";
}  // namespace

AttemptFailure AttemptFailure::classify(const std::exception_ptr &error, const std::string &stage, bool timedOut) {
    try {
        std::rethrow_exception(error);
    } catch (const protocol::ControlPlaneClientError &e) {
        const auto text = QString::fromStdString(e.userText());
        if (e.errorCase() == protocol::ControlPlaneClientError::Case::rejected) {
            const auto status = e.statusCode();
            if (status == 409 && stage == kRequestingSession && e.reason() != kHostOffline) {
                return {Kind::busyHost, text};
            }
            if (status == 401 || status == 403 || status == 409) return {Kind::finalRefusal, text};
        }
        return {Kind::retry, text};
    } catch (const async::Cancelled &) {
        const RemoteSessionError stopped(timedOut ? RemoteSessionError::Case::attemptTimedOut
                                                  : RemoteSessionError::Case::attemptCancelled);
        return {Kind::retry, describeError(stopped)};
    } catch (const std::exception &e) {
        return {Kind::retry, describeError(e)};
    }
}

}  // namespace tolvan::controller
