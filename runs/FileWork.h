#pragma once

#include <cstdint>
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

