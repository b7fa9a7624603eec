#pragma once

#include <cstdint>
#include <optional>
#include <system_error>

#include <QString>

// What the repack needs to know of a database file without the engine.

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
    void unlock();
    bool locked() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// The first page of a database as the engine leaves it.
struct DatabaseHeader {
    int pageSize = 0;
    std::uint16_t flags = 0;
    // Set while the database is shut down, and during a restore from just after
    // the engine has created its file until the very end.
    bool shutDown() const { return (flags & 0x1080) != 0; }
};
// Nothing when the file is missing or too short to be a database.
std::optional<DatabaseHeader> readDatabaseHeader(const QString &path);

// The identity of a file, to tell a file we made from one put in its place.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity &) const = default;
};
std::optional<FileIdentity> fileIdentityOf(const QString &path);
