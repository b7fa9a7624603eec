#include "RepackRun.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include <QFile>
#include <QFileInfo>

#include "DatabaseFile.h"
#include "Errors.h"
#include "FileWork.h"
#include "InOutError.h"
#include "RepackJournal.h"
#include "RepackNames.h"
#include "ServerFiles.h"
#include "ServerRoute.h"
#include "ServiceAction.h"
#include "Text.h"

namespace {

using Clock = std::chrono::steady_clock;

// A backup keeps the database's path with a one-byte length: a longer path
// comes back from the restore wrong or not at all.
constexpr qsizetype maxServerPath = 255;
// The longest file name the file systems we meet take.
constexpr qsizetype maxNameBytes = 255;
// The page size the restore asks for; a finished restore has it.
constexpr int restoredPageSize = 4096;
// Other runs' backup files keep their names: ours takes the first free one.
constexpr int backupNameTries = 100;

// How long the engine may take to let go of a file after its action ended.
constexpr auto releaseWait = std::chrono::seconds(10);

std::error_code lockWhenReleased(DatabaseLock &lock, const QString &path, std::chrono::milliseconds wait)
{
    const auto deadline = Clock::now() + wait;
    for (;;) {
        const std::error_code error = lock.lock(path);
        if (error != std::errc::operation_would_block || Clock::now() >= deadline)
            return error;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

QString systemText(const std::error_code &error)
{
    return QString::fromLocal8Bit(error.message());
}

// Someone else has the database; a run refused for it has not changed it.
QString inUseText(const QString &database)
{
    return QStringLiteral("Baza danych %1 jest otwarta przez inny program lub serwer Firebird. Przepakowanie "
                          "wymaga wyłącznego dostępu: zamknij programy, które z niej korzystają (także na "
                          "innych komputerach), i spróbuj ponownie. ")
               .arg(database) +
           untouchedText(database);
}

// Refusals of the server that mean someone else has the database.
bool meansInUse(const EIBError &error)
{
    switch (error.IBErrorCode()) {
    case isc_shutdown:
    case isc_shutfail:
    case isc_shutinprog:
    case isc_lock_conflict:
    case isc_lock_timeout:
        return true;
    default:
        return metEngineLock(error);
    }
}

QString textOf(const std::exception &error)
{
    if (const auto *database = dynamic_cast<const EDatabaseError *>(&error))
        return database->message();
    if (const auto *io = dynamic_cast<const EInOutError *>(&error))
        return io->message();
    return QString::fromUtf8(error.what());
}

void shutDown(TIBConfigService &config, const QString &database)
{
    config.DatabaseName = database;
    // No waiting for others to leave: a database in use is not ours to take.
    runToEnd(config, [&] { config.ShutdownDatabase(TShutdownMode::Single, 0); });
}

void bringOnline(TIBConfigService &config, const QString &database)
{
    config.DatabaseName = database;
    runToEnd(config, [&] { config.BringDatabaseOnline(); });
}

// A symbolic link stays: the file it points to is repacked in its place.
QString resolvedDatabasePath(const QString &path)
{
    struct stat st {};
    if (path.isEmpty() || ::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISLNK(st.st_mode))
        return path;
    const QString target = QFileInfo(path).canonicalFilePath();
    return target.isEmpty() ? path : target;
}

void refuseUnusableNames(const RepackNames &names)
{
    const qsizetype pathBytes = ServerText::encode(names.database).size();
    if (pathBytes > maxServerPath)
        throw ERepackError(
            RepackOutcome::Refused,
            QStringLiteral("Ścieżka bazy danych jest za długa: %1 bajtów, a serwer Firebird "
                           "zachowuje w kopii zapasowej najwyżej %2. Przenieś bazę do katalogu o "
                           "krótszej ścieżce albo skróć jej nazwę. %3")
                .arg(pathBytes)
                .arg(maxServerPath)
                .arg(untouchedText(names.database)));
    const qsizetype nameBytes = QFile::encodeName(fileNamePart(names.database)).size();
    const qsizetype longestSuffix = qMax(QStringLiteral(".kopia").size(), QStringLiteral(".naprawa").size());
    if (nameBytes + longestSuffix > maxNameBytes)
        throw ERepackError(RepackOutcome::Refused,
                           QStringLiteral("Nazwa pliku bazy danych jest za długa, by obok niej zapisać kopię "
                                          "bezpieczeństwa. Skróć nazwę pliku. %1")
                               .arg(untouchedText(names.database)));
}

struct BackupFile {
    QString path;
    FileIdentity identity;
};

// `<name>.fbk`, or `<name>-2.fbk` and on when that is taken: by another run,
// another database of the same name, or the database itself.
std::optional<BackupFile> claimBackupFile(const QString &wanted, const FileAccess &access,
                                          std::error_code &error)
{
    const QString stem = wanted.left(wanted.size() - 4);
    for (int n = 1; n <= backupNameTries; ++n) {
        const QString path = n == 1 ? wanted : stem + QStringLiteral("-%1.fbk").arg(n);
        error = createFileExclusive(path, access);
        if (error == std::errc::file_exists)
            continue;
        if (error)
            return std::nullopt;
        const auto identity = fileIdentityOf(path);
        if (!identity) {
            error = std::make_error_code(std::errc::no_such_file_or_directory);
            return std::nullopt;
        }
        return BackupFile{path, *identity};
    }
    error = std::make_error_code(std::errc::file_exists);
    return std::nullopt;
}

void deleteOwnBackup(const RepackRecord &record)
{
    if (record.backupIdentity && fileIdentityOf(record.backupFile) == record.backupIdentity)
        deleteFile(record.backupFile);
}

// Puts the safety copy back at the database's path, over what a restore left
// there. A copy keeps the safety copy; when the disk has no room for one, the
// safety copy itself is moved into place, which needs none. Gives the text
// that says where the data is; throws ERepackError(NeedsUser) when it cannot.
QString putSafetyCopyBack(TIBConfigService &config, const RepackRecord &record, const LogSink &log)
{
    const QString &database = record.database;
    const QString &copy = record.safetyCopy;
    if (fileExists(database)) {
        DatabaseLock lock;
        // A failed restore's file is let go by the engine a moment after the failure.
        if (lockWhenReleased(lock, database, releaseWait) == std::errc::operation_would_block)
            throw ERepackError(RepackOutcome::NeedsUser,
                               QStringLiteral("Nie można przywrócić bazy: plik %1, który zostawiło przerwane "
                                              "rozpakowywanie, jest otwarty przez inny program lub serwer. "
                                              "Dane są w kopii bezpieczeństwa %2. Zamknij programy, które "
                                              "korzystają z bazy, i uruchom program ponownie.")
                                   .arg(database, copy));
        // What the restore left is no database; its room is needed for the copy.
        deleteFile(database);
    }
    const std::optional<FileAccess> access = fileAccessOf(copy);
    QString where;
    const std::error_code copied = access ? copyFileReplacing(copy, database, *access)
                                          : std::make_error_code(std::errc::no_such_file_or_directory);
    if (!copied) {
        where =
            QStringLiteral("Kopia bezpieczeństwa została zachowana: %1. Usuń ją, gdy upewnisz się, że baza "
                           "działa poprawnie.")
                .arg(copy);
    } else if (::rename(QFile::encodeName(copy).constData(), QFile::encodeName(database).constData()) == 0) {
        where = (copied == std::errc::no_space_on_device
                     ? QStringLiteral("Na kopię nie starczyło miejsca na dysku")
                     : QStringLiteral("Nie udało się jej skopiować (%1)").arg(systemText(copied))) +
                QStringLiteral(", więc kopia bezpieczeństwa została przeniesiona na miejsce bazy.");
    } else {
        throw ERepackError(
            RepackOutcome::NeedsUser,
            QStringLiteral("Nie udało się przywrócić bazy %1 (%2). Dane są w kopii bezpieczeństwa "
                           "%3: nie usuwaj jej. Zwolnij miejsce na dysku i uruchom program "
                           "ponownie albo skopiuj ją na miejsce bazy ręcznie.")
                .arg(database, systemText(copied), copy));
    }
    log(QStringLiteral("Przywrócono bazę z kopii bezpieczeństwa."));
    // The copy was taken while the database was out of use.
    if (record.shutDownByUs) {
        try {
            bringOnline(config, database);
        } catch (const std::exception &e) {
            where +=
                QStringLiteral(" Baza pozostała wyłączona dla użytkowników (shutdown); włącz ją poleceniem "
                               "„gfix -online” (%1).")
                    .arg(textOf(e));
        }
    }
    return where;
}

// Undoes what the run did while the database was still the original: gives
// it back to its users and removes the run's own files.
class Undo final {
public:
    Undo(TIBConfigService &config, RepackJournal &journal, RepackRecord &record)
        : m_config(config)
        , m_journal(journal)
        , m_record(record)
    {
    }

    [[noreturn]] void fail(RepackOutcome outcome, const QString &summary, const QString &cause = {})
    {
        const auto header = readDatabaseHeader(m_record.database);
        if (m_record.shutDownByUs && header && header->shutDown()) {
            try {
                bringOnline(m_config, m_record.database);
            } catch (const std::exception &e) {
                // Kept, so that the next start tries again.
                throw ERepackError(RepackOutcome::NeedsUser,
                                   summary +
                                       QStringLiteral(" Baza danych %1 jest cała, ale pozostała wyłączona "
                                                      "dla użytkowników (shutdown); uruchom program "
                                                      "ponownie albo włącz ją poleceniem „gfix -online”.")
                                           .arg(m_record.database),
                                   cause.isEmpty() ? textOf(e) : cause);
            }
        }
        if (fileExists(m_record.safetyCopy) && m_copyIsOurs)
            deleteFile(m_record.safetyCopy);
        deleteOwnBackup(m_record);
        m_journal.finish();
        throw ERepackError(outcome, summary, cause);
    }

    void safetyCopyStarted() { m_copyIsOurs = true; }

private:
    TIBConfigService &m_config;
    RepackJournal &m_journal;
    RepackRecord &m_record;
    bool m_copyIsOurs = false;
};

RepackRecovery recoverRecord(TIBConfigService &config, RepackJournal &journal,
                             const std::optional<RepackRecord> &earlier, const QString &database,
                             const LogSink &log)
{
    log(QStringLiteral("Znaleziono ślad przerwanego przepakowania: ") + journal.path());
    if (!earlier) {
        // It died before its first step.
        journal.finish();
        return RepackRecovery{
            RepackOutcome::Untouched, true,
            QStringLiteral("Poprzednie przepakowanie bazy %1 zostało przerwane, zanim cokolwiek "
                           "zmieniło. Baza jest taka jak przed nim.")
                .arg(database)};
    }
    const RepackRecord &record = *earlier;
    const auto header = readDatabaseHeader(record.database);
    // Only the record can tell: while the engine creates the restore's file,
    // before the restore takes it out of use, its header reads as online.
    if (record.state == RepackRecord::State::Restored) {
        log(QStringLiteral("Usuwanie kopii"));
        deleteFile(record.safetyCopy);
        deleteOwnBackup(record);
        journal.finish();
        // Nothing was put back: the restored database stays, whole.
        return RepackRecovery{
            RepackOutcome::Untouched, true,
            QStringLiteral("Poprzednie przepakowanie bazy %1 zostało przerwane tuż przed końcem. "
                           "Baza była już odtworzona i jest cała; usunięto kopię bezpieczeństwa.")
                .arg(record.database)};
    }
    if (record.state == RepackRecord::State::Original) {
        if (record.shutDownByUs && header && header->shutDown()) {
            try {
                bringOnline(config, record.database);
            } catch (const std::exception &e) {
                return RepackRecovery{
                    RepackOutcome::NeedsUser, false,
                    QStringLiteral("Poprzednie przepakowanie bazy %1 zostało przerwane. Baza "
                                   "jest cała, ale pozostała wyłączona dla użytkowników "
                                   "(shutdown) i nie udało się jej włączyć. Uruchom program "
                                   "ponownie albo użyj „gfix -online”.\n\n%2")
                        .arg(record.database, textOf(e))};
            }
        }
        deleteFile(record.safetyCopy);
        deleteOwnBackup(record);
        journal.finish();
        return RepackRecovery{
            RepackOutcome::Untouched, true,
            QStringLiteral("Poprzednie przepakowanie bazy %1 zostało przerwane, zanim baza "
                           "została zmieniona. Baza jest taka jak przed nim; usunięto pliki "
                           "pomocnicze.")
                .arg(record.database)};
    }
    // The database file was gone or being restored when the run died.
    const auto copySize = existingFileSize(record.safetyCopy);
    if (!record.safetyCopyComplete || !copySize || *copySize != record.originalSize)
        return RepackRecovery{
            RepackOutcome::NeedsUser, false,
            QStringLiteral("Poprzednie przepakowanie bazy %1 zostało przerwane, a kopia "
                           "bezpieczeństwa %2 nie jest kompletna. Niczego nie zmieniono. Dane "
                           "mogą być w kopii zapasowej %3: zachowaj ją i poproś administratora "
                           "o odtworzenie bazy.")
                .arg(record.database, record.safetyCopy, record.backupFile)};
    log(QStringLiteral("Błąd rozpakowywania - odzyskiwanie z kopii."));
    try {
        const QString where = putSafetyCopyBack(config, record, log);
        journal.finish();
        return RepackRecovery{
            RepackOutcome::Recovered, true,
            QStringLiteral("Poprzednie przepakowanie bazy %1 zostało przerwane w trakcie "
                           "rozpakowywania. Baza została przywrócona z kopii bezpieczeństwa i "
                           "jest taka jak przed przepakowaniem. %2")
                    .arg(record.database, where) +
                (fileIdentityOf(record.backupFile) == record.backupIdentity && record.backupIdentity
                     ? QStringLiteral(" Kopia zapasowa pozostała w %1.").arg(record.backupFile)
                     : QString())};
    } catch (const ERepackError &e) {
        return RepackRecovery{e.outcome(), false, e.message()};
    }
}

} // namespace

bool interruptedRepackFound(const QString &databasePath)
{
    return fileExists(RepackJournal::pathFor(resolvedDatabasePath(databasePath)));
}

std::optional<RepackRecovery> recoverInterruptedRepack(TIBConfigService &config, const QString &databasePath,
                                                       const LogSink &log)
{
    const QString database = resolvedDatabasePath(databasePath);
    if (!fileExists(RepackJournal::pathFor(database)))
        return std::nullopt;
    // The record is of this machine's file, which a server elsewhere does not have.
    if (config.Protocol() != TProtocol::Local && !isThisMachine(serverHost(config.ServerName())))
        return std::nullopt;
    const ServerRoute route({&config}, database, log);
    RepackJournal journal;
    RepackJournal::Claim claim{};
    std::optional<RepackRecord> earlier;
    if (journal.claim(database, claim, earlier) || claim != RepackJournal::Claim::Stale)
        return std::nullopt;
    return recoverRecord(config, journal, earlier, database, log);
}

void runRepack(const RepackServices &services, const QString &databasePath, const LogSink &log,
               const RunHooks &hooks)
{
    const RepackNames names = repackNamesFor(resolvedDatabasePath(databasePath), TempDirectory());
    const QString &database = names.database;
    const ServerRoute route({&services.backup, &services.restore, &services.config}, database, log);
    refuseUnusableNames(names);
    if (!route.server().isEmpty() &&
        requireServerSharesFile(services.config, route.server(), database) == SharedFile::InUse)
        throw ERepackError(RepackOutcome::Refused, inUseText(database));
    const std::int64_t size = FileSizeInBytes(database);

    RepackJournal journal;
    RepackJournal::Claim claim{};
    std::optional<RepackRecord> earlier;
    if (const std::error_code error = journal.claim(database, claim, earlier))
        throw ERepackError(RepackOutcome::Refused,
                           QStringLiteral("Nie można zapisać pliku stanu przepakowania %1 obok bazy. Sprawdź "
                                          "prawa do katalogu bazy i wolne miejsce. %2")
                               .arg(RepackJournal::pathFor(database), untouchedText(database)),
                           systemText(error));
    if (claim == RepackJournal::Claim::Busy)
        throw ERepackError(
            RepackOutcome::Refused,
            QStringLiteral("Baza danych %1 jest właśnie przepakowywana w innym oknie lub programie. "
                           "Poczekaj, aż tamto przepakowanie się skończy.")
                .arg(database));
    if (claim == RepackJournal::Claim::Stale) {
        const auto recovery = recoverRecord(services.config, journal, earlier, database, log);
        throw ERepackError(recovery.outcome,
                           recovery.message + (recovery.databaseWhole
                                                   ? QStringLiteral(" Uruchom przepakowanie ponownie.")
                                                   : QString()));
    }

    DatabaseLock lock;
    if (const std::error_code error = lock.lock(database)) {
        journal.finish();
        if (error == std::errc::operation_would_block)
            throw ERepackError(RepackOutcome::Refused, inUseText(database));
        throw EInOutError::fromSystem(error.value(), database);
    }

    log(sizeLine(size));
    log(QStringLiteral("Tworzenie kopii bazy danych."));
    struct stat leftover {};
    if (::lstat(QFile::encodeName(names.safetyCopy).constData(), &leftover) == 0) {
        log(QStringLiteral("Nie można utworzyć kopii w katalogu: ") + directoryPart(names.safetyCopy));
        journal.finish();
        throw ERepackError(
            RepackOutcome::NeedsUser,
            QStringLiteral("Obok bazy leży kopia bezpieczeństwa z wcześniejszego przepakowania: %1. "
                           "Sprawdź, czy baza działa poprawnie, a potem usuń tę kopię (albo przenieś "
                           "ją w inne miejsce) i spróbuj ponownie. %2")
                .arg(names.safetyCopy, untouchedText(database)));
    }
    const std::optional<FileAccess> access = fileAccessOf(database);
    std::error_code backupError;
    const auto backupFile = access ? claimBackupFile(names.backupFile, *access, backupError) : std::nullopt;
    if (!backupFile) {
        journal.finish();
        throw ERepackError(RepackOutcome::Refused,
                           QStringLiteral("Nie można utworzyć pliku kopii zapasowej w katalogu %1. %2")
                               .arg(directoryPart(names.backupFile), untouchedText(database)),
                           systemText(backupError));
    }

    RepackRecord record;
    record.database = database;
    record.safetyCopy = names.safetyCopy;
    record.backupFile = backupFile->path;
    record.backupIdentity = backupFile->identity;
    record.originalSize = size;
    // Written before the shutdown: a run that dies right after it must give the database back.
    record.shutDownByUs = true;
    Undo undo(services.config, journal, record);
    const auto writeRecord = [&] {
        if (const std::error_code error = journal.write(record))
            undo.fail(RepackOutcome::Untouched,
                      QStringLiteral("Nie można zapisać pliku stanu przepakowania %1. %2")
                          .arg(journal.path(), untouchedText(database)),
                      systemText(error));
    };
    const auto stopPoint = [&] {
        if (hooks.stop.stop_requested()) {
            lock.unlock();
            undo.fail(RepackOutcome::Untouched,
                      QStringLiteral("Przepakowanie przerwano na żądanie. %1").arg(untouchedText(database)));
        }
    };
    const auto serverFailure = [&](const std::exception &e, const QString &what) {
        const auto *server = dynamic_cast<const EIBError *>(&e);
        if (server && meansInUse(*server))
            undo.fail(RepackOutcome::Untouched, inUseText(database), textOf(e));
        undo.fail(RepackOutcome::Untouched, what + QLatin1Char(' ') + untouchedText(database), textOf(e));
    };
    writeRecord();
    stopPoint();

    // Out of use for everyone else from here until the restored database is in place.
    lock.unlock();
    try {
        shutDown(services.config, database);
    } catch (const std::exception &e) {
        serverFailure(e, QStringLiteral("Nie udało się zamknąć bazy dla innych użytkowników."));
    }
    // While we hold the lock no engine can open the file, so the copy is of a still file.
    // A server lets go of the file a moment after its answer has crossed the network.
    if (lockWhenReleased(lock, database, std::chrono::seconds(2)))
        undo.fail(RepackOutcome::Untouched, inUseText(database));

    const auto reportCopy = [&](std::int64_t copied) {
        if (hooks.progress)
            hooks.progress({RunProgress::Step::Copy, copied, size});
    };
    // Written back to disk while the backup runs; waited for before the database goes.
    std::error_code copyError = copyFileExclusive(database, names.safetyCopy, *access, reportCopy);
    // One that appeared since we looked is not ours to remove.
    if (copyError != std::errc::file_exists)
        undo.safetyCopyStarted();
    if (copyError) {
        lock.unlock();
        undo.fail(
            RepackOutcome::Untouched,
            QStringLiteral("Nie udało się utworzyć kopii bezpieczeństwa %1%2. %3")
                .arg(
                    names.safetyCopy,
                    copyError == std::errc::no_space_on_device
                        ? QStringLiteral(": brak miejsca na dysku. Zwolnij co najmniej %1 MB").arg(size >> 20)
                        : QString(),
                    untouchedText(database)),
            systemText(copyError));
    }
    log(QStringLiteral("Pakowanie do: ") + backupFile->path);
    stopPoint();
    services.backup.DatabaseName = database;
    services.backup.BackupFile = QStringList{backupFile->path};
    lock.unlock();
    try {
        runToEnd(
            services.backup, [&] { services.backup.ServiceStart(); },
            [&] {
                if (hooks.progress)
                    hooks.progress(
                        {RunProgress::Step::Backup, existingFileSize(backupFile->path).value_or(0), size});
            });
    } catch (const std::exception &e) {
        serverFailure(e, QStringLiteral("Kopia zapasowa bazy nie powstała."));
    }
    restrictTo(backupFile->path, *access);
    if (lockWhenReleased(lock, database, std::chrono::seconds(2)))
        undo.fail(RepackOutcome::Untouched, inUseText(database));
    // The database is only deleted with a whole backup of our own to restore it from.
    if (fileIdentityOf(backupFile->path) != backupFile->identity ||
        existingFileSize(backupFile->path).value_or(0) <= 0) {
        lock.unlock();
        undo.fail(RepackOutcome::Untouched, QStringLiteral("Kopia zapasowa nie została zapisana: %1. %2")
                                                .arg(backupFile->path, untouchedText(database)));
    }
    if (hooks.stop.stop_requested()) {
        lock.unlock();
        stopPoint();
    }
    if (const std::error_code error = syncToDisk(names.safetyCopy)) {
        lock.unlock();
        undo.fail(RepackOutcome::Untouched,
                  QStringLiteral("Nie udało się zapisać kopii bezpieczeństwa %1 na dysku. %2")
                      .arg(names.safetyCopy, untouchedText(database)),
                  systemText(error));
    }

    // From here the safety copy is what the data comes back from.
    record.safetyCopyComplete = true;
    record.state = RepackRecord::State::Restoring;
    writeRecord();
    if (const std::error_code error = deleteFile(database)) {
        lock.unlock();
        record.state = RepackRecord::State::Original;
        writeRecord();
        undo.fail(RepackOutcome::Untouched,
                  QStringLiteral("Nie można usunąć pliku bazy przed rozpakowaniem. %1")
                      .arg(untouchedText(database)),
                  systemText(error));
    }
    lock.unlock();

    log(QStringLiteral("Rozpakowywanie..."));
    services.restore.DatabaseName = QStringList{database};
    services.restore.BackupFile = QStringList{backupFile->path};
    QString restoreFailure;
    try {
        runToEnd(
            services.restore, [&] { services.restore.ServiceStart(); },
            [&] {
                if (hooks.progress)
                    hooks.progress(
                        {RunProgress::Step::Restore, existingFileSize(database).value_or(0), size});
            });
    } catch (const std::exception &e) {
        restoreFailure = textOf(e);
    }
    const auto header = readDatabaseHeader(database);
    if (!restoreFailure.isEmpty() || !fileExists(database) || !header || header->shutDown()) {
        log(QStringLiteral("Błąd rozpakowywania - odzyskiwanie z kopii."));
        const QString where = putSafetyCopyBack(services.config, record, log);
        journal.finish();
        throw ERepackError(
            RepackOutcome::Recovered,
            QStringLiteral("Rozpakowanie bazy %1 nie powiodło się. Baza została przywrócona z kopii "
                           "bezpieczeństwa i jest taka jak przed przepakowaniem. %2 Kopia zapasowa "
                           "pozostała w %3.")
                .arg(database, where, backupFile->path),
            restoreFailure);
    }

    record.state = RepackRecord::State::Restored;
    if (journal.write(record)) {
        // The restored database is whole; without a record the safety copy stays for the user.
        throw ERepackError(
            RepackOutcome::NeedsUser,
            QStringLiteral("Baza %1 została przepakowana, ale nie udało się zapisać stanu, więc "
                           "kopia bezpieczeństwa %2 została zachowana. Usuń ją ręcznie.")
                .arg(database, names.safetyCopy));
    }
    restrictTo(database, *access);
    log(QStringLiteral("Usuwanie kopii"));
    deleteFile(names.safetyCopy);
    // A whole repacked database makes the backup one copy too many in a shared directory.
    deleteOwnBackup(record);
    journal.finish();
    log(sizeLine(FileSizeInBytes(database)));
    log(QStringLiteral("Koniec."));
}
