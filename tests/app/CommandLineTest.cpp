/*
 * Runs a copy of the built program as a child process, the way a script on a machine without a
 * display would, and checks its exit status and the exact text it writes to standard output and
 * standard error. Each test gets its own temporary directory holding the program copy, a tmp
 * directory and the test databases. The test builds its database with the testdb helpers, calls
 * run, and afterwards compares the database's rows, page size and any leftover files with what
 * they were before. One test drives QProcess by hand so it can send SIGTERM in the middle of a
 * repack. The last suite calls CommandLine::parse directly. main sets the process locale before
 * any test and shuts the engine down after all of them.
 */
#include "CommandLine.h"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <QCoreApplication>
#include <QProcess>

#include <gtest/gtest.h>

#include "RepackNames.h"
#include "TestDatabase.h"
#include "Text.h"

namespace fs = std::filesystem;

namespace {

// What run gives back. status stays -1 only if run never fills it in. run stores -2 when the
// program did not exit normally, so a crash or a kill is told apart from any exit code the program
// returns itself.
struct Outcome {
    int status = -1;
    QString out;
    QString err;
};

// The real program, as a script on a machine without a display runs it.
class CommandLineTest : public ::testing::Test {
protected:
    // The executable is copied beside the test's files. A mevix.ini written into the same
    // directory is then the settings file the program finds, which
    // ThePathComesFromTheSettingsFileWhenNoneIsGiven relies on. The tmp directory must exist
    // before run points TMPDIR at it.
    void SetUp() override
    {
        m_dir = testdb::makeTempDir("naprawa-cli-");
        fs::create_directories(m_dir + "/tmp");
        fs::copy_file(NAPRAWA_EXECUTABLE, m_dir + "/naprawa");
    }
    void TearDown() override
    {
        // With an error_code, remove_all reports failure instead of throwing, so a file the
        // program left locked cannot turn TearDown into an exception.
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    Outcome run(const QStringList &arguments)
    {
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // With no display variables, the program has no window system to reach and must run as the
        // command-line tool.
        for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
            env.remove(QString::fromLatin1(name));
        // The repack's backup goes under TMPDIR. The expected "Pakowanie do: …/tmp/analizy.fbk"
        // line depends on this, and so does the SIGTERM test's check that tmp ends up empty.
        env.insert(QStringLiteral("TMPDIR"), QString::fromStdString(m_dir + "/tmp"));
        // Keeps the program away from the user's own configuration directory, both for reading and
        // for writing.
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString(m_dir + "/config"));
        program.setProcessEnvironment(env);
        program.start(QString::fromStdString(m_dir + "/naprawa"), arguments);
        // waitForFinished gives up after ten minutes and returns false. The test is then marked
        // failed, and whatever the program has written so far is still read below.
        EXPECT_TRUE(program.waitForFinished(600000));
        Outcome outcome;
        outcome.status = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -2;
        // Decoded with the locale's encoding. The Polish literals compare equal only if the
        // program writes its text in that same encoding.
        outcome.out = QString::fromLocal8Bit(program.readAllStandardOutput());
        outcome.err = QString::fromLocal8Bit(program.readAllStandardError());
        return outcome;
    }

    QString path(const char *name) const { return QString::fromStdString(m_dir + "/" + name); }
    std::string m_dir;
};

// With --repair and --full on an intact database, standard output holds only the start and end
// lines. Standard error must be empty, so the server reported nothing.
TEST_F(CommandLineTest, RepairsAHealthyDatabaseWithTheWindowsLines)
{
    testdb::create(path("analizy.gdb").toStdString(), 300);
    const Outcome outcome = run({QStringLiteral("--repair"), QStringLiteral("--full"), path("analizy.gdb")});
    EXPECT_EQ(outcome.status, CommandLine::Success) << outcome.err.toStdString();
    EXPECT_EQ(outcome.out, QStringLiteral("Start\nKoniec.\n"));
    EXPECT_TRUE(outcome.err.isEmpty()) << outcome.err.toStdString();
}

TEST_F(CommandLineTest, RepacksByPathKeepingEveryRow)
{
    const std::string db = path("analizy.gdb").toStdString();
    // The row count comes back as read(db).rows elsewhere (create 100 plus 3 inserted gives 103).
    // Whatever the third argument sets, the repacked file must come out with 4096-byte pages, as
    // checked below.
    testdb::create(db, 2000, 8192);
    const auto before = testdb::read(db);
    // Taken before the run. The first size line shows the original size, and the last one shows
    // the size measured after the repack.
    const auto size = static_cast<std::int64_t>(fs::file_size(db));

    const Outcome outcome = run({QStringLiteral("--repack"), path("analizy.gdb")});

    EXPECT_EQ(outcome.status, CommandLine::Success) << outcome.err.toStdString();
    // Exact output, one line per step, each ending in a line break: the size before the repack,
    // the copy, the backup to TMPDIR, the restore, the removal of the copy, the size after, and
    // the end line.
    const QString expected = QStringList{sizeLine(size),
                                         QStringLiteral("Tworzenie kopii bazy danych."),
                                         QStringLiteral("Pakowanie do: ") + path("tmp/analizy.fbk"),
                                         QStringLiteral("Rozpakowywanie..."),
                                         QStringLiteral("Usuwanie kopii"),
                                         sizeLine(static_cast<std::int64_t>(fs::file_size(db))),
                                         QStringLiteral("Koniec.")}
                                 .join(QLatin1Char('\n')) +
                             QLatin1Char('\n');
    EXPECT_EQ(outcome.out, expected);
    // Progress goes to a terminal only.
    EXPECT_TRUE(outcome.err.isEmpty()) << outcome.err.toStdString();
    // Every row reads back the same as before the backup and restore.
    EXPECT_EQ(testdb::read(db), before);
    EXPECT_EQ(testdb::pageSize(db), 4096);
}

// No path argument is given, so the program takes the database from the [database] file= entry in
// mevix.ini beside its executable.
TEST_F(CommandLineTest, ThePathComesFromTheSettingsFileWhenNoneIsGiven)
{
    testdb::create(path("z-ustawien.gdb").toStdString(), 100);
    std::ofstream(m_dir + "/mevix.ini")
        << "[database]\nfile=" << path("z-ustawien.gdb").toStdString() << "\n";
    const Outcome outcome = run({QStringLiteral("--repair")});
    EXPECT_EQ(outcome.status, CommandLine::Success) << outcome.err.toStdString();
    EXPECT_EQ(outcome.out, QStringLiteral("Start\nKoniec.\n"));
}

// A missing file is refused before anything is printed to standard output. The server's own
// message appears on standard error.
TEST_F(CommandLineTest, AMissingFileIsRefused)
{
    const Outcome outcome = run({QStringLiteral("--repack"), path("brak.gdb")});
    EXPECT_EQ(outcome.status, CommandLine::Refused);
    EXPECT_TRUE(outcome.out.isEmpty());
    EXPECT_TRUE(outcome.err.contains(QStringLiteral("The specified file was not found.")))
        << outcome.err.toStdString();
}

// A stale "analizy.gdb.kopia" beside the database blocks the safety copy, and the program asks for
// the user (NeedsUser) rather than overwriting it. Standard output ends with the directory,
// including its trailing slash. Standard error names the leftover file.
TEST_F(CommandLineTest, ALeftoverSafetyCopyNeedsTheUser)
{
    testdb::create(path("analizy.gdb").toStdString(), 100);
    std::ofstream(m_dir + "/analizy.gdb.kopia") << "stara kopia";
    const Outcome outcome = run({QStringLiteral("--repack"), path("analizy.gdb")});
    EXPECT_EQ(outcome.status, CommandLine::NeedsUser);
    EXPECT_TRUE(outcome.out.endsWith(QStringLiteral("Nie można utworzyć kopii w katalogu: ") +
                                     QString::fromStdString(m_dir) + QStringLiteral("/\n")))
        << outcome.out.toStdString();
    EXPECT_TRUE(outcome.err.contains(path("analizy.gdb.kopia"))) << outcome.err.toStdString();
}

// While another attachment holds the database open, a repack is refused and makes neither its copy
// nor its work file. Once the attachment closes at the end of the block, 103 rows (100 created
// plus 3 inserted by the other attachment) show that nothing was lost or rolled back.
TEST_F(CommandLineTest, ADatabaseInUseIsRefusedAndKeepsItsRows)
{
    const std::string db = path("analizy.gdb").toStdString();
    testdb::create(db, 100);
    {
        testdb::Attachment other(db);
        other.insertRows(5000, 3);
        const Outcome outcome = run({QStringLiteral("--repack"), path("analizy.gdb")});
        EXPECT_EQ(outcome.status, CommandLine::Refused);
        EXPECT_TRUE(outcome.err.contains(path("analizy.gdb"))) << outcome.err.toStdString();
        EXPECT_FALSE(fs::exists(db + ".kopia"));
        EXPECT_FALSE(fs::exists(db + ".naprawa"));
    }
    EXPECT_EQ(testdb::read(db).rows, 103);
}

TEST_F(CommandLineTest, ADamagedDatabaseFailsWithTheServersReport)
{
    const std::string db = path("uszkodzona.gdb").toStdString();
    testdb::create(db, 3000);
    // The number of pages is the file size divided by the page size. The damage is placed near the
    // end of the file, so the header can still be read and the validation itself must find it.
    const auto pages = static_cast<int>(fs::file_size(db) / testdb::pageSize(db));
    testdb::damagePages(db, pages - 60, 20);
    const Outcome outcome = run({QStringLiteral("--repair"), QStringLiteral("--validate"),
                                 QStringLiteral("--full"), path("uszkodzona.gdb")});
    // The validation fails, and the database is reported as left untouched. Only "Start" reaches
    // standard output. The server's report goes to standard error, prefixed with the program name.
    EXPECT_EQ(outcome.status, CommandLine::FailedUntouched);
    EXPECT_EQ(outcome.out, QStringLiteral("Start\n"));
    EXPECT_TRUE(outcome.err.startsWith(QStringLiteral("naprawa: "))) << outcome.err.toStdString();
}

// SIGTERM during a repack stops it at its next safe point, the database as it was.
TEST_F(CommandLineTest, SigtermDuringARepackEndsItWithTheDatabaseAsItWas)
{
    const std::string db = path("analizy.gdb").toStdString();
    // Built much larger than in the other tests, so the backup lasts long enough for the signal to
    // arrive while it runs.
    testdb::create(db, 40000, 8192, 400);
    const auto before = testdb::read(db);
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("DISPLAY"));
    env.insert(QStringLiteral("TMPDIR"), QString::fromStdString(m_dir + "/tmp"));
    program.setProcessEnvironment(env);
    program.start(QString::fromStdString(m_dir + "/naprawa"),
                  {QStringLiteral("--repack"), path("analizy.gdb")});
    QByteArray out;
    // Output is gathered until the line that announces the copy appears, or until 30 seconds pass
    // with no output. This way the signal lands only after the repack has begun.
    while (!out.contains("Tworzenie kopii bazy danych.") && program.waitForReadyRead(30000))
        out += program.readAllStandardOutput();
    ASSERT_TRUE(out.contains("Tworzenie kopii bazy danych.")) << out.toStdString();
    ASSERT_EQ(::kill(static_cast<pid_t>(program.processId()), SIGTERM), 0);
    ASSERT_TRUE(program.waitForFinished(60000));
    out += program.readAllStandardOutput();
    const QString err = QString::fromLocal8Bit(program.readAllStandardError());

    // A normal exit with the program's own code shows that SIGTERM was caught and handled, not
    // left to kill the process.
    ASSERT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), CommandLine::FailedUntouched) << err.toStdString();
    // No restore line was printed, so the run stopped before restoring. Standard error must say it
    // was interrupted ("przerwano").
    EXPECT_FALSE(out.contains("Rozpakowywanie...")) << out.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("przerwano"))) << err.toStdString();
    // The original rows are intact, neither the copy nor the work file is left beside the
    // database, and the partial backup is gone from tmp.
    EXPECT_EQ(testdb::read(db), before);
    EXPECT_FALSE(fs::exists(db + ".kopia"));
    EXPECT_FALSE(fs::exists(db + ".naprawa"));
    EXPECT_TRUE(fs::is_empty(m_dir + "/tmp"));
}

// --help prints exactly helpText and mentions every option listed here. --version prints one fixed
// line. Each wrong combination below is a usage error that prints nothing on standard output and
// points to "naprawa --help" on standard error.
TEST_F(CommandLineTest, HelpVersionAndUsageErrors)
{
    const Outcome help = run({QStringLiteral("--help")});
    EXPECT_EQ(help.status, CommandLine::Success);
    EXPECT_EQ(help.out, CommandLine::helpText());
    for (const char *option : {"--repair", "--repack", "--ignore-checksums", "--check", "--mend", "--limbo",
                               "--validate", "--full", "--server", "--password-file"})
        EXPECT_TRUE(help.out.contains(QString::fromLatin1(option))) << option;

    const Outcome version = run({QStringLiteral("--version")});
    EXPECT_EQ(version.status, CommandLine::Success);
    EXPECT_EQ(version.out, QStringLiteral("naprawa 1.1.0.0\n"));

    // A password is never taken from the command line.
    for (const QStringList &wrong :
         {QStringList{QStringLiteral("--password"), QStringLiteral("tajne")},
          QStringList{QStringLiteral("--repair"), QStringLiteral("--repack")},
          QStringList{QStringLiteral("--repack"), QStringLiteral("--full")},
          QStringList{QStringLiteral("--repair"), QStringLiteral("a"), QStringLiteral("b")}}) {
        const Outcome outcome = run(wrong);
        // The cases are a password option, two actions at once, --full with --repack, and two
        // paths given to one repair.
        EXPECT_EQ(outcome.status, CommandLine::Usage) << wrong.join(u' ').toStdString();
        EXPECT_TRUE(outcome.out.isEmpty());
        EXPECT_TRUE(outcome.err.contains(QStringLiteral("naprawa --help")));
    }
}

// The arguments include the program name first, as argv would have it, paired with the options
// parse must yield.
struct FlagsCase {
    QStringList arguments;
    TValidateOptions options;
};

// With no box flag, parse gives IgnoreChecksum plus MendDB. These are the two boxes the window
// starts with checked (ig and m in Form1Test). As soon as any flag is given, only the flags given
// count: "--check" alone gives CheckDB without the defaults.
TEST(CommandLineParseTest, FlagsAreTheSixBoxesAndNoneMeansTheWindowsDefaults)
{
    using O = TValidateOption;
    const FlagsCase cases[] = {
        {{QStringLiteral("naprawa"), QStringLiteral("--repair")}, O::IgnoreChecksum | O::MendDB},
        {{QStringLiteral("naprawa"), QStringLiteral("--repair"), QStringLiteral("--check")}, O::CheckDB},
        {{QStringLiteral("naprawa"), QStringLiteral("--repair"), QStringLiteral("--validate"),
          QStringLiteral("--full")},
         O::ValidateDB | O::ValidateFull},
        {{QStringLiteral("naprawa"), QStringLiteral("--repair"), QStringLiteral("--limbo"),
          QStringLiteral("--ignore-checksums"), QStringLiteral("--mend")},
         O::LimboTransactions | O::IgnoreChecksum | O::MendDB},
    };
    for (const FlagsCase &c : cases) {
        const CommandLine::Request request = CommandLine::parse(c.arguments);
        EXPECT_TRUE(request.error.isEmpty()) << request.error.toStdString();
        EXPECT_EQ(request.action, CommandLine::Request::Action::Repair);
        EXPECT_EQ(request.options, c.options) << c.arguments.join(u' ').toStdString();
    }
}

} // namespace

// QProcess needs the QCoreApplication to exist before any test runs. The locale is adopted before
// the client library is first used, as its declaration requires. The engine is shut down only
// after every test has finished.
int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    ServerText::adoptProcessLocale();
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    testdb::shutdownEngine();
    return result;
}
