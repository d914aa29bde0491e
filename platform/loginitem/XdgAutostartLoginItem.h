#pragma once
#include "loginitem/LoginItem.h"

#include <QString>
#include <QStringList>

#include <sys/types.h>

namespace tolvan::loginitem {

// A login item as an XDG autostart entry, "<autostartDirectory>/<name>.desktop", that starts
// `executable` with `arguments`. Its status comes from the entry: absent is not registered, an
// entry whose program is no executable file is not found, any other is enabled. The program
// runs when a process under `procRoot` has exactly `executable` as its /proc/<pid>/exe and
// `uid` as its real user id.
class XdgAutostartLoginItem final : public LoginItem {
public:
    struct Settings {
        QString autostartDirectory;  // $XDG_CONFIG_HOME/autostart
        QString name;                // the entry's file name without ".desktop"
        QString title;               // the entry's Name
        QString executable;          // an absolute path
        QStringList arguments;
        QString procRoot = QStringLiteral("/proc");
        uid_t uid;
    };

    explicit XdgAutostartLoginItem(Settings settings) : m_settings(std::move(settings)) {}

    QString entryPath() const;
    // The entry's Exec value: each word quoted and escaped as the desktop entry format wants.
    QString execLine() const;

    LoginItemStatus status() override;
    void registerItem() override;
    void unregisterItem() override;
    bool isRunning() override;

private:
    Settings m_settings;
};

}  // namespace tolvan::loginitem
