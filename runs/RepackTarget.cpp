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

namespace {

[[noreturn]] void refuse(const QString &summary, const QString &database)
{
    throw ERepackError(RepackOutcome::Refused, summary + QLatin1Char(' ') + untouchedText(database));
}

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

} // namespace

void refuseOddFile(const QString &databasePath)
{
    refuseUnusablePath(databasePath);
    struct stat st {};
    if (::stat(QFile::encodeName(databasePath).constData(), &st) != 0) {
        if (errno == ELOOP)
            refuseLoop(databasePath);
        return;
    }
    if (!S_ISREG(st.st_mode))
        refuseKind(databasePath, st.st_mode);
}

void refuseUnusablePath(const QString &databasePath)
{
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
    QString absolute = QFileInfo(databasePath).absoluteFilePath();
    struct stat st {};
    if (::lstat(QFile::encodeName(absolute).constData(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // A symbolic link stays: the file it points to is repacked in its place.
        int error = 0;
        const auto target = realPath(absolute, error);
        if (!target) {
            if (error == ELOOP)
                refuseLoop(databasePath);
            FileSizeInBytes(databasePath);
            throw EInOutError::fromSystem(error, databasePath);
        }
        absolute = *target;
    }
    int error = 0;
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
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        throw EInOutError(ENOENT, EInOutError::textOf(ENOTDIR, databasePath));
    return RepackTarget{handle->pathOf(name), name, std::move(*handle)};
}

CheckedDatabase checkDatabase(const RepackTarget &target)
{
    const QString &database = target.database;
    const auto named = target.directory.statOf(target.name);
    if (!named) {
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
    if (!S_ISREG(st.st_mode) || identityOf(st) != identityOf(*named))
        refuse(QStringLiteral("Plik bazy danych %1 został podmieniony w trakcie sprawdzania.").arg(database),
               database);
    if (st.st_nlink != 1)
        refuse(QStringLiteral("Plik bazy danych %1 ma %2 (dowiązania twarde). Przepakowana baza "
                              "zastąpiłaby plik tylko pod tą jedną nazwą, a pod pozostałymi zostałaby stara "
                              "baza. Usuń pozostałe dowiązania (wskaże je polecenie „find / -samefile %1”) "
                              "i spróbuj ponownie.")
                   .arg(database,
                        polishCount(st.st_nlink, QStringLiteral("nazwę"), QStringLiteral("nazwy"),
                                    QStringLiteral("nazw"))),
               database);
    checked.size = static_cast<std::int64_t>(st.st_size);
    checked.identity = identityOf(st);
    const auto header = readDatabaseHeader(checked.fd.get());
    if (!header || !header->firebird || checked.size % header->pageSize != 0 ||
        checked.size < std::int64_t(header->pageSize) * 2)
        refuse(QStringLiteral("Plik %1 nie jest bazą danych Firebird albo jest niepełny (obcięty): jego "
                              "nagłówek lub rozmiar nie zgadza się z bazą. Przepakowanie nie może go "
                              "odtworzyć; sprawdź, czy to właściwy plik.")
                   .arg(database),
               database);
    checked.header = *header;
    checked.metadata = metadataOf(checked.fd.get()).value_or(FileMetadata{});
    return checked;
}
