#include "ValidationRun.h"

#include <sys/stat.h>

#include <cerrno>

#include <QFile>

#include "InOutError.h"

#include "RepackRun.h"
#include "RepackTarget.h"
#include "ServerRoute.h"

namespace {

QString limboLine(const TLimboTransaction &transaction)
{
    QString line = QStringLiteral("Zawieszona transakcja %1").arg(transaction.id);
    if (transaction.multiDatabase)
        line += QStringLiteral(" (obejmuje kilka baz)");
    switch (transaction.state) {
    case TLimboTransaction::State::Limbo:
        line += QStringLiteral(", stan: zawieszona");
        break;
    case TLimboTransaction::State::Committed:
        line += QStringLiteral(", stan: zatwierdzona w innej bazie");
        break;
    case TLimboTransaction::State::RolledBack:
        line += QStringLiteral(", stan: wycofana w innej bazie");
        break;
    case TLimboTransaction::State::Unknown:
        break;
    }
    switch (transaction.advice) {
    case TLimboTransaction::Advice::Commit:
        line += QStringLiteral(", zalecenie: zatwierdzić (gfix -commit %1)").arg(transaction.id);
        break;
    case TLimboTransaction::Advice::Rollback:
        line += QStringLiteral(", zalecenie: wycofać (gfix -rollback %1)").arg(transaction.id);
        break;
    case TLimboTransaction::Advice::Unknown:
        break;
    }
    if (!transaction.hostSite.isEmpty())
        line += QStringLiteral(", komputer: %1").arg(transaction.hostSite);
    if (!transaction.databasePaths.isEmpty())
        line += QStringLiteral(", bazy: %1").arg(transaction.databasePaths.join(QStringLiteral(", ")));
    return line;
}

void logLimboTransactions(const QList<TLimboTransaction> &transactions, const LogSink &log)
{
    if (transactions.isEmpty()) {
        log(QStringLiteral("Brak zawieszonych transakcji."));
        return;
    }
    for (const TLimboTransaction &transaction : transactions)
        log(limboLine(transaction));
    log(QStringLiteral("Zawieszonych transakcji: %1. Rozstrzygnij je poleceniem „gfix -commit NUMER bazę” "
                       "albo „gfix -rollback NUMER bazę”.")
            .arg(transactions.size()));
}

} // namespace

void runValidation(TIBValidationService &service, TIBConfigService &config, const QString &databasePath,
                   TValidateOptions options, const LogSink &log)
{
    // A repair left running by the previous run is not waited for: the new
    // attachment starts afresh, as the user asked.
    service.setActive(false);
    const ServerRoute route({&service, &config}, databasePath, log);
    // A server elsewhere has its own files at the path.
    if (route.server().isEmpty() || isThisMachine(serverHost(route.server())))
        refuseOddFile(databasePath);
    // Said in Polish before "Start", as the repack says it; a server may know
    // the path as an alias of its own.
    struct stat st {};
    if (route.server().isEmpty() && !databasePath.isEmpty() &&
        ::stat(QFile::encodeName(databasePath).constData(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
        throw EInOutError::fromSystem(ENOENT, databasePath);

    // A half-restored file would pass the check without a word.
    if (const auto recovery = recoverInterruptedRepack(config, databasePath, log))
        throw ERepackError(recovery->outcome, recovery->message);

    service.DatabaseName = databasePath;
    service.Options = options;
    service.setActive(true);
    log(QStringLiteral("Start"));
    service.ServiceStart();
    if (options.testFlag(TValidateOption::LimboTransactions))
        logLimboTransactions(service.FetchLimboTransactions(), log);
    log(QStringLiteral("Koniec."));
}
