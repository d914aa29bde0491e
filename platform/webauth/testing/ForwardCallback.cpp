// The second invocation of the application in miniature: forwards a callback URL given as an
// argument to the running instance and exits, for tests of the hand-over.
#include "webauth/CallbackServer.h"

#include <QCoreApplication>

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const auto status = tolvan::webauth::forwardCallbackArgument(QCoreApplication::arguments().mid(1),
                                                                 QStringLiteral("com.dovrel.tolvanremote.auth"));
    return status.value_or(2);
}
