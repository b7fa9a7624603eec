/*
 * Checks a database path before a repack and pins down the file it names. refuseUnusablePath
 * rejects paths that no engine or name built from them could use, and refuseOddFile adds
 * stat-based refusals for link loops, non-regular files and truncated Firebird files, while
 * leaving missing files to the engine. repackTargetFor resolves a symbolic link at the final name
 * and the real directory, opens that directory and keeps the bare name in it. checkDatabase then
 * works only through that directory handle: it opens the file without blocking and confirms that
 * the named entry and the descriptor are one file. It also refuses hard links, non-Firebird,
 * truncated and nbackup-locked files. Refusals leave as ERepackError with Refused, and system
 * failures as EInOutError.
 */
#include "RepackTarget.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "FileWork.h"
#include "InOutError.h"
#include "RepackError.h"
#include "RepackNames.h"
#include "Text.h"
#include "UserMessage.h"

namespace {

// Every refusal ends with the text saying the database was left untouched; it never returns.
[[noreturn]] void refuse(const QString &summary, const QString &database)
{
    throw ERepackError(RepackOutcome::Refused, summary + QLatin1Char(' ') + untouchedText(database));
}

// realpath resolves every link and relative part into a PATH_MAX buffer; on failure errno goes to
// `error` so callers can tell a loop (ELOOP) from other causes.
std::optional<QString> realPath(const QString &path, int &error)
{
    char resolved[PATH_MAX];
    if (::realpath(QFile::encodeName(path).constData(), resolved) == nullptr) {
        error = errno;
        return std::nullopt;
    }
    return QFile::decodeName(resolved);
}

[[noreturn]] void refuseLoop(const QString &path)
{
    refuse(QStringLiteral("Ścieżka %1 prowadzi przez pętlę dowiązań symbolicznych i nie wskazuje żadnego "
                          "pliku. Popraw dowiązania albo podaj ścieżkę samego pliku bazy.")
               .arg(path),
           path);
}

// Picks the Polish noun for the refusal; whatever the first four tests miss falls to the generic
// special-file word.
QString kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("katalogiem");
    if (S_ISFIFO(mode))
        return QStringLiteral("potokiem (FIFO)");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("urządzeniem");
    if (S_ISSOCK(mode))
        return QStringLiteral("gniazdem");
    return QStringLiteral("plikiem specjalnym");
}

[[noreturn]] void refuseKind(const QString &path, mode_t mode)
{
    refuse(QStringLiteral("%1 nie jest plikiem bazy danych, tylko %2. Program pracuje tylko na zwykłym pliku "
                          "bazy Firebird.")
               .arg(path, kindOf(mode)),
           path);
}

// A database file shorter than its own pages: the engine would write into it
// and make it worse.
[[noreturn]] void refuseTruncated(const QString &database)
{
    refuse(QStringLiteral("Plik bazy danych %1 jest niepełny (obcięty): jest krótszy, niż wynika z jego "
                          "własnego spisu stron, więc brakuje w nim części danych. Ani naprawa, ani "
                          "przepakowanie go nie uzupełnią, a serwer Firebird pisałby w nim dalej. Sprawdź, "
                          "czy to cały plik (na przykład czy kopiowanie się skończyło), albo odtwórz bazę z "
                          "kopii zapasowej.")
               .arg(database),
           database);
}

} // namespace

void refuseOddFile(const QString &databasePath)
{
    refuseUnusablePath(databasePath);
    struct stat st {};
    // stat follows links, so a loop shows here as ELOOP; any other failure, a missing file
    // included, returns without refusing.
    if (::stat(QFile::encodeName(databasePath).constData(), &st) != 0) {
        if (errno == ELOOP)
            refuseLoop(databasePath);
        return;
    }
    if (!S_ISREG(st.st_mode))
        refuseKind(databasePath, st.st_mode);
    // What is no Firebird file is left to the engine's own words.
    const Fd fd(::open(QFile::encodeName(databasePath).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat opened {};
    // fstat repeats the regular-file test on what was really opened; failing to open, or finding
    // another kind, gives up quietly instead of refusing.
    if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
        return;
    const auto header = readDatabaseHeader(fd.get());
    // Only a header recognised as Firebird is measured against its own pages; any other file
    // passes.
    if (header && header->firebird && truncatedDatabase(fd.get(), opened.st_size, *header))
        refuseTruncated(databasePath);
}

void refuseUnusablePath(const QString &databasePath)
{
    // Each UTF-16 unit is tested: below 0x20 or DEL is a control character, and U+FFFD is what
    // decoding leaves for bytes not in the file system's encoding.
    for (const QChar c : databasePath) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            refuse(QStringLiteral("Ścieżka bazy danych zawiera znak sterujący (na przykład znak o kodzie 0), "
                                  "więc nie wskazuje pliku bazy. Popraw ją (także w pliku mevix.ini)."),
                   databasePath);
        if (c == QChar::ReplacementCharacter)
            refuse(QStringLiteral("Ścieżka bazy danych %1 nie jest zapisana w kodowaniu UTF-8, którego "
                                  "używa serwer Firebird. Zmień nazwę pliku lub katalogu.")
                       .arg(databasePath),
                   databasePath);
    }
}

RepackTarget repackTargetFor(const QString &databasePath)
{
    refuseUnusablePath(databasePath);
    // The run's own measurement gives the missing or empty path its usual text.
    if (databasePath.isEmpty())
        FileSizeInBytes(databasePath);
    // absoluteFilePath only prefixes the working directory; it resolves no links.
    QString absolute = QFileInfo(databasePath).absoluteFilePath();
    struct stat st {};
    // lstat looks at the final name only; links inside the directory part are resolved by the
    // realPath of the directory below.
    if (::lstat(QFile::encodeName(absolute).constData(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // A symbolic link stays: the file it points to is repacked in its place.
        int error = 0;
        const auto target = realPath(absolute, error);
        if (!target) {
            if (error == ELOOP)
                refuseLoop(databasePath);
            // Tried first so a missing link target gets the run's usual text; the throw covers the
            // case where measuring succeeds.
            FileSizeInBytes(databasePath);
            throw EInOutError::fromSystem(error, databasePath);
        }
        absolute = *target;
    }
    int error = 0;
    // Resolving the directory apart keeps the name as the last component: /data/link pointing to
    // /srv/db/x.fdb gives directory /srv/db and name x.fdb.
    const auto directory = realPath(directoryPart(absolute), error);
    if (!directory) {
        if (error == ELOOP)
            refuseLoop(databasePath);
        FileSizeInBytes(databasePath);
        throw EInOutError::fromSystem(error, databasePath);
    }
    std::error_code opened;
    auto handle = DatabaseDirectory::open(*directory, opened);
    if (!handle)
        throw EInOutError::fromSystem(opened.value(), databasePath);
    const QString name = fileNamePart(absolute);
    // A path that ends in ".", "..", or nothing after the last slash leaves no file name: the
    // error code is ENOENT with ENOTDIR's text.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        throw EInOutError(ENOENT, EInOutError::textOf(ENOTDIR, databasePath));
    // The database path is rebuilt from the opened directory and the name, not taken from the
    // input.
    return RepackTarget{handle->pathOf(name), name, std::move(*handle)};
}

CheckedDatabase checkDatabase(const RepackTarget &target)
{
    const QString &database = target.database;
    // A link put at the name since repackTargetFor is refused below instead of followed.
    const auto named = target.directory.statOf(target.name);
    if (!named) {
        // errno is saved at once, before anything can change it.
        const int error = errno;
        throw EInOutError::fromSystem(error, database);
    }
    if (S_ISLNK(named->st_mode))
        refuse(QStringLiteral("W miejscu bazy danych %1 stoi teraz dowiązanie symboliczne.").arg(database),
               database);
    if (!S_ISREG(named->st_mode))
        refuseKind(database, named->st_mode);
    // Opened for reading and writing as the restore will need it, without waiting for anyone.
    CheckedDatabase checked;
    checked.fd = target.directory.openFile(target.name, O_RDWR | O_NONBLOCK);
    if (!checked.fd.valid())
        throw EInOutError::fromSystem(errno, database);
    struct stat st {};
    if (::fstat(checked.fd.get(), &st) != 0)
        throw EInOutError::fromSystem(errno, database);
    // Comparing the identity of the named entry with that of the descriptor catches a file swapped
    // between statOf and openFile.
    if (!S_ISREG(st.st_mode) || identityOf(st) != identityOf(*named))
        refuse(QStringLiteral("Plik bazy danych %1 został podmieniony w trakcie sprawdzania.").arg(database),
               database);
    // Any count other than one is refused; polishCount picks the noun form for the count, so 3
    // takes "nazwy" and 5 takes "nazw".
    if (st.st_nlink != 1)
        refuse(QStringLiteral("Plik bazy danych %1 ma %2 (dowiązania twarde). Przepakowana baza "
                              "zastąpiłaby plik tylko pod tą jedną nazwą, a pod pozostałymi zostałaby stara "
                              "baza. Usuń pozostałe dowiązania (wskaże je polecenie „find / -samefile %1”) "
                              "i spróbuj ponownie.")
                   .arg(database,
                        polishCount(st.st_nlink, QStringLiteral("nazwę"), QStringLiteral("nazwy"),
                                    QStringLiteral("nazw"))),
               database);
    // Size and identity come from the opened descriptor, the same file the header is read from.
    checked.size = static_cast<std::int64_t>(st.st_size);
    checked.identity = identityOf(st);
    const auto header = readDatabaseHeader(checked.fd.get());
    // The truncation test comes before the not-Firebird one so a truncated Firebird file gets its
    // own, more specific text.
    if (header && header->firebird && truncatedDatabase(checked.fd.get(), checked.size, *header))
        refuseTruncated(database);
    if (!header || !header->firebird)
        refuse(QStringLiteral("Plik %1 nie jest bazą danych Firebird albo jest niepełny (obcięty): jego "
                              "nagłówek lub rozmiar nie zgadza się z bazą. Przepakowanie nie może go "
                              "odtworzyć; sprawdź, czy to właściwy plik.")
                   .arg(database),
               database);
    // A backup-locked header means changes go to a delta file beside the database, which the
    // repack would not carry over.
    if (header->backupLocked())
        refuse(QStringLiteral("Baza danych %1 jest zablokowana przez nbackup (nbackup -L): zmiany trafiają do "
                              "pliku różnicowego (.delta) obok niej, a przepakowanie zgubiłoby je albo "
                              "zepsuło. Najpierw odblokuj bazę poleceniem „nbackup -N %2” (po zrobieniu "
                              "kopii, dla której ją zablokowano) i spróbuj ponownie.")
                   .arg(database, shellWord(database)),
               database);
    checked.header = *header;
    // Metadata that cannot be read falls back to a default FileMetadata instead of failing the
    // check.
    checked.metadata = metadataOf(checked.fd.get()).value_or(FileMetadata{});
    return checked;
}
