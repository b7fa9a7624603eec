#include "ValidationRun.h"

#include "DatabasePath.h"

void runValidation(TIBValidationService &service, const QString &editText, TValidateOptions options,
                   const LogSink &log)
{
    // A repair left running by the previous run is not waited for: the new
    // attachment starts afresh, as the user asked.
    service.setActive(false);
    service.DatabaseName = databasePathFromEdit(editText);
    service.Options = options;
    service.setActive(true);
    service.ServiceStart();
    log(QStringLiteral("Koniec."));
}
