/*
 * Picks the user's text by the dynamic type of the failure: an HttpError is worded by its kind,
 * leaving its technical detail out, while other exceptions supply what().
 */
#include "http/ErrorDescription.h"

#include "http/HttpError.h"

namespace tolvan::http {

QString describeError(const std::exception &failure) {
    if (const auto *network = dynamic_cast<const HttpError *>(&failure)) {
        return QString::fromUtf8(userDescription(network->kind()));
    }
    return QString::fromUtf8(failure.what());
}

QString describeError(const std::exception_ptr &failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &e) {
        return describeError(e);
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

}  // namespace tolvan::http
