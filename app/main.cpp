// The window's executable, installed outside PATH and started by the program on
// PATH (app/CommandLineMain.cpp) when no command line is given.

#include <cstdio>
#include <memory>
#include <string>

#include <QApplication>
#include <QFileInfo>
#include <QIcon>

#include "CommandLine.h"
#include "Form1.h"
#include "ProcessStart.h"
#include "ProgramFiles.h"
#include "SignalWatcher.h"
#include "Text.h"
#include "Translations.h"
#include "Worker.h"
#include "WorkerProcess.h"

namespace {

// Qt aborts with a core dump when no display can be had; say what is missing instead.
bool displayAvailable()
{
    return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || !qEnvironmentVariableIsEmpty("DISPLAY") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

} // namespace

int main(int argc, char *argv[])
{
    // Started by the program on PATH, which is beside it: the runs' workers
    // are that program's, and the settings file is looked for beside it.
    const std::string program = ProgramFiles::programFor(ProgramFiles::ownExecutable());
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    // Started by hand with a command line: the program on PATH has it.
    if (Worker::socketOf(arguments) || CommandLine::wanted(arguments))
        return ProgramFiles::execInstead(program, argv);
    startProcess();
    if (!displayAvailable()) {
        std::fputs("naprawa: brak ekranu graficznego (zmienne DISPLAY i WAYLAND_DISPLAY są puste).\n"
                   "Uruchom program w sesji pulpitu, przez ssh -X albo przez xvfb-run, albo użyj\n"
                   "trybu wiersza poleceń: naprawa --help\n",
                   stderr);
        return 1;
    }
    // Sizes and fonts are in pixels and are not adapted to the screen.
    if (qEnvironmentVariableIsEmpty("QT_ENABLE_HIGHDPI_SCALING"))
        qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    QApplication application(argc, argv);
    ServerText::adoptProcessLocale();
    installQtTranslations();
    QApplication::setApplicationVersion(QStringLiteral("1.1.0.0"));
    WorkerProcess::setExecutable(QString::fromStdString(program));
    // What is left after Qt took its own options: at most a path for the edit.
    const CommandLine::Request request = CommandLine::parse(QApplication::arguments());
    if (request.action != CommandLine::Request::Action::Window)
        return CommandLine::run(request);
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 72, 96})
        icon.addFile(QStringLiteral(":/icons/%1.png").arg(size), QSize(size, size));
    QApplication::setWindowIcon(icon);

    int result = 0;
    {
        TForm1 Form1(QFileInfo(QString::fromStdString(program)).absolutePath(), nullptr, request.databasePath);
        // A signal ends the program as closing the window does.
        SignalWatcher signals;
        QObject::connect(&signals, &SignalWatcher::terminationRequested, &Form1, &TForm1::closeUnattended);
        Form1.show();
        result = application.exec();
    }
    return result;
}
