#include "shell/InstanceLock.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace tolvan::shell {
namespace {

using State = InstanceLock::State;

TEST(InstanceLockTest, OneHolderAtATimeUntilItEnds) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("tolvan-remote.lock");
    auto first = std::make_unique<InstanceLock>(path);
    EXPECT_EQ(first->state(), State::held);
    {
        const InstanceLock second(path);
        EXPECT_EQ(second.state(), State::otherInstance);
        EXPECT_TRUE(second.failure().isEmpty());
    }
    // A child started while the lock is held does not keep it after the holder let it go.
    QProcess child;
    child.start("sleep", {"30"});
    ASSERT_TRUE(child.waitForStarted());
    first.reset();
    EXPECT_EQ(InstanceLock(path).state(), State::held);
    child.kill();
    child.waitForFinished();
    // The file left behind is no instance.
    EXPECT_EQ(InstanceLock(path).state(), State::held);
}

TEST(InstanceLockTest, AFileThatCannotBeMadeOrALinkFails) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const InstanceLock missing(dir.filePath("absent/tolvan-remote.lock"));
    EXPECT_EQ(missing.state(), State::failed);
    EXPECT_TRUE(missing.failure().startsWith("the instance lock " + dir.filePath("absent/tolvan-remote.lock") +
                                             " cannot be opened: "))
        << missing.failure().toStdString();

    ASSERT_TRUE(QFile::link(dir.filePath("elsewhere"), dir.filePath("link.lock")));
    const InstanceLock link(dir.filePath("link.lock"));
    EXPECT_EQ(link.state(), State::failed);
    EXPECT_FALSE(QFile::exists(dir.filePath("elsewhere")));
}

}  // namespace
}  // namespace tolvan::shell
