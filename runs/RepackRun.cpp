#include "RepackRun.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "FileWork.h"
#include "InOutError.h"
#include "RepackNames.h"

namespace {

// Often enough to learn of the action's end within a few milliseconds; each
// query is a cheap call.
constexpr auto pollInterval = std::chrono::milliseconds(10);

// Attach, start, wait for the end, detach. A failure of the action reaches
// us as the refused running-state query, which raises the server's text.
void runToEnd(TIBCustomService &service)
{
    service.Attach();
    service.ServiceStart();
    while (service.IsServiceRunning())
        std::this_thread::sleep_for(pollInterval);
    service.Detach();
}

void recover(const RepackNames &names, const FileAccess &original, const LogSink &log)
{
    log(QStringLiteral("Błąd rozpakowywania - odzyskiwanie z kopii."));
    // A failed restore leaves its partial database at the path; the copy
    // replaces it only once complete. The safety copy stays either way.
    copyFileReplacing(names.safetyCopy, names.database, original);
}

} // namespace

void runRepack(TIBBackupService &backup, TIBRestoreService &restore, const QString &databasePath,
               const LogSink &log)
{
    const RepackNames names = repackNamesFor(databasePath, TempDirectory());

    if (fileExists(names.backupFile))
        deleteFile(names.backupFile);

    log(sizeLine(FileSizeInBytes(names.database)));
    log(QStringLiteral("Tworzenie kopii bazy danych."));
    const std::optional<FileAccess> original = fileAccessOf(names.database);
    if (!original || copyFileExclusive(names.database, names.safetyCopy, *original)) {
        log(QStringLiteral("Nie można utworzyć kopii w katalogu: ") + directoryPart(names.safetyCopy));
        return;
    }

    log(QStringLiteral("Pakowanie do: ") + names.backupFile);
    backup.DatabaseName = names.database;
    backup.BackupFile = QStringList{names.backupFile};
    // Made here with the database's rights, so the backup is never readable by more users.
    if (createFileExclusive(names.backupFile, *original))
        restrictTo(names.backupFile, *original);
    runToEnd(backup);
    restrictTo(names.backupFile, *original);

    // The database is only deleted with a whole backup to restore it from.
    if (existingFileSize(names.backupFile).value_or(0) <= 0)
        throw EInOutError(0, QStringLiteral("Kopia zapasowa nie została zapisana: ") + names.backupFile);
    // The safety copy was written back while the backup ran; it must be on
    // disk before the database goes.
    if (const std::error_code error = syncToDisk(names.safetyCopy))
        throw EInOutError::fromSystem(error.value(), names.safetyCopy);

    deleteFile(names.database);

    log(QStringLiteral("Rozpakowywanie..."));
    restore.DatabaseName = QStringList{names.database};
    restore.BackupFile = QStringList{names.backupFile};
    try {
        runToEnd(restore);
    } catch (...) {
        recover(names, *original, log);
        throw;
    }

    if (fileExists(names.database)) {
        restrictTo(names.database, *original);
        log(QStringLiteral("Usuwanie kopii"));
        deleteFile(names.safetyCopy);
        log(sizeLine(FileSizeInBytes(names.database)));
    } else {
        recover(names, *original, log);
    }
    log(QStringLiteral("Koniec."));
}
