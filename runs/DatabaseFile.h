#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <system_error>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringList>

// What the repack needs to know of a database file without the engine.

// The identity of a file, to tell a file we made from one put in its place.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity &) const = default;
};

// Proof that no Firebird engine, in this process or another, has the
// database open. Every engine holds a flock on a database it has open
// (exclusive in Super mode, shared in SuperClassic and Classic), so while we
// hold an exclusive one, none has it open and none can open it.
class DatabaseLock final {
public:
    DatabaseLock() = default;
    ~DatabaseLock();
    DatabaseLock(const DatabaseLock &) = delete;
    DatabaseLock &operator=(const DatabaseLock &) = delete;

    // Empty on success; EWOULDBLOCK when an engine has the file open.
    std::error_code lock(const QString &path);
    // The file `name` in the open directory, only when it is still `expected`
    // (EEXIST when another file stands there now); never follows a link.
    std::error_code lockAt(int directory, const QByteArray &name, const FileIdentity &expected);
    void unlock();
    bool locked() const { return m_fd >= 0; }

private:
    std::error_code lockOpened(int fd);
    int m_fd = -1;
};

// The first page of a database as the engine leaves it.
struct DatabaseHeader {
    int pageSize = 0;
    std::uint16_t flags = 0;
    // Set while the database is shut down, and during a restore from just after
    // the engine has created its file until the very end.
    bool shutDown() const { return (flags & shutdownMask) != 0; }
    // The administrator's shutdown, as the engine keeps it in the header's flags.
    enum class Shutdown : std::uint16_t { None = 0, Multi = 0x0080, Full = 0x1000, Single = 0x1080 };
    static constexpr std::uint16_t shutdownMask = 0x1080;
    Shutdown shutdown() const { return static_cast<Shutdown>(flags & shutdownMask); }
    bool firebird = false; // a header page of a Firebird file
};
// Nothing when the file is missing or too short to be a database.
std::optional<DatabaseHeader> readDatabaseHeader(const QString &path);
std::optional<DatabaseHeader> readDatabaseHeader(int fd);

std::optional<FileIdentity> fileIdentityOf(const QString &path);

// A process other than this one that holds a lock on the file, as the kernel
// lists it in /proc/locks.
struct LockHolder {
    qint64 pid = 0;
    uid_t uid = 0;
    QString program; // its command name; empty when it could not be read
};
std::vector<LockHolder> lockHolders(const FileIdentity &file);
// The same, for each holding process "użytkownik <name> (proces <pid>,
// <program>)". A refusal names them, so that the administrator knows whose
// program to stop.
QStringList lockHoldersOf(const FileIdentity &file);
