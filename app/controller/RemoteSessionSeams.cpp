#include "controller/RemoteSessionSeams.h"

#include "controller/AccountHostDirectory.h"
#include "controller/HostConnectionAttempt.h"
#include "controller/ScreenMedia.h"

namespace tolvan::controller {

RemoteSessionSeams RemoteSessionSeams::standard() {
    return {
        [](SessionContext &context, SessionMessenger &messenger) {
            return std::make_unique<ScreenMedia>(context, messenger);
        },
        [](SessionContext &context, SessionMessenger &, SessionMedia &media, InboundMessages &inbound) {
            return std::make_unique<HostConnectionAttempt>(context, media, inbound);
        },
        [](SessionContext &context, ConnectionLoop &loop) {
            return std::make_unique<AccountHostDirectory>(context, loop);
        },
    };
}

}  // namespace tolvan::controller
