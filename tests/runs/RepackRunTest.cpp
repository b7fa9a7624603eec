#include "RepackRun.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <QStringList>

#include <gtest/gtest.h>

#include "Credentials.h"
#include "InOutError.h"
#include "RepackNames.h"
#include "TestDatabase.h"

namespace fs = std::filesystem;

namespace {

[[maybe_unused]] std::string readBytes(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

QString q(const fs::path &path)
{
    return QString::fromStdString(path.string());
}

// Components set up as the window sets them up, a per-test directory for the
// databases and another as the temporary directory.
class RepackRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root = testdb::makeTempDir("repack-");
        m_dbDir = m_root / "bazy";
        m_tmpDir = m_root / "tmp";
        fs::create_directories(m_dbDir);
        fs::create_directories(m_tmpDir);
        const char *old = std::getenv("TMPDIR");
        m_oldTmp = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("TMPDIR", m_tmpDir.c_str(), 1);
        for (TIBCustomService *service : {static_cast<TIBCustomService *>(&m_backup),
                                          static_cast<TIBCustomService *>(&m_restore)}) {
            service->setParams(serviceParamsFromEnvironment());
            service->setLoginPrompt(false);
        }
    }
    void TearDown() override
    {
        if (m_oldTmp)
            ::setenv("TMPDIR", m_oldTmp->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    void run(const QString &editText) { runRepack(m_backup, m_restore, editText, [this](const QString &line) { m_log << line; }); }

    fs::path m_root, m_dbDir, m_tmpDir;
    std::optional<std::string> m_oldTmp;
    TIBBackupService m_backup;
    TIBRestoreService m_restore;
    QStringList m_log;
};

TEST_F(RepackRunTest, SuccessfulRunKeepsEveryRowWithNewPageSize)
{
    const fs::path db = m_dbDir / "analizy.gdb";
    testdb::create(db.string(), 3000, 8192);
    const testdb::Contents before = testdb::read(db.string());
    const auto sizeBefore = fs::file_size(db);

    run(q(db));

    EXPECT_EQ(testdb::read(db.string()), before);
    EXPECT_EQ(before.rows, 3000);
    EXPECT_EQ(testdb::pageSize(db.string()), 4096);
    EXPECT_TRUE(fs::exists(m_tmpDir / "analizy.fbk"));
    EXPECT_GT(fs::file_size(m_tmpDir / "analizy.fbk"), 0u);
    EXPECT_FALSE(fs::exists(m_dbDir / "analizy.gdb.kopia"));
    ASSERT_EQ(m_log.size(), 7) << m_log.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(m_log[0], sizeLine(static_cast<std::int64_t>(sizeBefore)));
    EXPECT_EQ(m_log[1], QStringLiteral("Tworzenie kopii bazy danych."));
    EXPECT_EQ(m_log[2], QStringLiteral("Pakowanie do: ") + q(m_tmpDir / "analizy.fbk"));
    EXPECT_EQ(m_log[3], QStringLiteral("Rozpakowywanie..."));
    EXPECT_EQ(m_log[4], QStringLiteral("Usuwanie kopii"));
    EXPECT_EQ(m_log[5], sizeLine(static_cast<std::int64_t>(fs::file_size(db))));
    EXPECT_EQ(m_log[6], QStringLiteral("Koniec."));
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    testdb::shutdownEngine();
    return result;
}
