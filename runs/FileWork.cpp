/*
 * Path-based file helpers around a run: the temporary directory, a file's size with failures
 * thrown as EInOutError, existence and size checks that treat a directory as absent, and deletion
 * that returns an error code.
 */
#include "FileWork.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include <QFile>
#include <QtGlobal>

#include "DatabaseDirectory.h"
#include "InOutError.h"
#include "RepackNames.h"

namespace {

QByteArray nativePath(const QString &path)
{
    return QFile::encodeName(path);
}

std::error_code lastError()
{
    return {errno, std::generic_category()};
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
    // Uses TMPDIR, or /tmp when it is empty or unset, and always ends in a slash: "/var/tmp"
    // becomes "/var/tmp/".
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

    // Never blocks, whatever stands at the path (a FIFO, a device).
    Fd fd(::open(nativePath(path).constData(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    // The open asks for read and write, so a file the process cannot write fails here as well. An
    // ENOENT whose directory part is missing or not a directory is worded as ENOTDIR.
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
    // The descriptor is closed with a check, and a write-back error reported by close throws like
    // any other failure.
    if (const std::error_code error = closeChecked(fd))
        throw EInOutError::fromSystem(error.value(), path);
    return static_cast<std::int64_t>(st.st_size);
}

bool fileExists(const QString &path)
{
    struct stat st {};
    // stat follows links, so a link to a file counts as existing.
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
    // An empty path returns ENOENT without any system call.
    if (path.isEmpty())
        return std::make_error_code(std::errc::no_such_file_or_directory);
    if (::unlink(nativePath(path).constData()) != 0)
        return lastError();
    return {};
}
