/*
 * Blocks SIGINT, SIGTERM and SIGHUP, and lets a watcher take them back as events. The same set
 * from terminationSignals is used both to block the signals and to open the signalfd. A
 * QSocketNotifier wakes readSignals, which emits terminationRequested for each signal it reads.
 */
#include "SignalWatcher.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QSocketNotifier>

namespace {

sigset_t terminationSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

} // namespace

void blockTerminationSignals()
{
    const sigset_t set = terminationSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatcher::SignalWatcher(QObject *parent)
    : QObject(parent)
{
    const sigset_t set = terminationSignals();
    m_fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    // On failure m_fd stays negative and no notifier is made, so watching() reports false and the
    // signal never comes.
    if (m_fd < 0)
        return;
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SignalWatcher::readSignals);
}

SignalWatcher::~SignalWatcher()
{
    delete m_notifier;
    if (m_fd >= 0)
        ::close(m_fd);
}

void SignalWatcher::readSignals()
{
    signalfd_siginfo info{};
    // The descriptor is non-blocking: the loop drains every queued signal and stops when read
    // fails with EAGAIN. A signal sent twice before it is read arrives once, since standard
    // signals do not queue.
    while (::read(m_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        Q_EMIT terminationRequested(static_cast<int>(info.ssi_signo));
}
