#include "ValidationRun.h"

void runValidation(TIBValidationService &service, const QString &databasePath, TValidateOptions options,
                   const LogSink &log)
{
    // A repair left running by the previous run is not waited for: the new
    // attachment starts afresh, as the user asked.
    service.setActive(false);
    service.DatabaseName = databasePath;
    service.Options = options;
    service.setActive(true);
    log(QStringLiteral("Start"));
    service.ServiceStart();
    log(QStringLiteral("Koniec."));
}
