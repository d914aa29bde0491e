#pragma once
#include <QObject>
#include <QSocketNotifier>

#include <memory>

namespace tolvan::process {

// Turns SIGTERM and SIGINT into the `received` signal on the main loop (through a self-pipe,
// so nothing but a write happens inside the handler). One instance per process.
class ShutdownSignals : public QObject {
    Q_OBJECT
public:
    explicit ShutdownSignals(QObject *parent = nullptr);
    ~ShutdownSignals() override;
signals:
    void received(int signalNumber);
private:
    std::unique_ptr<QSocketNotifier> m_notifier;
};

}  // namespace tolvan::process
