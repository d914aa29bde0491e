#include "controller/DirectControllerID.h"

namespace tolvan::controller {

protocol::Uuid directControllerID(defaults::Defaults &defaults) {
    const QString key = QString::fromLatin1(kDirectControllerIDKey);
    if (const auto stored = defaults.string(key)) {
        if (const auto id = protocol::Uuid::parse(stored->toStdString())) return *id;
    }
    const auto made = protocol::Uuid::random();
    defaults.setString(key, QString::fromStdString(made.toLowerString()));
    return made;
}

}  // namespace tolvan::controller
