#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include "LogSink.h"
#include "Services.h"

// The online check: the service manager's online validation of the user
// tables and their indexes while others work in the database. It changes
// nothing and needs no exclusive access; each table is held by the engine
// (a relation lock) only while it is checked, and a table whose lock does
// not come within the lock timeout is skipped and named.
struct OnlineCheckOptions {
    QString tablePattern; // SQL SIMILAR TO over the table names; empty: every user table
    int lockTimeout = 10; // seconds, Firebird's own default
};

// One table as the check reported it.
struct OnlineTableResult {
    enum class State { Checked, Skipped, Errors };
    QString name;
    State state = State::Checked;
    int errors = 0;
    // Firebird's own error lines by kind (numbers replaced by "N"), with their counts.
    QMap<QString, int> kinds;
};

// What the service's report said, line by line as it came.
class OnlineReport {
public:
    // Takes one line of the service's output (with or without its time stamp).
    // Returns the table it closed, if it closed one.
    const OnlineTableResult *take(const QString &line);
    const QList<OnlineTableResult> &tables() const { return m_tables; }
    bool finished() const { return m_finished; }
    int errors() const;
    int skipped() const;

private:
    QList<OnlineTableResult> m_tables;
    bool m_open = false;
    bool m_finished = false;
};

// One line for a table, in Polish: checked, skipped as busy, or errors found with their counts by kind.
QString onlineTableLine(const OnlineTableResult &table);
// The summary line and the advice that follows the repair's line.
QStringList onlineSummaryLines(const OnlineReport &report, const QString &databasePath);

// Runs the check on `databasePath` where ServerRoute sends it; logs "Start",
// one line per table as each one ends, the summary, the advice and
// "Koniec.". Ends with ERepackError when it found errors (Untouched: the
// database is as it was), when the report broke off before its end
// (Untouched), and when a pattern matched no table (Refused).
OnlineReport runOnlineValidation(TIBOnlineValidationService &service, TIBConfigService &config,
                                 const QString &databasePath, const OnlineCheckOptions &options,
                                 const LogSink &log);
