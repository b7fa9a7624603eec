#include "Worker.h"

#include <signal.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "ClientLibrary.h"
#include "EngineChoice.h"
#include "OnlineValidationRun.h"
#include "ProcessorPin.h"
#include "RepackRun.h"
#include "RunFailure.h"
#include "ServiceSetup.h"
#include "ValidationRun.h"
#include "WorkerProtocol.h"

namespace Worker {
namespace {

// The front end's end of the socket: what goes up, and what comes down.
class Channel final {
public:
    explicit Channel(int fd)
        : m_fd(fd)
    {
    }

    void send(const QVariantMap &message)
    {
        const std::lock_guard lock(m_writing);
        if (!m_gone && !WorkerProtocol::writeAll(m_fd, WorkerProtocol::frame(message)))
            m_gone = true;
    }

    // Asked on the run's thread; the answer comes through the main thread.
    std::optional<ServiceCredentials> ask(const LoginRequest &request)
    {
        std::unique_lock lock(m_mutex);
        if (m_frontGone)
            return std::nullopt;
        m_answered = false;
        m_answer.reset();
        lock.unlock();
        send(WorkerProtocol::encode(request));
        lock.lock();
        m_changed.wait(lock, [this] { return m_answered || m_frontGone; });
        return m_answered ? m_answer : std::nullopt;
    }

    void answered(const std::optional<ServiceCredentials> &answer)
    {
        const std::lock_guard lock(m_mutex);
        m_answer = answer;
        m_answered = true;
        m_changed.notify_all();
    }

    // Nobody will answer or read: the run goes on to its end alone.
    void frontGone()
    {
        const std::lock_guard lock(m_mutex);
        m_frontGone = true;
        m_changed.notify_all();
    }

private:
    int m_fd;
    std::mutex m_writing;
    bool m_gone = false;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_answered = false;
    bool m_frontGone = false;
    std::optional<ServiceCredentials> m_answer;
};

std::optional<QVariantMap> readMessage(int fd, QByteArray &buffer)
{
    for (;;) {
        if (auto message = WorkerProtocol::take(buffer))
            return message;
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        buffer.append(chunk, n);
    }
}

RunResult doRun(const RunRequest &request, Channel &channel, const std::stop_token &stop,
                std::unique_ptr<PreparedEngine> &engine)
{
    ServiceSettings settings;
    settings.server = request.server;
    LoginPrompt prompt;
    if (request.prompts)
        prompt = [&channel](const LoginRequest &login) { return channel.ask(login); };
    settings.login = std::make_shared<ServiceLogin>(request.credentials, std::move(prompt));
    TIBValidationService validation;
    TIBBackupService backup;
    TIBRestoreService restore;
    TIBConfigService config;
    TIBOnlineValidationService online;
    for (TIBCustomService *service :
         std::initializer_list<TIBCustomService *>{&validation, &backup, &restore, &config, &online})
        setUpService(*service, settings);

    // The line that names a non-default engine follows the run's first line
    // ("Start", the size line), which the user expects first.
    QString engineLine;
    const LogSink log = [&channel, &engineLine](const QString &line) {
        channel.send({{QStringLiteral("type"), WorkerProtocol::Log}, {QStringLiteral("line"), line}});
        if (!engineLine.isEmpty())
            channel.send({{QStringLiteral("type"), WorkerProtocol::Log},
                          {QStringLiteral("line"), std::exchange(engineLine, QString())}});
    };
    RunHooks hooks;
    hooks.stop = stop;
    hooks.progress = [&channel](const RunProgress &progress) { channel.send(WorkerProtocol::encode(progress)); };

    // On this machine's engine a validation is bound by the processor and
    // its threads hand work to each other, as in the repack's restore: held
    // on one processor from the engine's start, one of 200 MB took about
    // 0.95 times as long.
    std::optional<ProcessorPin> onOneProcessor;
    if ((request.action == RunRequest::Action::Repair || request.action == RunRequest::Action::OnlineCheck) &&
        request.server.isEmpty())
        onOneProcessor.emplace();
    RunResult result;
    try {
        // Before anything touches the client library.
        const RunKind kind = request.action == RunRequest::Action::Repair ||
                                     request.action == RunRequest::Action::OnlineCheck
                                 ? RunKind::Validation
                             : request.action == RunRequest::Action::Repack ? RunKind::Repack
                                                                            : RunKind::Recovery;
        engine = prepareEngineFor(request.databasePath, kind, request.server);
        engineLine = engine->logLine();
        switch (request.action) {
        case RunRequest::Action::Repair:
            runValidation(validation, config, request.databasePath, request.options, log);
            break;
        case RunRequest::Action::Repack:
            runRepack({backup, restore, config}, request.databasePath, log, hooks);
            break;
        case RunRequest::Action::OnlineCheck:
            runOnlineValidation(online, config, request.databasePath, OnlineCheckOptions{request.tablePattern},
                                log);
            break;
        case RunRequest::Action::Recover:
            if (const auto recovery = recoverInterruptedRepack(config, request.databasePath, log)) {
                result.kind = RunResult::Kind::Notice;
                result.whole = recovery->databaseWhole;
                result.notice = recovery->message;
                result.outcome = recovery->outcome;
            }
            break;
        }
    } catch (...) {
        result.kind = RunResult::Kind::Failed;
        result.failure = runFailureOf(std::current_exception(), request.databasePath, request.context);
        // A run that failed before its first line still says which engine met the file.
        if (!engineLine.isEmpty())
            channel.send({{QStringLiteral("type"), WorkerProtocol::Log},
                          {QStringLiteral("line"), std::exchange(engineLine, QString())}});
    }
    // Detached before the end is told: the front end may start the next run at once.
    for (TIBCustomService *service :
         std::initializer_list<TIBCustomService *>{&validation, &backup, &restore, &config, &online}) {
        try {
            service->setActive(false);
        } catch (...) {
        }
    }
    return result;
}

// The front end has ended (killed, a lost display, a closed terminal):
// nobody waits for the run, and the worker must not stay on for as long as
// a server keeps it waiting, with the password in memory. A validation or
// an online check changes nothing and ends at once (true: end the process
// now); a repack stops at its next safe point, or finishes once the
// database file is gone; a recovery puts the files back first.
bool frontGone(const RunRequest &request, std::stop_source &stop)
{
    if (request.action == RunRequest::Action::Repair || request.action == RunRequest::Action::OnlineCheck)
        return true;
    if (request.action == RunRequest::Action::Repack)
        stop.request_stop();
    return false;
}

} // namespace

std::optional<int> socketOf(const QStringList &arguments)
{
    if (arguments.size() != 3 || arguments.at(1) != option)
        return std::nullopt;
    bool ok = false;
    const int fd = arguments.at(2).toInt(&ok);
    struct stat st {};
    if (!ok || fd < 0 || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
        return std::nullopt;
    return fd;
}

// The run; what it prepared for its engine is left in `engine`.
static int run(int fd, std::unique_ptr<PreparedEngine> &engine)
{
    // The window's end (a lost display, a killed terminal) must not end a
    // repack half way: this process is in a session of its own, and what its
    // front end can no longer read is dropped. Its end is seen as the end of
    // the socket (frontGone).
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);

    QByteArray buffer;
    std::optional<QVariantMap> first;
    try {
        first = readMessage(fd, buffer);
    } catch (const std::exception &) {
    }
    if (!first || first->value(QStringLiteral("type")).toString() != WorkerProtocol::Run)
        return 1;
    const RunRequest request = WorkerProtocol::decodeRequest(*first);

    Channel channel(fd);
    std::stop_source stop;
    const int done = ::eventfd(0, EFD_CLOEXEC);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    const int signals = ::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);

    std::thread runner([&] {
        const RunResult result = doRun(request, channel, stop.get_token(), engine);
        channel.send(WorkerProtocol::encode(result));
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(done, &one, sizeof one);
    });

    bool frontThere = true;
    for (;;) {
        pollfd watched[3] = {{done, POLLIN, 0}, {signals, POLLIN, 0}, {frontThere ? fd : -1, POLLIN, 0}};
        // Alone, the run is looked at every second: one call a server never
        // answers would keep it from its next safe point, and the password here.
        if (::poll(watched, 3, frontThere ? -1 : 1000) < 0 && errno != EINTR)
            break;
        if (!frontThere && clientCallUnderway() > abandonedCallLimit)
            ::_exit(3);
        if (watched[0].revents)
            break;
        if (watched[1].revents) {
            signalfd_siginfo info{};
            while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                stop.request_stop();
        }
        if (watched[2].revents) {
            char chunk[4096];
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                frontThere = false;
                channel.frontGone();
                if (frontGone(request, stop))
                    ::_exit(3);
                continue;
            }
            buffer.append(chunk, n);
            try {
                while (const auto message = WorkerProtocol::take(buffer)) {
                    const QString type = message->value(QStringLiteral("type")).toString();
                    if (type == WorkerProtocol::Stop)
                        stop.request_stop();
                    else if (type == WorkerProtocol::Answer)
                        channel.answered(WorkerProtocol::decodeAnswer(*message));
                }
            } catch (const std::exception &) {
                frontThere = false;
                channel.frontGone();
                if (frontGone(request, stop))
                    ::_exit(3);
            }
        }
    }
    runner.join();
    ::close(done);
    if (signals >= 0)
        ::close(signals);
    return 0;
}

int serve(int fd)
{
    // Its lock directory and root outlive the engine's shutdown, which still uses them.
    std::unique_ptr<PreparedEngine> engine;
    const int status = run(fd, engine);
    shutdownClientLibraries(engineShutdownMs);
    engine.reset();
    // The engine has let go of everything: the front end need not wait for the rest.
    ::close(fd);
    return status;
}

} // namespace Worker
