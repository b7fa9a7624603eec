/*
 * Reads what a repack needs of a Firebird database file without the engine: the header's page size
 * and flags, the file's device and inode, and the processes that hold locks on it. DatabaseLock
 * keeps one descriptor with an exclusive, non-blocking flock until unlock or destruction. lock
 * reaches the file by path, and lockAt reaches it by name in an open directory, only while it is
 * still the expected regular file. lockHolders matches the file's device and inode in /proc/locks,
 * and lockHoldersOf turns each holder into a Polish text naming user, process and program.
 */
#include "DatabaseFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include <QFile>
#include <QStringList>

#include "LocalTrust.h"

namespace {

// Offsets in a Firebird 3 header page: the page size after the 16-byte page
// header, the header flags at 42.
constexpr int pageSizeOffset = 16;
constexpr int flagsOffset = 42;
// The header page's type, and the ODS version whose high bit marks a Firebird (not InterBase) file.
constexpr unsigned char headerPageType = 1;
constexpr int odsOffset = 18;
// The header must be at least 64 bytes long, which covers all three offsets; a shorter read gives
// no header.
constexpr int headerBytes = 64;

} // namespace

DatabaseLock::~DatabaseLock()
{
    unlock();
}

std::error_code DatabaseLock::lock(const QString &path)
{
    // Any lock already held is released first, so a failed retry leaves nothing locked.
    unlock();
    // Never blocks: a FIFO put in the database's place must not hang the run.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return {errno, std::generic_category()};
    return lockOpened(fd);
}

std::error_code DatabaseLock::lockAt(int directory, const QByteArray &name, const FileIdentity &expected)
{
    unlock();
    const int fd =
        ::openat(directory, name.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0)
        return {errno, std::generic_category()};
    // The identity is checked on the descriptor that was opened, so the file compared is the very
    // file that gets locked.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)} !=
            expected) {
        ::close(fd);
        // Another file stands at the name now: not the one this run checked.
        return std::make_error_code(std::errc::file_exists);
    }
    return lockOpened(fd);
}

// Takes ownership of `fd`: it is closed on failure and kept on success. errno is saved before
// close, which could change it.
std::error_code DatabaseLock::lockOpened(int fd)
{
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        return {error, std::generic_category()};
    }
    m_fd = fd;
    return {};
}

void DatabaseLock::unlock()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

std::optional<DatabaseHeader> readDatabaseHeader(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    const auto header = readDatabaseHeader(fd);
    ::close(fd);
    return header;
}

std::optional<DatabaseHeader> readDatabaseHeader(int fd)
{
    unsigned char bytes[headerBytes] = {};
    // pread from offset 0 leaves the descriptor's offset where it was.
    const ssize_t got = ::pread(fd, bytes, sizeof bytes, 0);
    if (got != headerBytes)
        return std::nullopt;
    DatabaseHeader header;
    // The fields are little-endian: bytes 0x00 and 0x20 at offset 16 give 0x2000, a page size of
    // 8192.
    header.pageSize = bytes[pageSizeOffset] | bytes[pageSizeOffset + 1] << 8;
    header.flags = static_cast<std::uint16_t>(bytes[flagsOffset] | bytes[flagsOffset + 1] << 8);
    header.firebird = bytes[0] == headerPageType && (bytes[odsOffset + 1] & 0x80) != 0;
    // Only a power of two from 1024 to 32768 is accepted: 8192 passes, while 3000 fails because
    // 3000 & 2999 is not zero.
    if (header.pageSize < 1024 || header.pageSize > 32768 || (header.pageSize & (header.pageSize - 1)) != 0)
        return std::nullopt;
    return header;
}

std::optional<FileIdentity> fileIdentityOf(const QString &path)
{
    struct stat st {};
    // stat follows a link at the path, unlike lockAt.
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Matches lines whose sixth field is major:minor:inode, with major and minor as two hex digits and
// the inode in decimal: device 8:1 and inode 5678 give "08:01:5678".
std::vector<LockHolder> lockHolders(const FileIdentity &file)
{
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    // "1: FLOCK  ADVISORY  READ 1234 08:01:5678 0 EOF"; blocked waiters ("->") hold nothing.
    const QString wanted = QStringLiteral("%1:%2:%3")
                               .arg(major(static_cast<dev_t>(file.device)), 2, 16, QLatin1Char('0'))
                               .arg(minor(static_cast<dev_t>(file.device)), 2, 16, QLatin1Char('0'))
                               .arg(file.inode);
    std::vector<LockHolder> holders;
    // Seeded with this process's pid, so it is never listed, and a process holding several locks
    // is listed once.
    QList<qint64> seen{static_cast<qint64>(::getpid())};
    for (const QByteArray &raw : locks.readAll().split('\n')) {
        const QStringList fields = QString::fromLatin1(raw).simplified().split(QLatin1Char(' '));
        if (fields.size() < 6 || fields.at(1) == QLatin1String("->") || fields.at(5) != wanted)
            continue;
        bool ok = false;
        const qint64 pid = fields.at(4).toLongLong(&ok);
        if (!ok || pid <= 0 || seen.contains(pid))
            continue;
        seen << pid;
        const QByteArray proc = "/proc/" + QByteArray::number(pid);
        // The owner of /proc/<pid> is root for a process that is not dumpable: ask its status.
        QFile status(QString::fromLatin1(proc + "/status"));
        // A process whose status cannot be read, for example because it has exited, is left out.
        if (!status.open(QIODevice::ReadOnly | QIODevice::Text))
            continue;
        LockHolder holder;
        holder.pid = pid;
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith("Uid:"))
                holder.uid = static_cast<uid_t>(line.mid(4).simplified().split(' ').value(0).toUInt());
        QFile comm(QString::fromLatin1(proc + "/comm"));
        if (comm.open(QIODevice::ReadOnly))
            holder.program = QString::fromLocal8Bit(comm.readAll()).trimmed();
        holders.push_back(holder);
    }
    return holders;
}

QStringList lockHoldersOf(const FileIdentity &file)
{
    QStringList texts;
    // Each holder's uid is turned into a user name by userName, and the program part is left out
    // when the program could not be read.
    for (const LockHolder &holder : lockHolders(file)) {
        const QString user = userName(holder.uid);
        texts << (holder.program.isEmpty()
                      ? QStringLiteral("użytkownik %1 (proces %2)").arg(user).arg(holder.pid)
                      : QStringLiteral("użytkownik %1 (proces %2, %3)").arg(user).arg(holder.pid).arg(holder.program));
    }
    return texts;
}
