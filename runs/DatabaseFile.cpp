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
constexpr int headerBytes = 64;

} // namespace

DatabaseLock::~DatabaseLock()
{
    unlock();
}

std::error_code DatabaseLock::lock(const QString &path)
{
    unlock();
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return {errno, std::generic_category()};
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
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    unsigned char bytes[headerBytes] = {};
    const ssize_t got = ::pread(fd, bytes, sizeof bytes, 0);
    ::close(fd);
    if (got != headerBytes)
        return std::nullopt;
    DatabaseHeader header;
    header.pageSize = bytes[pageSizeOffset] | bytes[pageSizeOffset + 1] << 8;
    header.flags = static_cast<std::uint16_t>(bytes[flagsOffset] | bytes[flagsOffset + 1] << 8);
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
