#pragma once

#include <sys/types.h>

#include <QString>

// Whom a run as root may trust on this machine: the users a Firebird server
// runs as, and the lock directory its embedded engine shares with them.

// The name of user `uid`, or its number when it has no name.
QString userName(uid_t uid);
// The name of group `gid`, or its number when it has no name.
QString groupName(gid_t gid);

// True for root and for the user "firebird", as which Firebird's packages run
// their server, and for users added with trustServerUser.
bool isServerUser(uid_t uid);
// True for root's group and the primary groups of the server users.
bool isServerGroup(gid_t gid);
// Adds a user a local server runs as; for tests, whose server runs as a user of their own.
void trustServerUser(const QString &name);

// Firebird's lock directory for the embedded engine: $FIREBIRD_LOCK, else /tmp/firebird.
QString firebirdLockDirectory();
// Makes `directory` the embedded engine's lock directory (empty: Firebird's
// default) and returns the one it was before, to give back later.
QString useEngineLockDirectory(const QString &directory);
// The lock directory the machine's engines share: the one that was set
// before this process gave its engine one of its own.
QString sharedLockDirectory();

// As root, before the client library loads: makes the lock directory when
// it is missing (so that nobody else makes it first), then says why it must
// not be used, in Polish, naming its owner; empty when it may. It may be used
// when it is a real directory of a server user that no one else may write to.
// As another user: always empty, the engine has no more rights than the user.
QString lockDirectoryRefusal(const QString &directory);
