// The runs through a Firebird 4 server (Debian 13's, started by fbserver.sh
// --firebird 4) from this machine's Firebird 3 client library: Srp256 and
// wire encryption as Firebird 4 has them by default, and files of Firebird
// 4's on-disk structure made through the server itself.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <QStringList>

#include <gtest/gtest.h>

#include "EngineChoice.h"
#include "Errors.h"
#include "RepackError.h"
#include "RepackRun.h"
#include "ServerTestSupport.h"
#include "ServiceSetup.h"
#include "TestDatabase.h"
#include "TestText.h"
#include "Text.h"
#include "ValidationRun.h"

namespace fs = std::filesystem;

namespace {

using testtext::q;
using testtext::readBytes;

// Sorting makes the comparison with an expected list independent of the order in which the
// directory is read.
std::vector<std::string> entries(const fs::path &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Gives 0 when the on-disk structure cannot be read, so such a file fails the 12 or 13 checks
// instead of dereferencing an empty result.
int odsMajor(const fs::path &path)
{
    const auto ods = readOnDiskStructure(q(path));
    return ods ? ods->major : 0;
}

class Firebird4ServerTest : public ::testing::Test {
protected:
    // A non-empty skip text means the Firebird 4 server is not available, and every test is
    // skipped.
    void SetUp() override
    {
        if (!firebird4Server().skip.empty())
            GTEST_SKIP() << firebird4Server().skip;
        testdb::setServerPassword(firebird4Server().password);
        m_dir = makeServerDirectory(firebird4Server(), "runs4-");
        m_tmp = testdb::makeTempDir("naprawa-server4-tmp-");
        ::chmod(m_tmp.c_str(), 0711);
        // Points the runs' temporary files at m_tmp, which the tests later expect to find empty.
        m_tmpdirOverride.emplace(m_tmp.string());
        for (TIBCustomService *service :
             std::initializer_list<TIBCustomService *>{&m_validation, &m_backup, &m_restore, &m_config})
            setUpService(*service, firebird4Server().settings());
    }
    void TearDown() override
    {
        // The override is dropped before the directories it pointed at are removed.
        m_tmpdirOverride.reset();
        std::error_code ignored;
        if (!m_dir.empty())
            fs::remove_all(m_dir, ignored);
        if (!m_tmp.empty())
            fs::remove_all(m_tmp, ignored);
    }

    // A database of Firebird 4's on-disk structure, made by the server itself.
    fs::path firebird4Database(int rows)
    {
        const fs::path db = m_dir / "analizy.fdb";
        createServerDatabase(firebird4Server(), db, rows);
        // EXPECT rather than ASSERT: a wrong structure is reported, but the path is still returned
        // to the test.
        EXPECT_EQ(odsMajor(db), 13);
        return db;
    }
    LogSink logSink()
    {
        return [this](const QString &line) { m_log << line; };
    }
    void validate(const fs::path &db)
    {
        // Validation with checksums ignored and mending asked for, not the full validation.
        runValidation(m_validation, m_config, q(db),
                      TValidateOption::IgnoreChecksum | TValidateOption::MendDB, logSink());
    }
    void repack(const fs::path &db) { runRepack({m_backup, m_restore, m_config}, q(db), logSink()); }
    std::string logText() const { return m_log.join(QLatin1Char('\n')).toStdString(); }
    // Reads the rows through the server's remote name for the file, not through the local path.
    testdb::Contents contents(const fs::path &db) const { return testdb::read(firebird4Server().remote(db.string())); }

    fs::path m_dir, m_tmp;
    std::optional<testdb::TmpdirOverride> m_tmpdirOverride;
    TIBValidationService m_validation;
    TIBBackupService m_backup;
    TIBRestoreService m_restore;
    TIBConfigService m_config;
    QStringList m_log;
};

TEST_F(Firebird4ServerTest, ValidationWorksOnTheServersOwnFile)
{
    const fs::path db = firebird4Database(500);

    validate(db);

    EXPECT_EQ(m_log, (QStringList{QStringLiteral("Start"), QStringLiteral("Koniec.")}));
    EXPECT_EQ(contents(db).rows, 500);
    EXPECT_EQ(odsMajor(db), 13);
}

TEST_F(Firebird4ServerTest, RepackKeepsEveryRowTheOnDiskStructureAndTheServersOwnership)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the server's files belong to another user: the repack's own file steps need root";
    const fs::path db = firebird4Database(3000);
    const testdb::Contents before = contents(db);

    repack(db);

    // The count is asserted before last() is used; on failure the whole log is printed.
    ASSERT_EQ(m_log.size(), 8) << logText();
    EXPECT_EQ(m_log.last(), QStringLiteral("Koniec."));
    EXPECT_EQ(contents(db), before);
    EXPECT_EQ(odsMajor(db), 13);
    struct stat st {};
    ASSERT_EQ(::stat(db.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, firebird4Server().uid);
    EXPECT_EQ(st.st_gid, firebird4Server().gid);
    // The 07777 mask drops the file-type bits, leaving only the permission bits to compare with
    // 0660.
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(entries(m_dir), std::vector<std::string>{"analizy.fdb"});
    // No copy or temporary file is left behind in either directory.
    EXPECT_TRUE(entries(m_tmp).empty());
}

// A Firebird 3 file (this machine's engine made it) on a Firebird 4 server:
// the server refuses it with its own text, and the file stays as it was.
TEST_F(Firebird4ServerTest, AFirebird3FileIsRefusedWithTheServersTextAndLeftAsItWas)
{
    const fs::path db = m_dir / "analizy.fdb";
    // Made by this machine's own engine, so its major on-disk structure is 12, not 13.
    testdb::create(db.string(), 200);
    if (::geteuid() == 0) {
        // Only root can hand the file to the server's user; otherwise it stays owned by the test
        // user.
        ASSERT_EQ(::chown(db.c_str(), firebird4Server().uid, firebird4Server().gid), 0);
    }
    ::chmod(db.c_str(), 0660);
    ASSERT_EQ(odsMajor(db), 12);
    // The raw bytes are kept so they can be compared after both refusals.
    const std::string bytes = readBytes(db);

    try {
        validate(db);
        ADD_FAILURE() << "the validation went on: " << logText();
    } catch (const EIBInterBaseError &e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("on-disk structure"))) << e.message().toStdString();
    }
    // The repack's file steps need root, so without it only the validation refusal is checked.
    if (::geteuid() == 0) {
        m_log.clear();
        try {
            repack(db);
            ADD_FAILURE() << "the repack went on: " << logText();
        } catch (const ERepackError &e) {
            EXPECT_TRUE(e.message().contains(QStringLiteral("on-disk structure"))) << e.message().toStdString();
        }
        EXPECT_EQ(entries(m_dir), std::vector<std::string>{"analizy.fdb"});
        EXPECT_TRUE(entries(m_tmp).empty());
    }
    // Byte-for-byte the file is unchanged, whichever refusals ran.
    EXPECT_EQ(readBytes(db), bytes);
}

} // namespace

int main(int argc, char **argv)
{
    ServerText::adoptProcessLocale();
    ::testing::InitGoogleTest(&argc, argv);
    // The engine is shut down only after every test has run, and the tests' result is returned
    // unchanged.
    const int result = RUN_ALL_TESTS();
    testdb::shutdownEngine();
    return result;
}
