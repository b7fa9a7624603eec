#include "ProcessStart.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <QFile>

#include "LocalTrust.h"

#include "Secrets.h"
#include "SignalWatcher.h"

void startProcess()
{
    // Files the run or the engine creates (a restored database, a backup) are private until given their rights.
    ::umask(077);
    // Before any thread exists, so that every thread, Firebird's too, inherits the mask.
    blockTerminationSignals();
    // A reader that went away (`| head`, a dropped ssh) must not end a run
    // half-way: writes to it fail with EPIPE instead, and the run goes on.
    ::signal(SIGPIPE, SIG_IGN);
    guardProcessSecrets();
    // Root's private engine roots, lock and backup directories are made in
    // the temporary directory: one another user controls could hand root
    // their own plugins.conf.
    bool refused = false;
    const QString warning = keepTemporaryDirectoryToRoot(refused);
    if (!warning.isEmpty()) {
        const QByteArray line = "naprawa: " + warning.toLocal8Bit() + '\n';
        (void)!::write(STDERR_FILENO, line.constData(), static_cast<size_t>(line.size()));
    }
    if (refused)
        ::_exit(2);
}
