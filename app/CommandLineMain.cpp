// The program on PATH, on Qt Core alone: the command line, the worker mode
// each run goes to, and the start of the window, whose executable (linking
// the widgets) it replaces itself with.

#include <unistd.h>

#include <cstdio>

#include <QCoreApplication>

#include "CommandLine.h"
#include "ProcessStart.h"
#include "ProgramFiles.h"
#include "Text.h"
#include "Worker.h"

int main(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const std::optional<int> socket = Worker::socketOf(arguments);
    // The window: no mode, a path alone, Qt's own options. Its executable
    // gets everything as it came, ISC_PASSWORD too, and guards it itself.
    if (!socket && !CommandLine::wanted(arguments))
        return ProgramFiles::execInstead(ProgramFiles::windowFor(ProgramFiles::ownExecutable()), argv);
    startProcess();
    // A run of the window or the command line, in a process of its own.
    if (socket) {
        int status = 0;
        {
            QCoreApplication application(argc, argv);
            ServerText::adoptProcessLocale();
            status = Worker::serve(*socket);
        }
        // As a forked worker ends: nothing of the engine's library runs at exit.
        std::fflush(nullptr);
        ::_exit(status);
    }
    // No display needed: no widget is made.
    QCoreApplication application(argc, argv);
    ServerText::adoptProcessLocale();
    QCoreApplication::setApplicationVersion(QStringLiteral("1.1.0.0"));
    return CommandLine::run(CommandLine::parse(QCoreApplication::arguments()));
}
