#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <system_error>

#include <QString>

// The file work of the repack run on this platform. Paths are the run's
// texts; they reach the file system in the local 8-bit encoding. Operations
// that can fail give the system's error as a value (empty on success), so a
// caller can tell an existing file from a full disk.

// The directory for temporary files ($TMPDIR, else /tmp), always ending in "/".
QString TempDirectory();

// Size of the existing file at `path`, opened for reading and writing as the
// run will later need it. Raises EInOutError; an empty path is refused with
// "Invalid file name - ".
std::int64_t FileSizeInBytes(const QString &path);

// True when a file that is not a directory is there; symbolic links are followed.
bool fileExists(const QString &path);
// Size of the file there when it exists and is not a directory.
std::optional<std::int64_t> existingFileSize(const QString &path);
std::error_code deleteFile(const QString &path);

// Who may read a file, so that copies of it are readable by no one more.
struct FileAccess {
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
};
std::optional<FileAccess> fileAccessOf(const QString &path);

// Copies `from` to a new file `to`, which must not exist yet. The copy gets
// `access` (see restrictTo); its write-back to disk has begun when this
// returns, and syncToDisk waits for it. A copy that fails half way is
// removed again.
// `copied` hears the bytes copied so far now and then.
using CopyProgress = std::function<void(std::int64_t copied)>;
std::error_code copyFileExclusive(const QString &from, const QString &to, const FileAccess &access,
                                  const CopyProgress &copied = {});
// Waits until the file's data and its directory entry are on disk.
std::error_code syncToDisk(const QString &path);

// Puts a copy of `from` at `to`, replacing whatever file stands there only
// once the copy is complete and on disk.
std::error_code copyFileReplacing(const QString &from, const QString &to, const FileAccess &access);

// Creates an empty file for a writer that comes later, with `access`; fails
// (EEXIST) when a file is there already.
std::error_code createFileExclusive(const QString &path, const FileAccess &access);

// Gives the file `access`'s owner and group where the process may, and its
// mode without the group's rights when the group could not be given.
void restrictTo(const QString &path, const FileAccess &access);
