/*
 * Turns the text that the online validation service prints into per-table results and Polish log
 * lines. runOnlineValidation runs the local file checks, sets up and starts the service, and hands
 * each output line to OnlineReport::take, logging every table that a line closes; then it judges
 * the whole report. OnlineReport keeps one table open at a time: a "Relation" line without a
 * verdict opens it, lock and error lines attach to it, and a verdict line closes it. Findings end
 * in ERepackError only after the summary has been logged.
 */
#include "OnlineValidationRun.h"

#include <QRegularExpression>

#include "RepackError.h"
#include "RepackRun.h"
#include "RepackTarget.h"
#include "ServerRoute.h"

namespace {

// "17:45:22.75 " before each line of the report.
const QRegularExpression &timeStamp()
{
    // Anchored at the start and taking the trailing space, so only a leading stamp goes; the hour
    // may have one or two digits and the fraction any number of them.
    static const QRegularExpression re(QStringLiteral("^\\d{1,2}:\\d{2}:\\d{2}\\.\\d+ "));
    return re;
}

// "Relation 128 (A)", "… is ok", "… : 1 ERRORS found"; a quoted name may hold anything.
const QRegularExpression &relationLine()
{
    // Capture 1 is the name, greedy up to the last ")" that a verdict or the end follows; capture
    // 2 is " is ok" and capture 3 the count. "Relation 128 (A) : 3 ERRORS found" gives A and 3,
    // while "Relation 128 (A)" alone opens A.
    static const QRegularExpression re(
        QStringLiteral("^Relation \\d+ \\((.*)\\)(?:( is ok)| : (\\d+) ERRORS found)?$"));
    return re;
}

OnlineTableResult tableNamed(const QString &name)
{
    OnlineTableResult table;
    table.name = name;
    return table;
}

// Merges messages that differ only in their numbers: "at 12 of 5" becomes "at N of N", so both are
// counted under one kind.
QString kindOf(const QString &message)
{
    static const QRegularExpression numbers(QStringLiteral("\\d+"));
    return QString(message).replace(numbers, QStringLiteral("N"));
}

} // namespace

// The pointer points into m_tables and is good only until a later line appends a table, so the
// caller logs it at once. Blank lines and lines outside an open table give nothing.
const OnlineTableResult *OnlineReport::take(const QString &rawLine)
{
    QString line = rawLine;
    line.remove(timeStamp());
    line = line.trimmed();
    if (line.isEmpty())
        return nullptr;
    if (line == QLatin1String("Validation finished")) {
        m_finished = true;
        return nullptr;
    }
    const QRegularExpressionMatch relation = relationLine().match(line);
    if (relation.hasMatch()) {
        const QString name = relation.captured(1);
        const bool closing = relation.hasCaptured(2) || relation.hasCaptured(3);
        // A verdict for a name other than the open table's, or with no table open, gets a table of
        // its own, so no verdict is lost.
        const bool same = m_open && m_tables.back().name == name;
        if (!closing) {
            m_tables.append(tableNamed(name));
            m_open = true;
            return nullptr;
        }
        m_open = false;
        // A skipped table was told of when its lock failed; Firebird's own count for it is that failure.
        if (same && m_tables.back().state == OnlineTableResult::State::Skipped)
            return nullptr;
        if (!same)
            m_tables.append(tableNamed(name));
        OnlineTableResult &table = m_tables.back();
        // Only the count in the verdict marks errors; "Error: " lines merely fill kinds, and a
        // table closed with " is ok" stays Checked.
        if (relation.hasCaptured(3)) {
            table.errors = relation.captured(3).toInt();
            table.state = OnlineTableResult::State::Errors;
        }
        return &table;
    }
    if (!m_open)
        return nullptr;
    OnlineTableResult &table = m_tables.back();
    // Returned at once so that the skip is logged when the lock fails; the table stays open, and
    // its later verdict is swallowed by the check on skipped tables above.
    if (line == QLatin1String("Acquire relation lock failed")) {
        table.state = OnlineTableResult::State::Skipped;
        return &table;
    }
    if (line.startsWith(QLatin1String("Error: ")))
        ++table.kinds[kindOf(line.mid(7))];
    return nullptr;
}

// A table in Errors counts at least once, even when its verdict said 0: counts 3 and 0 give 4, so
// errors() > 0 whenever any table has errors.
int OnlineReport::errors() const
{
    int n = 0;
    for (const OnlineTableResult &table : m_tables)
        if (table.state == OnlineTableResult::State::Errors)
            n += std::max(table.errors, 1);
    return n;
}

int OnlineReport::skipped() const
{
    int n = 0;
    for (const OnlineTableResult &table : m_tables)
        n += table.state == OnlineTableResult::State::Skipped ? 1 : 0;
    return n;
}

// QMap keeps the kinds in key order. Errors 2 with kinds {"x N": 2} gives "Tabela T: znalezione
// błędy: 2 (2 × x N)."
QString onlineTableLine(const OnlineTableResult &table)
{
    switch (table.state) {
    case OnlineTableResult::State::Checked:
        return QStringLiteral("Tabela %1: sprawdzona, bez błędów.").arg(table.name);
    case OnlineTableResult::State::Skipped:
        return QStringLiteral("Tabela %1: pominięta, zajęta (nie doczekano się blokady).").arg(table.name);
    case OnlineTableResult::State::Errors:
        break;
    }
    QStringList kinds;
    for (auto it = table.kinds.cbegin(); it != table.kinds.cend(); ++it)
        kinds << QStringLiteral("%1 × %2").arg(it.value()).arg(it.key());
    QString line = QStringLiteral("Tabela %1: znalezione błędy: %2").arg(table.name).arg(std::max(table.errors, 1));
    if (!kinds.isEmpty())
        line += QStringLiteral(" (") + kinds.join(QStringLiteral("; ")) + QLatin1Char(')');
    return line + QLatin1Char('.');
}

// A skipped table is not a checked one, but a table with errors is both: five tables, one skipped
// and one with errors, give 4, 1 and 1. The advice puts errors before skipped tables.
QStringList onlineSummaryLines(const OnlineReport &report, const QString &databasePath)
{
    int checked = 0;
    int withErrors = 0;
    for (const OnlineTableResult &table : report.tables()) {
        checked += table.state != OnlineTableResult::State::Skipped ? 1 : 0;
        withErrors += table.state == OnlineTableResult::State::Errors ? 1 : 0;
    }
    QStringList lines;
    lines << QStringLiteral("Sprawdzanie w trakcie pracy: tabel sprawdzonych %1, pominiętych %2, z błędami %3.")
                 .arg(checked)
                 .arg(report.skipped())
                 .arg(withErrors);
    if (withErrors > 0)
        lines << QStringLiteral("Znaleziono błędy w bazie %1. Gdy nikt nie pracuje z bazą, uruchom pełne "
                                "sprawdzenie i naprawę (naprawa --repair --mend --ignore-checksums), a potem "
                                "przepakowanie (naprawa --repack).")
                     .arg(databasePath);
    else if (report.skipped() > 0)
        lines << QStringLiteral("Nie znaleziono błędów; pominiętych tabel nie sprawdzono: sprawdź je później, "
                                "gdy będą wolne.");
    else
        lines << QStringLiteral("Nie znaleziono błędów: nic nie trzeba robić.");
    return lines;
}

OnlineReport runOnlineValidation(TIBOnlineValidationService &service, TIBConfigService &config,
                                 const QString &databasePath, const OnlineCheckOptions &options,
                                 const LogSink &log)
{
    // The service stays inactive while the route is found and its properties are set, and is
    // activated only after them.
    service.setActive(false);
    const ServerRoute route({&service, &config}, databasePath, log);
    // The file checks need the file itself, so they run only when no server is named or the server
    // is this machine.
    if (route.server().isEmpty() || isThisMachine(serverHost(route.server()))) {
        refuseOddFile(databasePath);
        // A half-restored file would pass without a word, and this run changes nothing: the recovery is another run's.
        if (interruptedRepackFound(databasePath))
            throw ERepackError(RepackOutcome::Refused,
                               QStringLiteral("Przy bazie %1 leży zapis przerwanego przepakowania: baza może być "
                                              "niepełna. Najpierw uruchom naprawa --repair %1 (albo otwórz program "
                                              "z tą bazą), co dokończy albo cofnie przepakowanie. Niczego nie "
                                              "sprawdzono.")
                                   .arg(databasePath));
    }

    service.DatabaseName = databasePath;
    service.TableInclude = options.tablePattern;
    service.LockTimeout = options.lockTimeout;
    service.setActive(true);
    log(QStringLiteral("Start"));
    service.ServiceStart();
    OnlineReport report;
    while (const std::optional<QString> line = service.NextLine())
        if (const OnlineTableResult *table = report.take(*line))
            log(onlineTableLine(*table));
    service.setActive(false);

    // Without "Validation finished" the output broke off; the count covers only the tables seen so
    // far.
    if (!report.finished())
        throw ERepackError(RepackOutcome::Untouched,
                           QStringLiteral("Sprawdzanie bazy %1 w trakcie pracy urwało się przed końcem "
                                          "(sprawdzono tabel: %2). %3")
                               .arg(databasePath)
                               .arg(report.tables().size())
                               .arg(untouchedText(databasePath)));
    // Only a pattern makes an empty list a refusal; a database without user tables gets the
    // summary with zero counts.
    if (report.tables().isEmpty() && !options.tablePattern.isEmpty())
        throw ERepackError(RepackOutcome::Refused,
                           QStringLiteral("Żadna tabela bazy %1 nie pasuje do wzorca „%2” (SIMILAR TO; "
                                          "wielkość liter ma znaczenie, nazwy tabel są zwykle wielkimi "
                                          "literami). Niczego nie sprawdzono.")
                               .arg(databasePath, options.tablePattern));
    // The summary is logged before any error is thrown, and the exception carries the same lines
    // joined by spaces.
    const QStringList summary = onlineSummaryLines(report, databasePath);
    for (const QString &line : summary)
        log(line);
    log(QStringLiteral("Koniec."));
    // Skipped tables alone do not fail the run; only errors do.
    if (report.errors() > 0)
        throw ERepackError(RepackOutcome::Untouched, summary.join(QLatin1Char(' ')));
    return report;
}
