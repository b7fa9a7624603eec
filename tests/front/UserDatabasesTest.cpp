#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

#include "CommandLine.h"
#include "TestDatabase.h"
#include "UserDatabases.h"

namespace fs = std::filesystem;

namespace {

struct Outcome {
    int status = -1;
    QString out;
    QString err;
};

// The real program run by path on databases users have, as a script runs it.
class UserDatabasesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = testdb::makeTempDir("naprawa-userdb-");
        fs::create_directories(m_dir + "/tmp");
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    Outcome run(const QStringList &arguments)
    {
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
            env.remove(QString::fromLatin1(name));
        env.insert(QStringLiteral("TMPDIR"), QString::fromStdString(m_dir + "/tmp"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString(m_dir + "/config"));
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(NAPRAWA_EXECUTABLE), arguments);
        EXPECT_TRUE(program.waitForFinished(600000));
        Outcome outcome;
        outcome.status = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -2;
        outcome.out = QString::fromLocal8Bit(program.readAllStandardOutput());
        outcome.err = QString::fromLocal8Bit(program.readAllStandardError());
        return outcome;
    }

    std::string path(const std::string &name) const { return m_dir + "/" + name; }

    // Nothing of a run left beside the database or in the temporary directory.
    void expectNoLeftovers(const std::string &db)
    {
        EXPECT_FALSE(fs::exists(db + ".kopia"));
        EXPECT_FALSE(fs::exists(db + ".naprawa"));
        EXPECT_TRUE(fs::is_empty(m_dir + "/tmp"));
    }

    std::string m_dir;
};

// The first half of a database: a whole number of its pages, but fewer than its inventory allocated.
TEST_F(UserDatabasesTest, ATruncatedFileIsRefusedBeforeTheEngineGetsItOnBothRuns)
{
    const std::string whole = path("cala.fdb");
    testdb::create(whole, 3000, 8192, 200);
    const std::string half = path("polowa.fdb");
    userdb::writeFirstHalf(whole, half);
    ASSERT_EQ(fs::file_size(half) % 8192, 0u);
    const std::string before = userdb::digestOf(half);
    for (const QStringList &arguments :
         {QStringList{QStringLiteral("--repair"), QString::fromStdString(half)},
          QStringList{QStringLiteral("--repair"), QStringLiteral("--full"), QString::fromStdString(half)},
          QStringList{QStringLiteral("--repack"), QString::fromStdString(half)}}) {
        SCOPED_TRACE(arguments.join(QLatin1Char(' ')).toStdString());
        const Outcome outcome = run(arguments);
        EXPECT_EQ(outcome.status, CommandLine::Refused) << outcome.out.toStdString() << outcome.err.toStdString();
        EXPECT_TRUE(outcome.err.contains(QStringLiteral("jest niepełny (obcięty)"))) << outcome.err.toStdString();
        EXPECT_FALSE(outcome.out.contains(QStringLiteral("Start"))) << outcome.out.toStdString();
        EXPECT_EQ(userdb::digestOf(half), before);
        expectNoLeftovers(half);
    }
    // The whole database still passes the same check.
    const Outcome repaired = run({QStringLiteral("--repair"), QString::fromStdString(whole)});
    EXPECT_EQ(repaired.status, CommandLine::Success) << repaired.err.toStdString();
}

TEST_F(UserDatabasesTest, ADatabaseLockedByNbackupIsRefusedWithTheWayToUnlockIt)
{
    const std::string db = path("zablokowana.fdb");
    testdb::create(db, 200);
    userdb::lockWithNbackup(db);
    ASSERT_TRUE(fs::exists(db + ".delta"));
    const std::string before = userdb::digestOf(db);
    const std::string deltaBefore = userdb::digestOf(db + ".delta");
    const Outcome outcome = run({QStringLiteral("--repack"), QString::fromStdString(db)});
    EXPECT_EQ(outcome.status, CommandLine::Refused) << outcome.out.toStdString() << outcome.err.toStdString();
    EXPECT_TRUE(outcome.err.contains(QStringLiteral("zablokowana przez nbackup"))) << outcome.err.toStdString();
    EXPECT_TRUE(outcome.err.contains(QStringLiteral("nbackup -N ") + QString::fromStdString(db)))
        << outcome.err.toStdString();
    EXPECT_EQ(userdb::digestOf(db), before);
    EXPECT_EQ(userdb::digestOf(db + ".delta"), deltaBefore);
    expectNoLeftovers(db);
}

// What isql shows of every row of T, for a comparison before and after.
std::string rowsOf(const std::string &db)
{
    const std::string out = db + ".rows";
    userdb::isql("connect '" + db + "' user 'SYSDBA';\noutput '" + out +
                 "';\nselect count(*), sum(ID), list(distinct S) from T;\noutput;\n");
    std::ifstream file(out);
    std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    fs::remove(out);
    return text;
}

TEST_F(UserDatabasesTest, ADatabaseInTwoFilesBecomesOneAndTheSecondIsNamedAndLeft)
{
    const std::string db = path("dwa.fdb");
    const std::string second = path("dwa.fd2");
    userdb::createInTwoFiles(db, second, 300, 7);
    ASSERT_GT(fs::file_size(second), 4096u * 10) << "the rows must reach the second file";
    const std::string rows = rowsOf(db);
    const auto total = fs::file_size(db) + fs::file_size(second);

    const Outcome outcome = run({QStringLiteral("--repack"), QString::fromStdString(db)});
    ASSERT_EQ(outcome.status, CommandLine::Success) << outcome.out.toStdString() << outcome.err.toStdString();
    EXPECT_EQ(rowsOf(db), rows);
    // Every file counted in the size line before the run.
    const QString sizeLine = outcome.out.split(QLatin1Char('\n')).filter(QStringLiteral("Rozmiar pliku")).value(0);
    EXPECT_EQ(QString(sizeLine).remove(QRegularExpression(QStringLiteral("[^0-9]"))).toULongLong(), total)
        << outcome.out.toStdString();
    EXPECT_TRUE(outcome.out.contains(QStringLiteral("jest teraz jednym plikiem. Pliki ") +
                                     QString::fromStdString(second)))
        << outcome.out.toStdString();
    // Left for the user to remove.
    EXPECT_TRUE(fs::exists(second));
    expectNoLeftovers(db);
}

} // namespace

namespace {

// A restore that fails after the delete (a key its collation makes too wide,
// which the columns' sizes do not show): the first file comes back from the
// safety copy, made after the backup had written into the second file, so
// the two match again; the user learns which index stopped it.
TEST_F(UserDatabasesTest, AnIndexThatFitsOnlyLargerPagesIsNamedAndBothFilesComeBackWhole)
{
    const std::string db = path("szeroka.fdb");
    const std::string second = path("szeroka.fd2");
    userdb::createInTwoFiles(db, second, 200, 7, 16384, true);
    ASSERT_GT(fs::file_size(second), 16384u * 4) << "the rows must reach the second file";
    const std::string rows = rowsOf(db);

    const Outcome outcome = run({QStringLiteral("--repack"), QString::fromStdString(db)});
    EXPECT_EQ(outcome.status, CommandLine::Recovered) << outcome.out.toStdString() << outcome.err.toStdString();
    EXPECT_TRUE(outcome.err.contains(QStringLiteral("klucz indeksu IX_WIDE nie mieści się na stronach po 4096 bajtów")))
        << outcome.err.toStdString();
    EXPECT_EQ(testdb::pageSize(db), 16384);
    EXPECT_EQ(rowsOf(db), rows);
    // The engine's full validation finds the two files consistent.
    const Outcome validated = run({QStringLiteral("--repair"), QStringLiteral("--full"), QString::fromStdString(db)});
    EXPECT_EQ(validated.status, CommandLine::Success) << validated.out.toStdString() << validated.err.toStdString();
}

} // namespace

namespace {

// Transaction ids of lines "Zawieszona transakcja N …" in the output.
QStringList limboIds(const QString &out)
{
    QStringList ids;
    static const QRegularExpression line(QStringLiteral("^Zawieszona transakcja (\\d+) \\(obejmuje kilka baz\\), "
                                                        "stan: zawieszona.*bazy: (.*)$"),
                                         QRegularExpression::MultilineOption);
    for (auto match = line.globalMatch(out); match.hasNext();)
        ids << match.next().captured(1);
    return ids;
}

TEST_F(UserDatabasesTest, LimboTransactionsAreListedAndStopARepackWithTheWayOut)
{
    const std::string db = path("magazyn.fdb");
    const std::string other = path("sklep.fdb");
    testdb::create(db, 100);
    testdb::create(other, 10);
    userdb::leaveInLimbo(db, other);

    const Outcome listed = run({QStringLiteral("--repair"), QStringLiteral("--limbo"), QString::fromStdString(db)});
    EXPECT_EQ(listed.status, CommandLine::Success) << listed.out.toStdString() << listed.err.toStdString();
    EXPECT_EQ(limboIds(listed.out).size(), 1) << listed.out.toStdString();
    EXPECT_TRUE(listed.out.contains(QString::fromStdString(db)) && listed.out.contains(QString::fromStdString(other)))
        << listed.out.toStdString();
    EXPECT_TRUE(listed.out.contains(QStringLiteral("Zawieszonych transakcji: 1."))) << listed.out.toStdString();

    const Outcome repacked = run({QStringLiteral("--repack"), QString::fromStdString(db)});
    EXPECT_EQ(repacked.status, CommandLine::FailedUntouched) << repacked.out.toStdString() << repacked.err.toStdString();
    EXPECT_TRUE(repacked.err.contains(QStringLiteral("w bazie są zawieszone transakcje"))) << repacked.err.toStdString();
    EXPECT_TRUE(repacked.err.contains(QStringLiteral("naprawa --repair --limbo"))) << repacked.err.toStdString();
    EXPECT_TRUE(repacked.err.contains(QStringLiteral("gfix -commit NUMER"))) << repacked.err.toStdString();
    expectNoLeftovers(db);
    // The way out the message gives works: once rolled back, the repack goes through.
    const QString id = limboIds(listed.out).value(0);
    // gfix asks what to do with a transaction that spans several databases.
    QProcess gfix;
    gfix.start(QStringLiteral("gfix"), {QStringLiteral("-user"), QStringLiteral("SYSDBA"), QStringLiteral("-rollback"),
                                        id, QString::fromStdString(db)});
    ASSERT_TRUE(gfix.waitForStarted(10000));
    gfix.write("r\n");
    gfix.closeWriteChannel();
    ASSERT_TRUE(gfix.waitForFinished(120000)) << gfix.readAll().toStdString();
    ASSERT_EQ(gfix.exitCode(), 0) << gfix.readAll().toStdString();
    const Outcome after = run({QStringLiteral("--repair"), QStringLiteral("--limbo"), QString::fromStdString(db)});
    EXPECT_TRUE(after.out.contains(QStringLiteral("Brak zawieszonych transakcji."))) << after.out.toStdString();
    const Outcome second = run({QStringLiteral("--repack"), QString::fromStdString(db)});
    EXPECT_EQ(second.status, CommandLine::Success) << second.out.toStdString() << second.err.toStdString();
}

} // namespace

namespace {

ino_t statInode(const std::string &file)
{
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A shadow, whose file the restore would create afresh over the one the
// database still has: the run reads RDB$FILES before it shuts the database
// down and refuses it, naming the shadow's file and the way out.
TEST_F(UserDatabasesTest, ADatabaseWithAShadowIsRefusedBeforeItIsShutDown)
{
    const std::string shadowed = path("cien.fdb");
    const std::string shadow = path("cien.shd");
    testdb::create(shadowed, 300);
    userdb::isql("connect '" + shadowed + "' user 'SYSDBA';\ncreate shadow 1 '" + shadow + "';\ncommit;\n");
    ASSERT_TRUE(fs::exists(shadow));
    const ino_t inode = statInode(shadowed);
    const int rows = testdb::read(shadowed).rows;

    const Outcome outcome = run({QStringLiteral("--repack"), QString::fromStdString(shadowed)});

    EXPECT_EQ(outcome.status, CommandLine::Refused) << outcome.out.toStdString() << outcome.err.toStdString();
    EXPECT_TRUE(outcome.err.contains(QStringLiteral("ma cień (shadow) w pliku ") + QString::fromStdString(shadow)))
        << outcome.err.toStdString();
    EXPECT_TRUE(outcome.err.contains(QStringLiteral("DROP SHADOW"))) << outcome.err.toStdString();
    EXPECT_FALSE(outcome.out.contains(QStringLiteral("Tworzenie kopii"))) << outcome.out.toStdString();
    // The same file, never deleted, nothing left beside it, every row, online.
    EXPECT_EQ(statInode(shadowed), inode);
    EXPECT_FALSE(fs::exists(shadowed + ".kopia"));
    EXPECT_FALSE(fs::exists(shadowed + ".naprawa"));
    EXPECT_EQ(testdb::read(shadowed).rows, rows);
    EXPECT_TRUE(fs::exists(shadow));
}

// Keys the columns' declared bytes already make too wide for 4096-byte
// pages, on one column and on several: refused before the database is shut
// down, naming the index; the file is as it was, and nothing is left beside it.
TEST_F(UserDatabasesTest, AnIndexTheMetadataShowsTooWideIsRefusedBeforeAnythingIsTouched)
{
    const struct {
        const char *name;
        const char *columns;
        const char *index;
        const char *keyBytes;
    } cases[] = {
        {"jedna.fdb", "S varchar(1000) character set UTF8", "S", "4000"},
        {"dwie.fdb", "A varchar(202) character set UTF8, B integer", "A, B", "1020"},
        {"win1250.fdb", "S varchar(1016) character set WIN1250 collate PXW_PLK", "S", "1016"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string db = path(c.name);
        userdb::isql("create database '" + db + "' user 'SYSDBA' page_size 16384;\n" + "create table W (" +
                     c.columns + ");\ncreate index IX_SZEROKI on W (" + c.index + ");\ncommit;\n");
        const ino_t inode = statInode(db);
        const Outcome outcome = run({QStringLiteral("--repack"), QString::fromStdString(db)});
        EXPECT_EQ(outcome.status, CommandLine::Refused) << outcome.out.toStdString() << outcome.err.toStdString();
        EXPECT_TRUE(outcome.err.contains(QStringLiteral("Klucz indeksu IX_SZEROKI ma co najmniej %1 bajtów, a na "
                                                        "stronach po 4096 bajtów")
                                             .arg(QLatin1String(c.keyBytes))))
            << outcome.err.toStdString();
        // Never shut down, deleted or restored: the same file, its pages as large.
        EXPECT_FALSE(outcome.out.contains(QStringLiteral("Tworzenie kopii"))) << outcome.out.toStdString();
        EXPECT_EQ(statInode(db), inode);
        EXPECT_EQ(testdb::pageSize(db), 16384);
        expectNoLeftovers(db);
    }
    // A key of 1015 bytes, the most 4096-byte pages hold, goes through.
    const std::string fits = path("miesci.fdb");
    userdb::isql("create database '" + fits + "' user 'SYSDBA' page_size 16384;\n"
                 "create table W (A varchar(201) character set UTF8, B integer);\ncreate index IX_W on W (A, B);\n"
                 "commit;\ninsert into W values ('abc', 1);\ncommit;\n");
    const Outcome outcome = run({QStringLiteral("--repack"), QString::fromStdString(fits)});
    EXPECT_EQ(outcome.status, CommandLine::Success) << outcome.out.toStdString() << outcome.err.toStdString();
    EXPECT_EQ(testdb::pageSize(fits), 4096);
}

// What the restore cannot rebuild and the metadata does not show the run
// before it starts: the database comes back from the safety copy, and the
// message names the cause.
TEST_F(UserDatabasesTest, AnExpressionIndexTooWideForTheRestoreIsNamedAfterTheRecovery)
{
    const std::string expression = path("wyrazenie.fdb");
    userdb::isql("create database '" + expression + "' user 'SYSDBA' page_size 16384;\n"
                 "create table W (S varchar(1000) character set UTF8);\n"
                 "create index IX_EXPR on W computed by (S || '');\ncommit;\n"
                 "insert into W values ('abc');\ncommit;\n");
    const struct {
        std::string db;
        QString cause;
    } cases[] = {
        {expression, QStringLiteral("klucz indeksu IX_EXPR nie mieści się na stronach po 4096 bajtów")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.db);
        const int pageSize = testdb::pageSize(c.db);
        const Outcome outcome = run({QStringLiteral("--repack"), QString::fromStdString(c.db)});
        EXPECT_EQ(outcome.status, CommandLine::Recovered) << outcome.out.toStdString() << outcome.err.toStdString();
        EXPECT_TRUE(outcome.err.contains(c.cause)) << outcome.err.toStdString();
        EXPECT_EQ(testdb::pageSize(c.db), pageSize);
        const Outcome validated =
            run({QStringLiteral("--repair"), QStringLiteral("--full"), QString::fromStdString(c.db)});
        EXPECT_EQ(validated.status, CommandLine::Success) << validated.out.toStdString() << validated.err.toStdString();
    }
}

} // namespace
