#pragma once

#include <optional>

#include <QString>
#include <QStringList>

#include "RunOptions.h"
#include "Services.h"

// The runs without a window, for scripts, cron and systemd timers: the same
// Polish log lines on standard output, errors in the error box's words on
// standard error, and an exit status a script can act on.
namespace CommandLine {

// Exit statuses; scripts rely on these numbers.
enum Status : int {
    Success = 0,
    Usage = 1,           // the command line itself was wrong
    Refused = 2,         // refused before anything was touched
    FailedUntouched = 3, // failed, the database is as it was
    Recovered = 4,       // failed, the data was put back from the safety copy
    NeedsUser = 5,       // a leftover safety copy, credentials missing, a recovery that could not finish
};

struct Request {
    enum class Action { Window, Repair, Repack, Online, Help, Version };
    Action action = Action::Window;
    QString databasePath; // empty: the settings file's
    TValidateOptions options;
    QString server;
    QString passwordFile;
    QString tablePattern; // --online --table: SQL SIMILAR TO over the table names
    QString error; // a usage error, in Polish
};

// True when the arguments ask for the command line rather than the window.
bool wanted(const QStringList &arguments);
Request parse(const QStringList &arguments);
QString helpText();
QString versionText();

// Runs the request; needs a QCoreApplication (no display). Returns the exit status.
int run(const Request &request);

} // namespace CommandLine
