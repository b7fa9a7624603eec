// The program's command line against the fixtures' real servers (Firebird 3 and 4).

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

#include "CommandLine.h"
#include "ServerTestSupport.h"
#include "TestDatabase.h"
#include "Text.h"

namespace fs = std::filesystem;

namespace {

// Runs the built program as a child process against each fixture server, once with the parameter 3
// and once with 4, and checks its exit status, standard output and standard error. SetUp copies
// the executable into a temporary directory of its own that has a tmp subdirectory the server's
// user can enter, and creates a 400-row database in a server directory. writeSettings puts a
// mevix.ini beside the copied program, and run starts that copy with a trimmed environment and
// collects what it returned into an Outcome. Each test writes settings or a password file, calls
// run, and then reads the database back through the server. TearDown removes both directories
// whatever the test left behind.
struct Outcome {
    // Holds -1 only until run fills it; run stores the exit code on a normal exit and -2 when the
    // process crashed or was killed.
    int status = -1;
    QString out;
    QString err;
};

// The program copied into a directory of its own, beside a mevix.ini when a
// test writes one; through the Firebird 3 server and the Firebird 4 one.
class ServerCommandLineTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        // A non-empty skip text means this server is not available. The test body is skipped, and
        // TearDown still runs with empty paths.
        if (!server().skip.empty())
            GTEST_SKIP() << server().skip;
        // The testdb helpers use this password for every later read through the server.
        testdb::setServerPassword(server().password);
        m_exe = testdb::makeTempDir("naprawa-cli-server-");
        // run points the child's TMPDIR at this tmp directory.
        fs::create_directories(m_exe / "tmp");
        // The server's user writes the backup file there, as in /tmp.
        fs::permissions(m_exe, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::permissions(m_exe / "tmp", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        // The copy sits in m_exe so that the mevix.ini written there is beside the executable the
        // child runs. copy_file fails on an existing target, and m_exe is always fresh here.
        fs::copy_file(NAPRAWA_EXECUTABLE, m_exe / "naprawa");
        m_dir = makeServerDirectory(server(), "cli-");
        m_db = m_dir / "analizy.fdb";
        // The tests expect these 400 rows to still be there after each run.
        createServerDatabase(server(), m_db, 400);
    }
    void TearDown() override
    {
        std::error_code ignored;
        // Stays empty when SetUp skipped before assigning it. The error_code overloads keep
        // TearDown from throwing.
        if (!m_exe.empty())
            fs::remove_all(m_exe, ignored);
        if (!m_dir.empty())
            fs::remove_all(m_dir, ignored);
    }

    // The parameter 4 selects the Firebird 4 server; any other value, here 3, selects the
    // fixture's default server.
    const TestServer &server() const { return GetParam() == 4 ? firebird4Server() : fixtureServer(); }

    void writeSettings(const std::string &password)
    {
        // The temporary ofstream is flushed and closed at the end of the statement, before any run
        // starts the child.
        std::ofstream(m_exe / "mevix.ini")
            << "[database]\nserver=" << server().setting().toStdString() << "\npassword=" << password << "\n";
    }

    Outcome run(const QStringList &arguments)
    {
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // ISC_USER and ISC_PASSWORD are removed so that the credentials come only from what the
        // test supplies. The refused-password tests depend on this. The display variables are
        // removed so the child has no display to reach.
        for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "ISC_USER", "ISC_PASSWORD"})
            env.remove(QString::fromLatin1(name));
        env.insert(QStringLiteral("TMPDIR"), QString::fromStdString((m_exe / "tmp").string()));
        // Points at a path inside m_exe that SetUp never creates, so no user configuration reaches
        // the child.
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString((m_exe / "config").string()));
        program.setProcessEnvironment(env);
        program.start(QString::fromStdString((m_exe / "naprawa").string()), arguments);
        // Waits up to 120 s. On a timeout the test fails but still reads whatever output was
        // produced.
        EXPECT_TRUE(program.waitForFinished(120000));
        Outcome outcome;
        outcome.status = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -2;
        // Decoded with the local 8-bit encoding; main adopts the process locale before any test
        // runs.
        outcome.out = QString::fromLocal8Bit(program.readAllStandardOutput());
        outcome.err = QString::fromLocal8Bit(program.readAllStandardError());
        return outcome;
    }

    QString db() const { return QString::fromStdString(m_db.string()); }

    fs::path m_exe, m_dir, m_db;
};

TEST_P(ServerCommandLineTest, TheServerAndPasswordFileOptionsRepairThroughTheServer)
{
    const fs::path passwordFile = m_exe / "haslo";
    std::ofstream(passwordFile) << server().password << "\n";
    // Leaves the password file at mode 0600.
    fs::permissions(passwordFile, fs::perms::owner_read | fs::perms::owner_write);
    // The settings file's password is wrong: the option wins.
    writeSettings("zle-haslo");

    const Outcome outcome =
        run({QStringLiteral("--repair"), QStringLiteral("--server"), server().setting(),
             QStringLiteral("--password-file"), QString::fromStdString(passwordFile.string()), db()});

    EXPECT_EQ(outcome.status, CommandLine::Success) << outcome.err.toStdString();
    // The output must be exactly these two lines, with nothing else on standard output.
    EXPECT_EQ(outcome.out, QStringLiteral("Start\nKoniec.\n"));
    EXPECT_EQ(testdb::read(server().remote(m_db.string())).rows, 400);
}

TEST_P(ServerCommandLineTest, TheSettingsFileNamesTheServerAndTheCredentials)
{
    writeSettings(server().password);
    // Snapshot taken before the runs; the repack must leave the contents equal to it.
    const auto before = testdb::read(server().remote(m_db.string()));

    const Outcome repaired = run({QStringLiteral("--repair"), db()});
    EXPECT_EQ(repaired.status, CommandLine::Success) << repaired.err.toStdString();
    EXPECT_EQ(repaired.out, QStringLiteral("Start\nKoniec.\n"));

    // The repair assertions above still count when the repack half is skipped.
    if (::geteuid() != 0)
        GTEST_SKIP() << "the server's files belong to another user: the repack's own file steps need root";
    const Outcome repacked = run({QStringLiteral("--repack"), db()});
    EXPECT_EQ(repacked.status, CommandLine::Success) << repacked.err.toStdString();
    EXPECT_TRUE(repacked.out.endsWith(QStringLiteral("Koniec.\n"))) << repacked.out.toStdString();
    EXPECT_EQ(testdb::read(server().remote(m_db.string())), before);
    // After the repack the database must have a 4096-byte page size.
    EXPECT_EQ(testdb::pageSize(server().remote(m_db.string())), 4096);
}

TEST_P(ServerCommandLineTest, ARefusedPasswordIsNeitherAskedForNorShown)
{
    writeSettings("zle-haslo");

    const Outcome outcome = run({QStringLiteral("--repair"), db()});

    // A refused password gives the NeedsUser status and no standard output.
    EXPECT_EQ(outcome.status, CommandLine::NeedsUser) << outcome.err.toStdString();
    EXPECT_TRUE(outcome.out.isEmpty()) << outcome.out.toStdString();
    EXPECT_FALSE(outcome.err.isEmpty());
    // The wrong password must not be echoed in the error text.
    EXPECT_FALSE(outcome.err.contains(QStringLiteral("zle-haslo")));
    // Nobody asks on the command line: the message names the ways to give them.
    EXPECT_FALSE(outcome.err.contains(QStringLiteral("zapyta"))) << outcome.err.toStdString();
    // Both ways of supplying credentials, the environment variable and the option, must be named
    // in the message.
    for (const char *way : {"ISC_PASSWORD", "--password-file"})
        EXPECT_TRUE(outcome.err.contains(QLatin1String(way))) << outcome.err.toStdString();
}

TEST_P(ServerCommandLineTest, TheOnlineCheckRunsBesideAnotherAttachmentThroughTheServer)
{
    writeSettings(server().password);
    testdb::Attachment other(server().remote(m_db.string()));
    // This attachment stays open for the whole run. Its 10 rows bring the table to 410.
    other.insertRows(100000, 10);

    const Outcome outcome = run({QStringLiteral("--online"), db()});

    EXPECT_EQ(outcome.status, CommandLine::Success) << outcome.err.toStdString();
    EXPECT_TRUE(outcome.out.contains(QStringLiteral("\nTabela T: sprawdzona, bez błędów.\n"))) << outcome.out.toStdString();
    EXPECT_TRUE(outcome.out.endsWith(QStringLiteral("Nie znaleziono błędów: nic nie trzeba robić.\nKoniec.\n")))
        << outcome.out.toStdString();
    // Writing 5 more rows after the check shows the attachment still works: 400 + 10 + 5 = 415.
    other.insertRows(200000, 5);
    EXPECT_EQ(testdb::read(server().remote(m_db.string())).rows, 415);
}

TEST_P(ServerCommandLineTest, TheOnlineCheckWithARefusedPasswordEndsWithStatus5)
{
    writeSettings("zle-haslo");
    const Outcome outcome = run({QStringLiteral("--online"), db()});
    EXPECT_EQ(outcome.status, CommandLine::NeedsUser) << outcome.err.toStdString();
    EXPECT_FALSE(outcome.err.contains(QStringLiteral("zle-haslo")));
}

// Instantiates every test with the values 3 and 4, and the test names get the suffixes Firebird3
// and Firebird4.
INSTANTIATE_TEST_SUITE_P(Firebird, ServerCommandLineTest, ::testing::Values(3, 4),
                         [](const ::testing::TestParamInfo<int> &param) {
                             return "Firebird" + std::to_string(param.param);
                         });

} // namespace

// The locale and the fixture configuration are set before any test runs. The engine is shut down
// only after all tests have finished.
int main(int argc, char **argv)
{
    ServerText::adoptProcessLocale();
    useFixtureServerConfiguration();
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    testdb::shutdownEngine();
    return result;
}
