/*
 * Turns a failure held in an exception_ptr into a Polish message for the user, and answers two
 * yes/no questions about the same failure. readFailure rethrows the failure and sorts it by
 * exception type: server errors go to readServerError, file errors to readFileError and client
 * errors to readClientError, each giving a Reading of a Cause and the file to name. composed puts
 * explanation's text for that cause ahead of the failure's own text, or returns the own text alone
 * when the cause is Unknown. refusedBeforeTouching and meansDamagedFile read the same Cause, so
 * the order of tests in readServerError decides all three answers. The MessageContext chooses
 * between command-line and window wording and tells whether a mending repair already ran.
 */
#include "UserMessage.h"

#include <cerrno>
#include <initializer_list>
#include <utility>

#include <ibase.h>

#include "Errors.h"
#include "InOutError.h"

namespace {

// Each cause except Unknown has its own text in explanation; Unknown leaves the message as the
// failure's own text.
enum class Cause {
    Unknown,
    NoPath,
    Missing,
    InUse,
    CheckWhileOpen,
    NoAccess,
    LockDirectory,
    DiskFull,
    Damaged,
    ErrorsFound,
    NotADatabase,
    OtherVersion,
    Login,
    Unreachable,
    PathTooLong,
    DatabaseShutdown,
    ConnectionShutdown,
    BackupFile,
    ClientLibrary,
};

// gfix's "Summary of validation errors", which heads the counts of what a validation found.
constexpr long validationErrorsSummary = 335740952L;

// A default Reading ({}) is Unknown with no file, which every reader returns when nothing matches.
struct Reading {
    Cause cause = Cause::Unknown;
    QString file; // the file or directory the explanation names; may be empty
};

bool oneOf(int value, std::initializer_list<int> values)
{
    for (int v : values) {
        if (v == value)
            return true;
    }
    return false;
}

// True when the server's error carries any one of the codes; an empty list gives false.
bool anyCode(const EIBInterBaseError &e, std::initializer_list<long> codes)
{
    for (long code : codes) {
        if (e.hasCode(code))
            return true;
    }
    return false;
}

// The file an I/O error names: "I/O error during "<operation>" operation for file "<file>"".
QString ioFile(const EIBInterBaseError &e)
{
    // Index 1 is the file, index 0 the operation; value gives an empty string when the error has
    // no isc_io_error or too few arguments.
    return e.argumentsOf(isc_io_error).value(1);
}

// The file the server's error names, else the run's database.
QString namedFile(const EIBInterBaseError &e, const QString &databasePath)
{
    if (const QString file = ioFile(e); !file.isEmpty())
        return file;
    // The first of these codes whose first argument is non-empty wins; each carries the file as
    // its first argument.
    for (long code :
         {isc_bad_db_format, isc_wrong_ods, isc_file_in_use, isc_shutdown, isc_gbak_open_bkup_error}) {
        if (const QString file = e.argumentsOf(code).value(0); !file.isEmpty())
            return file;
    }
    // "no permission for read-write access to database <file>"
    const QStringList noPermission = e.argumentsOf(isc_no_priv);
    // The second argument must be the word "database" and the third non-empty; any other object
    // falls through to the run's database path.
    if (noPermission.value(1) == QLatin1String("database") && !noPermission.value(2).isEmpty())
        return noPermission.value(2);
    return databasePath;
}

Reading readServerError(const EIBInterBaseError &e, const QString &databasePath)
{
    // Compared below with errno values, so that an OS error is read the same whichever code
    // carries it.
    const int os = e.osErrorNumber();
    // The engine checks its lock directory first: "operating system directive
    // access failed" names it in the argument that follows.
    if (e.hasCode(isc_lock_dir_access))
        return {Cause::LockDirectory, e.argumentsOf(isc_lock_dir_access).value(0)};
    // The second form of the lock directory failure: isc_sys_request with the single argument
    // "access", followed by isc_random holding the directory.
    if (e.argumentsOf(isc_sys_request) == QStringList{QStringLiteral("access")} && e.hasCode(isc_random))
        return {Cause::LockDirectory, e.argumentsOf(isc_random).value(0)};

    // Login, network, shutdown and open-while-checking come before any OS error number, so a
    // refused login or a lost connection is never read as a file problem.
    if (anyCode(e, {isc_login, isc_login_error, isc_adm_task_denied}))
        return {Cause::Login, {}};
    if (anyCode(e, {isc_network_error, isc_net_connect_err, isc_net_connect_listen_err, isc_net_read_err,
                    isc_net_write_err, isc_net_lookup_err, isc_net_init_error, isc_conn_lost,
                    isc_lost_db_connection, isc_connect_reject, isc_unavailable}))
        return {Cause::Unreachable, {}};
    if (e.hasCode(isc_shutdown))
        return {Cause::DatabaseShutdown, namedFile(e, databasePath)};
    // The repair's own refusal of a database someone has open; after a check
    // refused on a damaged file, that someone can be this program's engine.
    if (e.hasCode(isc_bad_dpb_content) &&
        e.message().contains(QStringLiteral("secondary server attachments cannot validate")))
        return {Cause::CheckWhileOpen, databasePath};
    // Only the connection ended, not the database, so there is no file to name.
    if (anyCode(e, {isc_att_shutdown, isc_net_server_shutdown}))
        return {Cause::ConnectionShutdown, {}};

    // Names only the file of an I/O error; when that is empty the explanation uses the wording
    // without a file.
    if (oneOf(os, {ENOSPC, EDQUOT}) || e.hasCode(isc_gbak_disk_space_ex))
        return {Cause::DiskFull, ioFile(e)};
    if (os == ENAMETOOLONG)
        return {Cause::PathTooLong, namedFile(e, databasePath)};
    // The same "lock" operation metEngineLock looks for. Because this test comes before Missing
    // and NoAccess, an I/O error on "lock" with EACCES is read as InUse, not NoAccess.
    const bool lockOperation = e.argumentsOf(isc_io_error).value(0) == QLatin1String("lock");
    if (lockOperation || oneOf(os, {EAGAIN, EBUSY}) ||
        anyCode(e, {isc_already_opened, isc_file_in_use, isc_lock_conflict, isc_lock_timeout}))
        return {Cause::InUse, namedFile(e, databasePath)};
    if (oneOf(os, {ENOENT, ENOTDIR}))
        return {Cause::Missing, namedFile(e, databasePath)};
    if (oneOf(os, {EACCES, EPERM, EROFS}) || anyCode(e, {isc_io_access_err, isc_no_priv}))
        return {Cause::NoAccess, namedFile(e, databasePath)};
    // After the errno tests: a .fbk that cannot be opened for ENOENT or EACCES reads as Missing or
    // NoAccess, naming that file through namedFile.
    if (e.hasCode(isc_gbak_open_bkup_error))
        return {Cause::BackupFile, namedFile(e, databasePath)};

    // Before the damage codes: a validation that reached its summary counts as ErrorsFound (the
    // check ran to its end), while damage codes without the summary count as Damaged (the server
    // broke off), and repairAdvice advises the two differently.
    if (e.hasCode(validationErrorsSummary))
        return {Cause::ErrorsFound, databasePath};
    if (e.hasCode(isc_bad_db_format))
        return {Cause::NotADatabase, namedFile(e, databasePath)};
    if (e.hasCode(isc_wrong_ods))
        return {Cause::OtherVersion, namedFile(e, databasePath)};
    // Without a crypt plugin the engine takes a garbled page for an encrypted
    // one; the database here is never encrypted, so that is damage too.
    if (anyCode(e, {isc_bad_checksum, isc_db_corrupt, isc_badpage, isc_page_type_err, isc_decrypt_error,
                    isc_bug_check}))
        return {Cause::Damaged, databasePath};
    // Unknown, with no file.
    return {};
}

// Every cause here names the run's database except DiskFull.
Reading readFileError(const EInOutError &e, const QString &databasePath)
{
    const int error = e.ErrorCode();
    if (oneOf(error, {ENOENT, ENOTDIR}))
        return {Cause::Missing, databasePath};
    if (error == ENAMETOOLONG)
        return {Cause::PathTooLong, databasePath};
    if (oneOf(error, {EACCES, EPERM, EROFS}))
        return {Cause::NoAccess, databasePath};
    // The file work writes the safety copy as well as the database: no one file to name.
    if (oneOf(error, {ENOSPC, EDQUOT}))
        return {Cause::DiskFull, {}};
    return {};
}

// Only a missing client library has its own explanation; other client errors keep their own text
// alone.
Reading readClientError(const EIBClientError &e)
{
    if (e.number() == ClientError::LibraryNotFound)
        return {Cause::ClientLibrary, {}};
    return {};
}

} // namespace

// The server's text follows a heading line, so the user can tell it from the program's own
// explanation.
QString firebirdText(const QString &serverText)
{
    return QStringLiteral("Komunikat serwera Firebird:\n") + serverText;
}

// Returns the path as it stands when every character is an ASCII letter or digit or one of the
// plain characters; otherwise wraps it in single quotes and turns each ' into '\''. For example,
// "/db/a b.fdb" becomes "'/db/a b.fdb'" and "it's" becomes "'it'\''s'". Polish letters are not
// ASCII, so they cause quoting too. An empty path comes back empty.
QString shellWord(const QString &path)
{
    static const QString plain = QStringLiteral("/._-+,:=@%");
    for (const QChar c : path)
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && !plain.contains(c))
            return QLatin1Char('\'') + QString(path).replace(QLatin1Char('\''), QStringLiteral("'\\''")) +
                   QLatin1Char('\'');
    return path;
}

namespace {

// What to do about damage. Before a mending repair: make one. After it:
// check again; a check that reaches its end and still counts errors is for
// the repack, which rebuilds the file from what can be read. A check the
// server breaks off on a damaged page after a mending repair means the
// server cannot read the file through: the repack reads it the same way and
// fails too, so only a backup helps. Never the repair that just ran.
QString repairAdvice(const QString &file, const MessageContext &context, bool checkBrokenOff)
{
    const bool commandLine = context.reader == MessageReader::CommandLine;
    // Quoted once here, so every command below can be pasted into a shell as it stands.
    const QString path = shellWord(file);
    const QString repack = commandLine ? QStringLiteral("naprawa --repack %1").arg(path)
                                       : QStringLiteral("kliknij prawym przyciskiem myszy pole „Baza danych” i "
                                                        "wybierz „Statystyka”");
    // No mending repair yet: the advice is to copy the file and then mend it.
    if (!context.mendRan) {
        const QString mend =
            commandLine
                ? QStringLiteral("uruchom naprawę: naprawa --repair --mend --ignore-checksums %1").arg(path)
                : QStringLiteral("uruchom naprawę z zaznaczonymi opcjami „Naprawiaj” i "
                                 "„Ignoruj sumy kontrolne” (w panelu „Zaawansowane”)");
        // Damaged page: even after mending, a check that keeps breaking off leaves only the
        // backup.
        if (checkBrokenOff)
            return QStringLiteral(
                       "Serwer przerwał sprawdzanie na uszkodzonej stronie. Zrób kopię tego pliku, "
                       "a potem %1. Jeśli naprawa już się odbyła, a sprawdzanie wciąż się "
                       "przerywa, przepakowanie też nie pomoże (czyta bazę tak samo): odtwórz ją "
                       "z kopii zapasowej.")
                .arg(mend);
        // Errors counted: mend first; if errors stay after that, repack or restore.
        return QStringLiteral("Zrób kopię tego pliku, a potem %1. Jeśli naprawa już się odbyła, a błędy "
                              "zostały, przepakuj bazę (%2; odbudowuje plik z tego, co da się odczytać) "
                              "albo odtwórz ją z kopii zapasowej.")
            .arg(mend, repack);
    }
    // After a mend, the advice is a full validation, worded as an option list or as the panel's
    // checkboxes.
    const QString check = commandLine ? QStringLiteral("naprawa --repair --validate --full %1").arg(path)
                                      : QStringLiteral("w panelu „Zaawansowane” zaznacz tylko „Walidacja” i "
                                                       "„Pełna walidacja” i uruchom testowanie");
    // A repair the server broke off on a damaged page did not do what it could.
    const QString ran = checkBrokenOff
                            ? QStringLiteral("%1 została przerwana przez serwer na uszkodzonej stronie.")
                            : QStringLiteral("%1 została wykonana i poprawiła, co mogła.");
    // %1 is the repair's name in the reader's form, e.g. "Naprawa (--mend)" on the command line,
    // filled into the sentence chosen above.
    return (ran + QStringLiteral(" Sprawdź bazę ponownie: %2. Jeśli "
                          "sprawdzanie dojdzie do końca, a błędy zostaną, przepakuj bazę (%3; odbudowuje "
                          "plik z tego, co da się odczytać). Jeśli serwer wciąż przerywa sprawdzanie na "
                          "uszkodzonej stronie, przepakowanie nie pomoże: odtwórz bazę z kopii zapasowej."))
        .arg(commandLine ? QStringLiteral("Naprawa (--mend)") : QStringLiteral("Naprawa z opcją „Naprawiaj”"),
             check, repack);
}

// The explanation: what happened (with the file on a line of its own) and what to do.
QString explanation(const Reading &reading, const MessageContext &context)
{
    // Builds "what:", then the file on its own line, then what to do.
    const auto with = [&reading](const char *what, const char *todo) {
        return QString::fromUtf8(what) + QStringLiteral(":\n") + reading.file + QLatin1Char('\n') +
               QString::fromUtf8(todo);
    };
    // Every Cause has a case; Unknown breaks out to the empty string, although composed never asks
    // for it.
    switch (reading.cause) {
    case Cause::Unknown:
        break;
    case Cause::NoPath:
        return QStringLiteral("Nie podano pliku bazy danych.\n"
                              "Wpisz jego ścieżkę w polu „Baza danych” albo wybierz go przyciskiem na końcu "
                              "tego pola.");
    case Cause::Missing:
        return with("Nie znaleziono pliku",
                    "Sprawdź, czy ścieżka jest poprawna oraz czy plik i jego katalog istnieją.");
    case Cause::InUse:
        return with("Plik bazy danych jest używany przez inny program lub serwer Firebird",
                    "Zamknij programy, które z niego korzystają (albo zatrzymaj serwer Firebird), i spróbuj "
                    "ponownie.");
    case Cause::CheckWhileOpen:
        return with("Bazy nie można sprawdzić, bo jest otwarta",
                    "Zamknij programy, które z niej korzystają. Jeśli poprzednia kontrola tej bazy w tym "
                    "programie skończyła się błędem, zamknij program i uruchom go ponownie.");
    case Cause::NoAccess:
        return with("Brak dostępu do pliku",
                    "Użytkownik, który uruchomił program, potrzebuje prawa odczytu i zapisu do tego pliku i "
                    "jego katalogu. Poproś administratora o nadanie uprawnień.");
    case Cause::LockDirectory:
        return with("Brak dostępu do katalogu plików blokad Firebirda",
                    "Użytkownik, który uruchomił program, potrzebuje prawa zapisu do tego katalogu (albo "
                    "innego, wskazanego zmienną środowiskową FIREBIRD_LOCK). Poproś administratora o nadanie "
                    "uprawnień.");
    case Cause::DiskFull: {
        const QString todo = QStringLiteral("Zwolnij miejsce na dysku z bazą danych i w katalogu plików "
                                            "tymczasowych, a potem spróbuj ponownie.");
        if (reading.file.isEmpty())
            return QStringLiteral("Zabrakło miejsca na dysku.\n") + todo;
        return QStringLiteral("Zabrakło miejsca na dysku przy zapisie pliku:\n") + reading.file +
               QLatin1Char('\n') + todo;
    }
    // checkBrokenOff is true: damage codes without the validation summary mean the server stopped
    // on a page.
    case Cause::Damaged:
        return QStringLiteral("Plik bazy danych jest uszkodzony:\n") + reading.file + QLatin1Char('\n') +
               repairAdvice(reading.file, context, true);
    // checkBrokenOff is false: the check reached its summary and counted errors.
    case Cause::ErrorsFound:
        return QStringLiteral("Sprawdzanie znalazło błędy w pliku bazy danych:\n") + reading.file +
               QLatin1Char('\n') + repairAdvice(reading.file, context, false);
    case Cause::NotADatabase:
        return with("Plik nie jest bazą danych Firebird albo jest poważnie uszkodzony",
                    "Sprawdź, czy wskazano właściwy plik.");
    case Cause::OtherVersion:
        return with("Plik bazy danych pochodzi z wersji Firebirda, której ta wersja nie obsługuje",
                    "Zrób kopię zapasową bazy wersją Firebirda, która ją utworzyła, i odtwórz ją tą wersją.");
    case Cause::Login:
        // The command line names the environment variables and --password-file; the window version
        // says the program will ask for the account.
        if (context.reader == MessageReader::CommandLine)
            return QStringLiteral(
                "Serwer Firebird odrzucił nazwę użytkownika lub hasło albo ten użytkownik nie "
                "może wykonać tej operacji.\n"
                "Podaj konto SYSDBA lub właściciela bazy: użytkownika w zmiennej środowiskowej "
                "ISC_USER, hasło w zmiennej ISC_PASSWORD albo w pierwszym wierszu pliku podanego "
                "opcją --password-file (lub w kluczach user i password pliku mevix.ini), i uruchom "
                "polecenie ponownie.");
        return QStringLiteral(
            "Serwer Firebird odrzucił nazwę użytkownika lub hasło albo ten użytkownik nie "
            "może wykonać tej operacji.\n"
            "Podaj konto SYSDBA lub właściciela bazy, gdy program o nie zapyta, albo ustaw je "
            "w zmiennych środowiskowych ISC_USER i ISC_PASSWORD (lub w kluczach user i "
            "password pliku mevix.ini) i uruchom program ponownie.");
    case Cause::Unreachable:
        return QStringLiteral("Nie można połączyć się z serwerem Firebird.\n"
                              "Sprawdź, czy serwer działa i czy jest dostępny przez sieć, a potem spróbuj "
                              "ponownie.");
    case Cause::PathTooLong:
        return with("Ścieżka pliku jest za długa",
                    "Przenieś bazę danych do katalogu o krótszej ścieżce albo skróć nazwy katalogów.");
    case Cause::DatabaseShutdown:
        return with("Baza danych jest wyłączona przez administratora (shutdown)",
                    "Poproś administratora o przywrócenie jej do pracy i spróbuj ponownie.");
    case Cause::ConnectionShutdown:
        return QStringLiteral("Serwer Firebird zakończył połączenie: jest zatrzymywany albo połączenie "
                              "zamknął administrator.\n"
                              "Spróbuj ponownie za chwilę.");
    case Cause::BackupFile:
        return with("Nie można otworzyć pliku .fbk (pakowania)",
                    "Sprawdź, czy jego katalog istnieje i czy jest w nim wolne miejsce oraz prawo zapisu.");
    case Cause::ClientLibrary:
        return QStringLiteral("Nie można załadować biblioteki klienta Firebird.\n"
                              "Zainstaluj pakiet libfbclient2 i uruchom program ponownie.");
    }
    return {};
}

QString composed(const Reading &reading, const QString &ownText, const MessageContext &context)
{
    // For example, a server error read as InUse gives the explanation, a blank line, then
    // "Komunikat serwera Firebird:" and the server's text.
    if (reading.cause == Cause::Unknown)
        return ownText;
    const QString text = explanation(reading, context);
    return ownText.isEmpty() ? text : text + QStringLiteral("\n\n") + ownText;
}

// What the failure means, and the text it carries.
std::pair<Reading, QString> readFailure(const std::exception_ptr &failure, const QString &databasePath)
{
    // A path of only spaces counts as no path.
    const bool noPath = databasePath.trimmed().isEmpty();
    try {
        // The catch clauses are tried in order and the first that matches gives the reading.
        std::rethrow_exception(failure);
    } catch (const EIBInterBaseError &e) {
        return {readServerError(e, databasePath), firebirdText(e.message())};
    } catch (const EIBClientError &e) {
        // Missing start parameters with no path means no database was given; any other client
        // error goes to readClientError.
        if (noPath && e.number() == ClientError::StartParamsMissing)
            return {{Cause::NoPath, {}}, e.message()};
        return {readClientError(e), e.message()};
    } catch (const EInOutError &e) {
        // With no path, every file error is read as NoPath, whatever its errno.
        if (noPath)
            return {{Cause::NoPath, {}}, e.message()};
        return {readFileError(e, databasePath), e.message()};
    } catch (const std::exception &e) {
        // Unknown cause with the exception's own text, so composed shows that text alone.
        return {{}, QString::fromUtf8(e.what())};
    } catch (...) {
    }
    // Reached only for an exception that is not a std::exception; the text asks the user to retry
    // and pass the message on.
    return {{}, QStringLiteral("Nieznany błąd. Spróbuj ponownie; jeśli błąd się powtórzy, zamknij program, "
                               "uruchom go ponownie i przekaż ten komunikat administratorowi.")};
}

} // namespace

QString userMessage(const std::exception_ptr &failure, const QString &databasePath,
                    const MessageContext &context)
{
    // No failure, no message: an empty string.
    if (!failure)
        return {};
    const auto [reading, ownText] = readFailure(failure, databasePath);
    return composed(reading, ownText, context);
}

// True only for NoPath, Missing, InUse, CheckWhileOpen and PathTooLong; NoAccess, DiskFull, damage
// and Unknown give false. The failure is rethrown and read again here.
bool refusedBeforeTouching(const std::exception_ptr &failure, const QString &databasePath)
{
    if (!failure)
        return false;
    switch (readFailure(failure, databasePath).first.cause) {
    case Cause::NoPath:
    case Cause::Missing:
    case Cause::InUse:
    case Cause::CheckWhileOpen:
    case Cause::PathTooLong:
        return true;
    default:
        return false;
    }
}

// True for either form of damage, whether the server broke off on a page or a finished check
// counted errors; every other cause gives false.
bool meansDamagedFile(const std::exception_ptr &failure, const QString &databasePath)
{
    if (!failure)
        return false;
    const Cause cause = readFailure(failure, databasePath).first.cause;
    return cause == Cause::Damaged || cause == Cause::ErrorsFound;
}
