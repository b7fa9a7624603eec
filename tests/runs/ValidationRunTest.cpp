/*
 * Tests runValidation against a FakeClientLibrary that the fixture installs for its whole
 * lifetime, with a temporary directory holding the database file that the run checks before any
 * call. Each test logs the run's lines, and for every line it also records how many fake calls had
 * been made by then, so a test can check where each line falls among the calls. The tests cover a
 * normal run, a missing file, a refused attach, a refused start, and several odd kinds of file
 * that must be refused before the fake is called at all.
 */
#include "ValidationRun.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <QStringList>

#include <gtest/gtest.h>

#include "Errors.h"
#include "FakeClientLibrary.h"
#include "InOutError.h"
#include "RepackError.h"
#include "ServiceSetup.h"

namespace {

using Kind = FakeClientLibrary::Kind;

// The run without a window: its own log lines, in order with the calls they follow.
class ValidationRunTest : public ::testing::Test {
protected:
    // Both services are set up and the directory is made here. If mkdtemp fails, m_dir stays
    // empty, so database() yields "/analizy.gdb" and the destructor removes nothing.
    ValidationRunTest()
    {
        setUpService(m_service);
        setUpService(m_config);
        // The run refuses a missing file before any call: the fake's database is there.
        char pattern[] = "/tmp/validation-run-XXXXXX";
        // mkdtemp rewrites the XXXXXX in pattern in place, so pattern then holds the created
        // directory's name.
        if (::mkdtemp(pattern) != nullptr) {
            m_dir = pattern;
            std::ofstream(m_dir + "/analizy.gdb") << "baza";
        }
    }
    // The error_code overload of remove_all is used so that a failed removal cannot throw out of
    // the destructor.
    ~ValidationRunTest() override
    {
        std::error_code ignored;
        if (!m_dir.empty())
            std::filesystem::remove_all(m_dir, ignored);
    }

    QString database() const { return QString::fromStdString(m_dir + "/analizy.gdb"); }

    // An empty path stands for the fixture's own database. Each logged line also pushes the fake's
    // call count at that moment, so m_callsAtLine[i] is the number of calls made before line i.
    void run(const QString &path = {})
    {
        runValidation(m_service, m_config, path.isEmpty() ? database() : path, TValidateOption::ValidateFull,
                      [this](const QString &line) {
                          m_log << line;
                          m_callsAtLine.push_back(m_fake->calls().size());
                      });
    }

    std::string m_dir;
    // Members are built in declaration order, so the fake is installed before the services are
    // constructed and stays installed until after they are destroyed.
    std::shared_ptr<FakeClientLibrary> m_fake = std::make_shared<FakeClientLibrary>();
    ClientLibraryOverride m_installed{m_fake};
    TIBValidationService m_service;
    TIBConfigService m_config;
    QStringList m_log;
    std::vector<size_t> m_callsAtLine;
};

TEST_F(ValidationRunTest, LogsStartAfterTheAttachAndKoniecAfterTheStart)
{
    run();
    EXPECT_EQ(m_log, (QStringList{QStringLiteral("Start"), QStringLiteral("Koniec.")}));
    // {1, 2} means "Start" came after one call (the attach) and "Koniec." after the second (the
    // start).
    EXPECT_EQ(m_callsAtLine, (std::vector<size_t>{1, 2}));
    // The start request's bytes must carry the database path as UTF-8.
    EXPECT_TRUE(m_fake->callsOf(Kind::Start).at(0).bytes.contains(database().toUtf8()));
}

// Refused in Polish before "Start", as the repack refuses it, and nothing is called.
TEST_F(ValidationRunTest, AMissingFileIsRefusedBeforeStartAndAnyCall)
{
    // brak.gdb was never created in m_dir, so the run must throw before logging anything.
    EXPECT_THROW(run(QString::fromStdString(m_dir + "/brak.gdb")), EInOutError);
    EXPECT_TRUE(m_log.isEmpty());
    EXPECT_TRUE(m_fake->callsOf(Kind::Attach).empty());
}

TEST_F(ValidationRunTest, RefusedAttachLogsNothing)
{
    // The attach fails with this status text, and the run rethrows it as EIBInterBaseError before
    // any line is logged.
    m_fake->refuse(Kind::Attach, FakeClientLibrary::refusal({"unavailable database"}));
    EXPECT_THROW(run(), EIBInterBaseError);
    EXPECT_TRUE(m_log.isEmpty());
}

TEST_F(ValidationRunTest, RefusedStartLogsOnlyStart)
{
    m_fake->refuse(Kind::Start, FakeClientLibrary::refusal({"I/O error during \"open\" operation"}));
    EXPECT_THROW(run(), EIBInterBaseError);
    // "Start" is logged before the start call, so a refused start leaves exactly that one line.
    EXPECT_EQ(m_log, QStringList{QStringLiteral("Start")});
}

// What no engine may be handed: a FIFO would block it, a loop of links crash
// it, a NUL cut the path short to another file.
TEST_F(ValidationRunTest, OddFilesAreRefusedBeforeAnyCall)
{
    // These odd files get their own directory, apart from the fixture's database.
    char pattern[] = "/tmp/validation-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    ASSERT_EQ(::mkfifo((dir / "potok.gdb").c_str(), 0600), 0);
    // a.gdb and b.gdb point at each other, so resolving either one loops.
    std::filesystem::create_symlink(dir / "b.gdb", dir / "a.gdb");
    std::filesystem::create_symlink(dir / "a.gdb", dir / "b.gdb");
    std::filesystem::create_directory(dir / "katalog.gdb");
    const auto path = [&](const char *name) { return QString::fromStdString((dir / name).string()); };
    const struct {
        QString path;
        QString says;
    } cases[] = {
        {path("potok.gdb"), QStringLiteral("potokiem (FIFO)")},
        {path("a.gdb"), QStringLiteral("pętlę dowiązań")},
        {path("katalog.gdb"), QStringLiteral("katalogiem")},
        {QStringLiteral("/dev/zero"), QStringLiteral("urządzeniem")},
        {path("baza.gdb") + QChar(0) + QStringLiteral("x"), QStringLiteral("znak sterujący")},
    };
    // Every case must throw ERepackError with the Refused outcome and a summary containing its
    // word. A return counts as a failure, and any other exception type escapes and fails the test.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.says.toStdString());
        try {
            runValidation(m_service, m_config, c.path, TValidateOption::ValidateFull,
                          [this](const QString &line) { m_log << line; });
            ADD_FAILURE() << "handed on";
        } catch (const ERepackError &e) {
            EXPECT_EQ(e.outcome(), RepackOutcome::Refused);
            EXPECT_TRUE(e.summary().contains(c.says)) << e.what();
        }
    }
    // Across all five cases the fake saw no call of any kind.
    EXPECT_TRUE(m_fake->calls().empty());
    EXPECT_TRUE(m_log.isEmpty());
    std::filesystem::remove_all(dir);
}

} // namespace
