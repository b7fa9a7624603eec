#pragma once

#include <QString>

// Where the program's passwords may and may not go.

// Keeps the process's passwords out of core files and from other processes
// of the same user (no core file, not dumpable, so no ptrace and no
// /proc/<pid>/mem), and takes ISC_PASSWORD out of the environment, wiping
// its bytes, so that neither /proc/<pid>/environ nor a child process sees
// it; credentialsFromEnvironment still finds it. Call first in main, while
// the process has one thread.
void guardProcessSecrets();
// The ISC_PASSWORD guardProcessSecrets took; null when it took none.
QString takenEnvironmentPassword();

// ssh's rule for a file that holds a password, checked on its open
// descriptor: it belongs to the user running the program or to root, and
// no one else may read or write it. The refusal in Polish, naming the
// file's owner and mode; empty when the file is private.
QString privateFileRefusal(const QString &path, int fd);

// The warning line for a settings file that holds a password other users
// may read; empty when they may not.
QString readableSecretWarning(const QString &path);
