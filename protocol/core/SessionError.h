#pragma once
#include "core/JsonCodec.h"

#include <stdexcept>

namespace tolvan::protocol {

// Why a remote session failed or ended. It carries no user-facing text: its raw value (the case
// name, also its JSON form) is all it has; the views that show it put it into words.
enum class SessionError {
    incompatibleProtocol,
    deviceUnauthorized,
    approvalDenied,
    approvalTimedOut,
    hostOffline,
    hostSignedOut,
    screenCapturePermissionMissing,
    accessibilityPermissionMissing,
    captureFailed,
    transportFailed,
    inputRateExceeded,
    displayUnavailable,
    fileRejected,
    fileIntegrityFailed,
    sshHostKeyChanged,
};

template <>
struct EnumStrings<SessionError> {
    static constexpr std::array values{
        std::pair{SessionError::incompatibleProtocol, std::string_view("incompatibleProtocol")},
        std::pair{SessionError::deviceUnauthorized, std::string_view("deviceUnauthorized")},
        std::pair{SessionError::approvalDenied, std::string_view("approvalDenied")},
        std::pair{SessionError::approvalTimedOut, std::string_view("approvalTimedOut")},
        std::pair{SessionError::hostOffline, std::string_view("hostOffline")},
        std::pair{SessionError::hostSignedOut, std::string_view("hostSignedOut")},
        std::pair{SessionError::screenCapturePermissionMissing, std::string_view("screenCapturePermissionMissing")},
        std::pair{SessionError::accessibilityPermissionMissing, std::string_view("accessibilityPermissionMissing")},
        std::pair{SessionError::captureFailed, std::string_view("captureFailed")},
        std::pair{SessionError::transportFailed, std::string_view("transportFailed")},
        std::pair{SessionError::inputRateExceeded, std::string_view("inputRateExceeded")},
        std::pair{SessionError::displayUnavailable, std::string_view("displayUnavailable")},
        std::pair{SessionError::fileRejected, std::string_view("fileRejected")},
        std::pair{SessionError::fileIntegrityFailed, std::string_view("fileIntegrityFailed")},
        std::pair{SessionError::sshHostKeyChanged, std::string_view("sshHostKeyChanged")},
    };
    static constexpr std::string_view typeName = "SessionError";
};

// A SessionError thrown as an exception; what() is the reason's raw value.
class SessionErrorException : public std::runtime_error {
public:
    explicit SessionErrorException(SessionError reason)
        : std::runtime_error(std::string(rawValue(reason))), m_reason(reason) {}
    SessionError reason() const { return m_reason; }

private:
    SessionError m_reason;
};

}  // namespace tolvan::protocol
