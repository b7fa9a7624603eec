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

std::error_code lastError()
{
    return {errno, std::generic_category()};
}

std::error_code syncDirectoryOf(const QString &path)
{
    QString dir = directoryPart(path);
    if (dir.isEmpty())
        dir = QStringLiteral(".");
    const Fd fd(::open(nativePath(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid() || ::fsync(fd.get()) != 0)
        return lastError();
    return {};
}

std::error_code writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return lastError();
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return {};
}

// Fastest first: a reflink shares the blocks, the kernel's copy avoids user
// space, and plain reads and writes work everywhere.
// Pieces small enough to report progress a few times a second.
constexpr size_t copyChunk = size_t(64) << 20;

std::error_code copyContents(int from, int to, const CopyProgress &progress)
{
    std::int64_t total = 0;
    const auto report = [&](ssize_t bytes) {
        total += bytes;
        if (progress)
            progress(total);
    };
    if (::ioctl(to, FICLONE, from) == 0) {
        struct stat st {};
        if (progress && ::fstat(to, &st) == 0)
            progress(static_cast<std::int64_t>(st.st_size));
        return {};
    }

    bool kernelCopy = true;
    while (kernelCopy) {
        const ssize_t copied = ::copy_file_range(from, nullptr, to, nullptr, copyChunk, 0);
        if (copied == 0)
            return {};
        if (copied > 0) {
            report(copied);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL)
            return lastError();
        kernelCopy = false; // not offered here: go on from the current offsets
    }

    std::vector<char> buffer(size_t(1) << 20);
    for (;;) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got == 0)
            return {};
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return lastError();
        }
        if (const std::error_code error = writeAll(to, buffer.data(), static_cast<size_t>(got)))
            return error;
        report(got);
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
std::error_code fillCopy(const QString &from, int toFd, const FileAccess &access, Durability durability,
                         const CopyProgress &progress = {})
{
    const Fd fromFd(::open(nativePath(from).constData(), O_RDONLY | O_CLOEXEC));
    if (!fromFd.valid())
        return lastError();
    if (const std::error_code error = copyContents(fromFd.get(), toFd, progress))
        return error;
    restrictFd(toFd, access);
    if (durability == Durability::Later) {
        if (::sync_file_range(toFd, 0, 0, SYNC_FILE_RANGE_WRITE) != 0 && errno != ESPIPE && errno != EINVAL)
            return lastError();
        return {};
    }
    if (::fsync(toFd) != 0)
        return lastError();
    return {};
}

// close() reports a write-back error that no earlier call did.
std::error_code closeChecked(Fd &fd)
{
    if (::close(fd.release()) != 0)
        return lastError();
    return {};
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

    Fd fd(::open(nativePath(path).constData(), O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) {
        const int error = errno;
        if (error == ENOENT) {
            const QString dir = directoryPart(path);
            struct stat st {};
            if (!dir.isEmpty() && (::stat(nativePath(dir).constData(), &st) != 0 || !S_ISDIR(st.st_mode)))
                throw EInOutError(ENOENT, EInOutError::textOf(ENOTDIR, path));
        }
        throw EInOutError::fromSystem(error, path);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw EInOutError::fromSystem(errno, path);
    if (const std::error_code error = closeChecked(fd))
        throw EInOutError::fromSystem(error.value(), path);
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

std::error_code deleteFile(const QString &path)
{
    if (path.isEmpty())
        return std::make_error_code(std::errc::no_such_file_or_directory);
    if (::unlink(nativePath(path).constData()) != 0)
        return lastError();
    return {};
}

std::optional<FileAccess> fileAccessOf(const QString &path)
{
    struct stat st {};
    if (path.isEmpty() || ::stat(nativePath(path).constData(), &st) != 0)
        return std::nullopt;
    return FileAccess{st.st_uid, st.st_gid, st.st_mode};
}

std::error_code copyFileExclusive(const QString &from, const QString &to, const FileAccess &access,
                                  const CopyProgress &copied)
{
    if (to.isEmpty())
        return std::make_error_code(std::errc::no_such_file_or_directory);
    const QByteArray native = nativePath(to);
    Fd toFd(::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!toFd.valid())
        return lastError();
    std::error_code error = fillCopy(from, toFd.get(), access, Durability::Later, copied);
    if (!error)
        error = closeChecked(toFd);
    if (error)
        ::unlink(native.constData());
    return error;
}

std::error_code syncToDisk(const QString &path)
{
    const Fd fd(::open(nativePath(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid() || ::fsync(fd.get()) != 0)
        return lastError();
    return syncDirectoryOf(path);
}

std::error_code copyFileReplacing(const QString &from, const QString &to, const FileAccess &access)
{
    if (to.isEmpty() || to.endsWith(QLatin1Char('/')))
        return std::make_error_code(std::errc::invalid_argument);
    // A temporary name beside the target, so the rename stays on one file system.
    QByteArray pattern = nativePath(directoryPart(to) + QLatin1Char('.') + fileNamePart(to)) + ".XXXXXX";
    Fd toFd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!toFd.valid())
        return lastError();
    std::error_code error = fillCopy(from, toFd.get(), access, Durability::Now);
    if (!error)
        error = closeChecked(toFd);
    if (!error && ::rename(pattern.constData(), nativePath(to).constData()) != 0)
        error = lastError();
    if (error) {
        ::unlink(pattern.constData());
        return error;
    }
    return syncDirectoryOf(to);
}

std::error_code createFileExclusive(const QString &path, const FileAccess &access)
{
    if (path.isEmpty())
        return std::make_error_code(std::errc::no_such_file_or_directory);
    const Fd fd(::open(nativePath(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid())
        return lastError();
    restrictFd(fd.get(), access);
    return {};
}

void restrictTo(const QString &path, const FileAccess &access)
{
    const Fd fd(::open(nativePath(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.valid())
        restrictFd(fd.get(), access);
}
