#include "DatabaseFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <QFile>

namespace {

// Offsets in a Firebird 3 header page: the page size after the 16-byte page
// header, the header flags at 42.
constexpr int pageSizeOffset = 16;
constexpr int flagsOffset = 42;
// The header page's type, and the ODS version whose high bit marks a Firebird (not InterBase) file.
constexpr unsigned char headerPageType = 1;
constexpr int odsOffset = 18;
constexpr int headerBytes = 64;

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
    if (header.pageSize < 1024 || header.pageSize > 32768 || (header.pageSize & (header.pageSize - 1)) != 0)
        return std::nullopt;
    return header;
}

std::optional<FileIdentity> fileIdentityOf(const QString &path)
{
    struct stat st {};
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}
