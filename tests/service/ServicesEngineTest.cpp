/*
 * Runs the service components against the real Firebird client library and a database created for
 * each test. It checks validation, backup and restore outcomes, the server's error texts and
 * codes, and that the library is looked for again at each attach. Each test gets a fresh temporary
 * directory with a 3000-row database, and teardown removes it, retrying while a service may still
 * be writing there. Tests start an action and then poll IsServiceRunning until it reports the end;
 * errors found while the action runs arrive there. main sets up Qt and the process locale before
 * the tests and shuts the engine down after them.
 */
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QString>

#include "ClientLibrary.h"
#include "Errors.h"
#include "FakeClientLibrary.h"
#include "ServiceSetup.h"
#include "Services.h"
#include "TestDatabase.h"
#include "TestText.h"
#include "Text.h"

namespace {

namespace fs = std::filesystem;
using testtext::q;

// Asks until the started action has ended.
void waitForEnd(TIBCustomService &service)
{
    // IsServiceRunning queries the server each time and throws when the action failed, so errors
    // found while running surface from this loop.
    while (service.IsServiceRunning())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

class ServicesEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Drops any library an earlier test set for the IBServer type.
        setClientLibraryFor(QStringLiteral("IBServer"), nullptr);
        dir = testdb::makeTempDir("naprawa-services-");
        database = dir + "/analizy.fdb";
        // A new database per test, so no test sees another's changes.
        testdb::create(database, rows);
    }
    void TearDown() override
    {
        // A service whose component let go of it (a refused query) may still be writing here.
        std::error_code error;
        // Up to 200 tries 50 ms apart, about ten seconds, before the test is marked failed.
        for (int tries = 0; tries < 200; ++tries) {
            fs::remove_all(dir, error);
            // Success needs both no error and no directory left.
            if (!error && !fs::exists(dir))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << dir << " could not be removed: " << error.message();
    }

    // Backs `from` up into `to` and waits for the end.
    void backUp(const std::string &from, const std::string &to)
    {
        TIBBackupService backup;
        setUpService(backup);
        backup.DatabaseName = q(from);
        backup.BackupFile = QStringList{q(to)};
        backup.Attach();
        backup.ServiceStart();
        waitForEnd(backup);
        // Detached only after the wait, so the backup has ended when the helper returns.
        backup.Detach();
    }

    static constexpr int rows = 3000;
    std::string dir;
    std::string database;
};

TEST_F(ServicesEngineTest, RepairWithFullValidationOfAHealthyDatabase)
{
    const testdb::Contents before = testdb::read(database);
    TIBValidationService service;
    setUpService(service);
    service.DatabaseName = q(database);
    service.Options = TValidateOption::ValidateFull;
    int attached = 0;
    // Counts OnAttach calls to show that setActive(true) attaches exactly once.
    service.OnAttach = [&attached](TIBCustomService &) { ++attached; };

    service.setActive(true);
    service.ServiceStart();
    EXPECT_TRUE(service.Active());
    EXPECT_EQ(attached, 1);
    waitForEnd(service);
    service.setActive(false);

    // Full validation of a database with nothing to mend leaves every row as it was.
    EXPECT_EQ(testdb::read(database), before);
}

TEST_F(ServicesEngineTest, RepairOfAMissingFileFailsWithTheServersText)
{
    // The Polish name goes out in the locale's bytes and comes back in the server's text.
    for (const QString &name : {QStringLiteral("brak.fdb"), QStringLiteral("zażółć gęślą.fdb")}) {
        SCOPED_TRACE(name.toStdString());
        // The path goes to the server as the locale's bytes and must come back unchanged inside
        // the error text.
        const QString missing = q(dir) + QLatin1Char('/') + name;
        TIBValidationService service;
        setUpService(service);
        service.DatabaseName = missing;
        service.Options = TValidateOption::ValidateFull;
        service.setActive(true);
        try {
            service.ServiceStart();
            waitForEnd(service);
            ADD_FAILURE() << "no error";
        } catch (const EIBInterBaseError &e) {
            EXPECT_TRUE(e.message().contains(QLatin1Char('"') + missing + QLatin1Char('"'))) << e.what();
            // The server's closing period is stripped from the message.
            EXPECT_FALSE(e.message().endsWith(QLatin1Char('.'))) << e.what();
            EXPECT_NE(e.IBErrorCode(), 0);
            // The parts the window explains the error by.
            EXPECT_EQ(e.gdsCodes(), (QList<long>{isc_io_error, isc_io_open_err}));
            EXPECT_EQ(e.argumentsOf(isc_io_error), (QStringList{QStringLiteral("open"), missing}));
            // The system error number is read from the status vector; a missing file gives ENOENT.
            EXPECT_EQ(e.osErrorNumber(), ENOENT);
        }
        // The failed start also ends the attachment.
        EXPECT_FALSE(service.Active());
    }
}

TEST_F(ServicesEngineTest, BackupAndRestoreKeepTheRows)
{
    const testdb::Contents before = testdb::read(database);
    const std::string backupFile = dir + "/analizy.fbk";
    // backUp waits for the end, so the file is complete when it is checked.
    backUp(database, backupFile);
    ASSERT_TRUE(fs::exists(backupFile));
    EXPECT_GT(fs::file_size(backupFile), 0u);

    const std::string restored = dir + "/odtworzona.fdb";
    TIBRestoreService restore;
    setUpService(restore);
    // The restore takes its database names as a list.
    restore.DatabaseName = QStringList{q(restored)};
    restore.BackupFile = QStringList{q(backupFile)};
    restore.Attach();
    restore.ServiceStart();
    waitForEnd(restore);
    restore.Detach();

    ASSERT_TRUE(fs::exists(restored));
    EXPECT_EQ(testdb::read(restored), before);
    EXPECT_EQ(testdb::pageSize(restored), 4096);
}

TEST_F(ServicesEngineTest, RestoreDoesNotReplaceAnExistingDatabase)
{
    const std::string backupFile = dir + "/analizy.fbk";
    backUp(database, backupFile);
    // Taken to show later that the source database was left untouched as well.
    const auto sizeBefore = fs::file_size(database);
    testdb::create(dir + "/inna.fdb", 10);

    TIBRestoreService restore;
    setUpService(restore);
    restore.DatabaseName = QStringList{q(dir + "/inna.fdb")};
    restore.BackupFile = QStringList{q(backupFile)};
    restore.Attach();
    // The refusal may come from the start itself or from the wait, so both are inside the check.
    EXPECT_THROW(
        {
            restore.ServiceStart();
            waitForEnd(restore);
        },
        EIBInterBaseError);
    // The existing database keeps its 10 rows: it was not overwritten.
    EXPECT_EQ(testdb::read(dir + "/inna.fdb").rows, 10);
    EXPECT_EQ(fs::file_size(database), sizeBefore);
}

TEST_F(ServicesEngineTest, BackupOfADamagedDatabaseFailsDuringTheWait)
{
    // The page count is the file size over the page size; the damage arguments are half and a
    // quarter of it, e.g. 200 and 100 for 400 pages.
    const auto pages = static_cast<int>(fs::file_size(database) / testdb::pageSize(database));
    testdb::damagePages(database, pages / 2, pages / 4);

    TIBBackupService backup;
    setUpService(backup);
    backup.DatabaseName = q(database);
    backup.BackupFile = QStringList{q(dir + "/uszkodzona.fbk")};
    backup.Attach();
    backup.ServiceStart();
    // The start is accepted; the damage is found while the backup runs, so the error comes from
    // the wait.
    try {
        waitForEnd(backup);
        ADD_FAILURE() << "the backup of a damaged database ended without an error";
    } catch (const EIBInterBaseError &e) {
        EXPECT_FALSE(e.message().isEmpty());
        EXPECT_FALSE(e.message().endsWith(QLatin1Char('.'))) << e.what();
        EXPECT_NE(e.IBErrorCode(), 0);
    }
    EXPECT_FALSE(backup.Active());
}

// The recording fake in front of the real library: real actions, exact bytes,
// and a scripted refusal that also ends the real attachment.
TEST_F(ServicesEngineTest, TheRecordingFakeForwardsToTheRealLibrary)
{
    using Kind = FakeClientLibrary::Kind;
    // The fake wraps the real library, recording each call and passing it on.
    const auto fake = std::make_shared<FakeClientLibrary>(makeFbClientLibrary(defaultClientLibraryFile()));
    ClientLibraryOverride installed(fake);
    const std::string backupFile = dir + "/analizy.fbk";

    backUp(database, backupFile);
    EXPECT_TRUE(fs::exists(backupFile));
    const auto starts = fake->callsOf(Kind::Start);
    ASSERT_EQ(starts.size(), 1u);
    const auto item = [](char tag, const std::string &text) {
        const auto n = static_cast<unsigned>(text.size());
        // Each item is a tag byte, a two-byte little-endian length and the text.
        return QByteArray(1, tag) + char(n & 0xFF) + char(n >> 8) + QByteArray::fromStdString(text);
    };
    // Action byte 1, the database item, a four-byte zero options item and the backup file item, in
    // that order.
    EXPECT_EQ(starts[0].bytes, QByteArray(1, 1) + item(0x6A, database) + QByteArray::fromHex("6C00000000") +
                                   item(5, backupFile));
    // The backUp helper's Detach left no handle open.
    EXPECT_TRUE(fake->openHandles().empty());

    TIBBackupService backup;
    setUpService(backup);
    backup.DatabaseName = q(database);
    backup.BackupFile = QStringList{q(dir + "/druga.fbk")};
    backup.Attach();
    backup.ServiceStart();
    // Scripted after the start, so the wait's query is the call refused.
    fake->refuse(Kind::Query, FakeClientLibrary::refusal({"connection lost."}));
    try {
        waitForEnd(backup);
        ADD_FAILURE() << "no error";
    } catch (const EIBInterBaseError &e) {
        // The scripted text's closing period is stripped as the server's would be.
        EXPECT_EQ(e.message(), QStringLiteral("connection lost"));
    }
    EXPECT_FALSE(backup.Active());
    // The refused query ended the real attachment too, leaving no handle open.
    EXPECT_TRUE(fake->openHandles().empty());
}

// The real loader, first without a file where it looks, then with the client
// library there. A link rather than a copy: a second copy of the library in
// one process would start a second engine beside the one the fixture uses.
TEST_F(ServicesEngineTest, ALibraryThatAppearsIsLoadedAtTheNextAttach)
{
    const std::string file = dir + "/libfbclient.so.2";
    // A loader pointed at a path in the test directory where no library exists yet.
    setClientLibraryFor(QStringLiteral("IBServer"), makeFbClientLibrary(q(file)));
    TIBValidationService service;
    setUpService(service);
    service.DatabaseName = q(database);
    service.Options = TValidateOption::ValidateFull;
    // Two tries: a failed load is not remembered, each attach looks again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            service.Attach();
            ADD_FAILURE() << "no error";
        } catch (const EIBClientError &e) {
            EXPECT_EQ(e.number(), ClientError::LibraryNotFound);
            EXPECT_TRUE(e.message().contains(q(file))) << e.what();
        }
        EXPECT_FALSE(service.Active());
    }

    // A link to the library the build uses, for the reason given above.
    fs::create_symlink(FBCLIENT_FILE, file);
    service.Attach();
    service.ServiceStart();
    waitForEnd(service);
    service.Detach();
    // Cleared so later tests use the default library again.
    setClientLibraryFor(QStringLiteral("IBServer"), nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // As the program does: file names in one encoding for Qt and Firebird alike.
    ServerText::adoptProcessLocale();
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // The engine is shut down after all tests and before the process exits.
    testdb::shutdownEngine();
    return result;
}
