// The program on PATH, on Qt Core alone: the command line, the worker mode
// each run goes to, and the start of the window, whose executable (linking
// the widgets) it replaces itself with.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>

#include "ClientLibrary.h"
#include "CommandLine.h"
#include "ProgramFiles.h"
#include "Secrets.h"
#include "SignalWatcher.h"
#include "Text.h"
#include "Worker.h"

int main(int argc, char *argv[])
{
    // Files the run or the engine creates (a restored database, a backup) are private until given their rights.
    ::umask(077);
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const std::optional<int> socket = Worker::socketOf(arguments);
    // The window: no mode, a path alone, Qt's own options. Its executable
    // gets everything as it came, ISC_PASSWORD too, and guards it itself.
    if (!socket && !CommandLine::wanted(arguments))
        return ProgramFiles::execInstead(ProgramFiles::windowFor(ProgramFiles::ownExecutable()), argv,
                                         "okna programu");
    // Before any thread exists, so that every thread, Firebird's too, inherits the mask.
    blockTerminationSignals();
    // A reader that went away (`| head`, a dropped ssh) must not end a run
    // half-way: writes to it fail with EPIPE instead, and the run goes on.
    ::signal(SIGPIPE, SIG_IGN);
    guardProcessSecrets();
    // A run of the window or the command line, in a process of its own.
    if (socket) {
        int status = 0;
        {
            QCoreApplication application(argc, argv);
            ServerText::adoptProcessLocale();
            status = Worker::run(*socket);
        }
        shutdownClientLibraries(Worker::engineShutdownMs);
        // The engine has let go of everything: the front end need not wait for the rest.
        ::close(*socket);
        return status;
    }
    // No display needed: no widget is made.
    QCoreApplication application(argc, argv);
    ServerText::adoptProcessLocale();
    QCoreApplication::setApplicationVersion(QStringLiteral("1.1.0.0"));
    return CommandLine::run(CommandLine::parse(QCoreApplication::arguments()));
}
