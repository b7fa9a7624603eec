#pragma once

#include <QString>

#include "LogSink.h"
#include "Services.h"

// The validation and repair run: hands the repair action with the chosen
// options to the service manager for the file at `databasePath`. Logs
// "Start" once the component has attached and "Koniec." once the action
// was accepted; the component stays attached until the next run. The
// components go where ServerRoute sends them for this file.
// A repack of the file that died is first finished or undone through
// `config`; the run then ends with ERepackError saying what was done. A path
// no engine may be handed (control characters, a loop of links, a FIFO,
// device or directory on this machine) ends it with ERepackError (Refused)
// before any call.
void runValidation(TIBValidationService &service, TIBConfigService &config, const QString &databasePath,
                   TValidateOptions options, const LogSink &log);
