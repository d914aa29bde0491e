#include "http/ErrorDescription.h"

#include "http/HttpError.h"

namespace tolvan::http {

QString describeError(const std::exception &failure) {
    if (const auto *network = dynamic_cast<const HttpError *>(&failure)) {
        return QString::fromUtf8(userDescription(network->kind()));
    }
    return QString::fromUtf8(failure.what());
}

}  // namespace tolvan::http
