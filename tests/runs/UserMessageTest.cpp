/*
 * Checks userMessage, which turns a captured failure and a database path into a Polish
 * explanation, an empty line, and then the failure's own text. The helpers build failures as the
 * Firebird client library, the file layer or the client side would raise them, and write each
 * expected explanation out once. A parameterised suite pairs each failure with the explanation it
 * must get in the default context. Separate tests check that damage advice follows the
 * MessageContext (window or command line, before or after a mending repair), and which failures
 * refusedBeforeTouching counts as refusals.
 */
#include "UserMessage.h"

#include <cerrno>
#include <ostream>
#include <stdexcept>

#include <ibase.h>

#include <gtest/gtest.h>

#include "Errors.h"
#include "InOutError.h"

namespace {

using StatusError = EIBInterBaseError::StatusError;

// A refusal as the client library reports it: the status vector's errors
// with their arguments, the system's error number, and the composed text.
std::exception_ptr server(QList<StatusError> errors, int osError, const char *text, long sqlCode = -902)
{
    // The main code is the first status error's code, for example isc_io_error in MissingFile, or
    // 0 when the list is empty.
    const long first = errors.isEmpty() ? 0 : errors.front().code;
    // Only sqlCode -551 builds the role error; the FileNotWritable row uses it with isc_no_priv.
    if (sqlCode == -551)
        return std::make_exception_ptr(
            EIBInterBaseRoleError(QString::fromUtf8(text), sqlCode, first, errors, osError));
    // Every other SQL code, including the default -902, gives a plain EIBInterBaseError with the
    // same fields.
    return std::make_exception_ptr(
        EIBInterBaseError(QString::fromUtf8(text), sqlCode, first, errors, osError));
}

// A failure of the program's own file work: a system error number and the path it concerns,
// without Firebird's status vector.
std::exception_ptr file(int error, const QString &path)
{
    // fromSystem composes the text from the error number and the path, so rows built here carry no
    // hand-written server text.
    return std::make_exception_ptr(EInOutError::fromSystem(error, path));
}

// The failure's own text as what() reports it, read as UTF-8; a failure that is not a
// std::exception gives an empty string.
QString textOf(const std::exception_ptr &failure)
{
    try {
        // Rethrowing is the only way to reach the exception's type and text through an
        // exception_ptr.
        std::rethrow_exception(failure);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        // Non-standard failures, such as the int thrown in the unknown-error test, have no text to
        // show.
        return {};
    }
}

// The path holds Polish letters, so every comparison against it also covers their UTF-8 round trip
// through the exceptions and the messages.
const QString db = QStringLiteral("/srv/bazy/księgowość/płace.fdb");

// The Polish explanations, written out once each.
QString missing(const QString &path)
{
    // The rows expect this text both when the file is missing (ENOENT) and when a directory along
    // the path is a plain file (ENOTDIR).
    return QStringLiteral("Nie znaleziono pliku:\n") + path +
           QStringLiteral("\nSprawdź, czy ścieżka jest poprawna oraz czy plik i jego katalog istnieją.");
}
QString inUse(const QString &path)
{
    // Expected for lock I/O errors, isc_file_in_use, lock time-outs and lock conflicts alike.
    return QStringLiteral("Plik bazy danych jest używany przez inny program lub serwer Firebird:\n") + path +
           QStringLiteral("\nZamknij programy, które z niego korzystają (albo zatrzymaj serwer Firebird), i "
                          "spróbuj ponownie.");
}
QString noAccess(const QString &path)
{
    // Expected for EACCES, EPERM, EROFS and for isc_no_priv. A read-only file system is therefore
    // reported as missing rights.
    return QStringLiteral("Brak dostępu do pliku:\n") + path +
           QStringLiteral("\nUżytkownik, który uruchomił program, potrzebuje prawa odczytu i zapisu do tego "
                          "pliku i jego katalogu. Poproś administratora o nadanie uprawnień.");
}
QString lockDirectory(const QString &path)
{
    // The path shown is the directory the failure names, taken from the isc_random or
    // isc_lock_dir_access argument, not the database path.
    return QStringLiteral("Brak dostępu do katalogu plików blokad Firebirda:\n") + path +
           QStringLiteral("\nUżytkownik, który uruchomił program, potrzebuje prawa zapisu do tego katalogu "
                          "(albo innego, wskazanego zmienną środowiskową FIREBIRD_LOCK). Poproś "
                          "administratora o nadanie uprawnień.");
}
// A shared closing line. It follows either a line naming the file being written or a bare "out of
// disk space" line when no file is named.
const QString diskFullTodo = QStringLiteral(
    "Zwolnij miejsce na dysku z bazą danych i w katalogu plików tymczasowych, a potem spróbuj ponownie.");
// The advice after a check that reached its end and counted errors, with no mending repair before
// it. It offers repair first, then a repack or a backup.
const QString repairFirst = QStringLiteral(
    "Zrób kopię tego pliku, a potem uruchom naprawę z zaznaczonymi opcjami „Naprawiaj” i „Ignoruj sumy "
    "kontrolne” (w panelu „Zaawansowane”). Jeśli naprawa już się odbyła, a błędy zostały, przepakuj bazę "
    "(kliknij prawym przyciskiem myszy pole „Baza danych” i wybierz „Statystyka”; odbudowuje plik z tego, "
    "co da się odczytać) albo odtwórz ją z kopii zapasowej.");
// A check the server broke off on a damaged page: a repack would break off the same way.
const QString repairFirstThenABackup = QStringLiteral(
    "Serwer przerwał sprawdzanie na uszkodzonej stronie. Zrób kopię tego pliku, a potem uruchom naprawę z "
    "zaznaczonymi opcjami „Naprawiaj” i „Ignoruj sumy kontrolne” (w panelu „Zaawansowane”). Jeśli naprawa "
    "już się odbyła, a "
    "sprawdzanie wciąż się przerywa, przepakowanie też nie pomoże (czyta bazę tak samo): odtwórz ją z kopii "
    "zapasowej.");
// Expected for every page-level damage in the default context, including the engine's decryption
// error on a garbled page.
QString damaged(const QString &path)
{
    // The path sits on a line of its own between the heading and the advice, the same layout the
    // other explanations use.
    return QStringLiteral("Plik bazy danych jest uszkodzony:\n") + path + QLatin1Char('\n') +
           repairFirstThenABackup;
}
QString pathTooLong(const QString &path)
{
    return QStringLiteral("Ścieżka pliku jest za długa:\n") + path +
           QStringLiteral(
               "\nPrzenieś bazę danych do katalogu o krótszej ścieżce albo skróć nazwy katalogów.");
}
// Expected only when no path was given, for a refusal by the file work or for missing start
// parameters.
const QString noPath = QStringLiteral(
    "Nie podano pliku bazy danych.\nWpisz jego ścieżkę w polu „Baza danych” albo wybierz go przyciskiem na "
    "końcu tego pola.");

// One row of the parameterised suite: a failure, the path given with it, and the expected Polish
// part.
struct Case {
    // The name becomes the test's name suffix and is all PrintTo shows, so it must stay a valid
    // gtest name made of letters, digits and underscores.
    const char *name;
    std::exception_ptr failure;
    // The path passed to userMessage. Rows such as LockOperationFailed expect the path named
    // inside the failure to win over this one.
    QString databasePath;
    // The Polish part; empty where the failure's own text stays alone.
    QString explanation;
};

// gtest finds this printer through argument-dependent lookup. Printing only the name keeps failure
// reports readable, since an exception_ptr has nothing useful to show.
void PrintTo(const Case &row, std::ostream *out)
{
    *out << row.name;
}

// The own text as shown: Firebird's comes labelled, the system's and the program's stand alone.
QString shownOwnText(const std::exception_ptr &failure)
{
    // A Firebird failure shows its message() under a label; any other type falls through to
    // textOf, which rethrows the failure once more.
    try {
        std::rethrow_exception(failure);
    } catch (const EIBInterBaseError &e) {
        // The catch on the base type also catches any type derived from it, so such failures get
        // the label as well.
        return QStringLiteral("Komunikat serwera Firebird:\n") + e.message();
    } catch (...) {
    }
    return textOf(failure);
}

class UserMessageTest : public ::testing::TestWithParam<Case> {};

// The same rule builds every row's expectation, so a row only states its explanation and leaves
// the own text to the failure.
TEST_P(UserMessageTest, ExplainsInPolishAndKeepsTheOwnTextBelow)
{
    const Case &c = GetParam();
    const QString own = shownOwnText(c.failure);
    // An empty explanation means the own text is the whole message, with no leading empty line;
    // otherwise the two are joined by exactly one empty line.
    const QString expected = c.explanation.isEmpty() ? own : c.explanation + QStringLiteral("\n\n") + own;
    const QString shown = userMessage(c.failure, c.databasePath);
    // Comparing std::string values makes gtest print both texts in full when they differ.
    EXPECT_EQ(shown.toStdString(), expected.toStdString());
    // No failure here is one of encryption, whatever the server's words: the
    // program's own part of the message never says so.
    ASSERT_TRUE(shown.endsWith(own));
    // chopped drops the own text from the end so that only the program's words are searched; the
    // search ignores case, so "Szyfr" would also be caught.
    EXPECT_FALSE(shown.chopped(own.size()).contains(QStringLiteral("szyfr"), Qt::CaseInsensitive))
        << shown.toStdString();
}

// The last argument names each instance after its row. Duplicate names would be rejected by gtest,
// so each name must be unique.
INSTANTIATE_TEST_SUITE_P(
    Failures, UserMessageTest,
    ::testing::Values(
        // The server's refusals, as the embedded engine words them.
        Case{"MissingFile",
             server({{isc_io_error, {QStringLiteral("open"), db}}, {isc_io_open_err, {}}}, ENOENT,
                    "I/O error during \"open\" operation for file \"/srv/bazy/księgowość/płace.fdb\"\r\n"
                    "Error while trying to open file\r\nNo such file or directory"),
             db, missing(db)},
        Case{"DirectoryOfThePathIsAFile",
             server({{isc_io_error, {QStringLiteral("open"), QStringLiteral("/srv/a.fdb/x.fdb")}},
                     {isc_io_open_err, {}}},
                    ENOTDIR,
                    "I/O error during \"open\" operation for file \"/srv/a.fdb/x.fdb\"\r\n"
                    "Error while trying to open file\r\nNot a directory"),
             QStringLiteral("/srv/a.fdb/x.fdb"), missing(QStringLiteral("/srv/a.fdb/x.fdb"))},
        Case{"RestoreIntoAMissingDirectoryNamesTheNewFile",
             server(
                 {{isc_io_error, {QStringLiteral("open O_CREAT"), QStringLiteral("/srv/nie/ma/nowa.fdb")}},
                  {isc_io_create_err, {}},
                  {336330785L /* failed to create database */, {QStringLiteral("/srv/nie/ma/nowa.fdb")}},
                  {336330835L /* Exiting before completion due to errors */, {}}},
                 ENOENT,
                 "I/O error during \"open O_CREAT\" operation for file \"/srv/nie/ma/nowa.fdb\"\r\n"
                 "Error while trying to create file\r\nNo such file or directory\r\n"
                 "failed to create database /srv/nie/ma/nowa.fdb\r\nExiting before completion due to errors"),
             db, missing(QStringLiteral("/srv/nie/ma/nowa.fdb"))},
        Case{"OpenedByAnotherEngine",
             server({{isc_io_error, {QStringLiteral("lock"), db}}, {isc_already_opened, {}}}, 0,
                    "I/O error during \"lock\" operation for file \"/srv/bazy/księgowość/płace.fdb\"\r\n"
                    "Database already opened with engine instance, incompatible with current"),
             db, inUse(db)},
        Case{"LockOperationFailed",
             server({{isc_io_error, {QStringLiteral("lock"), QStringLiteral("/srv/inna.fdb")}},
                     {isc_io_access_err, {}}},
                    EAGAIN,
                    "I/O error during \"lock\" operation for file \"/srv/inna.fdb\"\r\n"
                    "Error while trying to access file\r\nResource temporarily unavailable"),
             db, inUse(QStringLiteral("/srv/inna.fdb"))},
        Case{"CheckedWhileOpen",
             server({{isc_bad_dpb_content, {}}, {335544760L, {}}}, 0,
                    "bad parameters on attach or create database\r\n"
                    "secondary server attachments cannot validate databases"),
             db,
             QStringLiteral("Bazy nie można sprawdzić, bo jest otwarta:\n") + db +
                 QStringLiteral(
                     "\nZamknij programy, które z niej korzystają. Jeśli poprzednia kontrola tej bazy w "
                     "tym programie skończyła się błędem, zamknij program i uruchom go ponownie.")},
        Case{"FileInUse",
             server({{isc_file_in_use, {QStringLiteral("/srv/x.fdb")}}}, 0,
                    "The file /srv/x.fdb is currently in use by another process.  Try again later"),
             db, inUse(QStringLiteral("/srv/x.fdb"))},
        Case{"LockTimeOut", server({{isc_lock_timeout, {}}}, 0, "lock time-out on wait transaction", -901),
             db, inUse(db)},
        Case{"LockConflict",
             server({{isc_lock_conflict, {}}}, 0, "lock conflict on no wait transaction", -901), db,
             inUse(db)},
        Case{"FileNotReadable",
             server({{isc_io_error, {QStringLiteral("open"), db}}, {isc_io_open_err, {}}}, EACCES,
                    "I/O error during \"open\" operation for file \"/srv/bazy/księgowość/płace.fdb\"\r\n"
                    "Error while trying to open file\r\nPermission denied"),
             db, noAccess(db)},
        Case{"FileNotWritable",
             server({{isc_no_priv,
                      {QStringLiteral("read-write"), QStringLiteral("database"),
                       QStringLiteral("/srv/ro.fdb")}}},
                    0, "no permission for read-write access to database /srv/ro.fdb", -551),
             db, noAccess(QStringLiteral("/srv/ro.fdb"))},
        Case{"ReadOnlyFileSystem",
             server({{isc_io_error, {QStringLiteral("write"), db}}, {isc_io_write_err, {}}}, EROFS,
                    "I/O error during \"write\" operation for file \"/srv/bazy/księgowość/płace.fdb\"\r\n"
                    "Error while trying to write to file\r\nRead-only file system"),
             db, noAccess(db)},
        Case{"LockDirectoryNotAccessible",
             server({{isc_sys_request, {QStringLiteral("access")}},
                     {isc_random, {QStringLiteral("/tmp/firebird/")}}},
                    EACCES,
                    "operating system directive access failed\r\nPermission denied\r\n/tmp/firebird/"),
             db, lockDirectory(QStringLiteral("/tmp/firebird/"))},
        Case{"LockDirectoryIsAFile",
             server({{isc_sys_request, {QStringLiteral("access")}},
                     {isc_random, {QStringLiteral("/srv/firebird-lock/")}}},
                    ENOTDIR,
                    "operating system directive access failed\r\nNot a directory\r\n/srv/firebird-lock/"),
             db, lockDirectory(QStringLiteral("/srv/firebird-lock/"))},
        Case{"LockDirectoryCannotBeMade",
             server({{isc_lock_dir_access, {QStringLiteral("/nie/ma/lock.tmp.Wv63aS")}}}, 0,
                    "Can not access lock files directory /nie/ma/lock.tmp.Wv63aS", -904),
             db, lockDirectory(QStringLiteral("/nie/ma/lock.tmp.Wv63aS"))},
        Case{"DiskFullWritingTheDatabase",
             server({{isc_io_error, {QStringLiteral("write"), QStringLiteral("/srv/nowa.fdb")}},
                     {isc_io_write_err, {}},
                     {336330800L /* gds_$send failed */, {}},
                     {336330835L, {}}},
                    ENOSPC,
                    "I/O error during \"write\" operation for file \"/srv/nowa.fdb\"\r\n"
                    "Error while trying to write to file\r\nNo space left on device\r\ngds_$send failed\r\n"
                    "Exiting before completion due to errors"),
             db,
             QStringLiteral("Zabrakło miejsca na dysku przy zapisie pliku:\n/srv/nowa.fdb\n") + diskFullTodo},
        Case{"DiskFullWritingTheBackup",
             server({{isc_gbak_disk_space_ex, {}}, {336330835L, {}}}, 0,
                    "free disk space exhausted\r\nExiting before completion due to errors", -901),
             db, QStringLiteral("Zabrakło miejsca na dysku.\n") + diskFullTodo},
        Case{"QuotaExceeded",
             server({{isc_io_error, {QStringLiteral("write"), db}}, {isc_io_write_err, {}}}, EDQUOT,
                    "I/O error during \"write\" operation for file \"/srv/bazy/księgowość/płace.fdb\"\r\n"
                    "Error while trying to write to file\r\nDisk quota exceeded"),
             db,
             QStringLiteral("Zabrakło miejsca na dysku przy zapisie pliku:\n") + db + QLatin1Char('\n') +
                 diskFullTodo},
        Case{"GarbledPageTakenForEncrypted",
             server({{isc_decrypt_error, {}}}, 0, "Missing crypt plugin, but page appears encrypted"), db,
             damaged(db)},
        Case{"GarbledPageWhileScanning",
             server({{isc_random, {QStringLiteral("Error during scan of table 2 (RDB$FIELDS)")}},
                     {isc_decrypt_error, {}}},
                    0,
                    "Error during scan of table 2 (RDB$FIELDS)\r\nMissing crypt plugin, but page appears "
                    "encrypted",
                    -901),
             db, damaged(db)},
        Case{"WrongPageType", server({{isc_page_type_err, {}}}, 0, "wrong page type", -689), db, damaged(db)},
        Case{"ChecksumErrorOnAPage",
             server({{isc_badpage, {QStringLiteral("1234")}}}, 0, "checksum error on database page 1234"), db,
             damaged(db)},
        Case{"BadChecksum", server({{isc_bad_checksum, {}}}, 0, "bad checksum", -835), db, damaged(db)},
        Case{"AppearsCorrupt",
             server({{isc_db_corrupt, {QStringLiteral("page 5")}}}, 0,
                    "database file appears corrupt (page 5)"),
             db, damaged(db)},
        Case{"ConsistencyCheck",
             server({{isc_bug_check, {QStringLiteral("decompression overran buffer (179)")}}}, 0,
                    "internal Firebird consistency check (decompression overran buffer (179))"),
             db, damaged(db)},
        Case{"ValidationFoundErrors",
             server({{335740952L /* Summary of validation errors */, {}},
                     {335741057L /* Number of database page warnings */, {QStringLiteral("6")}}},
                    0, "Summary of validation errors\r\n\tNumber of database page warnings\t: 6", -999),
             db,
             QStringLiteral("Sprawdzanie znalazło błędy w pliku bazy danych:\n") + db + QLatin1Char('\n') +
                 repairFirst},
        Case{"NotADatabase",
             server({{isc_bad_db_format, {QStringLiteral("/srv/zdjecie.jpg")}}}, 0,
                    "file /srv/zdjecie.jpg is not a valid database", -922),
             db,
             QStringLiteral(
                 "Plik nie jest bazą danych Firebird albo jest poważnie uszkodzony:\n/srv/zdjecie.jpg\n"
                 "Sprawdź, czy wskazano właściwy plik.")},
        Case{"OlderOnDiskStructure",
             server({{isc_wrong_ods,
                      {db, QStringLiteral("11"), QStringLiteral("2"), QStringLiteral("12"),
                       QStringLiteral("0")}}},
                    0,
                    "unsupported on-disk structure for file /srv/bazy/księgowość/płace.fdb; found 11.2, "
                    "support 12.0",
                    -820),
             db,
             QStringLiteral(
                 "Plik bazy danych pochodzi z wersji Firebirda, której ta wersja nie obsługuje:\n") +
                 db +
                 QStringLiteral(
                     "\nZrób kopię zapasową bazy wersją Firebirda, która ją utworzyła, i odtwórz ją "
                     "tą wersją.")},
        Case{
            "WrongUserOrPassword",
            server({{isc_login, {}}}, 0,
                   "Your user name and password are not defined. Ask your database administrator to set up a "
                   "Firebird login"),
            db,
            QStringLiteral(
                "Serwer Firebird odrzucił nazwę użytkownika lub hasło albo ten użytkownik nie może "
                "wykonać tej operacji.\nPodaj konto SYSDBA lub właściciela bazy, gdy program o nie "
                "zapyta, albo ustaw je w zmiennych środowiskowych ISC_USER i ISC_PASSWORD (lub w "
                "kluczach user i password pliku mevix.ini) i uruchom program ponownie.")},
        Case{"UserMayNotDoIt",
             server({{isc_adm_task_denied, {}}}, 0,
                    "Unable to perform operation.  You must be either SYSDBA or owner of the database", -901),
             db,
             QStringLiteral(
                 "Serwer Firebird odrzucił nazwę użytkownika lub hasło albo ten użytkownik nie może "
                 "wykonać tej operacji.\nPodaj konto SYSDBA lub właściciela bazy, gdy program o nie "
                 "zapyta, albo ustaw je w zmiennych środowiskowych ISC_USER i ISC_PASSWORD (lub w "
                 "kluczach user i password pliku mevix.ini) i uruchom program ponownie.")},
        Case{
            "ServerNotReachable",
            server(
                {{isc_network_error, {QStringLiteral("serwer")}}, {isc_net_connect_err, {}}}, 0,
                "Unable to complete network request to host \"serwer\".\r\nFailed to establish a connection"),
            db,
            QStringLiteral(
                "Nie można połączyć się z serwerem Firebird.\nSprawdź, czy serwer działa i czy jest "
                "dostępny przez sieć, a potem spróbuj ponownie.")},
        Case{
            "HostNotFound",
            server(
                {{isc_network_error, {QStringLiteral("nie.ma")}},
                 {isc_net_lookup_err, {}},
                 {335544706L /* host unknown */, {}}},
                0,
                "Unable to complete network request to host \"nie.ma\".\r\nFailed to locate host machine.\r\n"
                "The specified name was not found in the hosts file or Domain Name Services"),
            db,
            QStringLiteral(
                "Nie można połączyć się z serwerem Firebird.\nSprawdź, czy serwer działa i czy jest "
                "dostępny przez sieć, a potem spróbuj ponownie.")},
        Case{"ConnectionLost", server({{isc_lost_db_connection, {}}}, 0, "connection lost to database", -901),
             db,
             QStringLiteral(
                 "Nie można połączyć się z serwerem Firebird.\nSprawdź, czy serwer działa i czy jest "
                 "dostępny przez sieć, a potem spróbuj ponownie.")},
        Case{"NameTooLong",
             server({{isc_io_error, {QStringLiteral("open"), db}}, {isc_io_open_err, {}}}, ENAMETOOLONG,
                    "I/O error during \"open\" operation for file \"/srv/bazy/księgowość/płace.fdb\"\r\n"
                    "Error while trying to open file\r\nFile name too long"),
             db, pathTooLong(db)},
        Case{"DatabaseShutDown",
             server({{isc_shutdown, {QStringLiteral("/srv/x.fdb")}}}, 0, "database /srv/x.fdb shutdown"), db,
             QStringLiteral("Baza danych jest wyłączona przez administratora (shutdown):\n/srv/x.fdb\n"
                            "Poproś administratora o przywrócenie jej do pracy i spróbuj ponownie.")},
        Case{"ConnectionShutdown", server({{isc_att_shutdown, {}}}, 0, "connection shutdown"), db,
             QStringLiteral("Serwer Firebird zakończył połączenie: jest zatrzymywany albo połączenie zamknął "
                            "administrator.\nSpróbuj ponownie za chwilę.")},
        Case{"BackupFileCannotBeOpened",
             server({{isc_gbak_open_bkup_error, {QStringLiteral("/tmp/płace.fbk")}}, {336330835L, {}}}, 0,
                    "cannot open backup file /tmp/płace.fbk\r\nExiting before completion due to errors",
                    -901),
             db,
             QStringLiteral(
                 "Nie można otworzyć pliku .fbk (pakowania):\n/tmp/płace.fbk\nSprawdź, czy jego katalog "
                 "istnieje i czy jest w nim wolne miejsce oraz prawo zapisu.")},
        Case{"UnknownCodeKeepsTheServersText", server({{isc_deadlock, {}}}, 0, "deadlock", -913), db,
             QString()},
        Case{"UnknownSystemErrorKeepsTheServersText",
             server({{isc_io_error, {QStringLiteral("read"), db}}, {isc_io_read_err, {}}}, EIO,
                    "I/O error during \"read\" operation for file \"/srv/bazy/księgowość/płace.fdb\"\r\n"
                    "Error while trying to read from file\r\nInput/output error"),
             db, QString()},

        // The repack run's own file work.
        Case{"FileWorkMissingFile", file(ENOENT, db), db, missing(db)},
        Case{"FileWorkMissingDirectory",
             std::make_exception_ptr(EInOutError(ENOENT, EInOutError::textOf(ENOTDIR, db))), db, missing(db)},
        Case{"FileWorkNotADirectory", file(ENOTDIR, db), db, missing(db)},
        Case{"FileWorkAccessDenied", file(EACCES, db), db, noAccess(db)},
        Case{"FileWorkNotPermitted", file(EPERM, db), db, noAccess(db)},
        Case{"FileWorkReadOnlyFileSystem", file(EROFS, db), db, noAccess(db)},
        Case{"FileWorkNameTooLong", file(ENAMETOOLONG, db), db, pathTooLong(db)},
        Case{"FileWorkDiskFull", file(ENOSPC, db), db,
             QStringLiteral("Zabrakło miejsca na dysku.\n") + diskFullTodo},
        Case{"FileWorkOtherErrorKeepsItsText", file(EIO, db), db, QString()},
        Case{"FileWorkTooManyFilesKeepsItsText", file(EMFILE, db), db, QString()},
        Case{"BackupNotWrittenKeepsItsText",
             std::make_exception_ptr(
                 EInOutError(0, QStringLiteral("Kopia zapasowa nie została zapisana: /tmp/płace.fbk"))),
             db, QString()},

        // No path at all.
        Case{"EmptyPathRefusedByTheFileWork",
             std::make_exception_ptr(EInOutError(ENOENT, EInOutError::textOf(ENOTDIR, {}))), QString(),
             noPath},
        Case{"EmptyPathRefusedBeforeTheServer",
             std::make_exception_ptr(EIBClientError(ClientError::StartParamsMissing)), QString(), noPath},
        Case{"MissingStartParametersWithAPathKeepTheirText",
             std::make_exception_ptr(EIBClientError(ClientError::StartParamsMissing)), db, QString()},

        // The client side.
        Case{"ClientLibraryMissing",
             std::make_exception_ptr(EIBClientError(ClientError::LibraryNotFound,
                                                    QStringLiteral("libfbclient.so.2"))),
             db,
             QStringLiteral(
                 "Nie można załadować biblioteki klienta Firebird.\nZainstaluj pakiet libfbclient2 i "
                 "uruchom program ponownie.")},
        Case{"OtherClientErrorKeepsItsText",
             std::make_exception_ptr(EIBClientError(ClientError::ServiceAttached)), db, QString()},
        Case{"AnyOtherErrorKeepsItsText", std::make_exception_ptr(std::runtime_error("coś \xC5\xBC")), db,
             QString()}),
    [](const ::testing::TestParamInfo<Case> &row) { return std::string(row.param.name); });

// A failure that is not an exception of any known kind still gets an explanation, not an empty
// text.
TEST(UserMessage, AFailureThatIsNoExceptionIsAnUnknownError)
{
    // What to do comes with it.
    EXPECT_TRUE(userMessage(std::make_exception_ptr(42), QStringLiteral("/a.fdb"))
                    .startsWith(QStringLiteral("Nieznany błąd. Spróbuj ponownie")));
    // An empty exception_ptr means no failure at all, and the message is empty. validationMessage
    // relies on the same empty result after a check that went well.
    EXPECT_EQ(userMessage(std::exception_ptr(), QStringLiteral("/a.fdb")), QString());
}

// The split shows the layout: the explanation and the own text are separated by one empty line and
// neither contains an empty line itself.
TEST(UserMessage, TheOwnTextFollowsAfterAnEmptyLine)
{
    const QString message = userMessage(
        server({{isc_decrypt_error, {}}}, 0, "Missing crypt plugin, but page appears encrypted"), db);
    const QStringList parts = message.split(QStringLiteral("\n\n"));
    // More than two parts would mean an extra empty line inside either part, which would break
    // readers that cut at the first one.
    ASSERT_EQ(parts.size(), 2);
    EXPECT_TRUE(
        parts[0].startsWith(QStringLiteral("Plik bazy danych jest uszkodzony:\n") + db + QLatin1Char('\n')));
    // Firebird's misleading words about encryption are labelled as its own.
    EXPECT_EQ(parts[1],
              QStringLiteral("Komunikat serwera Firebird:\nMissing crypt plugin, but page appears encrypted"));
}

// One reader and repair state, with texts that must appear in the advice and texts that must not.
struct AdviceCase {
    const char *name;
    // Which reader gets the text and whether a mending repair already ran; the second field is
    // false for the "before mending" rows.
    MessageContext context;
    QStringList says; // what comes next, in the reader's words
    // Each entry is a substring that must be absent from the advice, whichever failure is shown.
    QStringList neverSays;
};

// After a mending repair the advice moves on (check again, then the repack or
// a backup); it never names the repair that just ran. The command line names
// flags and a path a shell takes back; the window names its boxes.
TEST(UserMessage, TheAdviceOnDamageMovesForwardInTheReadersWords)
{
    // The space forces the command-line advice to quote the path in single quotes so that a shell
    // takes it back as one argument.
    const QString spaced = QStringLiteral("/srv/moje bazy/płace.fdb");
    // A check broken off on a damaged page and a check that counted errors. Each context must give
    // the same kind of guidance for both of them.
    const std::exception_ptr failures[] = {
        server({{isc_bad_checksum, {}}}, 0, "checksum error on database page 12"),
        server({{335740952L /* Summary of validation errors */, {}}}, 0, "Summary of validation errors",
               -999),
    };
    // All four combinations of reader and repair state. The window rows must never show flags
    // ("--"), and the command-line rows after mending must never show the window's quotes.
    const AdviceCase cases[] = {
        {"WindowBeforeMending",
         {MessageReader::Window, false},
         {QStringLiteral("„Naprawiaj” i „Ignoruj sumy kontrolne”")},
         {QStringLiteral("--")}},
        {"WindowAfterMending",
         {MessageReader::Window, true},
         {QStringLiteral("„Walidacja” i „Pełna walidacja”"), QStringLiteral("„Statystyka”"),
          QStringLiteral("kopii zapasowej")},
         {QStringLiteral("uruchom naprawę z zaznaczonymi"), QStringLiteral("--")}},
        {"CommandLineBeforeMending",
         {MessageReader::CommandLine, false},
         {QStringLiteral("naprawa --repair --mend --ignore-checksums '/srv/moje bazy/płace.fdb'")},
         {QStringLiteral("„Naprawiaj”")}},
        {"CommandLineAfterMending",
         {MessageReader::CommandLine, true},
         {QStringLiteral("naprawa --repair --validate --full '/srv/moje bazy/płace.fdb'"),
          QStringLiteral("naprawa --repack '/srv/moje bazy/płace.fdb'"), QStringLiteral("kopii zapasowej")},
         {QStringLiteral("--mend --ignore-checksums"), QStringLiteral("„")}},
    };
    for (const std::exception_ptr &failure : failures)
        for (const AdviceCase &c : cases) {
            // The failure, the spaced path and the context are passed to userMessage together, so
            // one call covers each pairing.
            const QString message = userMessage(failure, spaced, c.context);
            // Only the text before the first empty line is searched, so the server's words can
            // neither satisfy nor break a check.
            const QString advice = message.section(QStringLiteral("\n\n"), 0, 0);
            for (const QString &text : c.says)
                EXPECT_TRUE(advice.contains(text)) << c.name << ": " << advice.toStdString();
            // After mending, the advice must not repeat the mending command or the window's repair
            // instruction that just ran.
            for (const QString &text : c.neverSays)
                EXPECT_FALSE(advice.contains(text)) << c.name << ": " << advice.toStdString();
        }
}

// Before a mending repair, the repack is advised after a check that reached
// its end and counted errors; after a check the server broke off on a
// damaged page, a backup is (the repack reads the file the same way).
TEST(UserMessage, TheRepackIsAdvisedOnlyWhereItCanWork)
{
    // The command-line reader, with no mending repair run yet.
    const MessageContext commandLine{MessageReader::CommandLine, false};
    // The decryption error stands for a check the server broke off on a damaged page.
    const QString brokenOff =
        userMessage(server({{isc_decrypt_error, {}}}, 0, "Missing crypt plugin, but page appears encrypted"),
                    db, commandLine)
            .section(QStringLiteral("\n\n"), 0, 0);
    // A repack reads the file the same way the check does, so it is not offered here.
    EXPECT_FALSE(brokenOff.contains(QStringLiteral("naprawa --repack"))) << brokenOff.toStdString();
    EXPECT_TRUE(brokenOff.contains(QStringLiteral("przepakowanie też nie pomoże")))
        << brokenOff.toStdString();
    EXPECT_TRUE(brokenOff.contains(QStringLiteral("odtwórz ją z kopii zapasowej")))
        << brokenOff.toStdString();
    // The mending command still comes first, with the database path single-quoted.
    EXPECT_TRUE(brokenOff.contains(QStringLiteral("naprawa --repair --mend --ignore-checksums '") + db +
                                   QLatin1Char('\'')))
        << brokenOff.toStdString();
    // The summary code stands for a check that reached its end and counted errors; only here is
    // the repack offered, with the quoted path.
    const QString counted = userMessage(server({{335740952L /* Summary of validation errors */, {}}}, 0,
                                               "Summary of validation errors", -999),
                                        db, commandLine)
                                .section(QStringLiteral("\n\n"), 0, 0);
    EXPECT_TRUE(counted.contains(QStringLiteral("naprawa --repack '") + db + QLatin1Char('\'')))
        << counted.toStdString();
}

// After a mending repair: one the server broke off on a damaged page did not do what it could.
TEST(UserMessage, ARepairTheServerBrokeOffIsNotSaidToHaveDoneWhatItCould)
{
    // The window reader after a mending repair.
    const MessageContext window{MessageReader::Window, true};
    const QString brokenOff =
        userMessage(server({{isc_decrypt_error, {}}}, 0, "Missing crypt plugin, but page appears encrypted"),
                    db, window);
    // For a broken-off check, the repair is named as interrupted by the server.
    EXPECT_TRUE(brokenOff.contains(QStringLiteral("Naprawa z opcją „Naprawiaj” została przerwana przez serwer")))
        << brokenOff.toStdString();
    // The claim that the repair fixed what it could must not appear for an interrupted repair.
    EXPECT_FALSE(brokenOff.contains(QStringLiteral("poprawiła, co mogła"))) << brokenOff.toStdString();
    const QString ended = userMessage(server({{335740952L /* Summary of validation errors */, {}}}, 0,
                                             "Summary of validation errors", -999),
                                      db, window);
    // Only a check that ran to its end after mending is said to have fixed what it could.
    EXPECT_TRUE(ended.contains(QStringLiteral("została wykonana i poprawiła, co mogła"))) << ended.toStdString();
}

TEST(UserMessage, RefusedCredentialsOnTheCommandLineNameTheWaysToGiveThem)
{
    // One login refusal, shown once for each reader.
    const std::exception_ptr refused =
        server({{isc_login, {}}}, 0, "Your user name and password are not defined.", -902);
    // On the command line the program does not prompt for credentials, so the text names the
    // environment variables and --password-file instead.
    const QString commandLine = userMessage(refused, db, {MessageReader::CommandLine, false});
    for (const char *way : {"ISC_USER", "ISC_PASSWORD", "--password-file"})
        EXPECT_TRUE(commandLine.contains(QLatin1String(way))) << commandLine.toStdString();
    // "zapyta" belongs to the window's prompt advice and must not appear in the command-line text.
    EXPECT_FALSE(commandLine.contains(QStringLiteral("zapyta"))) << commandLine.toStdString();
    // The default context is the window, which does prompt for credentials.
    EXPECT_TRUE(userMessage(refused, db).contains(QStringLiteral("gdy program o nie zapyta")));
}

// A failure together with what refusedBeforeTouching must answer for it.
struct RefusalCase {
    const char *name;
    std::exception_ptr failure;
    bool refused;
};

TEST(UserMessage, AFailureBeforeAnythingWasTouchedIsARefusal)
{
    // Missing files, a database in use and an overlong path count as refusals, whether from the
    // server or from the file work. Damage and a refused login do not.
    const RefusalCase cases[] = {
        {"Missing",
         server({{isc_io_error, {QStringLiteral("open"), db}}, {isc_io_open_err, {}}}, ENOENT, "x"), true},
        {"InUse", server({{isc_lock_timeout, {}}}, 0, "lock time-out on wait transaction"), true},
        {"PathTooLong", file(ENAMETOOLONG, db), true},
        {"Damaged", server({{isc_bad_checksum, {}}}, 0, "checksum error"), false},
        {"Login", server({{isc_login, {}}}, 0, "login"), false},
    };
    // Each row is checked against the same database path, and a mismatch is reported with the
    // row's name.
    for (const RefusalCase &c : cases)
        EXPECT_EQ(refusedBeforeTouching(c.failure, db), c.refused) << c.name;
}

} // namespace
