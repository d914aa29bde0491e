#pragma once
#include "host/HostFailureStage.h"

#include <QString>

#include <exception>
#include <string>

namespace tolvan::host {

// A failure of the start-up pipeline attributed to its stage. Its text (what() too) is the
// underlying error's own, so describeError() gives it.
class HostStageError final : public std::exception {
public:
    HostStageError(HostFailureStage stage, std::exception_ptr underlying);

    HostFailureStage stage() const { return m_stage; }
    const std::exception_ptr &underlying() const { return m_underlying; }
    QString userText() const { return m_text; }
    const char *what() const noexcept override { return m_what.c_str(); }

private:
    HostFailureStage m_stage;
    std::exception_ptr m_underlying;
    QString m_text;
    std::string m_what;
};

// Automatic router mapping was impossible and the direct route failed as well.
class HostRouteFallbackError final : public std::exception {
public:
    HostRouteFallbackError(QString automaticMappingDescription, QString directRouteDescription);

    QString userText() const { return m_text; }
    const char *what() const noexcept override { return m_what.c_str(); }

private:
    QString m_text;
    std::string m_what;
};

// The wrapping rule of every failing stage: a cancellation and a failure that already names its
// stage stay as they are; anything else becomes a HostStageError of `stage`.
std::exception_ptr inStage(std::exception_ptr error, HostFailureStage stage);

}  // namespace tolvan::host
