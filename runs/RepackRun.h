#pragma once

#include <QString>

#include "LogSink.h"
#include "Services.h"

// The repack run: safety copy beside the database, backup to the temporary
// directory, restore in place, then removal of the safety copy or recovery
// from it. Failures leave as exceptions whose what() is the UTF-8 text for
// the error box: the EDatabaseError family, or EInOutError for file errors.
void runRepack(TIBBackupService &backup, TIBRestoreService &restore, const QString &databasePath,
               const LogSink &log);
