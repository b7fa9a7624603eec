#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QString>

#include "DatabaseFile.h"
#include "LocalTrust.h" // userName

// A file descriptor closed on every way out.
class Fd final {
public:
    Fd() = default;
    explicit Fd(int fd)
        : m_fd(fd)
    {
    }
    ~Fd() { reset(); }
    Fd(Fd &&other) noexcept
        : m_fd(other.release())
    {
    }
    Fd &operator=(Fd &&other) noexcept
    {
        if (this != &other) {
            reset();
            m_fd = other.release();
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }
    void reset();

private:
    int m_fd = -1;
};

// Who may reach a file and how: owner, group, mode and the extended
// attributes (the access ACL among them), read from one descriptor and given
// to another.
struct FileMetadata {
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
    std::vector<std::pair<QByteArray, QByteArray>> attributes;
};
std::optional<FileMetadata> metadataOf(int fd);
// Owner and group where the process may (root, or the owner keeping its own),
// then the mode (without the group's rights when the group could not be
// given), then the attributes the file system takes.
void applyMetadata(int fd, const FileMetadata &metadata);
// Owner, group and mode only, with the same rule: for the run's own copies.
void restrictToOwner(int fd, const FileMetadata &metadata);

// The one open directory through which a run reaches every file beside the
// database: every open, create, rename and removal goes by name in it, never
// following a symbolic link, so a directory or link swapped in by someone
// else is never written through.
class DatabaseDirectory final {
public:
    // `absolutePath` names a directory; opened without following a link at its end.
    static std::optional<DatabaseDirectory> open(const QString &absolutePath, std::error_code &error);

    QString path() const { return m_path; } // ends in "/"
    QString pathOf(const QString &name) const { return m_path + name; }
    int fd() const { return m_fd.get(); }

    // O_NOFOLLOW, O_CLOEXEC and O_NOCTTY are always added.
    Fd openFile(const QString &name, int flags, mode_t mode = 0600) const;
    std::optional<struct stat> statOf(const QString &name) const;
    std::optional<FileIdentity> identityOf(const QString &name) const;
    // Removes the name only when it is still the file `identity` says.
    std::error_code removeIf(const QString &name, const FileIdentity &identity) const;
    std::error_code rename(const QString &from, const QString &to) const;
    std::error_code sync() const;

private:
    QString m_path;
    Fd m_fd;
};

FileIdentity identityOf(const struct stat &st);

// Pieces copied so far, heard now and then.
using CopyProgress = std::function<void(std::int64_t copied)>;
// Copies what `from` holds into the empty `to` from their current offsets.
std::error_code copyContents(int from, int to, const CopyProgress &progress = {});

// Writes a copy of `from` under `to` in `dir`, replacing the file there only
// when the copy is complete and on disk. The copy has no name until then
// (O_TMPFILE), so a crash half way leaves nothing behind; where the file
// system has no unnamed files, it is made under `fallbackName`, a name the
// next recovery knows. Gives the new file's descriptor in `made`.
std::error_code copyIntoPlace(const DatabaseDirectory &dir, int from, const QString &to,
                              const QString &fallbackName, Fd &made);

// True when the two files hold the same bytes, read back from the disk's view
// of them; false on any read error.
bool sameContents(int a, int b);
