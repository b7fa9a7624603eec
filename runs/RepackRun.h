#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <system_error>

#include <QString>

#include "LogSink.h"
#include "RepackJournal.h"
#include "RepackError.h"
#include "RunProgress.h"
#include "Services.h"

// The components a repack uses; they belong to the front end.
struct RepackServices {
    TIBBackupService &backup;
    TIBRestoreService &restore;
    TIBConfigService &config;
};

// What a front end may hand a run besides its log.
struct RunHooks {
    ProgressSink progress;
    // Asked at the points where the run can still stop with the database as it was.
    std::stop_token stop;
    // For tests: heard after each write of the record; an error it gives is
    // taken as the write's own, as a disk that fails after taking the data would.
    std::function<std::error_code(RepackRecord::State)> recordWritten = {};
    // For tests: heard once the restored file is open, before it gets the original's owner and mode.
    std::function<void()> restoredOpened = {};
};

// The repack run: safety copy beside the database, backup to the temporary
// directory, restore in place, then removal of the safety copy or recovery
// from it. The database is taken out of use for the whole run and is never
// deleted while anything else has it open; a record beside it, written before
// each step that cannot be undone, lets a later start finish or undo the work
// of a run that died. Through a server (ServerRoute), the run goes on only
// when the server works on this machine's file (requireServerSharesFile).
// Failures leave as ERepackError (what happened to the data, in Polish), or
// as EInOutError when the database cannot be measured.
void runRepack(const RepackServices &services, const QString &databasePath, const LogSink &log,
               const RunHooks &hooks = {});

// What a later start found of a repack that died, and what it did about it.
struct RepackRecovery {
    RepackOutcome outcome = RepackOutcome::Recovered;
    bool databaseWhole = false; // the database at its path is whole and in use again
    QString message;            // for the user, in Polish
};

// Looks for the record of a repack of `databasePath` that did not end, and
// puts the database back whole: the restored one when the restore had
// finished, the safety copy otherwise. Nothing when there is no such record
// (or its run is still alive in another window).
std::optional<RepackRecovery> recoverInterruptedRepack(TIBConfigService &config, const QString &databasePath,
                                                       const LogSink &log);
// True when a record of a repack that did not end lies beside the database.
bool interruptedRepackFound(const QString &databasePath);
