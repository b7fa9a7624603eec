#pragma once

#include <QString>

#include "LogSink.h"
#include "Services.h"

// The validation and repair run: hands the repair action with the chosen
// options to the service manager. "Start" comes from the component's
// OnAttach, which the caller binds; the run itself writes "Koniec.".
void runValidation(TIBValidationService &service, const QString &editText, TValidateOptions options,
                   const LogSink &log);
