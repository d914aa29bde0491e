#include "host/HostStageError.h"

#include "async/Cancelled.h"
#include "host/ErrorText.h"

namespace tolvan::host {

HostStageError::HostStageError(HostFailureStage stage, std::exception_ptr underlying)
    : m_stage(stage), m_underlying(std::move(underlying)), m_text(describeError(m_underlying)),
      m_what(m_text.toStdString()) {}

HostRouteFallbackError::HostRouteFallbackError(QString automaticMappingDescription, QString directRouteDescription)
    : m_text(automaticMappingDescription + QStringLiteral(" Direct ICE/STUN fallback: ") + directRouteDescription),
      m_what(m_text.toStdString()) {}

std::exception_ptr inStage(std::exception_ptr error, HostFailureStage stage) {
    try {
        std::rethrow_exception(error);
    } catch (const async::Cancelled &) {
        return error;
    } catch (const HostStageError &) {
        return error;
    } catch (...) {
        return std::make_exception_ptr(HostStageError(stage, error));
    }
}

}  // namespace tolvan::host
