#include "FileWork.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include <QFile>
#include <QtGlobal>

#include "InOutError.h"
#include "RepackNames.h"

namespace {

QByteArray nativePath(const QString &path)
{
    return QFile::encodeName(path);
}

// A file descriptor closed on every way out.
class Fd final {
public:
    explicit Fd(int fd)
        : m_fd(fd)
    {
    }
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

bool syncDirectoryOf(const QString &path)
{
    QString dir = directoryPart(path);
    if (dir.isEmpty())
        dir = QStringLiteral(".");
    const Fd fd(::open(nativePath(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.valid() && ::fsync(fd.get()) == 0;
}

bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// Fastest first: a reflink shares the blocks, the kernel's copy avoids user
// space, and plain reads and writes work everywhere.
bool copyContents(int from, int to)
{
    if (::ioctl(to, FICLONE, from) == 0)
        return true;

    bool kernelCopy = true;
    while (kernelCopy) {
        const ssize_t copied = ::copy_file_range(from, nullptr, to, nullptr, size_t(1) << 30, 0);
        if (copied == 0)
            return true;
        if (copied > 0)
            continue;
        if (errno == EINTR)
            continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL)
            return false;
        kernelCopy = false; // not offered here: go on from the current offsets
    }

    std::vector<char> buffer(size_t(1) << 20);
    for (;;) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got == 0)
            return true;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (!writeAll(to, buffer.data(), static_cast<size_t>(got)))
            return false;
    }
}

void restrictFd(int fd, const FileAccess &access)
{
    if (::fchown(fd, access.owner, access.group) != 0)
        (void)!::fchown(fd, static_cast<uid_t>(-1), access.group);
    mode_t mode = access.mode & 0777;
    struct stat now {};
    if (::fstat(fd, &now) != 0 || now.st_gid != access.group)
        mode &= ~mode_t(S_IRWXG);
    (void)::fchmod(fd, mode);
}

enum class Durability { Now, Later };

// Copies into the already created, empty file `toFd` and gives it `access`.
// Now: on disk when this returns. Later: written back from here on while the
// caller goes on, and made durable with syncToDisk.
bool fillCopy(const QString &from, int toFd, const FileAccess &access, Durability durability)
{
    const Fd fromFd(::open(nativePath(from).constData(), O_RDONLY | O_CLOEXEC));
    if (!fromFd.valid())
        return false;
    if (!copyContents(fromFd.get(), toFd))
        return false;
    restrictFd(toFd, access);
    if (durability == Durability::Later)
        return ::sync_file_range(toFd, 0, 0, SYNC_FILE_RANGE_WRITE) == 0 || errno == ESPIPE ||
               errno == EINVAL;
    return ::fsync(toFd) == 0;
}

} // namespace

QString TempDirectory()
{
    QString dir = qEnvironmentVariable("TMPDIR");
    if (dir.isEmpty())
        dir = QStringLiteral("/tmp");
    if (!dir.endsWith(QLatin1Char('/')))
        dir += QLatin1Char('/');
    return dir;
}

std::int64_t FileSizeInBytes(const QString &path)
{
    // open("") fails with ENOENT; the user sees it as a bad name, not a missing file.
    if (path.isEmpty())
        throw EInOutError(ENOENT, EInOutError::textOf(ENOTDIR, path));

    const QByteArray native = nativePath(path);
    const int fd = ::open(native.constData(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) {
            QString dir = directoryPart(path);
            struct stat st {};
            if (!dir.isEmpty() && (::stat(nativePath(dir).constData(), &st) != 0 || !S_ISDIR(st.st_mode)))
                throw EInOutError(ENOENT, EInOutError::textOf(ENOTDIR, path));
        }
        throw EInOutError::fromSystem(error, path);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        throw EInOutError::fromSystem(error, path);
    }
    if (::close(fd) != 0)
        throw EInOutError::fromSystem(errno, path);
    return static_cast<std::int64_t>(st.st_size);
}

bool fileExists(const QString &path)
{
    struct stat st {};
    return !path.isEmpty() && ::stat(nativePath(path).constData(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::optional<std::int64_t> existingFileSize(const QString &path)
{
    struct stat st {};
    if (path.isEmpty() || ::stat(nativePath(path).constData(), &st) != 0 || S_ISDIR(st.st_mode))
        return std::nullopt;
    return static_cast<std::int64_t>(st.st_size);
}

bool deleteFile(const QString &path)
{
    return !path.isEmpty() && ::unlink(nativePath(path).constData()) == 0;
}

std::optional<FileAccess> fileAccessOf(const QString &path)
{
    struct stat st {};
    if (path.isEmpty() || ::stat(nativePath(path).constData(), &st) != 0)
        return std::nullopt;
    return FileAccess{st.st_uid, st.st_gid, st.st_mode};
}

bool copyFileExclusive(const QString &from, const QString &to, const FileAccess &access)
{
    if (to.isEmpty())
        return false;
    const QByteArray native = nativePath(to);
    Fd toFd(::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!toFd.valid())
        return false;
    const bool done = fillCopy(from, toFd.get(), access, Durability::Later) && ::close(toFd.release()) == 0;
    if (!done)
        ::unlink(native.constData());
    return done;
}

bool syncToDisk(const QString &path)
{
    const Fd fd(::open(nativePath(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    return fd.valid() && ::fsync(fd.get()) == 0 && syncDirectoryOf(path);
}

bool copyFileReplacing(const QString &from, const QString &to, const FileAccess &access)
{
    if (to.isEmpty() || to.endsWith(QLatin1Char('/')))
        return false;
    // A temporary name beside the target, so the rename stays on one file system.
    QByteArray pattern = nativePath(directoryPart(to) + QLatin1Char('.') + fileNamePart(to)) + ".XXXXXX";
    Fd toFd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!toFd.valid())
        return false;
    const bool done = fillCopy(from, toFd.get(), access, Durability::Now) && ::close(toFd.release()) == 0 &&
                      ::rename(pattern.constData(), nativePath(to).constData()) == 0;
    if (!done) {
        ::unlink(pattern.constData());
        return false;
    }
    syncDirectoryOf(to);
    return true;
}

bool createFileExclusive(const QString &path, const FileAccess &access)
{
    if (path.isEmpty())
        return false;
    const Fd fd(::open(nativePath(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid())
        return false;
    restrictFd(fd.get(), access);
    return true;
}

void restrictTo(const QString &path, const FileAccess &access)
{
    const Fd fd(::open(nativePath(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.valid())
        restrictFd(fd.get(), access);
}
