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

// As root: why another user could change what `path` names, in Polish
// ("katalog /home/ala należy do użytkownika ala"); empty when only root can.
// Every directory from / down to it, and it, must be root's and not writable
// by others (a group other than root's, everyone); a directory others may
// write is allowed when it is sticky (as /tmp), so that only root may rename
// what root put there. Links are followed: `canonical` gets the resolved
// path, which is the one to use. As another user: always empty.
QString rootOnlyPathRefusal(const QString &path, QString *canonical = nullptr);
// As root, before any thread: $TMPDIR is used only when rootOnlyPathRefusal
// allows it, else /tmp or /var/tmp when one of them is; TMPDIR is set to the
// one used. Gives the Polish warning when the given one was set aside, and
// sets `refused` when none may be used. As another user: nothing changes.
QString keepTemporaryDirectoryToRoot(bool &refused);
