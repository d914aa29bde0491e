#include "host/HostStageError.h"

#include "async/Cancelled.h"
#include "host/ErrorText.h"

namespace tolvan::host {

QString failureText(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const HostStageError &e) {
        return e.userText();
    } catch (const HostRouteFallbackError &e) {
        return e.userText();
    } catch (const std::exception &e) {
        return describeError(e);
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

HostStageError::HostStageError(HostFailureStage stage, std::exception_ptr underlying)
    : m_stage(stage), m_underlying(std::move(underlying)), m_text(failureText(m_underlying)),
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
