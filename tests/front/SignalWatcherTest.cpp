#include "SignalWatcher.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <QCoreApplication>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "DatabaseFile.h"
#include "RepackJournal.h"
#include "ServiceSetup.h"
#include "Services.h"
#include "TestDatabase.h"
#include "Text.h"

namespace fs = std::filesystem;

namespace {

void (*installedHandler(int signalNumber))(int)
{
    struct sigaction action {};
    ::sigaction(signalNumber, nullptr, &action);
    return action.sa_handler;
}

// Firebird's client installs handlers for SIGINT and SIGTERM at its first
// attach; ours must still get every signal, and the process must live on.
TEST(SignalWatcherTest, TakesEveryTerminationSignalAfterTheClientLibraryInstalledItsHandlers)
{
    SignalWatcher watcher;
    ASSERT_TRUE(watcher.watching());
    TIBBackupService service;
    setUpService(service);
    service.Attach();
    service.Detach();
    EXPECT_NE(installedHandler(SIGTERM), SIG_DFL);

    QSignalSpy spy(&watcher, &SignalWatcher::terminationRequested);
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
        spy.clear();
        ASSERT_EQ(::kill(::getpid(), signalNumber), 0);
        ASSERT_TRUE(spy.wait(5000)) << signalNumber;
        EXPECT_EQ(spy.at(0).at(0).toInt(), signalNumber);
    }
}

// The real program, in a directory of its own with its settings file.
class ProgramSignalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The program on PATH and the window's executable at their places
        // relative to each other, as installed; the settings file beside the first.
        m_root = testdb::makeTempDir("naprawa-signal-");
        m_dir = m_root + "/bin";
        const fs::path window = (fs::path(m_dir) / NAPRAWA_WINDOW_FROM_PROGRAM / "naprawa").lexically_normal();
        fs::create_directories(m_dir);
        fs::create_directories(window.parent_path());
        fs::copy_file(NAPRAWA_EXECUTABLE, fs::path(m_dir) / "naprawa");
        fs::copy_file(NAPRAWA_WINDOW_EXECUTABLE, window);
        m_window = window.string();
        m_program.setProgram(QString::fromStdString(m_dir + "/naprawa"));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString(m_dir + "/config"));
        m_program.setProcessEnvironment(env);
        m_program.setProcessChannelMode(QProcess::ForwardedChannels);
        // This process blocks the signals; the program must start as a user's would, without.
        m_program.setChildProcessModifier([] {
            sigset_t none;
            sigemptyset(&none);
            pthread_sigmask(SIG_SETMASK, &none, nullptr);
        });
    }
    void TearDown() override
    {
        if (m_program.state() != QProcess::NotRunning) {
            m_program.kill();
            m_program.waitForFinished(5000);
        }
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    void setDatabase(const std::string &path)
    {
        std::ofstream(m_dir + "/mevix.ini") << "[database]\nfile=" << path << "\n";
    }

    void expectCleanExitAfter(int signalNumber)
    {
        ASSERT_EQ(::kill(static_cast<pid_t>(m_program.processId()), signalNumber), 0);
        ASSERT_TRUE(m_program.waitForFinished(15000)) << "still running after signal " << signalNumber;
        EXPECT_EQ(m_program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(m_program.exitCode(), 0);
    }

    std::string m_root;
    std::string m_dir;
    std::string m_window;
    QProcess m_program;
};

TEST_F(ProgramSignalTest, AnIdleWindowEndsAtOnce)
{
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
        m_program.start();
        ASSERT_TRUE(m_program.waitForStarted(5000));
        QTest::qWait(1000);
        expectCleanExitAfter(signalNumber);
    }
}

// Each executable finds the other at its fixed place beside its own, and
// nowhere else: without the window's, the program says so; the window's,
// given a command line, hands it to the program.
TEST_F(ProgramSignalTest, EachExecutableHandsOverToTheOtherBesideIt)
{
    QProcess window;
    window.setProcessChannelMode(QProcess::SeparateChannels);
    window.start(QString::fromStdString(m_window), {QStringLiteral("--version")});
    ASSERT_TRUE(window.waitForFinished(10000));
    EXPECT_EQ(window.exitCode(), 0);
    EXPECT_EQ(window.readAllStandardOutput(), QByteArray("naprawa 1.1.0.0\n"));

    fs::remove(m_window);
    m_program.setProcessChannelMode(QProcess::SeparateChannels);
    m_program.start();
    ASSERT_TRUE(m_program.waitForFinished(10000));
    EXPECT_EQ(m_program.exitCode(), 1);
    EXPECT_EQ(QString::fromLocal8Bit(m_program.readAllStandardError()),
              QStringLiteral("naprawa: Brak pliku programu %1. Zainstaluj ponownie pakiet naprawa (apt-get install "
                             "--reinstall naprawa). Program skopiowany w inne miejsce potrzebuje obu swoich plików "
                             "w tym samym układzie: bin/naprawa i libexec/naprawa/naprawa.\n")
                  .arg(QString::fromStdString(m_window)));
}

// Whether this process's child has SIGTERM blocked: it has reached the start of main.
bool blocksSigterm(qint64 pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigBlk:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1U;
    }
    return false;
}

struct RecoveryCase {
    const char *name;
    // SIGTERM once the box telling of the recovery is up; else as soon as the
    // program takes signals, most likely while the recovery still runs.
    bool afterTheBox;
};

class RecoveryAtStartSignalTest : public ProgramSignalTest, public ::testing::WithParamInterface<RecoveryCase> {};

// A repack that died left its database out of use: the start puts it back
// through the service manager, which loads the client library, and says so
// in a box. The program still ends on SIGTERM, and what the box would have
// told is left on standard error.
TEST_P(RecoveryAtStartSignalTest, EndsOnSigtermAndLeavesTheRecoverysMessageOnStandardError)
{
    const std::string db = m_dir + "/analizy.gdb";
    testdb::create(db, 200);
    {
        TIBConfigService config;
        setUpService(config);
        config.DatabaseName = QString::fromStdString(db);
        config.Attach();
        config.ShutdownDatabase(TShutdownMode::Single, 0);
        while (config.IsServiceRunning())
            QTest::qWait(10);
        config.Detach();
    }
    ASSERT_TRUE(readDatabaseHeader(QString::fromStdString(db))->shutDown());
    {
        RepackJournal journal;
        RepackJournal::Claim claim{};
        std::optional<RepackRecord> earlier;
        std::error_code error;
        const auto dir = DatabaseDirectory::open(QString::fromStdString(fs::path(db).parent_path()), error);
        ASSERT_TRUE(dir);
        ASSERT_FALSE(journal.claim(*dir, QString::fromStdString(fs::path(db).filename()),
                                   QString::fromStdString(db), claim, earlier));
        RepackRecord record;
        record.database = QString::fromStdString(db);
        record.safetyCopy = record.database + QStringLiteral(".kopia");
        record.shutDownByUs = true;
        ASSERT_FALSE(journal.write(record));
    } // the run "dies": its record stays
    setDatabase(db);
    m_program.setProcessChannelMode(QProcess::ForwardedOutputChannel);

    m_program.start();
    ASSERT_TRUE(m_program.waitForStarted(5000));
    if (GetParam().afterTheBox) {
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return !readDatabaseHeader(QString::fromStdString(db))->shutDown(); }, 30000));
        QTest::qWait(500);
    } else {
        ASSERT_TRUE(QTest::qWaitFor([&] { return blocksSigterm(m_program.processId()); }, 5000));
    }
    expectCleanExitAfter(SIGTERM);
    const QString said = QString::fromUtf8(m_program.readAllStandardError());
    EXPECT_TRUE(said.contains(QStringLiteral("naprawa: Poprzednie przepakowanie bazy ") +
                              QString::fromStdString(db) + QStringLiteral(" zostało przerwane")))
        << said.toStdString();
    EXPECT_FALSE(fs::exists(db + ".naprawa"));
    EXPECT_FALSE(readDatabaseHeader(QString::fromStdString(db))->shutDown());
    EXPECT_EQ(testdb::read(db).rows, 200);
}

INSTANTIATE_TEST_SUITE_P(Moments, RecoveryAtStartSignalTest,
                         ::testing::Values(RecoveryCase{"AfterTheBox", true}, RecoveryCase{"AtOnce", false}),
                         [](const auto &param) { return std::string(param.param.name); });

} // namespace

int main(int argc, char **argv)
{
    blockTerminationSignals();
    QCoreApplication application(argc, argv);
    ServerText::adoptProcessLocale();
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    testdb::shutdownEngine();
    return result;
}
