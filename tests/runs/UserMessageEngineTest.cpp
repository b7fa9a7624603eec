#include "UserMessage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

#include "Services.h"
#include "TestDatabase.h"
#include "Text.h"
#include "TestText.h"

namespace fs = std::filesystem;

namespace {

using testtext::q;

// Child process modes: hold a database open, or print the message of one validation.
const char *const holdFlag = "--hold-open";
const char *const validateFlag = "--print-validation-message";

// The text the window would show after a validation of `path`; empty when it went well.
QString validationMessage(const QString &path, TValidateOptions options = TValidateOption::ValidateFull,
                          TProtocol protocol = TProtocol::Local, const QString &server = QString())
{
    TIBValidationService service;
    service.setProtocol(protocol);
    service.setServerName(server);
    service.setParams({QStringLiteral("user_name=SYSDBA"), QStringLiteral("password=masterkey")});
    service.setLoginPrompt(false);
    service.DatabaseName = path;
    service.Options = options;
    try {
        service.Attach();
        service.ServiceStart();
        while (service.IsServiceRunning())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        service.Detach();
        return {};
    } catch (...) {
        return userMessage(std::current_exception(), path);
    }
}

// The message's own part: what follows the explanation's empty line.
QString ownPart(const QString &message)
{
    const qsizetype gap = message.indexOf(QStringLiteral("\n\n"));
    return gap < 0 ? QString() : message.mid(gap + 2);
}

QString self()
{
    return QString::fromStdString(fs::read_symlink("/proc/self/exe").string());
}

// The message of a validation run by a process of its own, with environment
// `env`, as the user `user` when one is named (through runuser, which needs root).
QString messageInChild(const QString &path, TValidateOptions options,
                       const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment(),
                       const QString &user = QString(), const QString &executable = self())
{
    QStringList arguments{QString::fromLatin1(validateFlag), path, QString::number(options.toInt())};
    QString program = executable;
    if (!user.isEmpty()) {
        arguments = QStringList{QStringLiteral("-u"), user, QStringLiteral("--"), program} + arguments;
        program = QStringLiteral("runuser");
    }
    QProcess child;
    child.setProcessEnvironment(env);
    child.start(program, arguments);
    if (!child.waitForFinished(120000))
        return QStringLiteral("<child did not finish>");
    return QString::fromUtf8(child.readAllStandardOutput()) + QString::fromUtf8(child.readAllStandardError());
}

class UserMessageEngineTest : public ::testing::Test {
protected:
    void SetUp() override { m_dir = testdb::makeTempDir("naprawa-message-"); }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    fs::path m_dir;
};

TEST_F(UserMessageEngineTest, MissingFile)
{
    const QString path = q(m_dir / "księgowość" / "brak.fdb");
    const QString message = validationMessage(path);
    EXPECT_TRUE(message.startsWith(QStringLiteral("Nie znaleziono pliku:\n") + path +
                                   QStringLiteral("\nSprawdź, czy ścieżka jest poprawna")))
        << message.toStdString();
    EXPECT_TRUE(ownPart(message).contains(QStringLiteral("No such file or directory")))
        << message.toStdString();
}

TEST_F(UserMessageEngineTest, DamagedPagesAreDamageNotEncryption)
{
    const fs::path db = m_dir / "uszkodzona.fdb";
    testdb::create(db.string(), 3000);
    const auto pages = static_cast<int>(fs::file_size(db) / testdb::pageSize(db.string()));
    testdb::damagePages(db.string(), pages - 60, 20);

    const QString message = validationMessage(q(db));
    EXPECT_TRUE(
        message.startsWith(QStringLiteral("Plik bazy danych jest uszkodzony:\n") + q(db) + QLatin1Char('\n')))
        << message.toStdString();
    // Whatever the engine calls it, the explanation speaks of damage; the
    // engine's own words follow, labelled as Firebird's.
    EXPECT_FALSE(message.left(message.indexOf(QStringLiteral("\n\n"))).contains(QStringLiteral("szyfr")));
    EXPECT_TRUE(ownPart(message).startsWith(QStringLiteral("Komunikat serwera Firebird:\n")))
        << message.toStdString();
    EXPECT_GT(ownPart(message).size(), QStringLiteral("Komunikat serwera Firebird:\n").size());
}

TEST_F(UserMessageEngineTest, AValidationThatFindsErrorsSaysSo)
{
    const fs::path db = m_dir / "naprawiana.fdb";
    testdb::create(db.string(), 3000);
    const auto pages = static_cast<int>(fs::file_size(db) / testdb::pageSize(db.string()));
    testdb::damagePages(db.string(), pages - 60, 20);
    // The window's default repair meets the damage and leaves it half mended;
    // each run has an engine of its own, as each start of the program has.
    const QString mend = messageInChild(q(db), TValidateOption::IgnoreChecksum | TValidateOption::MendDB);
    EXPECT_TRUE(mend.startsWith(QStringLiteral("Plik bazy danych jest uszkodzony:\n"))) << mend.toStdString();

    const QString message =
        messageInChild(q(db), TValidateOption::ValidateDB | TValidateOption::ValidateFull);
    EXPECT_TRUE(message.startsWith(QStringLiteral("Sprawdzanie znalazło błędy w pliku bazy danych:\n") +
                                   q(db) + QLatin1Char('\n')))
        << message.toStdString();
    EXPECT_TRUE(ownPart(message).startsWith(QStringLiteral("Komunikat serwera Firebird:\nSummary of validation errors")))
        << message.toStdString();
}

TEST_F(UserMessageEngineTest, AFileWithADamagedHeaderIsNoDatabase)
{
    const fs::path db = m_dir / "naglowek.fdb";
    testdb::create(db.string(), 100);
    testdb::damagePages(db.string(), 0, 1);

    const QString message = validationMessage(q(db));
    EXPECT_TRUE(message.startsWith(QStringLiteral("Plik nie jest bazą danych Firebird albo jest poważnie "
                                                  "uszkodzony:\n") +
                                   q(db) + QLatin1Char('\n')))
        << message.toStdString();
}

TEST_F(UserMessageEngineTest, ADatabaseHeldOpenByAnotherProcessIsInUse)
{
    const fs::path db = m_dir / "otwarta.fdb";
    testdb::create(db.string(), 100);
    QProcess holder;
    holder.start(self(), {QString::fromLatin1(holdFlag), q(db)});
    ASSERT_TRUE(holder.waitForStarted(10000));
    ASSERT_TRUE(holder.waitForReadyRead(60000));
    ASSERT_EQ(holder.readLine().trimmed(), QByteArray("holding"))
        << holder.readAllStandardError().toStdString();

    const QString message = validationMessage(q(db));
    holder.closeWriteChannel();
    EXPECT_TRUE(holder.waitForFinished(60000));

    EXPECT_TRUE(
        message.startsWith(QStringLiteral("Plik bazy danych jest używany przez inny program lub serwer "
                                          "Firebird:\n") +
                           q(db) + QLatin1Char('\n')))
        << message.toStdString();
    // Once the other process is gone, the same check goes through.
    EXPECT_EQ(validationMessage(q(db)), QString());
}

TEST_F(UserMessageEngineTest, AServerThatDoesNotAnswerIsNotReachable)
{
    // Nothing listens on port 1.
    const QString message = validationMessage(q(m_dir / "a.fdb"), TValidateOption::ValidateFull,
                                              TProtocol::TCP, QStringLiteral("127.0.0.1/1"));
    EXPECT_TRUE(message.startsWith(QStringLiteral("Nie można połączyć się z serwerem Firebird.\n")))
        << message.toStdString();
    EXPECT_TRUE(ownPart(message).contains(QStringLiteral("127.0.0.1"))) << message.toStdString();
}

// The engine's lock directory is fixed at its start: a process of its own
// runs the check with the lock directory set to a plain file.
TEST_F(UserMessageEngineTest, ALockDirectoryThatIsAFile)
{
    const fs::path db = m_dir / "baza.fdb";
    testdb::create(db.string(), 10);
    const fs::path notADirectory = m_dir / "blokady";
    std::FILE *file = std::fopen(notADirectory.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("FIREBIRD_LOCK"), q(notADirectory));
    const QString message = messageInChild(q(db), TValidateOption::ValidateFull, env);
    EXPECT_TRUE(message.startsWith(QStringLiteral("Brak dostępu do katalogu plików blokad Firebirda:\n") +
                                   q(notADirectory)))
        << message.toStdString();
}

// The file is readable by its owner only, and an ordinary user runs the check.
TEST_F(UserMessageEngineTest, AFileTheUserMayNotRead)
{
    const fs::path db = m_dir / "cudza.fdb";
    testdb::create(db.string(), 10);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    QString user;
    fs::path executable = self().toStdString();
    if (::geteuid() == 0) {
        executable = m_dir / "naprawa-test";
        // Root reads every file: "nobody" runs the check, with a lock directory it may use.
        ASSERT_EQ(::chmod(m_dir.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(db.c_str(), 0600), 0);
        const fs::path lockDir = m_dir / "blokady";
        fs::create_directory(lockDir);
        ASSERT_EQ(::chmod(lockDir.c_str(), 0777), 0);
        env.insert(QStringLiteral("FIREBIRD_LOCK"), q(lockDir));
        user = QStringLiteral("nobody");
        // This program may lie in a checkout nobody may enter (root's home
        // is 0700): nobody runs a copy beside the database.
        fs::copy_file(self().toStdString(), executable);
        ASSERT_EQ(::chmod(executable.c_str(), 0755), 0);
        if (QProcess::execute(QStringLiteral("runuser"),
                              {QStringLiteral("-u"), user, QStringLiteral("--"), QStringLiteral("test"),
                               QStringLiteral("-x"), q(executable)}) != 0)
            GTEST_SKIP() << "nobody cannot reach " << m_dir << ": a directory above it is private";
    } else {
        ASSERT_EQ(::chmod(db.c_str(), 0), 0);
    }

    const QString message = messageInChild(q(db), TValidateOption::ValidateFull, env, user, q(executable));
    EXPECT_TRUE(message.startsWith(QStringLiteral("Brak dostępu do pliku:\n") + q(db) + QLatin1Char('\n')))
        << message.toStdString();
    EXPECT_TRUE(ownPart(message).contains(QStringLiteral("Permission denied"))) << message.toStdString();
}

// Child: attach to the database and keep the attachment until stdin closes.
int holdOpen(const char *path)
{
    ISC_STATUS_ARRAY status = {};
    isc_db_handle db = 0;
    const char dpb[] = {isc_dpb_version1, isc_dpb_user_name, 6, 'S', 'Y', 'S', 'D', 'B', 'A'};
    if (isc_attach_database(status, 0, path, &db, sizeof dpb, dpb) != 0) {
        std::cerr << "attach failed" << std::endl;
        return 1;
    }
    std::cout << "holding" << std::endl;
    while (std::getchar() != EOF) {
    }
    isc_detach_database(status, &db);
    testdb::shutdownEngine();
    return 0;
}

// Child: print the message of a validation of `path` with `options` (a number).
int printValidationMessage(const char *path, const char *options)
{
    const auto flags = TValidateOptions::fromInt(std::atoi(options));
    std::cout << validationMessage(QString::fromUtf8(path), flags).toStdString() << std::flush;
    testdb::shutdownEngine();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // As the program does: file names in one encoding for Qt and Firebird alike.
    ServerText::adoptProcessLocale();
    if (argc == 3 && std::strcmp(argv[1], holdFlag) == 0)
        return holdOpen(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], validateFlag) == 0)
        return printValidationMessage(argv[2], argv[3]);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    testdb::shutdownEngine();
    return result;
}
