// The online check from the command line, as cron and monitoring run it:
// one line per table on standard output, the exit status the README names.
#include <filesystem>
#include <string>

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

#include "CommandLine.h"
#include "TestDatabase.h"
#include "Text.h"

namespace fs = std::filesystem;

namespace {

// Holds the result of one run of the program. The status is the exit code after a normal exit and
// -2 when the process did not exit normally.
struct Outcome {
    int status = -1;
    QString out;
    QString err;
};

class OnlineCheckCommandLineTest : public ::testing::Test {
protected:
    // Each test gets its own temporary directory holding a copy of the built executable, a private
    // tmp directory and a fresh database. FAKTURY gets one row, which gives the check a second
    // table to report besides T.
    void SetUp() override
    {
        m_dir = testdb::makeTempDir("naprawa-online-cli-");
        fs::create_directories(m_dir + "/tmp");
        fs::copy_file(NAPRAWA_EXECUTABLE, m_dir + "/naprawa");
        m_db = m_dir + "/baza.fdb";
        testdb::create(m_db, 2000);
        testdb::execute(m_db, "CREATE TABLE FAKTURY (ID INTEGER NOT NULL PRIMARY KEY, S VARCHAR(100))");
        testdb::execute(m_db, "INSERT INTO FAKTURY VALUES (1, 'pierwsza')");
    }
    // The error-code overload keeps a failed removal from throwing out of teardown.
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    Outcome run(const QStringList &arguments)
    {
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // With the display variables removed, the program runs without a graphical session. TMPDIR
        // and XDG_CONFIG_HOME point into the test directory, so temporary and configuration files
        // stay there and are deleted with it.
        for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
            env.remove(QString::fromLatin1(name));
        env.insert(QStringLiteral("TMPDIR"), QString::fromStdString(m_dir + "/tmp"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString(m_dir + "/config"));
        program.setProcessEnvironment(env);
        program.start(QString::fromStdString(m_dir + "/naprawa"), arguments);
        // The wait is at most 600000 ms, ten minutes. On a timeout the test fails, but whatever
        // output exists is still collected and returned.
        EXPECT_TRUE(program.waitForFinished(600000));
        Outcome outcome;
        // A crash or kill maps to -2, so it can never pass for exit status 0.
        outcome.status = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -2;
        // Both streams are decoded with the local 8-bit codec, matching the locale that main
        // adopts before any test runs.
        outcome.out = QString::fromLocal8Bit(program.readAllStandardOutput());
        outcome.err = QString::fromLocal8Bit(program.readAllStandardError());
        return outcome;
    }

    QString db() const { return QString::fromStdString(m_db); }

    std::string m_dir;
    std::string m_db;
};

// Keeps only the lines that begin with "Tabela ", in their order, so the summary and advice lines
// do not disturb the per-table comparisons.
QStringList tableLines(const QString &out)
{
    return out.split(QLatin1Char('\n')).filter(QRegularExpression(QStringLiteral("^Tabela ")));
}

TEST_F(OnlineCheckCommandLineTest, ACleanDatabaseIsOneLinePerTableAndStatus0)
{
    const Outcome o = run({QStringLiteral("--online"), db()});
    EXPECT_EQ(o.status, 0) << o.err.toStdString();
    // The expected order is T, then FAKTURY.
    EXPECT_EQ(tableLines(o.out), (QStringList{QStringLiteral("Tabela T: sprawdzona, bez błędów."),
                                              QStringLiteral("Tabela FAKTURY: sprawdzona, bez błędów.")}))
        << o.out.toStdString();
    // The closing summary and the final line must follow each other exactly, newlines included.
    EXPECT_TRUE(o.out.contains(QStringLiteral("Nie znaleziono błędów: nic nie trzeba robić.\nKoniec.\n")))
        << o.out.toStdString();
    // A clean run writes nothing to standard error.
    EXPECT_TRUE(o.err.isEmpty()) << o.err.toStdString();
}

TEST_F(OnlineCheckCommandLineTest, APatternChecksTheTablesItMatches)
{
    // % acts as a wildcard here: FAKT% matches FAKTURY but not T, so only one table line appears.
    const Outcome o = run({QStringLiteral("--online"), QStringLiteral("--table"), QStringLiteral("FAKT%"), db()});
    EXPECT_EQ(o.status, 0) << o.err.toStdString();
    EXPECT_EQ(tableLines(o.out), QStringList{QStringLiteral("Tabela FAKTURY: sprawdzona, bez błędów.")});
}

TEST_F(OnlineCheckCommandLineTest, APatternThatMatchesNothingIsRefusedWithStatus2)
{
    // The lowercase pattern matches nothing, since the table is FAKTURY. The run stops with status
    // 2 and a message on standard error, before any table is checked.
    const Outcome o = run({QStringLiteral("--online"), QStringLiteral("--table"), QStringLiteral("faktury"), db()});
    EXPECT_EQ(o.status, 2) << o.out.toStdString() << o.err.toStdString();
    EXPECT_TRUE(o.err.contains(QStringLiteral("nie pasuje do wzorca „faktury”"))) << o.err.toStdString();
    EXPECT_TRUE(tableLines(o.out).isEmpty());
}

TEST_F(OnlineCheckCommandLineTest, ErrorsFoundEndWithStatus3AndTheAdvice)
{
    // Only T's data is damaged, so T reports errors while FAKTURY still checks clean. Status 3 and
    // the advice on standard error, naming the repair and repack commands, mark the found errors.
    testdb::damageTableData(m_db, "T");
    const Outcome o = run({QStringLiteral("--online"), db()});
    EXPECT_EQ(o.status, 3) << o.out.toStdString() << o.err.toStdString();
    const QStringList lines = tableLines(o.out);
    ASSERT_EQ(lines.size(), 2) << o.out.toStdString();
    EXPECT_TRUE(lines.at(0).startsWith(QStringLiteral("Tabela T: znalezione błędy: "))) << lines.at(0).toStdString();
    EXPECT_EQ(lines.at(1), QStringLiteral("Tabela FAKTURY: sprawdzona, bez błędów."));
    EXPECT_TRUE(o.err.contains(QStringLiteral("naprawa --repair --mend --ignore-checksums"))) << o.err.toStdString();
    EXPECT_TRUE(o.err.contains(QStringLiteral("naprawa --repack"))) << o.err.toStdString();
}

TEST_F(OnlineCheckCommandLineTest, AMissingFileIsRefusedWithStatus2)
{
    // A path to a file that does not exist is refused with the same status 2 as a pattern that
    // matches nothing.
    const Outcome o = run({QStringLiteral("--online"), QString::fromStdString(m_dir + "/nie-ma.fdb")});
    EXPECT_EQ(o.status, 2) << o.err.toStdString();
}

struct UsageCase {
    QStringList arguments;
    QString says;
};

TEST(OnlineCheckParseTest, WrongCombinationsAreUsageErrors)
{
    // The error check is a substring match, so each case names only the telling part of the
    // message. A pattern made of a single blank counts as no pattern at all.
    const UsageCase cases[] = {
        {{QStringLiteral("--table"), QStringLiteral("A")}, QStringLiteral("--table działa tylko z --online")},
        {{QStringLiteral("--online"), QStringLiteral("--repair")}, QStringLiteral("nie kilka naraz")},
        {{QStringLiteral("--online"), QStringLiteral("--repack")}, QStringLiteral("nie kilka naraz")},
        {{QStringLiteral("--online"), QStringLiteral("--full")}, QStringLiteral("tylko z --repair")},
        {{QStringLiteral("--online"), QStringLiteral("--table"), QStringLiteral(" ")},
         QStringLiteral("wymaga wzorca")},
    };
    for (const UsageCase &c : cases) {
        const CommandLine::Request request =
            CommandLine::parse(QStringList{QStringLiteral("naprawa")} + c.arguments + QStringList{QStringLiteral("b.fdb")});
        EXPECT_TRUE(request.error.contains(c.says)) << c.arguments.join(QLatin1Char(' ')).toStdString() << ": "
                                                    << request.error.toStdString();
    }
    // A well-formed online request parses with no error and carries the action, the pattern and
    // the path separately.
    const CommandLine::Request ok = CommandLine::parse(
        {QStringLiteral("naprawa"), QStringLiteral("--online"), QStringLiteral("--table"), QStringLiteral("A%"),
         QStringLiteral("b.fdb")});
    EXPECT_TRUE(ok.error.isEmpty()) << ok.error.toStdString();
    EXPECT_EQ(ok.action, CommandLine::Request::Action::Online);
    EXPECT_EQ(ok.tablePattern, QStringLiteral("A%"));
    EXPECT_EQ(ok.databasePath, QStringLiteral("b.fdb"));
    // wanted is true for --online alone, without a database path.
    EXPECT_TRUE(CommandLine::wanted({QStringLiteral("naprawa"), QStringLiteral("--online")}));
}

} // namespace

int main(int argc, char **argv)
{
    // The Qt application object and the adopted locale are set up before any test runs. The engine
    // is shut down once, after all tests have finished.
    QCoreApplication app(argc, argv);
    ServerText::adoptProcessLocale();
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    testdb::shutdownEngine();
    return result;
}
