/*
 * Tests for runOnlineValidation, in two fixtures. OnlineValidationFakeTest queues service-line
 * answers on a fake client library. Each test then runs the validation and checks the bytes of the
 * recorded calls, the lines sent to the log sink and the ERepackError thrown.
 * OnlineValidationEngineTest runs the same function against a temporary database on the real
 * engine, where the test's own attachments and threads play the database's other users. main
 * creates the Qt application and adopts the process locale before any test, and shuts the engine
 * down once after all of them.
 */
#include "OnlineValidationRun.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <QCoreApplication>
#include <QStringList>

#include <gtest/gtest.h>

#include "Errors.h"
#include "FakeClientLibrary.h"
#include "RepackError.h"
#include "ServerRoute.h"
#include "ServiceSetup.h"
#include "TestDatabase.h"
#include "Text.h"

namespace fs = std::filesystem;

namespace {

using Kind = FakeClientLibrary::Kind;

// One answer to isc_info_svc_line: the item, the length, the text.
QByteArray lineAnswer(const QByteArray &text)
{
    // Layout of one answer: the item byte, the text's length as two little-endian bytes, the text,
    // then the end byte. A 300-byte text gets 0x2C then 0x01, since 300 is 0x012C. An empty text
    // gives length bytes 0 0, which script sends as the report's last answer.
    QByteArray answer(1, char(isc_info_svc_line));
    answer.append(char(text.size() & 0xFF));
    answer.append(char(text.size() >> 8));
    answer.append(text);
    answer.append(char(isc_info_end));
    return answer;
}

// What Firebird 3's online validation sends, line by line (a blank line holds a space).
const QList<QByteArray> cleanReport{
    "17:45:15.74 Validation started ",
    " ",
    "17:45:15.75 Relation 128 (A) ",
    "17:45:15.75   process pointer page    0 of    1 ",
    "17:45:15.75 Index 1 (RDB$PRIMARY1) ",
    "17:45:15.75 Relation 128 (A) is ok ",
    " ",
    "17:45:15.75 Relation 129 (B C) ",
    "17:45:15.75   process pointer page    0 of    1 ",
    "17:45:15.75 Index 1 (RDB$PRIMARY2) ",
    "17:45:15.75 Relation 129 (B C) is ok ",
    " ",
    "17:45:15.75 Validation finished ",
};

class OnlineValidationFakeTest : public ::testing::Test {
protected:
    OnlineValidationFakeTest()
    {
        setUpService(m_service);
        setUpService(m_config);
    }

    // Queues one answer per line, in order, for the run's successive queries. With end set, a
    // final empty line follows; it marks the report's end whether or not a "Validation finished"
    // line came before it.
    void script(const QList<QByteArray> &lines, bool end = true)
    {
        for (const QByteArray &line : lines)
            m_fake->answerQuery(lineAnswer(line));
        if (end)
            m_fake->answerQuery(lineAnswer({}));
    }

    // Every fake run names the same path, so the expected request bytes can spell it out; each
    // logged line is appended to m_log.
    OnlineReport run(const OnlineCheckOptions &options = {})
    {
        return runOnlineValidation(m_service, m_config, QStringLiteral("/dane/analizy.gdb"), options,
                                   [this](const QString &line) { m_log << line; });
    }

    // m_installed is declared after m_fake and before both services. It is therefore built from
    // the fake already made, and it is destroyed only after the services.
    std::shared_ptr<FakeClientLibrary> m_fake = std::make_shared<FakeClientLibrary>();
    ClientLibraryOverride m_installed{m_fake};
    TIBOnlineValidationService m_service;
    TIBConfigService m_config;
    QStringList m_log;
};

TEST_F(OnlineValidationFakeTest, TheRequestIsTheValidateActionWithItsItems)
{
    script(cleanReport);
    run(OnlineCheckOptions{QStringLiteral("FAKTURY%"), 7});
    const auto starts = m_fake->callsOf(Kind::Start);
    ASSERT_EQ(starts.size(), 1U);
    // After the action byte, each item is a tag byte, a two-byte little-endian length and the
    // text. For example 0x11 is 17, the length of "/dane/analizy.gdb". The lock timeout instead
    // carries four little-endian bytes of its value, here 7.
    const QByteArray expected = QByteArray(1, char(30)) +                             // isc_action_svc_validate
                                QByteArray::fromHex("6a1100") + "/dane/analizy.gdb" + // isc_spb_dbname, 17
                                QByteArray::fromHex("010800") + "FAKTURY%" +          // isc_spb_val_tab_incl, 8
                                QByteArray::fromHex("0507000000");                    // isc_spb_val_lock_timeout, 7
    EXPECT_EQ(starts[0].bytes.toHex(), expected.toHex());
    // The report is read line by line: one item asked each time, a buffer for any line.
    const auto queries = m_fake->callsOf(Kind::Query);
    // One query per scripted line plus one for the empty end answer: 13 lines give 14 queries.
    ASSERT_EQ(queries.size(), size_t(cleanReport.size() + 1));
    for (const auto &query : queries) {
        EXPECT_EQ(query.bytes, QByteArray(1, char(isc_info_svc_line)));
        EXPECT_TRUE(query.sendItems.isEmpty());
        EXPECT_GE(query.bufferLength, 8192);
    }
    // Detached once the report has ended.
    EXPECT_TRUE(m_fake->openHandles().empty());
}

// The request is built by the service alone, without runOnlineValidation. The table include
// pattern and lock timeout are left unset, and the expected bytes hold no item for them; the
// lengths 5, 4, 4 and 5 are those of the four texts.
TEST_F(OnlineValidationFakeTest, EveryItemOfTheServiceCanBeSentAndEmptyOnesAreNot)
{
    m_service.DatabaseName = QStringLiteral("x.fdb");
    m_service.TableExclude = QStringLiteral("LOG%");
    m_service.IndexInclude = QStringLiteral("IX_%");
    m_service.IndexExclude = QStringLiteral("RDB$%");
    m_service.Attach();
    m_service.ServiceStart();
    m_service.Detach();
    const QByteArray expected = QByteArray(1, char(30)) + QByteArray::fromHex("6a0500") + "x.fdb" +
                                QByteArray::fromHex("020400") + "LOG%" + QByteArray::fromHex("030400") + "IX_%" +
                                QByteArray::fromHex("040500") + "RDB$%";
    EXPECT_EQ(m_fake->callsOf(Kind::Start).at(0).bytes.toHex(), expected.toHex());
}

TEST_F(OnlineValidationFakeTest, ACleanReportIsOneLinePerTableAndNothingToDo)
{
    script(cleanReport);
    const OnlineReport report = run();
    // The log holds "Start", then one line per relation in report order, then the counts, the
    // advice and "Koniec.". Timestamps, page and index lines leave no trace.
    EXPECT_EQ(m_log, (QStringList{QStringLiteral("Start"), QStringLiteral("Tabela A: sprawdzona, bez błędów."),
                                  QStringLiteral("Tabela B C: sprawdzona, bez błędów."),
                                  QStringLiteral("Sprawdzanie w trakcie pracy: tabel sprawdzonych 2, pominiętych 0, "
                                                 "z błędami 0."),
                                  QStringLiteral("Nie znaleziono błędów: nic nie trzeba robić."),
                                  QStringLiteral("Koniec.")}));
    EXPECT_EQ(report.errors(), 0);
}

TEST_F(OnlineValidationFakeTest, ErrorsAndABusyTableAreToldAndTheRunEndsWithTheAdvice)
{
    // These lines carry no timestamps. Both errors of A share one shape once their numbers become
    // N, so they are logged as "2 × …". The Warning line is not counted. B's lock failure makes it
    // skipped rather than erroneous, so the counts come to 2 checked (A and C), 1 skipped and 1
    // with errors.
    script({
        "Validation started",
        "Relation 128 (A)",
        "Error: Data page 192 {sequence 1}, line 4 is bad",
        "Error: Data page 192 {sequence 1}, line 5 is bad",
        "Warning: something the engine only warns of",
        "Relation 128 (A) : 2 ERRORS found",
        "Relation 129 (B)",
        "Acquire relation lock failed",
        "Relation 129 (B) : 1 ERRORS found",
        "Relation 130 (C)",
        "Relation 130 (C) is ok",
        "Validation finished",
    });
    // Any table with errors ends the run with an Untouched ERepackError after the log is written;
    // its summary points to the repair options.
    try {
        run();
        FAIL() << "errors found must end the run as a failure";
    } catch (const ERepackError &e) {
        EXPECT_EQ(e.outcome(), RepackOutcome::Untouched);
        EXPECT_TRUE(e.summary().contains(QStringLiteral("--repair --mend"))) << e.summary().toStdString();
    }
    // mid(1, 3) starts past the "Start" line and takes the three table lines.
    EXPECT_EQ(m_log.mid(1, 3),
              (QStringList{QStringLiteral("Tabela A: znalezione błędy: 2 (2 × Data page N {sequence N}, line N is "
                                          "bad)."),
                           QStringLiteral("Tabela B: pominięta, zajęta (nie doczekano się blokady)."),
                           QStringLiteral("Tabela C: sprawdzona, bez błędów.")}));
    EXPECT_EQ(m_log.at(4), QStringLiteral("Sprawdzanie w trakcie pracy: tabel sprawdzonych 2, pominiętych 1, z "
                                          "błędami 1."));
    EXPECT_EQ(m_log.back(), QStringLiteral("Koniec."));
}

TEST_F(OnlineValidationFakeTest, AReportThatEndsBeforeItsEndIsBrokenOff)
{
    // No "Validation finished" comes before the empty end answer, so the run is taken as broken
    // off. It ends Untouched, before the closing "Koniec." line.
    script({"Validation started", "Relation 128 (A)"});
    try {
        run();
        FAIL() << "a report without its end is no clean check";
    } catch (const ERepackError &e) {
        EXPECT_EQ(e.outcome(), RepackOutcome::Untouched);
        EXPECT_TRUE(e.summary().contains(QStringLiteral("urwało się"))) << e.summary().toStdString();
    }
    EXPECT_FALSE(m_log.contains(QStringLiteral("Koniec.")));
}

TEST_F(OnlineValidationFakeTest, APatternThatMatchesNoTableIsRefused)
{
    // A report with no relation in it means the pattern chose no table. That is Refused, and the
    // summary quotes the pattern.
    script({"Validation started", " ", "Validation finished"});
    try {
        run(OnlineCheckOptions{QStringLiteral("NIEMA%")});
        FAIL() << "nothing was checked";
    } catch (const ERepackError &e) {
        EXPECT_EQ(e.outcome(), RepackOutcome::Refused);
        EXPECT_TRUE(e.summary().contains(QStringLiteral("„NIEMA%”"))) << e.summary().toStdString();
    }
}

TEST_F(OnlineValidationFakeTest, ARecordOfAnInterruptedRepackIsRefusedBeforeAnyCall)
{
    // A ".naprawa" file beside the database is the record of an interrupted repack. The check
    // refuses before any service Start and leaves the file for recovery.
    const fs::path dir = testdb::makeTempDir("naprawa-online-record-");
    const fs::path db = dir / "baza.fdb";
    std::ofstream(db) << "x";
    std::ofstream(dir / "baza.fdb.naprawa") << "x";
    try {
        runOnlineValidation(m_service, m_config, QString::fromStdString(db.string()), {},
                            [this](const QString &line) { m_log << line; });
        ADD_FAILURE() << "a half-restored file was checked";
    } catch (const ERepackError &e) {
        EXPECT_EQ(e.outcome(), RepackOutcome::Refused);
        EXPECT_TRUE(e.summary().contains(QStringLiteral("naprawa --repair"))) << e.summary().toStdString();
    }
    EXPECT_TRUE(m_fake->callsOf(Kind::Start).empty());
    // Left for the run that recovers it.
    EXPECT_TRUE(fs::exists(dir / "baza.fdb.naprawa"));
    fs::remove_all(dir);
}

TEST_F(OnlineValidationFakeTest, ARefusedReadRaisesTheServersTextAndDetaches)
{
    // The fake fails the line query with a server text and status code. The engine error passes
    // through unchanged, and the service is still detached.
    m_fake->refuse(Kind::Query, FakeClientLibrary::refusal({"Invalid SIMILAR TO pattern"}, 335544851L));
    EXPECT_THROW(run(OnlineCheckOptions{QStringLiteral("[")}), EIBInterBaseError);
    EXPECT_TRUE(m_fake->openHandles().empty());
}

// On the real engine, in this process: the test's own attachments are other
// users of the database, as a program's would be on a server.
class OnlineValidationEngineTest : public ::testing::Test {
protected:
    // The tests expect T and U to be the database's only two tables; U gets 3000 rows and a second
    // index on S.
    void SetUp() override
    {
        m_dir = testdb::makeTempDir("naprawa-online-");
        m_db = m_dir + "/baza.fdb";
        testdb::create(m_db, 3000);
        testdb::execute(m_db, "CREATE TABLE U (ID INTEGER NOT NULL PRIMARY KEY, S VARCHAR(100))");
        testdb::execute(m_db, "CREATE INDEX U_S ON U (S)");
        testdb::execute(m_db, "EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN WHILE (I < 3000) DO BEGIN "
                              "INSERT INTO U VALUES (:I, LPAD('', 90, 'u')); I = I + 1; END END");
        setUpService(m_service);
        setUpService(m_config);
        // The test's own attachments hold the file; a server running on this
        // machine must not be taken for their holder.
        setLocalServerCheck([] { return false; });
    }
    void TearDown() override
    {
        // Clears the local-server check set in SetUp. Removal errors are ignored, so a leftover
        // file cannot fail a passing test.
        setLocalServerCheck(nullptr);
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    OnlineReport run(const OnlineCheckOptions &options = {})
    {
        return runOnlineValidation(m_service, m_config, QString::fromStdString(m_db), options,
                                   [this](const QString &line) { m_log << line; });
    }

    std::string m_dir;
    std::string m_db;
    TIBOnlineValidationService m_service;
    TIBConfigService m_config;
    QStringList m_log;
};

TEST_F(OnlineValidationEngineTest, ACleanDatabaseHasEveryTableChecked)
{
    const OnlineReport report = run();
    EXPECT_TRUE(m_log.contains(QStringLiteral("Tabela T: sprawdzona, bez błędów."))) << m_log.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(m_log.contains(QStringLiteral("Tabela U: sprawdzona, bez błędów."))) << m_log.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(report.tables().size(), 2);
    EXPECT_EQ(m_log.back(), QStringLiteral("Koniec."));
}

TEST_F(OnlineValidationEngineTest, ADamagedDataPageIsReportedInItsTableAlone)
{
    // Only T's data is damaged. Its log line must carry the normalized "Data page N" text while U
    // still passes, so errors stay with their own relation.
    testdb::damageTableData(m_db, "T");
    try {
        run();
        FAIL() << "the damage went unseen: " << m_log.join(QLatin1Char('\n')).toStdString();
    } catch (const ERepackError &e) {
        EXPECT_EQ(e.outcome(), RepackOutcome::Untouched);
    }
    const QString tLine = m_log.filter(QStringLiteral("Tabela T:")).value(0);
    EXPECT_TRUE(tLine.startsWith(QStringLiteral("Tabela T: znalezione błędy: "))) << tLine.toStdString();
    EXPECT_TRUE(tLine.contains(QStringLiteral("Data page N"))) << tLine.toStdString();
    EXPECT_TRUE(m_log.contains(QStringLiteral("Tabela U: sprawdzona, bez błędów."))) << m_log.join(QLatin1Char('\n')).toStdString();
}

TEST_F(OnlineValidationEngineTest, ATableHeldByALongLockIsSkippedAfterTheTimeoutAndNamed)
{
    // The holder keeps U reserved for the whole run. With a lock timeout of 1, U is logged as
    // skipped. A skip alone does not throw, so any exception fails the test with the log attached.
    testdb::Attachment holder(m_db);
    holder.reserveTable("U");
    OnlineReport report;
    try {
        report = run(OnlineCheckOptions{{}, 1});
    } catch (const std::exception &e) {
        FAIL() << e.what() << "\n" << m_log.join(QLatin1Char('\n')).toStdString();
    }
    EXPECT_TRUE(m_log.contains(QStringLiteral("Tabela U: pominięta, zajęta (nie doczekano się blokady).")))
        << m_log.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(m_log.contains(QStringLiteral("Tabela T: sprawdzona, bez błędów."))) << m_log.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(report.skipped(), 1);
    EXPECT_EQ(report.errors(), 0);
}

TEST_F(OnlineValidationEngineTest, APatternChoosesTheTablesAndOneThatMatchesNothingIsRefused)
{
    run(OnlineCheckOptions{QStringLiteral("U")});
    EXPECT_EQ(m_log.filter(QStringLiteral("Tabela ")), QStringList{QStringLiteral("Tabela U: sprawdzona, bez błędów.")});
    m_log.clear();
    try {
        run(OnlineCheckOptions{QStringLiteral("NIEMA%")});
        FAIL() << m_log.join(QLatin1Char('\n')).toStdString();
    } catch (const ERepackError &e) {
        EXPECT_EQ(e.outcome(), RepackOutcome::Refused);
    }
}

TEST_F(OnlineValidationEngineTest, AWriterKeepsWritingDuringTheCheckAndKeepsEveryRow)
{
    const testdb::Contents before = testdb::read(m_db);
    std::atomic<bool> checking{true};
    std::atomic<int> written{0};
    // Batch b inserts rows 100000 + 50·b onward: batch 0 gives 100000 to 100049, batch 1 from
    // 100050. Batches go on until the check ends and at least three are done, so written counts
    // every row added.
    std::thread writer([&] {
        testdb::Attachment attachment(m_db);
        // Rows keep coming for as long as the check runs, and a few after.
        for (int batch = 0; checking || batch < 3; ++batch) {
            attachment.insertRows(100000 + batch * 50, 50);
            written += 50;
        }
    });
    // Gives the writer time to attach and start inserting before the check begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const OnlineReport report = run();
    checking = false;
    writer.join();
    EXPECT_EQ(report.errors(), 0);
    EXPECT_EQ(report.skipped(), 0) << m_log.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(report.tables().size(), 2);
    // No row is lost or duplicated: the final count is exactly the starting rows plus every row
    // the writer inserted.
    EXPECT_EQ(testdb::read(m_db).rows, before.rows + written);
}

} // namespace

int main(int argc, char **argv)
{
    // Qt's application object and the process locale are set before any test builds paths or
    // texts.
    QCoreApplication app(argc, argv);
    ServerText::adoptProcessLocale();
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // The engine is shut down once, after the last test, so that every test can still attach.
    testdb::shutdownEngine();
    return result;
}
