/*
 * Decides whether a Firebird server reached over the network works on this machine's own file at
 * the database path. Cheap tests come first: the host must be local, the path absolute and
 * present, and the file and its directory open to this user. It then takes DatabaseLock on the
 * file and asks the server to list limbo transactions there; only a failure that meets that lock
 * proves the server opened the same file. Each path either returns a SharedFile value or throws.
 */
#include "ServerFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <QFile>

#include "DatabaseFile.h"
#include "Errors.h"
#include "RepackError.h"
#include "RepackNames.h"
#include "ServerRoute.h"
#include "ServiceAction.h"
#include "ServiceSetup.h"
#include "Services.h"
#include "UserMessage.h"

namespace {

// `cause` rides along in ERepackError as the technical detail, such as the lock's error message.
[[noreturn]] void refuseOtherFiles(const QString &server, const QString &database, const QString &cause = {})
{
    throw ERepackError(
        RepackOutcome::Refused,
        QStringLiteral(
            "Serwer Firebird %1 nie pracuje na plikach tego komputera (jest na innym komputerze albo "
            "widzi inny system plików), a przepakowanie robi kopię bezpieczeństwa obok bazy na tym "
            "komputerze. Uruchom program na komputerze serwera. %2")
            .arg(server, untouchedText(database)),
        cause);
}

} // namespace

SharedFile requireServerSharesFile(const TIBCustomService &model, const QString &server,
                                   const QString &database)
{
    if (!isThisMachine(serverHost(server)))
        refuseOtherFiles(server, database);
    // An alias or relative path names a file only the server can locate, so this machine's steps
    // could miss it.
    if (!database.startsWith(QLatin1Char('/')))
        throw ERepackError(
            RepackOutcome::Refused,
            QStringLiteral("Przepakowanie wymaga pełnej ścieżki pliku bazy na tym komputerze, a nie "
                           "aliasu ani ścieżki względnej: %1. %2")
                .arg(database, untouchedText(database)));

    const QByteArray path = QFile::encodeName(database);
    QString dir = directoryPart(database);
    if (dir.isEmpty())
        dir = QStringLiteral(".");
    struct stat st {};
    // Only a missing file or path component counts as another file system; other stat errors fall
    // through to the access test.
    if (::stat(path.constData(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
        refuseOtherFiles(server, database);
    // The directory needs write and search rights because the safety copy and the record are
    // created beside the database.
    if (::access(path.constData(), R_OK | W_OK) != 0 ||
        ::access(QFile::encodeName(dir).constData(), W_OK | X_OK) != 0)
        throw ERepackError(
            RepackOutcome::Refused,
            QStringLiteral(
                "Przepakowanie przez serwer Firebird wymaga, by użytkownik, który uruchomił program, "
                "mógł czytać i zapisywać plik bazy %1 i jego katalog: kopia bezpieczeństwa i plik "
                "stanu powstają obok bazy. Uruchom program jako administrator (root) albo jako "
                "właściciel pliku. %2")
                .arg(database, untouchedText(database)));

    DatabaseLock lock;
    if (const std::error_code error = lock.lock(database)) {
        // Another engine already holds the lock, so nothing can be proved: InUse.
        if (error == std::errc::operation_would_block)
            return SharedFile::InUse;
        refuseOtherFiles(server, database, QString::fromLocal8Bit(error.message()));
    }
    TIBValidationService probe;
    copyConnection(model, probe);
    probe.DatabaseName = database;
    // Listing limbo transactions makes the server open the file while changing nothing in it.
    probe.Options = TValidateOption::LimboTransactions;
    try {
        // The server's engine meets our lock when it opens its file: then the file is ours.
        runToEnd(probe, [&] { probe.ServiceStart(); });
    } catch (const EIBError &e) {
        // The server's engine hit our lock, so it opened the very file we hold.
        if (metEngineLock(e))
            return SharedFile::Yes;
        // Bad credentials are rethrown unchanged so the caller sees a login failure, not a
        // refusal.
        if (e.IBErrorCode() == isc_login)
            throw;
        throw ERepackError(RepackOutcome::Refused,
                           QStringLiteral("Serwer Firebird %1 nie może otworzyć bazy %2. %3")
                               .arg(server, database, untouchedText(database)),
                           dynamic_cast<const EIBInterBaseError *>(&e) ? firebirdText(e.message()) : e.message());
    }
    // The probe ran to its end despite our lock, so the server opened some other file.
    refuseOtherFiles(server, database);
}
