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
constexpr int headerBytes = 64;
// The header's variable data (ODS 12 and 13): type, length, value, up to HDR_end.
constexpr int variableDataOffset = 132;
constexpr int variableEndOffset = 66;
constexpr unsigned char hdrEnd = 0;
constexpr unsigned char hdrFile = 2;
constexpr unsigned char hdrLastPage = 3;
// A page inventory page (ODS 12 and 13): after the page header, the lowest
// free page, the lowest free extent and the number of pages allocated from
// it, then one bit per page.
constexpr unsigned char inventoryPageType = 2;
constexpr int inventoryUsedOffset = 24;
constexpr int inventoryBitsOffset = 28;

std::uint32_t littleEndian32(const unsigned char *bytes)
{
    return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
           std::uint32_t(bytes[3]) << 24;
}

void readVariableData(int fd, DatabaseHeader &header)
{
    if (header.odsMajor < 12)
        return;
    QByteArray page(header.pageSize, Qt::Uninitialized);
    if (::pread(fd, page.data(), page.size(), 0) != page.size())
        return;
    const auto *bytes = reinterpret_cast<const unsigned char *>(page.constData());
    const int end = qMin<int>(bytes[variableEndOffset] | bytes[variableEndOffset + 1] << 8, header.pageSize);
    for (int at = variableDataOffset; at + 2 <= end && bytes[at] != hdrEnd;) {
        const int length = bytes[at + 1];
        if (at + 2 + length > end)
            break;
        if (bytes[at] == hdrFile)
            header.continuationFile = QFile::decodeName(QByteArray(page.constData() + at + 2, length));
        else if (bytes[at] == hdrLastPage && length == 4)
            header.lastPage = littleEndian32(bytes + at + 2);
        at += 2 + length;
    }
}

} // namespace

DatabaseLock::~DatabaseLock()
{
    unlock();
}

std::error_code DatabaseLock::lock(const QString &path)
{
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
    const ssize_t got = ::pread(fd, bytes, sizeof bytes, 0);
    if (got != headerBytes)
        return std::nullopt;
    DatabaseHeader header;
    header.pageSize = bytes[pageSizeOffset] | bytes[pageSizeOffset + 1] << 8;
    header.flags = static_cast<std::uint16_t>(bytes[flagsOffset] | bytes[flagsOffset + 1] << 8);
    header.firebird = bytes[0] == headerPageType && (bytes[odsOffset + 1] & 0x80) != 0;
    header.odsMajor = header.firebird ? ((bytes[odsOffset] | bytes[odsOffset + 1] << 8) & 0x7FFF) : 0;
    if (header.pageSize < 1024 || header.pageSize > 32768 || (header.pageSize & (header.pageSize - 1)) != 0)
        return std::nullopt;
    readVariableData(fd, header);
    return header;
}

std::optional<std::int64_t> pagesInUse(int fd, const DatabaseHeader &header)
{
    if (!header.firebird || header.odsMajor < 12)
        return std::nullopt;
    const std::int64_t perInventory = std::int64_t(header.pageSize - inventoryBitsOffset) * 8;
    QByteArray page(header.pageSize, Qt::Uninitialized);
    const auto *bytes = reinterpret_cast<const unsigned char *>(page.constData());
    // The first inventory page is page 1; the one of each later range of
    // pages is the last page of the range before it.
    for (std::int64_t sequence = 0;; ++sequence) {
        const std::int64_t at = sequence == 0 ? 1 : sequence * perInventory - 1;
        const ssize_t got = ::pread(fd, page.data(), page.size(), at * header.pageSize);
        if (got == 0 && sequence > 0)
            return at + 1; // allocated by the range before, but missing
        if (got != page.size() || bytes[0] != inventoryPageType)
            return std::nullopt;
        const std::int64_t used = littleEndian32(bytes + inventoryUsedOffset);
        if (used > perInventory)
            return std::nullopt;
        if (used < perInventory)
            return sequence * perInventory + used;
    }
}

bool truncatedDatabase(int fd, std::int64_t size, const DatabaseHeader &header)
{
    if (size % header.pageSize != 0 || size < std::int64_t(header.pageSize) * 2)
        return true;
    if (!header.continuationFile.isEmpty())
        return false;
    const auto used = pagesInUse(fd, header);
    return used && *used > size / header.pageSize;
}

QStringList continuationFiles(const DatabaseHeader &header)
{
    QStringList files;
    QString next = header.continuationFile;
    while (!next.isEmpty() && !files.contains(next) && files.size() < 1000) {
        files << next;
        const auto continued = readDatabaseHeader(next);
        next = continued ? continued->continuationFile : QString();
    }
    return files;
}

std::optional<FileIdentity> fileIdentityOf(const QString &path)
{
    struct stat st {};
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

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
    for (const LockHolder &holder : lockHolders(file)) {
        const QString user = userName(holder.uid);
        texts << (holder.program.isEmpty()
                      ? QStringLiteral("użytkownik %1 (proces %2)").arg(user).arg(holder.pid)
                      : QStringLiteral("użytkownik %1 (proces %2, %3)").arg(user).arg(holder.pid).arg(holder.program));
    }
    return texts;
}
