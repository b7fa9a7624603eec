#pragma once

#include <sys/types.h>

#include <optional>

#include <QByteArray>
#include <QObject>
#include <QString>

#include "RunProgress.h"
#include "ServiceSetup.h"
#include "WorkerProtocol.h"

class QSocketNotifier;

// How a worker process ended, seen from its front end.
struct WorkerEnd {
    enum class How {
        Reported, // it told how its run ended (`result`)
        Killed,   // ended at the front end's request, before it told
        Died,     // ended without telling: killed by a signal, or an exit without an outcome
    };
    How how = How::Reported;
    RunResult result;
    int signalNumber = 0; // Died by a signal
    int exitStatus = 0;   // Died by an exit
};

// One run in a worker process, in a session of its own, talking through a
// socket pair: this process forked when it is the program itself and runs no
// other thread (the command line), else the program on PATH in its worker
// mode (the window). Lives on a thread with an event loop; its signals come
// on that thread. The run is over, and `finished` comes, only once the
// process has ended or, having told its end, has shut its engine down and
// closed its socket: the engine has let go of the database by then.
class WorkerProcess final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WorkerProcess)

public:
    explicit WorkerProcess(QObject *parent = nullptr);
    // A worker still running is left to finish on its own: a repack outlives its window.
    ~WorkerProcess() override;

    // The executable started in worker mode; by default this program's own,
    // forked instead of started while it runs one thread.
    static void setExecutable(const QString &path);
    static QString executable();

    // False, with `error` set, when no process could be started.
    bool start(const RunRequest &request, QString *error = nullptr);
    bool running() const { return m_pid > 0; }
    pid_t processId() const { return m_pid; }

    // Asks the run to stop at its next safe point.
    void requestStop();
    // Ends the worker at once (SIGKILL); `finished` says Killed unless it had told its end.
    void kill();
    void answerLogin(const std::optional<ServiceCredentials> &answer);

    // Waits without an event loop until the run is over; for a front end that is quitting.
    void waitForEnd();

Q_SIGNALS:
    void logLine(const QString &line);
    void progress(const RunProgress &progress);
    void loginRequested(const LoginRequest &request);
    void finished(const WorkerEnd &end);

private:
    void readAvailable();
    void handle(const QVariantMap &message);
    void ended();
    void send(const QVariantMap &message);

    int m_fd = -1;
    pid_t m_pid = -1;
    pid_t m_exiting = -1; // a worker that told its end and closed its socket, not yet reaped
    QSocketNotifier *m_notifier = nullptr;
    QByteArray m_buffer;
    std::optional<RunResult> m_result;
    bool m_killed = false;
};

// What the user reads when the worker ended without telling its outcome:
// the engine stopped on this file, the file is probably badly damaged, what to do.
QString workerDiedText(const QString &databasePath, const WorkerEnd &end);
