// The application's entry, tolvan-remote from the bundle, where it must end before it starts
// anything: settings a person got wrong, a callback socket that cannot be made or that another
// process holds, and an instance lock that a running instance holds. Each run has a home of its own; the test runs in a network namespace
// of its own, so that an application that wrongly starts reaches nothing.
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tolvan {
namespace {

struct Outcome {
    int status = -1;  // -1: it did not end by itself
    QString output;   // both streams
};

class ApplicationEntryTest : public testing::Test {
protected:
    QString home(const QString &path = {}) const { return m_home.filePath(path); }
    QString settingsFile() const { return home("config/tolvan-remote/settings.ini"); }

    void SetUp() override {
        ASSERT_TRUE(m_home.isValid());
        const QDir dir(home());
        ASSERT_TRUE(dir.mkpath("data") && dir.mkpath("config/tolvan-remote") && dir.mkpath("runtime"));
        QFile::setPermissions(home("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    void writeSettings(const QByteArray &text) {
        QFile file(settingsFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }

    // Runs the application until it ends by itself, or stops it after a while (it started then)
    // with SIGTERM, which stops its agent too.
    Outcome run() {
        QProcess process;
        QProcessEnvironment environment;
        environment.insert("PATH", "/usr/bin:/bin");
        environment.insert("HOME", home());
        environment.insert("XDG_DATA_HOME", home("data"));
        environment.insert("XDG_CONFIG_HOME", home("config"));
        environment.insert("XDG_CACHE_HOME", home("cache"));
        environment.insert("XDG_RUNTIME_DIR", home("runtime"));
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setStandardInputFile(QProcess::nullDevice());
        process.start(TOLVAN_BUNDLE_DIR "/Contents/MacOS/tolvan-remote", QStringList{});
        Outcome outcome;
        if (!process.waitForFinished(15000)) {
            process.terminate();
            if (!process.waitForFinished(15000)) process.kill();
            process.waitForFinished();
        } else if (process.exitStatus() == QProcess::NormalExit) {
            outcome.status = process.exitCode();
        }
        outcome.output = QString::fromUtf8(process.readAll());
        return outcome;
    }

    // Nothing of the host was started: the agent keeps its state below the data folder.
    bool startedNothing() const { return !QFileInfo::exists(home("data/TolvanRemoteHostServices")); }

    QTemporaryDir m_home;
};

TEST_F(ApplicationEntryTest, WrongSettingsEndItWithStatusTwoAndTheirLine) {
    const struct {
        QByteArray text;
        QString message;  // what follows "tolvan-remote: settings: <file>:"
    } cases[] = {
        {"[router]\ngateway=192.168.1.1\n",
         "2: router/gateway 192.168.1.1 is beyond loopback; a real router needs allowRealRouter=true in [router]"},
        {"[router]\nallowrealrouter=true\n", "2: unknown key allowrealrouter in [router] (did you mean allowRealRouter?)"},
        {"[cloud]\naccountService=ftp://files.example/x\n",
         "2: cloud/accountService \"ftp://files.example/x\" is no absolute https URL (http only to a loopback address)"},
        {"[signIn]\nemail ada@example.com\n",
         "2: \"email ada@example.com\" is neither a [section], a key=value nor a comment"},
    };
    for (const auto &c : cases) {
        writeSettings(c.text);
        const auto outcome = run();
        EXPECT_EQ(outcome.status, 2) << c.text.constData() << outcome.output.toStdString();
        EXPECT_TRUE(outcome.output.contains("tolvan-remote: settings: " + settingsFile() + ":" + c.message))
            << outcome.output.toStdString();
        EXPECT_TRUE(startedNothing()) << c.text.constData();
    }
}

TEST_F(ApplicationEntryTest, OnlyTheLockHolderEndsItSilentlyAsAnotherInstance) {
    const QString folder = home("runtime/tolvan-remote");
    ASSERT_TRUE(QDir().mkdir(folder));
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                      QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    auto outcome = run();
    EXPECT_EQ(outcome.status, 1) << outcome.output.toStdString();
    EXPECT_TRUE(outcome.output.contains("tolvan-remote: the callback socket cannot be made: " + folder +
                                        " has mode 0755; it must be 0700, open to its owner only"))
        << outcome.output.toStdString();
    EXPECT_TRUE(startedNothing());

    // Something else answering on the callback socket is no instance of the application.
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QLocalServer answering;
    ASSERT_TRUE(answering.listen(folder + "/webauth-callback"));
    outcome = run();
    EXPECT_EQ(outcome.status, 1) << outcome.output.toStdString();
    EXPECT_TRUE(outcome.output.contains("tolvan-remote: the callback socket " + folder +
                                        "/webauth-callback is answered by another process"))
        << outcome.output.toStdString();
    EXPECT_TRUE(startedNothing());

    // A running instance holds the lock: a second start ends with 0 and says nothing.
    const int running = ::open(QFile::encodeName(home("runtime/tolvan-remote.lock")).constData(),
                               O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(running, 0);
    ASSERT_EQ(::flock(running, LOCK_EX | LOCK_NB), 0);
    outcome = run();
    ::close(running);
    EXPECT_EQ(outcome.status, 0) << outcome.output.toStdString();
    EXPECT_EQ(outcome.output, "");
    EXPECT_TRUE(startedNothing());
}

}  // namespace
}  // namespace tolvan
