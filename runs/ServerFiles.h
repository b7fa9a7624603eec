#pragma once

#include <QString>

class TIBCustomService;

enum class SharedFile {
    Yes,   // the server works on the very file this machine has at the path
    InUse, // an engine has the file open, so nothing could be proved or done
};

// The repack's own steps (the size, the safety copy, the exclusive-access
// check, the record beside the database) work on this machine's file at the
// database path. Through a server they only make sense when the server works
// on that same file: proved by holding an exclusive lock on it while the
// server is asked to open its file (a listing of limbo transactions, which
// changes nothing), which then fails on the lock. Throws ERepackError
// (Refused, nothing touched) when the server is on another machine, sees
// another file at the path, cannot open its file, when the database is named
// by an alias, or when this user may not read and write the file and its
// directory. `model` gives the connection.
SharedFile requireServerSharesFile(const TIBCustomService &model, const QString &server,
                                   const QString &database);
