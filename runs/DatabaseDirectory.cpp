/*
 * Carries out a run's file work beside a database through one directory descriptor opened by
 * DatabaseDirectory::open, so that each later open, stat, rename and unlink resolves a plain name
 * relative to it without following a link at that name. metadataOf reads owner, group, mode and
 * extended attributes from one descriptor, and applyMetadata or restrictToOwner give them to
 * another: owner and group go first, and whether they took decides the mode's group bits and
 * whether attributes follow. copyIntoPlace rewinds the source, copies it with copyContents into an
 * unnamed or fallback-named file, syncs it, names it, then syncs the directory. sameContents
 * compares two open files byte for byte.
 */
#include "DatabaseDirectory.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <QFile>

namespace {

// Reads errno at once, so it must be called straight after the failing call, before anything else
// can change errno.
std::error_code lastError()
{
    return {errno, std::generic_category()};
}

QByteArray nativeName(const QString &name)
{
    return QFile::encodeName(name);
}

// Pieces small enough to report progress a few times a second.
constexpr size_t copyChunk = size_t(64) << 20;

// Loops because write may take fewer bytes than asked: with 10 MiB asked and 4 MiB written, the
// next pass writes the remaining 6 MiB. EINTR retries the same piece; any other failure returns
// its errno.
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

// Two passes for each list and value: a size query with a null buffer, then the real read. A
// failed list gives an empty vector, and a failed attribute is skipped on its own. The list is
// NUL-separated, so split yields an empty last piece, which is passed over.
std::vector<std::pair<QByteArray, QByteArray>> attributesOf(int fd)
{
    std::vector<std::pair<QByteArray, QByteArray>> attributes;
    const ssize_t listSize = ::flistxattr(fd, nullptr, 0);
    if (listSize <= 0)
        return attributes;
    QByteArray names(listSize, '\0');
    const ssize_t got = ::flistxattr(fd, names.data(), static_cast<size_t>(names.size()));
    if (got <= 0)
        return attributes;
    // The list may shrink between the two calls, so only the bytes actually returned are kept; if
    // it grew, the second call fails and nothing is returned.
    names.truncate(got);
    for (const QByteArray &name : names.split('\0')) {
        if (name.isEmpty())
            continue;
        const ssize_t valueSize = ::fgetxattr(fd, name.constData(), nullptr, 0);
        if (valueSize < 0)
            continue;
        QByteArray value(valueSize, '\0');
        const ssize_t read =
            ::fgetxattr(fd, name.constData(), value.data(), static_cast<size_t>(value.size()));
        if (read < 0)
            continue;
        value.truncate(read);
        attributes.emplace_back(name, value);
    }
    return attributes;
}

} // namespace

// Closes only a descriptor that is held and then leaves -1, so a second reset, or the destructor
// after release, closes nothing.
void Fd::reset()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

FileIdentity identityOf(const struct stat &st)
{
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<FileMetadata> metadataOf(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::nullopt;
    // Only the permission bits, including setuid, setgid and sticky, are kept; the file type bits
    // are masked off.
    return FileMetadata{st.st_uid, st.st_gid, st.st_mode & 07777, attributesOf(fd)};
}

void restrictToOwner(int fd, const FileMetadata &metadata)
{
    struct stat now {};
    if (::fstat(fd, &now) != 0)
        return;
    // Owner and group are set together only when either differs. If that is refused, as it is for
    // a process that may not give a file away, the group alone is tried.
    if ((now.st_uid != metadata.owner || now.st_gid != metadata.group) &&
        ::fchown(fd, metadata.owner, metadata.group) != 0)
        (void)!::fchown(fd, static_cast<uid_t>(-1), metadata.group);
    // Setuid, setgid and sticky are dropped. When the group did not come out as wanted, group
    // rights are cleared as well: a wanted 0660 with a refused group change becomes 0600.
    mode_t mode = metadata.mode & 0777;
    if (::fstat(fd, &now) != 0 || now.st_gid != metadata.group)
        mode &= ~mode_t(S_IRWXG);
    (void)::fchmod(fd, mode);
}

void applyMetadata(int fd, const FileMetadata &metadata)
{
    // Attributes are written only when both owner and group came out as wanted. Each fsetxattr
    // failure is ignored, so an attribute the file system rejects is simply left out.
    restrictToOwner(fd, metadata);
    struct stat now {};
    if (::fstat(fd, &now) != 0 || now.st_uid != metadata.owner || now.st_gid != metadata.group)
        return; // rights meant for another owner or group are not given to this one
    // The access ACL is one of them; it also sets the group bits of the mode to its mask.
    for (const auto &[name, value] : metadata.attributes)
        (void)::fsetxattr(fd, name.constData(), value.constData(), static_cast<size_t>(value.size()), 0);
}

std::optional<DatabaseDirectory> DatabaseDirectory::open(const QString &absolutePath, std::error_code &error)
{
    DatabaseDirectory dir;
    // The stored path always ends in one slash, for pathOf. It is opened with that slash removed
    // (except for "/" itself), so its last component is a name that O_NOFOLLOW checks.
    dir.m_path = absolutePath.endsWith(QLatin1Char('/')) ? absolutePath : absolutePath + QLatin1Char('/');
    dir.m_fd = Fd(::open(nativeName(dir.m_path.size() > 1 ? dir.m_path.chopped(1) : dir.m_path).constData(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.m_fd.valid()) {
        error = lastError();
        return std::nullopt;
    }
    // The error is cleared on success, so a caller may test it whichever way open went.
    error.clear();
    return dir;
}

Fd DatabaseDirectory::openFile(const QString &name, int flags, mode_t mode) const
{
    return Fd(
        ::openat(m_fd.get(), nativeName(name).constData(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode));
}

std::optional<struct stat> DatabaseDirectory::statOf(const QString &name) const
{
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW makes a link at the name describe the link itself, not its target.
    if (::fstatat(m_fd.get(), nativeName(name).constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return st;
}

std::optional<FileIdentity> DatabaseDirectory::identityOf(const QString &name) const
{
    const auto st = statOf(name);
    if (!st)
        return std::nullopt;
    return ::identityOf(*st);
}

std::error_code DatabaseDirectory::removeIf(const QString &name, const FileIdentity &identity) const
{
    // A missing name returns the errno left by the stat. A different device or inode returns
    // file_exists, and that file stays where it is.
    const auto now = identityOf(name);
    if (!now)
        return lastError();
    if (*now != identity)
        return std::make_error_code(std::errc::file_exists);
    if (::unlinkat(m_fd.get(), nativeName(name).constData(), 0) != 0)
        return lastError();
    return {};
}

std::error_code DatabaseDirectory::rename(const QString &from, const QString &to) const
{
    if (::renameat(m_fd.get(), nativeName(from).constData(), m_fd.get(), nativeName(to).constData()) != 0)
        return lastError();
    return {};
}

std::error_code DatabaseDirectory::sync() const
{
    // fsync on the directory puts renames, links and removals made in it on disk.
    if (::fsync(m_fd.get()) != 0)
        return lastError();
    return {};
}

// Fastest first: a reflink shares the blocks, the kernel's copy avoids user
// space, and plain reads and writes work everywhere.
std::error_code copyContents(int from, int to, const CopyProgress &progress)
{
    // total is the running sum passed to progress: two full 64 MiB chunks report 67108864 and then
    // 134217728.
    std::int64_t total = 0;
    const auto report = [&](ssize_t bytes) {
        total += bytes;
        if (progress)
            progress(total);
    };
    // A reflink succeeds only where the file system shares blocks between the two files. Progress
    // then hears once, with the whole size of the target.
    if (::ioctl(to, FICLONE, from) == 0) {
        struct stat st {};
        if (progress && ::fstat(to, &st) == 0)
            progress(static_cast<std::int64_t>(st.st_size));
        return {};
    }

    bool kernelCopy = true;
    while (kernelCopy) {
        // Each call moves up to copyChunk bytes and advances both offsets, and 0 means the source
        // is exhausted. The listed errors mean no kernel copy is available for this pair, so the
        // read and write loop carries on from the offsets already advanced.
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

    // A 1 MiB buffer is used, with progress reported after each piece has been fully written.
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

std::error_code copyIntoPlace(const DatabaseDirectory &dir, int from, const QString &to,
                              const QString &fallbackName, Fd &made)
{
    // Rewinds the source, since copyContents copies from the current offsets.
    if (::lseek(from, 0, SEEK_SET) != 0)
        return lastError();
    // O_TMPFILE at "." makes an unnamed file in the directory. EOPNOTSUPP, EISDIR and EINVAL mean
    // it is not supported there, and the fallback name is used instead; any file left at that name
    // is removed first so that O_EXCL can create it.
    Fd copy(::openat(dir.fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    const bool unnamed = copy.valid();
    if (!unnamed) {
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return lastError();
        (void)::unlinkat(dir.fd(), QFile::encodeName(fallbackName).constData(), 0);
        copy = dir.openFile(fallbackName, O_RDWR | O_CREAT | O_EXCL, 0600);
        if (!copy.valid())
            return lastError();
    }
    std::error_code error = copyContents(from, copy.get());
    if (!error && ::fsync(copy.get()) != 0)
        error = lastError();
    if (!error) {
        if (unnamed) {
            // Named only once complete: nothing half-made is ever seen under a name.
            const QByteArray procPath = "/proc/self/fd/" + QByteArray::number(copy.get());
            // Linking /proc/self/fd/N with AT_SYMLINK_FOLLOW gives the open unnamed file the name
            // `to` in the directory.
            if (::linkat(AT_FDCWD, procPath.constData(), dir.fd(), QFile::encodeName(to).constData(),
                         AT_SYMLINK_FOLLOW) != 0)
                error = lastError();
        } else {
            error = dir.rename(fallbackName, to);
        }
    }
    // The directory is synced so that the new name itself is on disk.
    if (!error)
        error = dir.sync();
    if (error) {
        // On failure a fallback-named copy is removed, while an unnamed copy vanishes when `copy`
        // is closed. `made` is set only on success.
        if (!unnamed)
            (void)::unlinkat(dir.fd(), QFile::encodeName(fallbackName).constData(), 0);
        return error;
    }
    made = std::move(copy);
    return {};
}

bool sameContents(int a, int b)
{
    struct stat sa {}, sb {};
    // Files of different sizes differ without any reading.
    if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0 || sa.st_size != sb.st_size)
        return false;
    std::vector<char> left(size_t(1) << 20), right(left.size());
    // pread leaves both files' offsets untouched. The loop retries short reads and EINTR, and an
    // early end or an error makes the comparison false.
    const auto readAt = [](int fd, char *into, size_t size, off_t at) {
        size_t got = 0;
        while (got < size) {
            const ssize_t n = ::pread(fd, into + got, size - got, at + static_cast<off_t>(got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            got += static_cast<size_t>(n);
        }
        return true;
    };
    for (off_t at = 0; at < sa.st_size;) {
        // Compares in chunks of up to 1 MiB: a 2.5 MiB file is compared as 1 MiB, 1 MiB and 0.5
        // MiB.
        const size_t size = static_cast<size_t>(std::min<off_t>(sa.st_size - at, static_cast<off_t>(left.size())));
        if (!readAt(a, left.data(), size, at) || !readAt(b, right.data(), size, at) ||
            std::memcmp(left.data(), right.data(), size) != 0)
            return false;
        at += static_cast<off_t>(size);
    }
    return true;
}
