#include "ValidationRun.h"

#include <sys/stat.h>

#include <cerrno>

#include <QFile>

#include "InOutError.h"

#include "RepackRun.h"
#include "RepackTarget.h"
#include "ServerRoute.h"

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
    log(QStringLiteral("Koniec."));
}
