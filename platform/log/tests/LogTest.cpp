#include "log/Log.h"
#include "log/testing/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <thread>

namespace tolvan::log {
namespace {

TEST(Log, CategoriesNameTheSubsystemAndArea) {
    EXPECT_STREQ(lifecycle().categoryName(), "com.dovrel.tolvanremote.Lifecycle");
    EXPECT_STREQ(remoteSessionLog().categoryName(), "com.dovrel.tolvanremote.RemoteSessionLog");
    // Information messages are logged without any logging rule; debug messages are not.
    EXPECT_TRUE(hostAccount().isInfoEnabled());
    EXPECT_FALSE(hostAccount().isDebugEnabled());
}

TEST(Log, SinkRecordsMessagesByAreaFromAnyThreadAndRestoresTheHandler) {
    {
        CapturingLogSink sink;
        qCInfo(hostAccount, "Enrolled host %s", "abc");
        std::thread([] { qCWarning(directPeer) << "from a worker"; }).join();
        EXPECT_EQ(sink.messages("HostAccount"), std::vector<QString>{"Enrolled host abc"});
        EXPECT_TRUE(sink.contains("DirectPeer", "from a worker"));
        EXPECT_FALSE(sink.contains("Lifecycle", "Enrolled"));
        ASSERT_EQ(sink.entries().size(), 2u);
        EXPECT_EQ(sink.entries()[1].type, QtWarningMsg);
    }
    CapturingLogSink again;  // the first sink is gone, so a second may take its place
    qCInfo(lifecycle, "again");
    EXPECT_EQ(again.messages("Lifecycle").size(), 1u);
}

}  // namespace
}  // namespace tolvan::log
