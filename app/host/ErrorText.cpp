/*
 * Turns an exception into text for the user: HTTP errors by their kind, others by their own
 * message.
 */
#include "host/ErrorText.h"

#include "http/HttpError.h"

namespace tolvan::host {

QString describeError(const std::exception &failure) {
    if (const auto *network = dynamic_cast<const http::HttpError *>(&failure)) {
        return QString::fromUtf8(http::userDescription(network->kind()));
    }
    return QString::fromUtf8(failure.what());
}

}  // namespace tolvan::host
