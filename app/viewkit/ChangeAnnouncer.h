#pragma once
#include <QMetaMethod>
#include <QObject>
#include <QVariant>

#include <vector>

namespace tolvan::viewkit {

// Tells a presenter's change signal only when a property it notifies reads differently than at
// the last announcement. A presenter refreshes whenever its models are assigned, and a model
// tells every assignment, an equal one too; announcing each refresh would make the views
// re-read every binding and draw their window again while nothing on it changed. The
// properties are those whose NOTIFY is `signal`. Main thread only.
class ChangeAnnouncer {
public:
    // `signal` is a signal of `presenter` without arguments, e.g.
    // QMetaMethod::fromSignal(&Presenter::changed); `presenter` must outlive this.
    ChangeAnnouncer(QObject &presenter, QMetaMethod signal);

    // Reads the properties and emits the signal when one of them changed since the last call (the
    // first call always emits).
    void announce();

private:
    QObject &m_presenter;
    QMetaMethod m_signal;
    std::vector<QVariant> m_last;
    bool m_announced = false;
};

}  // namespace tolvan::viewkit
