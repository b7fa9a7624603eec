// The online check where it is meant to be used: a database a server holds
// open for others, checked while they work, on the Firebird 3 and Firebird 4
// servers the fixtures start.

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <QStringList>

#include <gtest/gtest.h>

#include "OnlineValidationRun.h"
#include "RepackError.h"
#include "ServerTestSupport.h"
#include "ServiceSetup.h"
#include "TestDatabase.h"
#include "TestText.h"
#include "Text.h"

namespace fs = std::filesystem;

namespace {

using testtext::q;

// Checks runOnlineValidation on a database that each fixture server holds, while another
// attachment writes to it or reserves a table. Each parameter is a ServerCase that pairs a
// test-name suffix with a function returning the server, so the server is looked up only when
// server() is called during a test. SetUp creates a 2000-row database through the server, adds a
// second table U with an index and one row, and prepares the online-validation and config services
// with the server's settings. check passes both services to runOnlineValidation and appends each
// log line to m_log, and the tests search m_log for one result line per table.
struct ServerCase {
    const char *name;
    std::function<const TestServer &()> server;
};

class ServerOnlineCheckTest : public ::testing::TestWithParam<ServerCase> {
protected:
    void SetUp() override
    {
        if (!server().skip.empty())
            GTEST_SKIP() << server().skip;
        testdb::setServerPassword(server().password);
        m_dir = makeServerDirectory(server(), "online-");
        m_db = m_dir / "analizy.fdb";
        createServerDatabase(server(), m_db, 2000);
        // U gives the check a second table, with an index, beside the one the tests expect as T.
        // It can also be reserved on its own.
        testdb::execute(remote(), "CREATE TABLE U (ID INTEGER NOT NULL PRIMARY KEY, S VARCHAR(100))");
        testdb::execute(remote(), "CREATE INDEX U_S ON U (S)");
        testdb::execute(remote(), "INSERT INTO U VALUES (1, 'u')");
        // Both services get the same settings, and check always passes them as a pair.
        setUpService(m_online, server().settings());
        setUpService(m_config, server().settings());
    }
    void TearDown() override
    {
        std::error_code ignored;
        if (!m_dir.empty())
            fs::remove_all(m_dir, ignored);
    }

    const TestServer &server() const { return GetParam().server(); }
    std::string remote() const { return server().remote(m_db.string()); }
    OnlineReport check(const OnlineCheckOptions &options = {})
    {
        return runOnlineValidation(m_online, m_config, q(m_db), options,
                                   [this](const QString &line) { m_log << line; });
    }
    // Joined into one text only for the failure messages.
    std::string logText() const { return m_log.join(QLatin1Char('\n')).toStdString(); }

    fs::path m_dir;
    fs::path m_db;
    TIBOnlineValidationService m_online;
    TIBConfigService m_config;
    QStringList m_log;
};

TEST_P(ServerOnlineCheckTest, ACheckWhileAnotherAttachmentWritesFinishesAndKeepsEveryRow)
{
    const testdb::Contents before = testdb::read(remote());
    // The writer keeps going while checking is true and in any case runs batches 1 to 3. If the
    // check ends at once, 30 more rows follow the first 10, so at least 40 rows are written.
    std::atomic<bool> checking{true};
    std::atomic<int> written{0};
    // Only the writer thread sets this, and it is read only after join.
    std::optional<std::string> writerError;
    testdb::Attachment writer(remote());
    // The first batch is written before the thread starts. The later batches start at keys 10
    // apart, one for each batch of 10 rows.
    writer.insertRows(100000, 10);
    written += 10;
    std::thread writing([&] {
        try {
            for (int batch = 1; checking || batch < 4; ++batch) {
                writer.insertRows(100000 + batch * 10, 10);
                written += 10;
            }
        } catch (const std::exception &e) {
            writerError = e.what();
        }
    });
    OnlineReport report;
    // The exception is caught here so that checking is cleared and the thread joined either way.
    // Destroying a joinable std::thread would call std::terminate.
    try {
        report = check();
    } catch (const std::exception &e) {
        ADD_FAILURE() << e.what() << "\n" << logText();
    }
    checking = false;
    writing.join();
    EXPECT_FALSE(writerError) << *writerError;
    EXPECT_TRUE(m_log.contains(QStringLiteral("Tabela T: sprawdzona, bez błędów."))) << logText();
    EXPECT_TRUE(m_log.contains(QStringLiteral("Tabela U: sprawdzona, bez błędów."))) << logText();
    EXPECT_EQ(report.errors(), 0);
    EXPECT_EQ(report.skipped(), 0);
    // Every committed row survived the check: the count is the starting rows plus every row the
    // writer counted.
    EXPECT_EQ(testdb::read(remote()).rows, before.rows + written);
}

TEST_P(ServerOnlineCheckTest, ATableAnotherAttachmentReservesIsSkippedAndNamed)
{
    testdb::Attachment holder(remote());
    holder.reserveTable("U");
    // The options leave the first member empty and set the second to 1. With U reserved, U must be
    // logged as skipped and T still checked.
    const OnlineReport report = check(OnlineCheckOptions{{}, 1});
    EXPECT_TRUE(m_log.contains(QStringLiteral("Tabela U: pominięta, zajęta (nie doczekano się blokady).")))
        << logText();
    EXPECT_TRUE(m_log.contains(QStringLiteral("Tabela T: sprawdzona, bez błędów."))) << logText();
    // Exactly one table, U, is skipped.
    EXPECT_EQ(report.skipped(), 1);
}

TEST_P(ServerOnlineCheckTest, APatternThatMatchesNothingIsRefused)
{
    try {
        // No table matches this pattern, so check must throw ERepackError with the Refused
        // outcome. Any other exception propagates and fails the test.
        check(OnlineCheckOptions{QStringLiteral("NIEMA%")});
        ADD_FAILURE() << logText();
    } catch (const ERepackError &e) {
        EXPECT_EQ(e.outcome(), RepackOutcome::Refused);
    }
}

// The function names, rather than the servers, are stored in the parameters. The name field
// becomes the test-name suffix.
INSTANTIATE_TEST_SUITE_P(Servers, ServerOnlineCheckTest,
                         ::testing::Values(ServerCase{"Firebird3", fixtureServer},
                                           ServerCase{"Firebird4", firebird4Server}),
                         [](const ::testing::TestParamInfo<ServerCase> &param) { return std::string(param.param.name); });

} // namespace

// The locale and fixture configuration come first; the engine is shut down after the last test.
int main(int argc, char **argv)
{
    ServerText::adoptProcessLocale();
    useFixtureServerConfiguration();
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    testdb::shutdownEngine();
    return result;
}
