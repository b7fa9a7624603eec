#pragma once

#include <cstdint>
#include <optional>

#include <QString>

#include "DatabaseDirectory.h"

// The database a repack was asked for, found once at the start: its absolute
// path with every symbolic link resolved, the directory it is in (held open),
// and its name there. Every later step reaches it through `directory`.
struct RepackTarget {
    QString database; // absolute
    QString name;     // the file name in `directory`
    DatabaseDirectory directory;
};

// Refuses (ERepackError, Refused) a path with control characters (a NUL would
// cut every name made from it short) or one not in the file system's encoding.
void refuseUnusablePath(const QString &databasePath);
// The same, and a loop of symbolic links or a FIFO, device, socket or
// directory at the path: what no engine may be handed (it would block or
// crash on it). A missing file is left to the engine's own words.
void refuseOddFile(const QString &databasePath);

// Refuses (ERepackError, Refused) a path with control characters, one not in
// the file system's encoding and a loop of symbolic links; a missing file or
// directory raises the run's EInOutError. Opens nothing but the directory.
RepackTarget repackTargetFor(const QString &databasePath);

// The database file as checked before anything is made beside it.
struct CheckedDatabase {
    Fd fd; // open for reading, never blocking
    std::int64_t size = 0;
    FileIdentity identity;
    FileMetadata metadata;
    DatabaseHeader header;
};

// A regular file with one name whose header is a Firebird database's and whose
// size a whole number of its pages; refused otherwise (ERepackError, Refused),
// with EInOutError where the run's size measurement would fail (missing,
// read-only, no rights). Never blocks, whatever stands at the name.
CheckedDatabase checkDatabase(const RepackTarget &target);
