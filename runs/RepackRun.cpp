#include "RepackRun.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <thread>

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "DatabaseFile.h"
#include "Errors.h"
#include "DatabaseDirectory.h"
#include "FileWork.h"
#include "InOutError.h"
#include "ProcessorPin.h"
#include "RepackJournal.h"
#include "RepackNames.h"
#include "RepackTarget.h"
#include "ServerFiles.h"
#include "ServerRoute.h"
#include "ServiceAction.h"
#include "ServiceSetup.h"
#include "Services.h"
#include "Text.h"
#include "UserMessage.h"

namespace {

using Clock = std::chrono::steady_clock;

// A backup keeps the database's path with a one-byte length: a longer path
// comes back from the restore wrong or not at all.
constexpr qsizetype maxServerPath = 255;
// The longest file name the file systems we meet take.
constexpr qsizetype maxNameBytes = 255;

// How long the engine may take to let go of a file after its action ended.
constexpr auto releaseWait = std::chrono::seconds(10);

std::error_code lockWhenReleased(DatabaseLock &lock, const RepackTarget &target, const FileIdentity &identity,
                                 std::chrono::milliseconds wait)
{
    const auto deadline = Clock::now() + wait;
    for (;;) {
        const std::error_code error =
            lock.lockAt(target.directory.fd(), QFile::encodeName(target.name), identity);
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
QString inUseText(const QString &database, const QStringList &holders = {})
{
    return QStringLiteral("Baza danych %1 jest otwarta przez inny program lub serwer Firebird. ")
               .arg(database) +
           (holders.isEmpty() ? QString()
                              : QStringLiteral("Na tym komputerze ma ją otwartą: %1. ")
                                    .arg(holders.join(QStringLiteral(", ")))) +
           QStringLiteral(
               "Przepakowanie wymaga wyłącznego dostępu: zamknij programy, które z niej korzystają "
               "(także na innych komputerach), i spróbuj ponownie. ") +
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
    if (const auto *server = dynamic_cast<const EIBInterBaseError *>(&error))
        return firebirdText(server->message());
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

// The header of the file at the database's name, never through a link.
std::optional<DatabaseHeader> headerAt(const RepackTarget &target)
{
    const Fd fd = target.directory.openFile(target.name, O_RDONLY | O_NONBLOCK);
    return fd.valid() ? readDatabaseHeader(fd.get()) : std::nullopt;
}

void giveShutdownBack(TIBConfigService &config, const QString &database, std::uint16_t before)
{
    const auto mode = static_cast<DatabaseHeader::Shutdown>(before);
    if (mode == DatabaseHeader::Shutdown::None)
        return;
    config.DatabaseName = database;
    const TShutdownMode back = mode == DatabaseHeader::Shutdown::Multi  ? TShutdownMode::Multi
                               : mode == DatabaseHeader::Shutdown::Full ? TShutdownMode::Full
                                                                        : TShutdownMode::Single;
    runToEnd(config, [&] { config.ShutdownDatabase(back, 0); });
}

// Gives the database back to its users as the run found it: online, or in the
// administrator's shutdown mode.
void giveBack(TIBConfigService &config, const QString &database, const RepackRecord &record)
{
    if (!record.shutDownByUs)
        return; // never changed: an administrator's shutdown stays as it was
    bringOnline(config, database);
    giveShutdownBack(config, database, record.shutdownBefore);
}

void refuseUnusableNames(const QString &database)
{
    const qsizetype pathBytes = ServerText::encode(database).size();
    if (pathBytes > maxServerPath)
        throw ERepackError(
            RepackOutcome::Refused,
            QStringLiteral("Ścieżka bazy danych jest za długa: ma %1, a serwer Firebird zapisuje przy "
                           "pakowaniu (w pliku .fbk) ścieżkę o długości najwyżej %2. Przenieś bazę do "
                           "katalogu o krótszej ścieżce albo skróć jej nazwę. %3")
                .arg(polishCount(pathBytes, QStringLiteral("bajt"), QStringLiteral("bajty"), QStringLiteral("bajtów")),
                     polishCount(maxServerPath, QStringLiteral("bajt"), QStringLiteral("bajty"),
                                 QStringLiteral("bajtów")),
                     untouchedText(database)));
    const qsizetype nameBytes = QFile::encodeName(fileNamePart(database)).size();
    const qsizetype longestSuffix = qMax(QStringLiteral(".kopia").size(), QStringLiteral(".naprawa").size());
    if (nameBytes + longestSuffix > maxNameBytes)
        throw ERepackError(RepackOutcome::Refused,
                           QStringLiteral("Nazwa pliku bazy danych jest za długa, by obok niej zapisać kopię "
                                          "bezpieczeństwa. Skróć nazwę pliku. %1")
                               .arg(untouchedText(database)));
}

QString safetyCopyName(const RepackTarget &target)
{
    return target.name + QStringLiteral(".kopia");
}

// Where a copy back is written on a file system without unnamed files.
QString copyBackName(const RepackTarget &target)
{
    return QLatin1Char('.') + target.name + QStringLiteral(".naprawa-tmp");
}

struct BackupFile {
    QString path;
    FileIdentity identity;
};

// `<name>.fbk` in a directory of the run's own under the temporary directory
// (mkdtemp, 0700), so no one else can read the backup or put a file in its
// way. Through a server, whose own user writes the backup by name, the file
// is made here and handed over (the database's owner, group and mode, who may
// read the database anyway), and the directory stays the running user's:
// its group (the database's) may only pass through it, so nobody but the
// running user can rename the file or put a link at its name.
std::optional<BackupFile> makeBackupFile(const QString &fileName, const FileMetadata &database,
                                         bool forServer, std::error_code &error)
{
    QByteArray pattern = QFile::encodeName(TempDirectory() + QStringLiteral("naprawa-XXXXXX"));
    if (::mkdtemp(pattern.data()) == nullptr) {
        error = {errno, std::generic_category()};
        return std::nullopt;
    }
    const QString directory = QFile::decodeName(pattern);
    const Fd dirFd(::open(pattern.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Fd file(dirFd.valid() ? ::openat(dirFd.get(), QFile::encodeName(fileName).constData(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)
                          : -1);
    struct stat st {};
    if (!file.valid() || ::fstat(file.get(), &st) != 0) {
        error = {errno, std::generic_category()};
        if (dirFd.valid())
            (void)::unlinkat(dirFd.get(), QFile::encodeName(fileName).constData(), 0);
        ::rmdir(pattern.constData());
        return std::nullopt;
    }
    if (forServer) {
        // The server's user reaches the file as its owner (others' rights) or through the group.
        restrictToOwner(dirFd.get(), FileMetadata{::geteuid(), database.group, mode_t(0711), {}});
        restrictToOwner(file.get(), database);
    }
    error.clear();
    return BackupFile{directory + QLatin1Char('/') + fileName, identityOf(st)};
}

// Removes the backup the record names, and its directory, when it is the file
// the run made; true when that file was there and is gone.
bool deleteOwnBackup(const RepackRecord &record)
{
    if (!record.backupIdentity)
        return false;
    bool removed = false;
    if (fileIdentityOf(record.backupFile) == record.backupIdentity)
        removed = !deleteFile(record.backupFile);
    // Also when a failed backup removed its file itself; only an empty directory goes.
    const QString directory = directoryPart(record.backupFile);
    if (fileNamePart(directory.chopped(1)).startsWith(QStringLiteral("naprawa-")))
        ::rmdir(QFile::encodeName(directory).constData());
    return removed;
}

QString keptBackupText(const RepackRecord &record)
{
    return record.backupIdentity && fileIdentityOf(record.backupFile) == record.backupIdentity
               ? QStringLiteral(" Plik .fbk z pakowania pozostał w %1.").arg(record.backupFile)
               : QString();
}

// What the user can do about a restore the engine refused, in Polish; empty
// when its text names nothing we know.
QString restoreFailureCause(const QString &failure, const QString &database)
{
    // A shadow is created afresh by the restore, over the file the database still has.
    static const QRegularExpression shadow(
        QStringLiteral("open O_CREAT\" operation for file \"([^\"]+)\"[\\s\\S]*File exists"));
    if (const auto match = shadow.match(failure); match.hasMatch() && match.captured(1) != database)
        return QStringLiteral(" Przyczyna: baza ma cień (shadow) w pliku %1, a rozpakowanie zakłada plik "
                              "cienia od nowa, więc przepakowanie nie może odbudować tej bazy z cieniem. "
                              "Usuń cień (w isql: DROP SHADOW numer; numery cieni są w tabeli RDB$FILES), "
                              "przepakuj bazę i utwórz cień ponownie (CREATE SHADOW numer '%1', po usunięciu "
                              "starego pliku cienia).")
            .arg(match.captured(1));
    // The engine's key limit is about a quarter of the page: an index made on
    // larger pages may not fit the restore's. The restore may even end without
    // an error, leaving the index inactive and the database shut down.
    static const QRegularExpression tooBig(
        QStringLiteral("key size exceeds implementation restriction for index \"([^\"]+)\""));
    static const QRegularExpression notCommitted(QStringLiteral("cannot commit index ([^\\s]+)"));
    auto match = tooBig.match(failure);
    if (!match.hasMatch()) {
        if (const auto inactive = notCommitted.match(failure); inactive.hasMatch())
            return QStringLiteral(" Przyczyna: nie udało się odbudować indeksu %1, a baza z nieaktywnym "
                                  "indeksem nie jest przyjmowana.")
                .arg(inactive.captured(1));
        return {};
    }
    return QStringLiteral(" Przyczyna: klucz indeksu %1 nie mieści się na stronach po 4096 bajtów, na "
                          "których przepakowanie odbudowuje bazę (baza ma większe strony), więc "
                          "przepakowanie nie może odbudować tej bazy. Indeks trzeba zmienić (węższe "
                          "kolumny) albo bazy nie przepakowywać.")
        .arg(match.captured(1));
}

// Puts the safety copy back at the database's name, over what a restore left
// there. A copy keeps the safety copy; when the disk has no room for one, the
// safety copy itself is moved into place, which needs none. Only the safety
// copy the record names (by inode) is used, and the result gets its owner,
// group, mode, ACL and attributes. Gives the text that says where the data
// is; throws ERepackError(NeedsUser) when it cannot.
QString putSafetyCopyBack(TIBConfigService &config, const RepackTarget &target, const RepackRecord &record,
                          const LogSink &log)
{
    const QString &database = target.database;
    const QString copyName = safetyCopyName(target);
    const QString copy = target.directory.pathOf(copyName);
    const auto needsUser = [&](const QString &what) { return ERepackError(RepackOutcome::NeedsUser, what); };
    Fd copyFd = target.directory.openFile(copyName, O_RDONLY | O_NONBLOCK);
    struct stat copySt {};
    if (!copyFd.valid() || ::fstat(copyFd.get(), &copySt) != 0 || !S_ISREG(copySt.st_mode) ||
        (record.safetyCopyIdentity && identityOf(copySt) != *record.safetyCopyIdentity))
        throw needsUser(QStringLiteral("Nie można przywrócić bazy %1: plik %2 nie jest kopią bezpieczeństwa, "
                                       "którą zrobiło przepakowanie. Niczego nie zmieniono; poproś "
                                       "administratora o sprawdzenie tych plików.")
                            .arg(database, copy));
    if (const auto left = target.directory.statOf(target.name)) {
        DatabaseLock lock;
        // A failed restore's file is let go by the engine a moment after the failure.
        if (S_ISREG(left->st_mode) && lockWhenReleased(lock, target, identityOf(*left), releaseWait) ==
                                          std::errc::operation_would_block)
            throw needsUser(QStringLiteral("Nie można przywrócić bazy: plik %1, który zostawiło przerwane "
                                           "rozpakowywanie, jest otwarty przez inny program lub serwer. "
                                           "Dane są w kopii bezpieczeństwa %2. Zamknij programy, które "
                                           "korzystają z bazy, i uruchom program ponownie.")
                                .arg(database, copy));
        // What the restore left is no database; its room is needed for the copy.
        target.directory.removeIf(target.name, identityOf(*left));
    }
    const FileMetadata metadata = metadataOf(copyFd.get()).value_or(FileMetadata{});
    QString where;
    Fd placed;
    const std::error_code copied =
        copyIntoPlace(target.directory, copyFd.get(), target.name, copyBackName(target), placed);
    if (!copied) {
        // A copy that reads back byte for byte as the safety copy makes the
        // latter redundant; kept, it would stop the next repack.
        if (sameContents(placed.get(), copyFd.get()) &&
            !target.directory.removeIf(copyName, identityOf(copySt)) && !target.directory.sync())
            where = QStringLiteral("Kopia bezpieczeństwa %1 została usunięta: baza na swoim miejscu jest z nią "
                                   "zgodna bajt po bajcie.")
                        .arg(copy);
        else
            where = QStringLiteral("Kopia bezpieczeństwa została zachowana: %1. Usuń ją, gdy upewnisz się, "
                                   "że baza działa poprawnie.")
                        .arg(copy);
    } else if (!target.directory.rename(copyName, target.name)) {
        target.directory.sync();
        placed = std::move(copyFd);
        where = (copied == std::errc::no_space_on_device
                     ? QStringLiteral("Na kopię nie starczyło miejsca na dysku")
                     : QStringLiteral("Nie udało się jej skopiować (%1)").arg(systemText(copied))) +
                QStringLiteral(", więc kopia bezpieczeństwa została przeniesiona na miejsce bazy.");
    } else {
        throw needsUser(
            QStringLiteral("Nie udało się przywrócić bazy %1 (%2). Dane są w kopii bezpieczeństwa "
                           "%3: nie usuwaj jej. Zwolnij miejsce na dysku i uruchom program "
                           "ponownie albo skopiuj ją na miejsce bazy ręcznie.")
                .arg(database, systemText(copied), copy));
    }
    applyMetadata(placed.get(), metadata);
    log(QStringLiteral("Przywrócono bazę z kopii bezpieczeństwa."));
    // The copy was taken while the database was out of use.
    try {
        giveBack(config, database, record);
    } catch (const std::exception &e) {
        where += QStringLiteral(" Baza pozostała wyłączona dla użytkowników (shutdown); włącz ją poleceniem "
                                "„gfix -online” (%1).")
                     .arg(textOf(e));
    }
    return where;
}

// Removes the run's safety copy, only the file the record names.
void deleteSafetyCopy(const RepackTarget &target, const RepackRecord &record)
{
    if (record.safetyCopyIdentity)
        target.directory.removeIf(safetyCopyName(target), *record.safetyCopyIdentity);
}

// A copy back that a crash cut short, on a file system without unnamed files.
void deleteCopyBackLeftover(const RepackTarget &target)
{
    const auto left = target.directory.statOf(copyBackName(target));
    if (left && S_ISREG(left->st_mode) && left->st_uid == ::geteuid())
        target.directory.removeIf(copyBackName(target), identityOf(*left));
}

// A "restoring" record whose safety copy is gone (removed by hand after a
// message named it): nothing can be put back. A database at the name that
// looks whole and is in use is kept and the stale record goes; one that is
// shut down may be a restore cut short, so the record stays until it is
// brought online by someone who checked it. Nothing when no database is there.
std::optional<RepackRecovery> keepWithoutSafetyCopy(RepackJournal &journal, const RepackRecord &record,
                                                    const RepackTarget &target)
{
    const QString &database = target.database;
    const Fd fd = target.directory.openFile(target.name, O_RDONLY | O_NONBLOCK);
    struct stat st {};
    const auto header = fd.valid() ? readDatabaseHeader(fd.get()) : std::nullopt;
    if (!header || !header->firebird || header->pageSize <= 0 || ::fstat(fd.get(), &st) != 0 ||
        !S_ISREG(st.st_mode) || st.st_size % header->pageSize != 0 || st.st_size < 2 * header->pageSize)
        return std::nullopt;
    const QString copy = target.directory.pathOf(safetyCopyName(target));
    const QString check = QStringLiteral("naprawa --repair --validate --full ") + shellWord(database);
    if (header->shutDown())
        return RepackRecovery{
            RepackOutcome::NeedsUser, false,
            QStringLiteral("Poprzednie przepakowanie bazy %1 zostało przerwane, a jego kopii "
                           "bezpieczeństwa %2 już nie ma. Baza jest wyłączona dla użytkowników "
                           "(shutdown), tak jak zostawia ją przerwane rozpakowywanie, więc może być "
                           "niekompletna. Niczego nie zmieniono. Włącz ją poleceniem „gfix -online” "
                           "i sprawdź („%3”): gdy jest cała, następne uruchomienie usunie plik stanu "
                           "%4. Jeśli brakuje w niej danych, odtwórz ją z kopii zapasowej.")
                    .arg(database, copy, check, journal.path()) +
                keptBackupText(record)};
    if (journal.finish())
        return std::nullopt;
    return RepackRecovery{
        RepackOutcome::Untouched, true,
        QStringLiteral("Poprzednie przepakowanie bazy %1 zostało przerwane, a jego kopii "
                       "bezpieczeństwa %2 już nie ma. Baza jest na miejscu i włączona dla "
                       "użytkowników, więc program jej nie zmienił, a tylko usunął nieaktualny plik "
                       "stanu %3. Sprawdź bazę („%4”); jeśli brakuje w niej danych, odtwórz ją z "
                       "kopii zapasowej.")
                .arg(database, copy, journal.path(), check) +
            keptBackupText(record)};
}

RepackRecovery recoverRecord(TIBConfigService &config, RepackJournal &journal,
                             const std::optional<RepackRecord> &earlier, const RepackTarget &target,
                             const LogSink &log)
{
    const QString &database = target.database;
    log(QStringLiteral("Znaleziono ślad przerwanego przepakowania: ") + journal.path());
    deleteCopyBackLeftover(target);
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
    // Only the record can tell: while the engine creates the restore's file,
    // before the restore takes it out of use, its header reads as online.
    if (record.state == RepackRecord::State::Restored) {
        log(QStringLiteral("Usuwanie kopii"));
        deleteSafetyCopy(target, record);
        deleteOwnBackup(record);
        journal.finish();
        // Nothing was put back: the restored database stays, whole.
        return RepackRecovery{
            RepackOutcome::Untouched, true,
            QStringLiteral("Poprzednie przepakowanie bazy %1 zostało przerwane tuż przed końcem. "
                           "Baza była już odtworzona i jest cała; usunięto kopię bezpieczeństwa.")
                .arg(database)};
    }
    if (record.state == RepackRecord::State::Original) {
        const auto header = headerAt(target);
        if (record.shutDownByUs && header && header->shutDown()) {
            try {
                giveBack(config, database, record);
            } catch (const std::exception &e) {
                return RepackRecovery{
                    RepackOutcome::NeedsUser, false,
                    QStringLiteral("Poprzednie przepakowanie bazy %1 zostało przerwane. Baza "
                                   "jest cała, ale pozostała wyłączona dla użytkowników "
                                   "(shutdown) i nie udało się jej włączyć. Uruchom program "
                                   "ponownie albo użyj „gfix -online”.\n\n%2")
                        .arg(database, textOf(e))};
            }
        }
        deleteSafetyCopy(target, record);
        deleteOwnBackup(record);
        journal.finish();
        return RepackRecovery{
            RepackOutcome::Untouched, true,
            QStringLiteral("Poprzednie przepakowanie bazy %1 zostało przerwane, zanim baza "
                           "została zmieniona. Baza jest taka jak przed nim; usunięto pliki "
                           "pomocnicze.")
                .arg(database)};
    }
    // The database file was gone or being restored when the run died.
    const auto copy = target.directory.statOf(safetyCopyName(target));
    if (!copy) {
        if (auto kept = keepWithoutSafetyCopy(journal, record, target))
            return std::move(*kept);
    }
    if (!record.safetyCopyComplete || !copy || copy->st_size != record.originalSize ||
        (record.safetyCopyIdentity && identityOf(*copy) != *record.safetyCopyIdentity))
        return RepackRecovery{
            RepackOutcome::NeedsUser, false,
            QStringLiteral("Poprzednie przepakowanie bazy %1 zostało przerwane, a kopia "
                           "bezpieczeństwa %2 %3. Niczego nie zmieniono. Dane "
                           "mogą być w pliku .fbk z pakowania %4: zachowaj go i poproś administratora "
                           "o rozpakowanie z niego bazy.")
                .arg(database, target.directory.pathOf(safetyCopyName(target)),
                     copy ? QStringLiteral("nie jest kompletna") : QStringLiteral("nie istnieje"),
                     record.backupFile)};
    log(QStringLiteral("Błąd rozpakowywania - odzyskiwanie z kopii."));
    try {
        const QString where = putSafetyCopyBack(config, target, record, log);
        journal.finish();
        return RepackRecovery{
            RepackOutcome::Recovered, true,
            QStringLiteral("Poprzednie przepakowanie bazy %1 zostało przerwane w trakcie "
                           "rozpakowywania. Baza została przywrócona z kopii bezpieczeństwa i "
                           "jest taka jak przed przepakowaniem. %2")
                    .arg(database, where) +
                keptBackupText(record)};
    } catch (const ERepackError &e) {
        return RepackRecovery{e.outcome(), false, e.message()};
    }
}

QString untrustedRecordText(const RepackJournal &journal, const QString &database)
{
    return QStringLiteral("Obok bazy leży plik stanu przepakowania %1, którego nie zapisało przepakowanie "
                          "uruchomione przez tego użytkownika: %2 (właściciel: %3). Program mu nie ufa i "
                          "niczego według niego nie robi. Sprawdź, skąd się wziął, usuń go i spróbuj "
                          "ponownie. %4")
        .arg(journal.path(), journal.untrusted().reason, userName(journal.untrusted().owner),
             untouchedText(database));
}

// Owns the database lock and the undos of the steps done so far. The lock is
// let go before any undo runs: giving the database back goes through the
// engine, which the lock keeps out.
class Guard final {
public:
    explicit Guard(const RepackTarget &target)
        : m_target(target)
    {
    }

    // Empty, or the reason the database cannot be had now (EWOULDBLOCK: in use).
    std::error_code take(const FileIdentity &identity, std::chrono::milliseconds wait = {})
    {
        return lockWhenReleased(m_lock, m_target, identity, wait);
    }
    void release() { m_lock.unlock(); }

    // Run in reverse order by fail(); one that throws ERepackError keeps what
    // is left for the next start and says so.
    void onFailure(std::function<void()> undo) { m_undos.push_back(std::move(undo)); }
    // What an undo could not do and the user must: added to the failure's
    // message, which then needs the user.
    void note(const QString &text) { m_notes += QLatin1Char(' ') + text; }
    // Past the last step that can be undone.
    void committed() { m_undos.clear(); }

    [[noreturn]] void fail(RepackOutcome outcome, const QString &summary, const QString &cause = {})
    {
        release();
        auto undos = std::exchange(m_undos, {});
        for (auto undo = undos.rbegin(); undo != undos.rend(); ++undo) {
            try {
                (*undo)();
            } catch (const ERepackError &e) {
                throw ERepackError(RepackOutcome::NeedsUser, summary + QLatin1Char(' ') + e.summary(),
                                   cause.isEmpty() ? e.cause() : cause);
            }
        }
        if (!m_notes.isEmpty())
            throw ERepackError(RepackOutcome::NeedsUser, summary + std::exchange(m_notes, {}), cause);
        throw ERepackError(outcome, summary, cause);
    }

private:
    const RepackTarget &m_target;
    DatabaseLock m_lock;
    std::vector<std::function<void()>> m_undos;
    QString m_notes;
};

// One repack, as its steps in order (run()); each step that changes anything
// leaves its undo with the guard first.
class RepackSteps final {
public:
    RepackSteps(const RepackServices &services, RepackTarget target, const QString &server,
                const LogSink &log, const RunHooks &hooks)
        : m_services(services)
        , m_target(std::move(target))
        , m_log(log)
        , m_hooks(hooks)
        , m_guard(m_target)
        , m_server(server)
    {
    }

    void run()
    {
        checkDatabaseFirst();
        claimRecord();
        refuseFullShutdown();
        takeDatabase();
        refuseWhatCannotBeRebuilt();
        m_log(QStringLiteral("Tworzenie kopii bazy danych."));
        makeBackupFile();
        reserveSafetyCopy();
        writeRecord();
        stopPoint();
        shutDown();
        if (m_continuation.isEmpty()) {
            makeSafetyCopy();
            logBackupFile();
            backUp();
        } else {
            // The backup writes into the later files too (its garbage collection),
            // which the restore never touches: the copy of the first file is
            // made after it, to match them.
            logBackupFile();
            backUp();
            remeasure();
            makeSafetyCopy();
        }
        syncSafetyCopy();
        deleteDatabase();
        restore();
        finishRestored();
    }

private:
    const QString &database() const { return m_target.database; }

    QString directoryOwner() const
    {
        struct stat st {};
        return ::fstat(m_target.directory.fd(), &st) == 0 ? userName(st.st_uid) : QString();
    }

    // What stands at the safety copy's name. Its owner alone may name the
    // wrong person: a hard link to another's file keeps that file's owner,
    // and whoever may write the directory may have made it.
    QString leftoverText(const struct stat &st) const
    {
        QString text = QStringLiteral("właściciel: %1").arg(userName(st.st_uid));
        if (S_ISLNK(st.st_mode))
            text = QStringLiteral("dowiązanie symboliczne, ") + text;
        else if (S_ISDIR(st.st_mode))
            text = QStringLiteral("katalog, ") + text;
        else if (!S_ISREG(st.st_mode))
            text = QStringLiteral("plik specjalny, ") + text;
        else if (st.st_nlink > 1)
            text += QStringLiteral(", dowiązań twardych: %1 — to ten sam plik, co plik o innej nazwie, więc "
                                   "jego właściciel nie musi być tym, kto go tu położył; w katalogu bazy może "
                                   "pisać użytkownik %2")
                        .arg(st.st_nlink)
                        .arg(directoryOwner());
        return text;
    }

    void copyFailed()
    {
        m_log(QStringLiteral("Nie można utworzyć kopii w katalogu: ") + m_target.directory.path());
    }

    // The database is checked before anything is made beside it, unless a
    // record is there: a run that died after the delete left none to check.
    void checkDatabaseFirst()
    {
        if (!m_target.directory.statOf(RepackJournal::pathFor(m_target.name)))
            m_database = checkDatabase(m_target);
    }

    // The record beside the database, or the recovery of a dead run's.
    void claimRecord()
    {
        RepackJournal::Claim claim{};
        std::optional<RepackRecord> earlier;
        const std::error_code error =
            m_journal.claim(m_target.directory, m_target.name, database(), claim, earlier);
        if (error || claim == RepackJournal::Claim::Untrusted) {
            if (!m_database) {
                try {
                    m_database = checkDatabase(m_target);
                } catch (const std::exception &) {
                }
            }
            if (m_database) {
                m_continuation = continuationFiles(m_database->header);
                m_log(sizeLine(allFilesSize()));
                m_log(QStringLiteral("Tworzenie kopii bazy danych."));
                copyFailed();
            }
            if (error)
                throw ERepackError(
                    RepackOutcome::Refused,
                    QStringLiteral("Nie można zapisać pliku stanu przepakowania %1 obok bazy. "
                                   "Sprawdź prawa do katalogu bazy (należy do użytkownika %2) i "
                                   "wolne miejsce. %3")
                        .arg(RepackJournal::pathFor(database()), directoryOwner(), untouchedText(database())),
                    systemText(error));
            throw ERepackError(RepackOutcome::NeedsUser, untrustedRecordText(m_journal, database()));
        }
        if (claim == RepackJournal::Claim::Busy)
            throw ERepackError(
                RepackOutcome::Refused,
                QStringLiteral("Baza danych %1 jest właśnie przepakowywana w innym oknie lub programie. "
                               "Poczekaj, aż tamto przepakowanie się skończy.")
                    .arg(database()));
        if (claim == RepackJournal::Claim::Stale) {
            const auto recovery = recoverRecord(m_services.config, m_journal, earlier, m_target, m_log);
            throw ERepackError(recovery.outcome,
                               recovery.message + (recovery.databaseWhole
                                                       ? QStringLiteral(" Uruchom przepakowanie ponownie.")
                                                       : QString()));
        }
        m_guard.onFailure([this] { m_journal.finish(); });
        if (!m_database) {
            try {
                m_database = checkDatabase(m_target);
            } catch (const std::exception &) {
                m_journal.finish();
                throw;
            }
        }
        m_continuation = continuationFiles(m_database->header);
        m_record.database = database();
        m_record.safetyCopy = m_target.directory.pathOf(safetyCopyName(m_target));
        m_record.originalSize = m_database->size;
        m_record.shutdownBefore = static_cast<std::uint16_t>(m_database->header.shutdown());
    }

    // Neither a backup nor a restore attaches to a database in full shutdown.
    void refuseFullShutdown()
    {
        if (m_database->header.shutdown() == DatabaseHeader::Shutdown::Full)
            m_guard.fail(
                RepackOutcome::Refused,
                QStringLiteral("Baza danych %1 jest wyłączona przez administratora (full shutdown), a w "
                               "tym stanie serwer nie spakuje jej do pliku .fbk. Włącz ją poleceniem "
                               "„gfix -online single” (albo „gfix -online”) i spróbuj ponownie. %2")
                    .arg(database(), untouchedText(database())));
    }

    // Nobody has the database open; the first log lines.
    void takeDatabase()
    {
        if (const std::error_code error = m_guard.take(m_database->identity)) {
            if (error == std::errc::operation_would_block)
                m_guard.fail(RepackOutcome::Refused,
                             inUseText(database(), lockHoldersOf(m_database->identity)));
            m_guard.fail(RepackOutcome::Refused,
                         QStringLiteral("Plik bazy danych %1 został podmieniony w trakcie przepakowania. %2")
                             .arg(database(), untouchedText(database())),
                         systemText(error));
        }
        m_log(sizeLine(allFilesSize()));
        if (!m_continuation.isEmpty())
            m_log(QStringLiteral("Baza składa się z %1 plików: %2, %3.")
                      .arg(m_continuation.size() + 1)
                      .arg(database(), m_continuation.join(QStringLiteral(", "))));
        if (const auto leftover = m_target.directory.statOf(safetyCopyName(m_target))) {
            m_log(QStringLiteral("Tworzenie kopii bazy danych."));
            copyFailed();
            m_guard.fail(
                RepackOutcome::NeedsUser,
                QStringLiteral("Obok bazy leży kopia bezpieczeństwa z wcześniejszego przepakowania: %1 "
                               "(%2). Sprawdź, czy baza działa poprawnie, a potem usuń tę "
                               "kopię (albo przenieś ją w inne miejsce) i spróbuj ponownie. %3")
                    .arg(m_record.safetyCopy, leftoverText(*leftover), untouchedText(database())));
        }
    }

    void makeBackupFile()
    {
        std::error_code error;
        const auto made = ::makeBackupFile(repackNamesFor(m_target.name, QString()).backupFile,
                                           m_database->metadata, !m_server.isEmpty(), error);
        if (!made) {
            m_guard.fail(RepackOutcome::Refused,
                         QStringLiteral("Nie można utworzyć pliku .fbk do pakowania w katalogu %1. %2")
                             .arg(TempDirectory(), untouchedText(database())),
                         systemText(error));
        }
        m_record.backupFile = made->path;
        m_record.backupIdentity = made->identity;
        m_guard.onFailure([this] { deleteOwnBackup(m_record); });
    }

    void writeRecord()
    {
        // A database an administrator shut down single or full is out of everyone's use already.
        const auto before = m_database->header.shutdown();
        m_record.shutDownByUs =
            before == DatabaseHeader::Shutdown::None || before == DatabaseHeader::Shutdown::Multi;
        if (m_record.shutDownByUs) {
            // Written before the shutdown: a run that dies right after it must give the database back.
            m_guard.onFailure([this] {
                // Moved away or replaced during the run: the engine takes names
                // only, so the file cannot be given back where it now is.
                const auto named = m_target.directory.statOf(m_target.name);
                if (!named || identityOf(*named) != m_database->identity) {
                    const auto moved = readDatabaseHeader(m_database->fd.get());
                    if (moved && moved->shutDown())
                        m_guard.note(movedAwayText());
                    return;
                }
                const auto header = headerAt(m_target);
                if (!header || !header->shutDown())
                    return;
                try {
                    giveBack(m_services.config, database(), m_record);
                } catch (const std::exception &e) {
                    // Kept, so that the next start tries again.
                    throw ERepackError(RepackOutcome::NeedsUser,
                                       QStringLiteral("Baza danych %1 jest cała, ale pozostała wyłączona dla "
                                                      "użytkowników (shutdown); uruchom program ponownie "
                                                      "albo włącz ją poleceniem „gfix -online”.")
                                           .arg(database()),
                                       textOf(e));
                }
            });
        }
        write(RepackRecord::State::Original);
    }

    // Where the database's file went when its name was taken from it during the run.
    QString movedAwayText() const
    {
        const QString now = QFile::symLinkTarget(QStringLiteral("/proc/self/fd/%1").arg(m_database->fd.get()));
        return QStringLiteral("Program nie mógł z powrotem włączyć bazy dla użytkowników, bo jej plik nie ma już "
                              "nazwy %1. Dane są całe w tym pliku%2, wyłączonym (shutdown): przenieś go z powrotem "
                              "na miejsce i włącz poleceniem „gfix -online”.")
            .arg(database(), now.isEmpty()                                ? QString()
                             : now.endsWith(QLatin1String(" (deleted)")) ? QStringLiteral(" (nie ma on już nazwy)")
                                                                          : QStringLiteral(" (teraz: %1)").arg(now));
    }

    void write(RepackRecord::State state)
    {
        m_record.state = state;
        if (const std::error_code error = writeJournal())
            m_guard.fail(RepackOutcome::Untouched,
                         QStringLiteral("Nie można zapisać pliku stanu przepakowania %1. %2")
                             .arg(m_journal.path(), untouchedText(database())),
                         systemText(error));
    }

    std::error_code writeJournal()
    {
        std::error_code error = m_journal.write(m_record);
        if (!error && m_hooks.recordWritten)
            error = m_hooks.recordWritten(m_record.state);
        return error;
    }

    void stopPoint()
    {
        if (!m_hooks.stop.stop_requested())
            return;
        try {
            m_guard.fail(RepackOutcome::Untouched,
                         QStringLiteral("Przepakowanie przerwano na żądanie. %1").arg(untouchedText(database())));
        } catch (ERepackError &e) {
            // An undo that failed on the way is the user's to look at.
            if (e.outcome() == RepackOutcome::Untouched)
                e.markStopped();
            throw;
        }
    }

    // Called inside the handler of `e`. `damaged`: what to say when the server
    // found the file damaged.
    void serverFailure(const std::exception &e, const QString &what, const QString &damaged = {})
    {
        const auto *server = dynamic_cast<const EIBError *>(&e);
        if (server && meansInUse(*server))
            m_guard.fail(RepackOutcome::Untouched, inUseText(database(), lockHoldersOf(m_database->identity)), textOf(e));
        if (!damaged.isEmpty() && meansDamagedFile(std::current_exception(), database()))
            m_guard.fail(RepackOutcome::Untouched, damaged + QLatin1Char(' ') + untouchedText(database()),
                         textOf(e));
        m_guard.fail(RepackOutcome::Untouched, what + QLatin1Char(' ') + untouchedText(database()),
                     textOf(e));
    }

    // The engine is handed the database's name, not a descriptor: that name
    // must still be the file the run checked and locked, never a link or
    // another file swapped in since.
    void requireSameFile(RepackOutcome outcome)
    {
        const auto named = m_target.directory.statOf(m_target.name);
        if (!named || !S_ISREG(named->st_mode) || identityOf(*named) != m_database->identity)
            m_guard.fail(outcome,
                         QStringLiteral("Plik bazy danych %1 został podmieniony w trakcie przepakowania. %2")
                             .arg(database(), untouchedText(database())));
    }

    // Out of use for everyone else from here until the restored database is in place.
    void shutDown()
    {
        m_guard.release();
        requireSameFile(RepackOutcome::Untouched);
        if (m_record.shutDownByUs) {
            try {
                ::shutDown(m_services.config, database());
            } catch (const std::exception &e) {
                // The shutdown is the run's first attachment: on system pages it cannot read,
                // nothing that goes through the server (the repair neither) gets further.
                serverFailure(
                    e, QStringLiteral("Nie udało się zamknąć bazy dla innych użytkowników."),
                    QStringLiteral("Plik bazy danych %1 jest zbyt uszkodzony, by go przepakować: serwer "
                                   "Firebird nie może go nawet otworzyć. Przepakowanie odbudowuje bazę z "
                                   "tego, co serwer odczyta, więc tu nie pomoże, a naprawa też nie, bo "
                                   "otwiera plik tak samo. Odtwórz bazę z kopii zapasowej.")
                        .arg(database()));
            }
        }
        // While we hold the lock no engine can open the file, so the copy is of a still file.
        // A server lets go of the file a moment after its answer has crossed the network.
        if (m_guard.take(m_database->identity, std::chrono::seconds(2)))
            m_guard.fail(RepackOutcome::Untouched, inUseText(database(), lockHoldersOf(m_database->identity)));
    }

    [[noreturn]] void safetyCopyFailed(const std::error_code &error)
    {
        copyFailed();
        const std::int64_t megabytes = (m_database->size + (std::int64_t(1) << 20) - 1) >> 20;
        m_guard.fail(
            RepackOutcome::Untouched,
            QStringLiteral("Nie udało się utworzyć kopii bezpieczeństwa %1%2. %3")
                .arg(m_record.safetyCopy,
                     error == std::errc::no_space_on_device
                         ? QStringLiteral(": brak miejsca na dysku. Zwolnij co najmniej %1 MB").arg(megabytes)
                         : QString(),
                     untouchedText(database())),
            systemText(error));
    }

    // The safety copy's file, made before the record that names it (by
    // inode) and without a name until it is whole: a run that dies before
    // leaves nothing, one that dies after leaves a copy the record names.
    void reserveSafetyCopy()
    {
        m_copy = Fd(::openat(m_target.directory.fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        m_copyUnnamed = m_copy.valid();
        if (!m_copyUnnamed && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
            m_copy = m_target.directory.openFile(safetyCopyName(m_target), O_RDWR | O_CREAT | O_EXCL, 0600);
        struct stat st {};
        if (!m_copy.valid() || ::fstat(m_copy.get(), &st) != 0)
            safetyCopyFailed({errno, std::generic_category()});
        m_record.safetyCopyIdentity = identityOf(st);
        m_guard.onFailure([this] { deleteSafetyCopy(m_target, m_record); });
    }

    void makeSafetyCopy()
    {
        const auto reportCopy = [&](std::int64_t copied) {
            if (m_hooks.progress)
                m_hooks.progress({RunProgress::Step::Copy, copied, m_database->size});
        };
        std::error_code error;
        if (::lseek(m_database->fd.get(), 0, SEEK_SET) != 0)
            error = {errno, std::generic_category()};
        if (!error)
            error = copyContents(m_database->fd.get(), m_copy.get(), reportCopy);
        if (!error) {
            // Readable by whom the database is, and put back with all of its rights.
            applyMetadata(m_copy.get(), m_database->metadata);
            // Written back to disk while the backup runs; waited for before the database goes.
            if (::sync_file_range(m_copy.get(), 0, 0, SYNC_FILE_RANGE_WRITE) != 0 && errno != ESPIPE &&
                errno != EINVAL)
                error = {errno, std::generic_category()};
        }
        if (!error && m_copyUnnamed) {
            // Never over a file that appeared meanwhile.
            const QByteArray procPath = "/proc/self/fd/" + QByteArray::number(m_copy.get());
            if (::linkat(AT_FDCWD, procPath.constData(), m_target.directory.fd(),
                         QFile::encodeName(safetyCopyName(m_target)).constData(), AT_SYMLINK_FOLLOW) != 0)
                error = {errno, std::generic_category()};
        }
        if (!error && ::close(m_copy.release()) != 0)
            error = {errno, std::generic_category()};
        if (error)
            safetyCopyFailed(error);
    }

    void logBackupFile() { m_log(QStringLiteral("Pakowanie do: ") + m_record.backupFile); }

    // The first file as the backup left it.
    void remeasure()
    {
        struct stat st {};
        if (::fstat(m_database->fd.get(), &st) != 0)
            safetyCopyFailed({errno, std::generic_category()});
        m_database->size = static_cast<std::int64_t>(st.st_size);
        m_record.originalSize = m_database->size;
    }

    // Every file of the database, for the size line.
    std::int64_t allFilesSize() const
    {
        std::int64_t size = m_database->size;
        for (const QString &file : m_continuation)
            size += existingFileSize(file).value_or(0);
        return size;
    }

    void backUp()
    {
        stopPoint();
        m_services.backup.DatabaseName = database();
        m_services.backup.BackupFile = QStringList{m_record.backupFile};
        m_guard.release();
        requireSameFile(RepackOutcome::Untouched);
        learnOwner();
        try {
            runToEnd(
                m_services.backup, [&] { m_services.backup.ServiceStart(); },
                [&] {
                    if (m_hooks.progress)
                        m_hooks.progress({RunProgress::Step::Backup,
                                          existingFileSize(m_record.backupFile).value_or(0),
                                          m_database->size});
                });
        } catch (const std::exception &e) {
            // A backup stops at the first record of a transaction prepared by a two-phase commit
            // whose program never finished it: the data of such a record is neither in nor out.
            const auto *server = dynamic_cast<const EIBInterBaseError *>(&e);
            if ((server && server->hasCode(isc_rec_in_limbo)) || textOf(e).contains(QLatin1String("stuck in limbo")))
                m_guard.fail(
                    RepackOutcome::Untouched,
                    QStringLiteral("Kopia zapasowa bazy nie powstała: w bazie są zawieszone transakcje "
                                   "(rozpoczęte w kilku bazach naraz i nigdy nie dokończone), a ich zmian "
                                   "nie da się ani zachować, ani pominąć. Najpierw je rozstrzygnij: wypisz "
                                   "je („naprawa --repair --limbo %1”; w oknie: opcja „Zawieszone "
                                   "transakcje”), a potem zatwierdź albo wycofaj każdą poleceniem „gfix "
                                   "-commit NUMER %1” lub „gfix -rollback NUMER %1” i uruchom przepakowanie "
                                   "ponownie. %2")
                        .arg(shellWord(database()), untouchedText(database())),
                    textOf(e));
            serverFailure(
                e, QStringLiteral("Pakowanie bazy do pliku .fbk nie powiodło się."),
                QStringLiteral("Plik bazy danych %1 jest uszkodzony: pakowanie zatrzymało się na "
                               "uszkodzonej stronie, więc przepakowanie nie może odbudować bazy. Najpierw "
                               "uruchom naprawę (naprawa --repair --mend --ignore-checksums %2; w oknie: "
                               "opcje „Naprawiaj” i „Ignoruj sumy kontrolne” w panelu „Zaawansowane”), a "
                               "potem przepakowanie ponownie. Jeśli pakowanie znów się nie uda, odtwórz bazę "
                               "z kopii zapasowej.")
                    .arg(database(), shellWord(database())));
        }
        // The database is only deleted while nobody has it, again.
        if (m_guard.take(m_database->identity, std::chrono::seconds(2)))
            m_guard.fail(RepackOutcome::Untouched, inUseText(database(), lockHoldersOf(m_database->identity)));
        // ... and with a whole backup of our own to restore it from.
        if (fileIdentityOf(m_record.backupFile) != m_record.backupIdentity ||
            existingFileSize(m_record.backupFile).value_or(0) <= 0)
            m_guard.fail(RepackOutcome::Untouched,
                         QStringLiteral("Plik .fbk z pakowania nie został zapisany: %1. %2")
                             .arg(m_record.backupFile, untouchedText(database())));
        stopPoint();
    }

    // A restore makes its user the database's owner. This machine's engine
    // takes a user's name without a password, so there the restore runs as
    // the recorded owner; through a server the credentials decide, and the
    // log says so before the restore when the owner will change.
    void learnOwner()
    {
        const QString user = credentialsInParams(m_services.restore.Params()).user;
        const std::optional<QString> owner = m_services.backup.DatabaseOwner(database());
        if (!owner || owner->isEmpty() || owner->compare(user, Qt::CaseInsensitive) == 0)
            return;
        if (m_server.isEmpty()) {
            m_owner = *owner;
            m_log(QStringLiteral("Właściciel bazy: %1 (pozostanie nim po przepakowaniu).").arg(*owner));
            return;
        }
        m_log(QStringLiteral("Uwaga: właścicielem bazy jest %1, a serwer odtworzy ją jako użytkownik %2, który "
                             "stanie się jej właścicielem. Aby właściciel pozostał, przepakuj bazę jako %1 "
                             "(ISC_USER=%1) albo bez serwera.")
                  .arg(*owner, user.isEmpty() ? QStringLiteral("SYSDBA") : user));
    }

    // What the restore cannot rebuild, read from the metadata over an
    // attachment of the run's own, which the run's lock would keep out:
    // refused before anything is made or shut down.
    void refuseWhatCannotBeRebuilt()
    {
        m_guard.release();
        const QString refusal = whatCannotBeRebuilt();
        // The attachment lets go of the file a moment after it ends.
        if (m_guard.take(m_database->identity, std::chrono::seconds(2)))
            m_guard.fail(RepackOutcome::Refused, inUseText(database(), lockHoldersOf(m_database->identity)));
        if (!refusal.isEmpty())
            m_guard.fail(RepackOutcome::Refused, refusal + QLatin1Char(' ') + untouchedText(database()));
    }

    QString whatCannotBeRebuilt()
    {
        // The restore creates a shadow's file afresh and stops on the one the
        // database still has, after the database was deleted.
        const std::optional<QString> shadows = m_services.backup.DatabaseShadows(database());
        if (shadows && !shadows->isEmpty())
            return QStringLiteral("Baza danych %1 ma cień (shadow) w pliku %2, a rozpakowanie zakłada plik "
                                  "cienia od nowa, więc przepakowanie nie może odbudować tej bazy z cieniem. "
                                  "Usuń cień (w isql: DROP SHADOW numer; numery cieni są w tabeli RDB$FILES), "
                                  "przepakuj bazę i utwórz cień ponownie (CREATE SHADOW numer '%2', po "
                                  "usunięciu starego pliku cienia).")
                .arg(database(), *shadows);
        // The engine's key limit is a quarter of the page less 9 bytes: an
        // index made on larger pages may not fit the restore's smaller ones.
        const int pageSize = m_services.restore.PageSize;
        if (pageSize <= 0 || pageSize >= m_database->header.pageSize)
            return {};
        const std::optional<QString> wide = m_services.backup.DatabaseWideIndex(database(), pageSize / 4 - 9);
        if (!wide || wide->isEmpty())
            return {};
        return QStringLiteral("Klucz indeksu %1 ma co najmniej %2 bajtów, a na stronach po %3 bajtów, na których "
                              "przepakowanie odbudowuje bazę, mieści się najwyżej %4, więc przepakowanie nie może "
                              "odbudować tej bazy. Indeks trzeba zmienić (węższe kolumny) albo bazy nie "
                              "przepakowywać.")
            .arg(wide->section(QLatin1Char(' '), 0, -2), wide->section(QLatin1Char(' '), -1))
            .arg(pageSize)
            .arg(pageSize / 4 - 9);
    }

    void syncSafetyCopy()
    {
        const Fd copy = m_target.directory.openFile(safetyCopyName(m_target), O_RDONLY);
        struct stat st {};
        std::error_code error;
        if (!copy.valid() || ::fstat(copy.get(), &st) != 0 || identityOf(st) != m_record.safetyCopyIdentity ||
            ::fsync(copy.get()) != 0)
            error = {errno ? errno : EEXIST, std::generic_category()};
        if (!error)
            error = m_target.directory.sync();
        if (error)
            m_guard.fail(RepackOutcome::Untouched,
                         QStringLiteral("Nie udało się zapisać kopii bezpieczeństwa %1 na dysku. %2")
                             .arg(m_record.safetyCopy, untouchedText(database())),
                         systemText(error));
    }

    void deleteDatabase()
    {
        // Should the record not be written, or the delete fail: the database is
        // still the original, and no record may say otherwise once it is back in use.
        m_guard.onFailure([this] {
            m_record.state = RepackRecord::State::Original;
            if (!writeJournal() || !m_journal.finish())
                return;
            throw ERepackError(
                RepackOutcome::NeedsUser,
                QStringLiteral("Plik stanu przepakowania %1 nie dał się poprawić ani usunąć, więc "
                               "baza %2 (cała) pozostała wyłączona dla użytkowników. Uruchom "
                               "program ponownie, gdy dysk znów będzie zapisywalny.")
                    .arg(m_journal.path(), database()));
        });
        // From here the safety copy is what the data comes back from.
        m_record.safetyCopyComplete = true;
        write(RepackRecord::State::Restoring);
        if (const std::error_code error = m_target.directory.removeIf(m_target.name, m_database->identity))
            m_guard.fail(RepackOutcome::Untouched,
                         QStringLiteral("Nie można usunąć pliku bazy przed rozpakowaniem. %1")
                             .arg(untouchedText(database())),
                         systemText(error));
        m_guard.committed();
        m_guard.release();
        m_database->fd.reset();
    }

    void restore()
    {
        m_log(QStringLiteral("Rozpakowywanie..."));
        m_services.restore.DatabaseName = QStringList{database()};
        m_services.restore.BackupFile = QStringList{m_record.backupFile};
        QString failure;
        // As the owner (with no password: this engine asks for none); the run's credentials after it.
        struct Restorer {
            TIBRestoreService &restore;
            const QStringList params = restore.Params();
            ~Restorer() { restore.setParams(params); }
        } restorer{m_services.restore};
        if (!m_owner.isEmpty())
            m_services.restore.setParams(paramsFor({m_owner, QString()}));
        QString output;
        try {
            // The engine reads the backup by name: only the file the backup wrote.
            if (fileIdentityOf(m_record.backupFile) != m_record.backupIdentity)
                throw std::runtime_error("the backup file is no longer the one the backup wrote");
            // On this machine's engine the restore is the run's longest step, and bound by the processor.
            std::optional<ProcessorPin> onOneProcessor;
            if (m_server.isEmpty())
                onOneProcessor.emplace();
            runToEnd(
                m_services.restore, [&] { m_services.restore.ServiceStart(); },
                [&] {
                    if (m_hooks.progress)
                        m_hooks.progress({RunProgress::Step::Restore,
                                          existingFileSize(database()).value_or(0), m_database->size});
                },
                &output);
        } catch (const std::exception &e) {
            failure = textOf(e);
        }
        m_restored = m_target.directory.openFile(m_target.name, O_RDONLY | O_NONBLOCK);
        struct stat st {};
        const auto header = m_restored.valid() ? readDatabaseHeader(m_restored.get()) : std::nullopt;
        if (failure.isEmpty() && header && !header->shutDown() && ::fstat(m_restored.get(), &st) == 0 &&
            S_ISREG(st.st_mode) && st.st_nlink == 1)
            return;
        m_restored.reset();
        m_log(QStringLiteral("Błąd rozpakowywania - odzyskiwanie z kopii."));
        const QString where = putSafetyCopyBack(m_services.config, m_target, m_record, m_log);
        m_journal.finish();
        m_log(QStringLiteral("Koniec."));
        throw ERepackError(
            RepackOutcome::Recovered,
            QStringLiteral("Rozpakowanie bazy %1 nie powiodło się. Baza została przywrócona z kopii "
                           "bezpieczeństwa i jest taka jak przed przepakowaniem. %2 Plik .fbk z "
                           "pakowania pozostał w %3; z niego można odtworzyć bazę ręcznie, np. z większymi "
                           "stronami. Usuń go, gdy nie będzie potrzebny.")
                    .arg(database(), where, m_record.backupFile) +
                restoreFailureCause(failure + QLatin1Char('\n') + output, database()),
            failure.isEmpty() ? output.trimmed() : failure);
    }

    void finishRestored()
    {
        if (m_hooks.restoredOpened)
            m_hooks.restoredOpened();
        applyMetadata(m_restored.get(), m_database->metadata);
        QString notes;
        try {
            // Through the engine by name: only while the name is still the restored file.
            struct stat restored {};
            const auto named = m_target.directory.statOf(m_target.name);
            if (m_record.shutdownBefore != 0 && (::fstat(m_restored.get(), &restored) != 0 || !named ||
                                                 identityOf(*named) != identityOf(restored)))
                throw std::runtime_error("the restored file is no longer at the database's name");
            giveShutdownBack(m_services.config, database(), m_record.shutdownBefore);
        } catch (const std::exception &e) {
            const auto mode = static_cast<DatabaseHeader::Shutdown>(m_record.shutdownBefore);
            const QString modeWord = mode == DatabaseHeader::Shutdown::Multi  ? QStringLiteral("multi")
                                     : mode == DatabaseHeader::Shutdown::Full ? QStringLiteral("full")
                                                                              : QStringLiteral("single");
            notes = QStringLiteral("Baza %1 została przepakowana, ale nie udało się jej z powrotem wyłączyć "
                                   "(shutdown), jak była przed przepakowaniem; zrób to poleceniem "
                                   "„gfix -shut %2 -force 0 %3”.")
                        .arg(database(), modeWord, shellWord(database()));
            m_log(notes + QLatin1Char(' ') + textOf(e));
        }
        m_record.state = RepackRecord::State::Restored;
        if (writeJournal() && m_journal.finish()) {
            // A "restoring" record may still be on disk: the database must not be in use beside it.
            try {
                ::shutDown(m_services.config, database());
            } catch (const std::exception &) {
            }
            throw ERepackError(
                RepackOutcome::NeedsUser,
                QStringLiteral(
                    "Baza %1 została przepakowana, ale nie udało się zapisać ani usunąć pliku stanu "
                    "%2, więc baza została wyłączona dla użytkowników, a kopia bezpieczeństwa %3 "
                    "zachowana. Gdy dysk znów będzie zapisywalny, uruchom program ponownie.")
                    .arg(database(), m_journal.path(), m_record.safetyCopy));
        }
        // Firebird's restore writes a read-only database without the reserve of room on its pages.
        const auto restoredHeader = readDatabaseHeader(m_restored.get());
        if (restoredHeader && restoredHeader->readOnly() && restoredHeader->noReserve() &&
            !m_database->header.noReserve())
            m_log(QStringLiteral("Baza jest tylko do odczytu, więc Firebird odtworzył ją bez rezerwy miejsca na "
                                 "stronach danych („no reserve”). Przed zmianami w bazie przywróć rezerwę: "
                                 "gfix -mode read_write, potem gfix -use reserve."));
        m_log(QStringLiteral("Usuwanie kopii"));
        deleteSafetyCopy(m_target, m_record);
        // A whole repacked database makes the backup one copy too many.
        const bool backupRemoved = deleteOwnBackup(m_record);
        m_journal.finish();
        struct stat st {};
        m_log(sizeLine(::fstat(m_restored.get(), &st) == 0 ? static_cast<std::int64_t>(st.st_size)
                                                           : FileSizeInBytes(database())));
        // The log named it at "Pakowanie do: "; nobody should look for it there.
        if (backupRemoved)
            m_log(QStringLiteral("Usunięto plik pakowania: ") + m_record.backupFile);
        if (!m_continuation.isEmpty())
            m_log(QStringLiteral("Baza %1 jest teraz jednym plikiem. Pliki %2 nie są już jej częścią i "
                                 "pozostały bez zmian; usuń je, gdy upewnisz się, że baza działa poprawnie.")
                      .arg(database(), m_continuation.join(QStringLiteral(", "))));
        m_log(QStringLiteral("Koniec."));
        if (!notes.isEmpty())
            throw ERepackError(RepackOutcome::NeedsUser, notes);
    }

    const RepackServices &m_services;
    RepackTarget m_target;
    const LogSink &m_log;
    const RunHooks &m_hooks;
    Guard m_guard;
    QString m_server;
    RepackJournal m_journal;
    RepackRecord m_record;
    std::optional<CheckedDatabase> m_database;
    Fd m_restored;
    QString m_owner; // the restore's user when it is not the run's
    Fd m_copy;
    bool m_copyUnnamed = false;
    QStringList m_continuation; // the database's later files, when it has several
};

// The target of a recovery; nothing when the path cannot name a database.
std::optional<RepackTarget> recoveryTarget(const QString &databasePath)
{
    try {
        return repackTargetFor(databasePath);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

} // namespace

bool interruptedRepackFound(const QString &databasePath)
{
    const auto target = recoveryTarget(databasePath);
    return target && target->directory.statOf(RepackJournal::pathFor(target->name)).has_value();
}

std::optional<RepackRecovery> recoverInterruptedRepack(TIBConfigService &config, const QString &databasePath,
                                                       const LogSink &log)
{
    const auto target = recoveryTarget(databasePath);
    if (!target || !target->directory.statOf(RepackJournal::pathFor(target->name)))
        return std::nullopt;
    // The record is of this machine's file, which a server elsewhere does not have.
    if (config.Protocol() != TProtocol::Local && !isThisMachine(serverHost(config.ServerName())))
        return std::nullopt;
    const ServerRoute route({&config}, target->database, log);
    RepackJournal journal;
    RepackJournal::Claim claim{};
    std::optional<RepackRecord> earlier;
    if (journal.claim(target->directory, target->name, target->database, claim, earlier))
        return std::nullopt;
    if (claim == RepackJournal::Claim::Untrusted)
        return RepackRecovery{RepackOutcome::NeedsUser, false,
                              untrustedRecordText(journal, target->database)};
    if (claim != RepackJournal::Claim::Stale)
        return std::nullopt;
    return recoverRecord(config, journal, earlier, *target, log);
}

void runRepack(const RepackServices &services, const QString &databasePath, const LogSink &log,
               const RunHooks &hooks)
{
    // The path as it comes back from the server's encoding: every step names the same file.
    const QString path = repackNamesFor(databasePath, TempDirectory()).database;
    refuseUnusablePath(path);
    const ServerRoute route({&services.backup, &services.restore, &services.config}, path, log);
    // A server's file of the same path on another machine is not this machine's to look at.
    if (!route.server().isEmpty() &&
        requireServerSharesFile(services.config, route.server(), path) == SharedFile::InUse)
        throw ERepackError(RepackOutcome::Refused,
                           inUseText(path, fileIdentityOf(path) ? lockHoldersOf(*fileIdentityOf(path)) : QStringList{}));
    RepackTarget target = repackTargetFor(path);
    refuseUnusableNames(target.database);
    RepackSteps(services, std::move(target), route.server(), log, hooks).run();
}
