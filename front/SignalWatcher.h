#pragma once

#include <QObject>

class QSocketNotifier;

// SIGINT, SIGTERM and SIGHUP. Blocked in every thread, so that no handler
// runs (Firebird's client installs its own for SIGINT and SIGTERM, which
// would swallow them) and they wait for the watcher. Call first in main,
// before any thread exists: threads inherit the mask.
void blockTerminationSignals();

// Hands the blocked termination signals to the event loop of the thread that
// made it, through a signalfd.
class SignalWatcher final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SignalWatcher)

public:
    explicit SignalWatcher(QObject *parent = nullptr);
    ~SignalWatcher() override;

    bool watching() const { return m_fd >= 0; }

Q_SIGNALS:
    void terminationRequested(int signalNumber);

private:
    void readSignals();

    int m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
};
