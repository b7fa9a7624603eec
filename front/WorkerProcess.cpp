#include "WorkerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <linux/close_range.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>

#include "ProgramFiles.h"
#include "Worker.h"

namespace {

QString &executableOverride()
{
    static QString path;
    return path;
}

// The worker's end of the socket pair, as the worker sees it.
constexpr int workerFd = 3;

// Whether this process runs one thread: only then may its fork go on
// without an exec (a lock another thread held would stay locked there).
bool onlyThread()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine())
        if (line.startsWith("Threads:"))
            return line.mid(8).trimmed() == "1";
    return false;
}

// The program's own worker, started without an exec: a copy of this
// process, which has loaded nothing of Firebird yet, spares the worker the
// loading of the program and its libraries. It never comes back to the
// front end's code: it runs the worker mode and ends.
pid_t forkWorker(int childEnd, int frontEnd)
{
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    // A session of its own: no SIGHUP or Ctrl+C of the front end's terminal
    // reaches it, and the front end's end does not end it.
    ::setsid();
    ::close(frontEnd);
    // Nothing else of the front end's stays open in the worker.
    if (childEnd != workerFd && ::dup2(childEnd, workerFd) < 0)
        ::_exit(127);
    ::close_range(workerFd + 1, ~0U, 0);
    ::_exit(Worker::serve(workerFd));
}

// The program on PATH in its worker mode, for a front end that cannot be
// copied (the window: its threads, its display connection).
pid_t spawnWorker(int childEnd, QString *error)
{
    const QByteArray program = QFile::encodeName(WorkerProcess::executable());
    const QByteArray option = Worker::option.toLatin1();
    const QByteArray fdText = QByteArray::number(workerFd);
    char *const argv[] = {const_cast<char *>(program.constData()), const_cast<char *>(option.constData()),
                          const_cast<char *>(fdText.constData()), nullptr};

    // posix_spawn, not fork: it shares the memory until the exec instead of
    // copying the page tables, and reports a failed exec as its own error.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The same descriptor loses its close-on-exec flag.
    posix_spawn_file_actions_adddup2(&actions, childEnd, workerFd);
    // Nothing of the front end's stays open in the worker: an X connection
    // would keep a dead window on the screen.
    posix_spawn_file_actions_addclosefrom_np(&actions, workerFd + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A session of its own: no SIGHUP or Ctrl+C of the front end's terminal
    // reaches it, and the front end's end does not end it.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    const int spawnError = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawnError != 0) {
        if (error)
            *error = QString::fromStdString(
                ProgramFiles::startFailureText(QFile::encodeName(WorkerProcess::executable()).toStdString(), spawnError));
        return -1;
    }
    return pid;
}

} // namespace

WorkerProcess::WorkerProcess(QObject *parent)
    : QObject(parent)
{
}

WorkerProcess::~WorkerProcess()
{
    if (m_notifier)
        m_notifier->setEnabled(false);
    if (m_fd >= 0)
        ::close(m_fd);
    // A worker that has ended is reaped; a running one goes on alone (its
    // parent's end makes it the init process's child, which reaps it).
    if (m_pid > 0)
        ::waitpid(m_pid, nullptr, WNOHANG);
    if (m_exiting > 0)
        ::waitpid(m_exiting, nullptr, WNOHANG);
}

void WorkerProcess::setExecutable(const QString &path)
{
    executableOverride() = path;
}

QString WorkerProcess::executable()
{
    return executableOverride().isEmpty() ? QCoreApplication::applicationFilePath() : executableOverride();
}

bool WorkerProcess::start(const RunRequest &request, QString *error)
{
    if (running())
        return false;
    if (m_exiting > 0) {
        // It told its end and closed its socket once its engine had let go of
        // everything: what is left of its exit is never waited for here, on
        // the window's thread.
        if (::waitpid(m_exiting, nullptr, WNOHANG) == 0) {
            ::kill(m_exiting, SIGKILL);
            ::waitpid(m_exiting, nullptr, 0);
        }
        m_exiting = -1;
    }
    m_buffer.clear();
    m_result.reset();
    m_killed = false;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        if (error)
            *error = QString::fromLocal8Bit(::strerror(errno));
        return false;
    }
    const int childEnd = pair[1];
    const pid_t pid = executableOverride().isEmpty() && onlyThread() ? forkWorker(childEnd, pair[0])
                                                                      : spawnWorker(childEnd, error);
    ::close(childEnd);
    if (pid < 0) {
        ::close(pair[0]);
        if (error && error->isEmpty())
            *error = QString::fromLocal8Bit(::strerror(errno));
        return false;
    }
    m_pid = pid;
    m_fd = pair[0];
    ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    send(WorkerProtocol::encode(request));
    delete m_notifier;
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &WorkerProcess::readAvailable);
    return true;
}

void WorkerProcess::send(const QVariantMap &message)
{
    if (m_fd >= 0)
        WorkerProtocol::writeAll(m_fd, WorkerProtocol::frame(message));
}

void WorkerProcess::requestStop()
{
    send({{QStringLiteral("type"), WorkerProtocol::Stop}});
}

void WorkerProcess::kill()
{
    if (m_pid <= 0)
        return;
    m_killed = true;
    ::kill(m_pid, SIGKILL);
}

void WorkerProcess::answerLogin(const std::optional<ServiceCredentials> &answer)
{
    send(WorkerProtocol::encodeAnswer(answer));
}

void WorkerProcess::readAvailable()
{
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
        if (n > 0) {
            m_buffer.append(chunk, n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        const bool eof = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        try {
            while (const auto message = WorkerProtocol::take(m_buffer))
                handle(*message);
        } catch (const std::exception &) {
            // Not a worker of ours: it is ended, and told as one that died.
            kill();
            m_killed = false;
        }
        if (eof)
            ended();
        return;
    }
}

void WorkerProcess::handle(const QVariantMap &message)
{
    const QString type = message.value(QStringLiteral("type")).toString();
    if (type == WorkerProtocol::Log)
        Q_EMIT logLine(message.value(QStringLiteral("line")).toString());
    else if (type == WorkerProtocol::Progress)
        Q_EMIT progress(WorkerProtocol::decodeProgress(message));
    else if (type == WorkerProtocol::Login)
        Q_EMIT loginRequested(WorkerProtocol::decodeLoginRequest(message));
    else if (type == WorkerProtocol::End)
        m_result = WorkerProtocol::decodeResult(message);
}

void WorkerProcess::ended()
{
    if (m_notifier) {
        m_notifier->setEnabled(false);
        m_notifier->deleteLater();
        m_notifier = nullptr;
    }
    ::close(m_fd);
    m_fd = -1;
    // A worker that told its end closes the socket once its engine is shut
    // down: the rest of its exit is not waited for, it is reaped later.
    // Otherwise the socket closes as the process ends: a moment at most.
    int status = 0;
    pid_t reaped;
    do
        reaped = ::waitpid(m_pid, &status, m_result ? WNOHANG : 0);
    while (reaped < 0 && errno == EINTR);
    if (reaped == 0)
        m_exiting = m_pid;
    m_pid = -1;
    WorkerEnd end;
    if (m_result) {
        end.how = WorkerEnd::How::Reported;
        end.result = *m_result;
    } else if (m_killed) {
        end.how = WorkerEnd::How::Killed;
    } else {
        end.how = WorkerEnd::How::Died;
        if (reaped > 0 && WIFSIGNALED(status))
            end.signalNumber = WTERMSIG(status);
        else if (reaped > 0 && WIFEXITED(status))
            end.exitStatus = WEXITSTATUS(status);
    }
    Q_EMIT finished(end);
}

void WorkerProcess::waitForEnd()
{
    while (m_fd >= 0) {
        pollfd p{m_fd, POLLIN, 0};
        ::poll(&p, 1, -1);
        readAvailable();
    }
}

QString workerDiedText(const QString &databasePath, const WorkerEnd &end)
{
    QString how;
    if (end.signalNumber > 0)
        how = QStringLiteral("sygnał %1, %2").arg(end.signalNumber).arg(QString::fromLocal8Bit(::strsignal(end.signalNumber)));
    else
        how = QStringLiteral("kod wyjścia %1").arg(end.exitStatus);
    return QStringLiteral("Firebird przerwał pracę na pliku %1.\n"
                          "Plik jest prawdopodobnie poważnie uszkodzony. Nie używaj go w innych programach; "
                          "zachowaj jego kopię, a bazę odtwórz z ostatniej kopii zapasowej albo oddaj plik "
                          "do naprawy specjaliście.\n\n"
                          "Część programu, która pracowała na bazie, zakończyła się bez wyniku (%2).")
        .arg(databasePath, how);
}
