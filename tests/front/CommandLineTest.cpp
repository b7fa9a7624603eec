#include "CommandLine.h"
#include "EngineChoice.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "RepackNames.h"
#include "TestChild.h"
#include "TestDatabase.h"
#include "TestText.h"
#include "Text.h"
#include "Worker.h"

namespace fs = std::filesystem;

extern "C" char **environ;

namespace {

// A child with standard input, output and error as given (-1: inherited),
// in process group `group` (0: a group of its own).
pid_t spawn(const std::vector<std::string> &arguments, const std::vector<std::string> &environment, int in,
            int out, int err, pid_t group)
{
    return testchild::spawn(arguments, {.in = in, .out = out, .err = err, .group = group, .environment = environment});
}

// The exit status, or minus the signal that ended the child.
int waitFor(pid_t pid)
{
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid)
        return -1000;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// What a terminal shows of `raw`: a carriage return goes back to the line's
// start and later characters overwrite earlier ones; trailing blanks vanish.
QStringList terminalLines(const QString &raw)
{
    QStringList lines;
    QString line;
    qsizetype column = 0;
    const auto endLine = [&] {
        while (line.endsWith(QLatin1Char(' ')))
            line.chop(1);
        lines << line;
        line.clear();
        column = 0;
    };
    for (const QChar c : raw) {
        if (c == QLatin1Char('\r')) {
            column = 0;
        } else if (c == QLatin1Char('\n')) {
            endLine();
        } else {
            if (column < line.size())
                line[column] = c;
            else
                line += c;
            ++column;
        }
    }
    endLine();
    return lines;
}

struct Outcome {
    int status = -1;
    QString out;
    QString err;
};

// The real program, as a script on a machine without a display runs it.
class CommandLineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = testdb::makeTempDir("naprawa-cli-");
        fs::create_directories(m_dir + "/tmp");
        fs::copy_file(NAPRAWA_EXECUTABLE, m_dir + "/naprawa");
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    // `waitMs`: how long it may take; one still running then is killed (status -3).
    Outcome run(const QStringList &arguments, int waitMs = 600000)
    {
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
            env.remove(QString::fromLatin1(name));
        env.insert(QStringLiteral("TMPDIR"), QString::fromStdString(m_dir + "/tmp"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString(m_dir + "/config"));
        for (const auto &[name, value] : m_environment)
            env.insert(name, value);
        program.setProcessEnvironment(env);
        program.start(QString::fromStdString(m_dir + "/naprawa"), arguments);
        const bool finished = program.waitForFinished(waitMs);
        EXPECT_TRUE(finished) << "still running after " << waitMs << " ms";
        if (!finished) {
            program.kill();
            program.waitForFinished(10000);
        }
        Outcome outcome;
        outcome.status = !finished ? -3 : program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -2;
        outcome.out = QString::fromLocal8Bit(program.readAllStandardOutput());
        outcome.err = QString::fromLocal8Bit(program.readAllStandardError());
        return outcome;
    }

    QString path(const char *name) const { return QString::fromStdString(m_dir + "/" + name); }

    // The program's environment as run() gives it, for children started without QProcess.
    std::vector<std::string> environment() const
    {
        std::vector<std::string> env;
        for (char **e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            if (name != "QT_QPA_PLATFORM" && name != "DISPLAY" && name != "WAYLAND_DISPLAY" &&
                name != "TMPDIR" && name != "XDG_CONFIG_HOME")
                env.push_back(entry);
        }
        env.push_back("TMPDIR=" + m_dir + "/tmp");
        env.push_back("XDG_CONFIG_HOME=" + m_dir + "/config");
        return env;
    }

    // `naprawa ARGUMENTS | READER…` in a process group of its own, as a shell
    // runs a pipeline; `during` gets the group while both run. Gives the
    // program's exit status (minus the signal that ended it).
    int pipeline(const std::vector<std::string> &arguments, const std::vector<std::string> &reader,
                 const std::function<void(pid_t)> &during = {})
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return -1000;
        std::vector<std::string> program{m_dir + "/naprawa"};
        program.insert(program.end(), arguments.begin(), arguments.end());
        const pid_t writer = spawn(program, environment(), -1, fds[1], -1, 0);
        const pid_t readerPid = spawn(reader, environment(), fds[0], -1, -1, writer);
        ::close(fds[0]);
        ::close(fds[1]);
        if (during && writer > 0)
            during(writer);
        const int status = waitFor(writer);
        waitFor(readerPid);
        return status;
    }

    // The database repacked and whole, and nothing of the run left behind.
    void expectRepackedAndClean(const std::string &db, const testdb::Contents &before)
    {
        EXPECT_EQ(testdb::read(db), before);
        EXPECT_EQ(testdb::pageSize(db), 4096);
        expectNoLeftovers(db);
    }
    void expectNoLeftovers(const std::string &db)
    {
        EXPECT_FALSE(fs::exists(db + ".kopia"));
        EXPECT_FALSE(fs::exists(db + ".naprawa"));
        EXPECT_TRUE(fs::is_empty(m_dir + "/tmp"));
    }

    std::string m_dir;
    // Set for run() over its own.
    std::vector<std::pair<QString, QString>> m_environment;
};

TEST_F(CommandLineTest, RepairsAHealthyDatabaseWithTheWindowsLines)
{
    testdb::create(path("analizy.gdb").toStdString(), 300);
    const Outcome outcome = run({QStringLiteral("--repair"), QStringLiteral("--full"), path("analizy.gdb")});
    EXPECT_EQ(outcome.status, CommandLine::Success) << outcome.err.toStdString();
    EXPECT_EQ(outcome.out, QStringLiteral("Start\nKoniec.\n"));
    EXPECT_TRUE(outcome.err.isEmpty()) << outcome.err.toStdString();
}

// The processes whose parent is `parent`.
std::vector<pid_t> childrenOf(pid_t parent)
{
    std::vector<pid_t> children;
    for (const auto &entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        const std::string line{std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>()};
        // After the command's name in parentheses: the state, then the parent.
        std::istringstream fields(line.substr(line.rfind(')') + 1));
        char state = 0;
        pid_t ppid = 0;
        if (fields >> state >> ppid && ppid == parent)
            children.push_back(std::stoi(name));
    }
    return children;
}

std::string mapsOf(pid_t pid)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    return {std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>()};
}

// A repack of a database big enough to be caught running, by the real program.
// Whether `worker`, orphaned to this process (a subreaper until then), ends
// within `limit`; one that does not is killed. This process stops being a
// subreaper either way.
bool orphanEndsWithin(pid_t worker, std::chrono::seconds limit)
{
    bool ended = false;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ended && std::chrono::steady_clock::now() < until) {
        ended = ::waitpid(worker, nullptr, WNOHANG) == worker;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
        ::kill(worker, SIGKILL);
        ::waitpid(worker, nullptr, 0);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    return ended;
}

class RunningRepackTest : public CommandLineTest {
protected:
    void SetUp() override
    {
        CommandLineTest::SetUp();
        m_db = path("analizy.gdb").toStdString();
        testdb::create(m_db, 8000, 8192, 400);
        m_before = testdb::read(m_db);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
            env.remove(QString::fromLatin1(name));
        env.insert(QStringLiteral("TMPDIR"), QString::fromStdString(m_dir + "/tmp"));
        m_program.setProcessEnvironment(env);
        m_program.start(QString::fromStdString(m_dir + "/naprawa"), {QStringLiteral("--repack"), path("analizy.gdb")});
        ASSERT_TRUE(m_program.waitForStarted(10000));
        m_front = static_cast<pid_t>(m_program.processId());
    }
    void TearDown() override
    {
        if (m_program.state() != QProcess::NotRunning) {
            m_program.kill();
            m_program.waitForFinished(60000);
        }
        CommandLineTest::TearDown();
    }

    // The worker, once `ready` holds for it (within 30 s); 0 when it never did.
    pid_t workerOnce(const std::function<bool(pid_t)> &ready)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            const std::vector<pid_t> children = childrenOf(m_front);
            if (children.size() == 1 && ready(children.front()))
                return children.front();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return 0;
    }

    std::string m_db;
    testdb::Contents m_before;
    QProcess m_program;
    pid_t m_front = 0;
};

// The command line and its worker are the program on Qt Core alone: neither
// process maps Qt's GUI libraries, while the worker has loaded the engine;
// the worker is in a session of its own, out of reach of the terminal's signals.
TEST_F(RunningRepackTest, NeitherTheProgramNorItsWorkerLoadsQtsGuiLibraries)
{
    const pid_t worker =
        workerOnce([](pid_t pid) { return mapsOf(pid).find("libfbclient.so") != std::string::npos; });
    ASSERT_NE(worker, 0) << "no worker with the client library loaded";
    for (const pid_t pid : {m_front, worker}) {
        const std::string maps = mapsOf(pid);
        EXPECT_NE(maps.find("libQt6Core.so"), std::string::npos) << pid;
        for (const char *gui : {"libQt6Gui.so", "libQt6Widgets.so", "libxcb.so", "libGL"})
            EXPECT_EQ(maps.find(gui), std::string::npos) << pid << " maps " << gui;
    }
    EXPECT_EQ(::getsid(worker), worker);
    EXPECT_NE(::getsid(worker), ::getsid(m_front));
    ASSERT_TRUE(m_program.waitForFinished(120000));
    EXPECT_EQ(m_program.exitCode(), CommandLine::Success) << m_program.readAllStandardError().toStdString();
    EXPECT_EQ(testdb::read(m_db), m_before);
}

// An engine that crashes on the file ends the worker, not the command line:
// it says so, and the repack's record is recovered as after any crash.
TEST_F(RunningRepackTest, AWorkerKilledDuringARepackIsFollowedByTheRecoveryOfItsRecord)
{
    const pid_t worker = workerOnce([&](pid_t) { return fs::exists(m_db + ".naprawa"); });
    ASSERT_NE(worker, 0) << "no repack record beside the database";
    ASSERT_EQ(::kill(worker, SIGKILL), 0);
    ASSERT_TRUE(m_program.waitForFinished(120000));
    const QString err = QString::fromLocal8Bit(m_program.readAllStandardError());

    ASSERT_EQ(m_program.exitStatus(), QProcess::NormalExit);
    // Before the delete the database is as it was (3); after it, put back from the safety copy (4).
    EXPECT_TRUE(m_program.exitCode() == CommandLine::FailedUntouched || m_program.exitCode() == CommandLine::Recovered)
        << m_program.exitCode() << " " << err.toStdString();
    EXPECT_TRUE(err.startsWith(QStringLiteral("naprawa: Firebird przerwał pracę na pliku ") + path("analizy.gdb")))
        << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("sygnał 9"))) << err.toStdString();
    EXPECT_EQ(testdb::read(m_db), m_before);
    EXPECT_FALSE(fs::exists(m_db + ".kopia"));
    EXPECT_FALSE(fs::exists(m_db + ".naprawa"));
}

// A server that takes the connection and never answers keeps a worker
// waiting, with the password in memory. Once its front end is killed, the
// worker of a validation or an online check (which change nothing) ends
// within seconds; a repack's, which would stop at its next safe point, ends
// once that one call has kept it waiting for the worker's limit.
TEST_F(CommandLineTest, AWorkerHeldByASilentServerEndsWithItsFrontEnd)
{
    const std::string db = path("analizy.gdb").toStdString();
    testdb::create(db, 100);
    const struct {
        const char *name;
        std::vector<std::string> arguments;
        std::chrono::seconds within;
    } cases[] = {
        {"validation", {"--repair", "--validate", "--full"}, std::chrono::seconds(15)},
        {"online", {"--online"}, std::chrono::seconds(15)},
        {"repack", {"--repack"}, Worker::abandonedCallLimit + std::chrono::seconds(30)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener, 4), 0);
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
        const std::string server = "127.0.0.1/" + std::to_string(ntohs(address.sin_port));
        // The orphaned worker comes to this process, which can then tell its end.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        std::vector<std::string> env = environment();
        env.push_back("ISC_USER=SYSDBA");
        env.push_back("ISC_PASSWORD=tajne-haslo");
        std::vector<std::string> command{m_dir + "/naprawa"};
        command.insert(command.end(), c.arguments.begin(), c.arguments.end());
        command.insert(command.end(), {"--server", server, db});
        const pid_t front = spawn(command, env, -1, -1, -1, 0);
        ASSERT_GT(front, 0);
        // The worker has connected and waits for the server's answer.
        pollfd incoming{listener, POLLIN, 0};
        const bool connected = ::poll(&incoming, 1, 30000) == 1;
        const std::vector<pid_t> workers = childrenOf(front);
        ::kill(front, SIGKILL);
        EXPECT_EQ(waitFor(front), -SIGKILL);
        ASSERT_TRUE(connected) << "the worker never connected";
        ASSERT_EQ(workers.size(), 1u);

        const bool ended = orphanEndsWithin(workers.front(), c.within);
        ::close(listener);
        EXPECT_TRUE(ended) << "the worker waited on after its front end had gone";
        // Whatever step the repack was in, the database is whole and in use.
        EXPECT_EQ(testdb::read(db).rows, 100);
    }
}

// The front end killed during a repack: nobody waits for the run, so its
// worker stops at its next safe point (the database as it was, nothing left
// beside it) and ends, instead of going on alone.
TEST_F(RunningRepackTest, AFrontEndKilledDuringARepackStopsItAtItsNextSafePoint)
{
    const pid_t worker = workerOnce([&](pid_t) { return fs::exists(m_db + ".naprawa"); });
    ASSERT_NE(worker, 0) << "no repack record beside the database";
    // The orphaned worker comes to this process, which can then tell its end.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ASSERT_EQ(::kill(m_front, SIGKILL), 0);
    m_program.waitForFinished(10000);
    const bool ended = orphanEndsWithin(worker, std::chrono::seconds(120));

    ASSERT_TRUE(ended);
    EXPECT_EQ(testdb::read(m_db), m_before);
    // Not repacked: the restore would have given it 4096-byte pages.
    EXPECT_EQ(testdb::pageSize(m_db), 8192);
    EXPECT_FALSE(fs::exists(m_db + ".kopia"));
    EXPECT_FALSE(fs::exists(m_db + ".naprawa"));
}

TEST_F(CommandLineTest, RepacksByPathKeepingEveryRow)
{
    const std::string db = path("analizy.gdb").toStdString();
    testdb::create(db, 2000, 8192);
    const auto before = testdb::read(db);
    const auto size = static_cast<std::int64_t>(fs::file_size(db));
    const auto ods = readOnDiskStructure(path("analizy.gdb"));

    const Outcome outcome = run({QStringLiteral("--repack"), path("analizy.gdb")});

    EXPECT_EQ(outcome.status, CommandLine::Success) << outcome.err.toStdString();
    // The backup goes to a directory of the run's own under the temporary directory.
    const QString backupLine = outcome.out.section(QLatin1Char('\n'), 2, 2);
    EXPECT_TRUE(QRegularExpression(
                    QRegularExpression::anchoredPattern(
                        QRegularExpression::escape(QStringLiteral("Pakowanie do: ") + path("tmp/naprawa-")) +
                        QStringLiteral("[A-Za-z0-9]{6}/analizy\\.fbk")))
                    .match(backupLine)
                    .hasMatch())
        << backupLine.toStdString();
    // The designed lines; a Firebird 3 file's engine needs no line of its own.
    const QString expected = QStringList{sizeLine(size),
                                         QStringLiteral("Tworzenie kopii bazy danych."),
                                         backupLine,
                                         QStringLiteral("Rozpakowywanie..."),
                                         QStringLiteral("Usuwanie kopii"),
                                         sizeLine(static_cast<std::int64_t>(fs::file_size(db))),
                                         QStringLiteral("Usunięto plik pakowania: ") + backupLine.mid(14),
                                         QStringLiteral("Koniec.")}
                                 .join(QLatin1Char('\n')) +
                             QLatin1Char('\n');
    EXPECT_EQ(outcome.out, expected);
    // Progress goes to a terminal only.
    EXPECT_TRUE(outcome.err.isEmpty()) << outcome.err.toStdString();
    EXPECT_EQ(testdb::read(db), before);
    EXPECT_EQ(testdb::pageSize(db), 4096);
    // The same structure comes back, and the run's private engine root went with it.
    const auto odsAfter = readOnDiskStructure(path("analizy.gdb"));
    EXPECT_EQ(std::pair(odsAfter->major, odsAfter->minor), std::pair(ods->major, ods->minor));
    expectNoLeftovers(db);
}

TEST_F(CommandLineTest, AFileNoInstalledEngineReadsIsRefusedBeforeAnythingIsTouched)
{
    // A file of Firebird 2.5 (ODS 11.2), which no engine of Debian 12 or 13 reads.
    const std::string db = path("stara.gdb").toStdString();
    testdb::create(db, 10);
    {
        std::fstream file(db, std::ios::in | std::ios::out | std::ios::binary);
        const char major[] = {0x0B, char(0x80)}, minor[] = {0x02, 0x00};
        file.seekp(18);
        file.write(major, 2);
        file.seekp(64);
        file.write(minor, 2);
    }
    const auto before = fs::last_write_time(db);
    const Outcome outcome = run({QStringLiteral("--repack"), path("stara.gdb")});
    EXPECT_EQ(outcome.status, CommandLine::Refused);
    EXPECT_TRUE(outcome.out.isEmpty()) << outcome.out.toStdString();
    EXPECT_TRUE(outcome.err.contains(QStringLiteral("w formacie Firebirda 2.5 (wersja formatu 11.2)")))
        << outcome.err.toStdString();
    EXPECT_EQ(fs::last_write_time(db), before);
    expectNoLeftovers(db);
}

TEST_F(CommandLineTest, ThePathComesFromTheSettingsFileWhenNoneIsGiven)
{
    testdb::create(path("z-ustawien.gdb").toStdString(), 100);
    std::ofstream(m_dir + "/mevix.ini")
        << "[database]\nfile=" << path("z-ustawien.gdb").toStdString() << "\n";
    const Outcome outcome = run({QStringLiteral("--repair")});
    EXPECT_EQ(outcome.status, CommandLine::Success) << outcome.err.toStdString();
    EXPECT_EQ(outcome.out, QStringLiteral("Start\nKoniec.\n"));
}

// Both runs refuse it before their first line ("Start" of a repair), in Polish first.
TEST_F(CommandLineTest, AMissingFileIsRefusedBeforeTheFirstLine)
{
    for (const QString &action : {QStringLiteral("--repack"), QStringLiteral("--repair")}) {
        const Outcome outcome = run({action, path("brak.gdb")});
        EXPECT_EQ(outcome.status, CommandLine::Refused) << action.toStdString();
        EXPECT_EQ(outcome.out, QString()) << action.toStdString();
        EXPECT_EQ(outcome.err, QStringLiteral("naprawa: Nie znaleziono pliku:\n") + path("brak.gdb") +
                                   QStringLiteral("\nSprawdź, czy ścieżka jest poprawna oraz czy plik i jego "
                                                  "katalog istnieją.\n\nThe specified file was not found.\n"))
            << action.toStdString();
    }
}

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
    const auto pages = static_cast<int>(fs::file_size(db) / testdb::pageSize(db));
    testdb::damagePages(db, pages - 60, 20);
    const Outcome outcome = run({QStringLiteral("--repair"), QStringLiteral("--validate"),
                                 QStringLiteral("--full"), path("uszkodzona.gdb")});
    EXPECT_EQ(outcome.status, CommandLine::FailedUntouched);
    EXPECT_EQ(outcome.out, QStringLiteral("Start\n"));
    EXPECT_TRUE(outcome.err.startsWith(QStringLiteral("naprawa: "))) << outcome.err.toStdString();
}

// SIGTERM during a repack stops it at its next safe point, the database as it was.
TEST_F(CommandLineTest, SigtermDuringARepackEndsItWithTheDatabaseAsItWas)
{
    const std::string db = path("analizy.gdb").toStdString();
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
    while (!out.contains("Tworzenie kopii bazy danych.") && program.waitForReadyRead(30000))
        out += program.readAllStandardOutput();
    ASSERT_TRUE(out.contains("Tworzenie kopii bazy danych.")) << out.toStdString();
    ASSERT_EQ(::kill(static_cast<pid_t>(program.processId()), SIGTERM), 0);
    ASSERT_TRUE(program.waitForFinished(60000));
    out += program.readAllStandardOutput();
    const QString err = QString::fromLocal8Bit(program.readAllStandardError());

    ASSERT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), CommandLine::FailedUntouched) << err.toStdString();
    EXPECT_FALSE(out.contains("Rozpakowywanie...")) << out.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("przerwano"))) << err.toStdString();
    EXPECT_EQ(testdb::read(db), before);
    EXPECT_FALSE(fs::exists(db + ".kopia"));
    EXPECT_FALSE(fs::exists(db + ".naprawa"));
    EXPECT_TRUE(fs::is_empty(m_dir + "/tmp"));
}

TEST_F(CommandLineTest, HelpVersionAndUsageErrors)
{
    const Outcome help = run({QStringLiteral("--help")});
    EXPECT_EQ(help.status, CommandLine::Success);
    // The statuses --help lists (and the man page made from it) are the README's table and the program's own.
    const auto statusesIn = [](const QString &text, const QRegularExpression &row) {
        std::set<int> numbers;
        for (auto it = row.globalMatch(text); it.hasNext();)
            numbers.insert(it.next().captured(1).toInt());
        return numbers;
    };
    const QString helpStatuses = help.out.mid(help.out.indexOf(QStringLiteral("Kod wyjścia:")));
    QFile readme(QStringLiteral(NAPRAWA_SOURCE_DIR "/README.md"));
    ASSERT_TRUE(readme.open(QIODevice::ReadOnly));
    const std::set<int> documented = statusesIn(
        QString::fromUtf8(readme.readAll()),
        QRegularExpression(QStringLiteral("^\\| (\\d) \\| "), QRegularExpression::MultilineOption));
    const std::set<int> own{CommandLine::Success,         CommandLine::Usage,     CommandLine::Refused,
                            CommandLine::FailedUntouched, CommandLine::Recovered, CommandLine::NeedsUser};
    EXPECT_EQ(statusesIn(helpStatuses, QRegularExpression(QStringLiteral("^  (\\d)  "),
                                                          QRegularExpression::MultilineOption)),
              own)
        << help.out.toStdString();
    EXPECT_EQ(documented, own);
    for (const char *option : {"--repair", "--repack", "--ignore-checksums", "--check", "--mend", "--limbo",
                               "--validate", "--full", "--server", "--password-file", "4096 bajtów"})
        EXPECT_TRUE(help.out.contains(QString::fromUtf8(option))) << option;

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
        EXPECT_EQ(outcome.status, CommandLine::Usage) << wrong.join(u' ').toStdString();
        EXPECT_TRUE(outcome.out.isEmpty());
        EXPECT_TRUE(outcome.err.contains(QStringLiteral("naprawa --help")));
    }
}

using testtext::readBytes;

struct WrongCase {
    std::vector<std::string> arguments; // the database's path follows
    const char *says;
};

// Command lines that do not say what to do, or say it wrongly, do nothing:
// status 1, nothing attached ("Start" is never written), the file byte for byte.
TEST_F(CommandLineTest, ACommandLineWithoutAValidModeChangesNothing)
{
    const std::string db = path("analizy.gdb").toStdString();
    testdb::create(db, 100, 8192);
    const std::string before = readBytes(db);
    const WrongCase cases[] = {
        {{"--check"}, "--repair (testowanie/naprawa) albo --repack (przepakowanie)"},
        {{"--validate", "--full"}, "--repair (testowanie/naprawa) albo --repack (przepakowanie)"},
        {{"--"}, "--repair (testowanie/naprawa) albo --repack (przepakowanie)"},
        {{"--server", "localhost/3050"}, "--repair (testowanie/naprawa) albo --repack (przepakowanie)"},
        {{"-repair"}, "„-repair”; opcje pisze się z dwoma minusami: --repair."},
        {{"-repack"}, "--repack."},
        {{"-validate", "-full"}, "„-validate”; opcje pisze się z dwoma minusami: --validate."},
        // gfix's -v validates; the version is --version alone.
        {{"-v"}, "Nieznana opcja „-v”; walidację włącza --validate"},
        {{"--repair", "-v"}, "Nieznana opcja „-v”; walidację włącza --validate"},
        {{"--repair", "-ignore"}, "--ignore-checksums."},
        {{"--repair", "--check"}, "Serwer przyjmuje --check tylko razem z --validate, --full albo --mend."},
        {{"--repair", "--mend", "--validate"}, "Serwer nie łączy --mend z --validate"},
        {{"--repair", "--limbo", "--full"}, "Serwer nie łączy --limbo z"},
        {{"--repair", "--password-file", m_dir + "/brak-hasla"}, "Nie można odczytać pliku z hasłem"},
        {{"--repair", "--password", "tajne"}, "Nieznana opcja „--password”."},
    };
    for (const WrongCase &c : cases) {
        QStringList arguments;
        for (const std::string &a : c.arguments)
            arguments << QString::fromStdString(a);
        arguments << path("analizy.gdb");
        const Outcome outcome = run(arguments);
        const std::string name = arguments.join(u' ').toStdString();
        EXPECT_EQ(outcome.status, CommandLine::Usage) << name << "\n" << outcome.err.toStdString();
        EXPECT_TRUE(outcome.out.isEmpty()) << name << "\n" << outcome.out.toStdString();
        EXPECT_TRUE(outcome.err.contains(QString::fromUtf8(c.says))) << name << "\n"
                                                                     << outcome.err.toStdString();
    }
    EXPECT_TRUE(readBytes(db) == before);
    expectNoLeftovers(db);
}

// A password file that is no regular file of its own: refused at once
// (status 1) without waiting on it (a FIFO nobody writes would block for
// ever, with the termination signals not yet read), nothing attached.
TEST_F(CommandLineTest, APasswordFileThatIsNoRegularFileIsRefusedWithoutWaiting)
{
    const std::string db = path("analizy.gdb").toStdString();
    testdb::create(db, 100);
    const std::string before = readBytes(db);
    ASSERT_EQ(::mkfifo((m_dir + "/haslo-fifo").c_str(), 0600), 0);
    std::ofstream(m_dir + "/haslo") << "tajne\n";
    fs::permissions(m_dir + "/haslo", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(m_dir + "/haslo", m_dir + "/haslo-link");
    const WrongCase cases[] = {
        {{"--repair", "--password-file", m_dir + "/haslo-fifo"}, "nie jest zwykłym plikiem"},
        {{"--repair", "--password-file", m_dir + "/haslo-link"}, "jest dowiązaniem symbolicznym"},
        {{"--repair", "--password-file", m_dir}, "nie jest zwykłym plikiem"},
    };
    for (const WrongCase &c : cases) {
        QStringList arguments;
        for (const std::string &a : c.arguments)
            arguments << QString::fromStdString(a);
        arguments << path("analizy.gdb");
        const Outcome outcome = run(arguments, 20000);
        const std::string name = arguments.join(u' ').toStdString();
        EXPECT_EQ(outcome.status, CommandLine::Usage) << name << "\n" << outcome.err.toStdString();
        EXPECT_TRUE(outcome.out.isEmpty()) << name << "\n" << outcome.out.toStdString();
        EXPECT_TRUE(outcome.err.contains(QString::fromUtf8(c.says))) << name << "\n"
                                                                     << outcome.err.toStdString();
    }
    EXPECT_TRUE(readBytes(db) == before);
}

// As root with a TMPDIR another user owns (su without "-", sudo keeping the
// environment, a cron line setting it): nothing of the run is made there, so
// that user cannot hand root an engine root of theirs; the program says which
// directory it used instead, and the run goes on.
TEST_F(CommandLineTest, RootSetsAsideATemporaryDirectoryAnotherUserControls)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a directory of another user's needs root to make, and only root's runs check it";
    const std::string db = path("analizy.gdb").toStdString();
    testdb::create(db, 100);
    const std::string users = m_dir + "/tmp-uzytkownika";
    fs::create_directories(users);
    ASSERT_EQ(::chown(users.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(users.c_str(), 0755), 0);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, users.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    m_environment = {{QStringLiteral("TMPDIR"), QString::fromStdString(users)}};

    const Outcome outcome = run({QStringLiteral("--repair"), QStringLiteral("--validate"),
                                 QStringLiteral("--full"), path("analizy.gdb")});

    alignas(inotify_event) char events[4096];
    const ssize_t heard = ::read(watch, events, sizeof events);
    ::close(watch);
    EXPECT_LT(heard, 0) << "something was made in the other user's directory";
    EXPECT_EQ(outcome.status, CommandLine::Success) << outcome.err.toStdString();
    EXPECT_TRUE(outcome.err.contains(QStringLiteral("Katalog tymczasowy %1 (zmienna TMPDIR)")
                                         .arg(QString::fromStdString(users))))
        << outcome.err.toStdString();
    EXPECT_TRUE(outcome.err.contains(QStringLiteral("należy do użytkownika nobody"))) << outcome.err.toStdString();
    EXPECT_TRUE(fs::is_empty(users));
}

struct RefusalCase {
    const char *name;
    const char *file;
    bool inUse;
    const char *says;
};

// As the repack's: refused before anything was touched.
TEST_F(CommandLineTest, ARepairRefusedBeforeAnythingWasTouchedEndsWithStatus2)
{
    const std::string db = path("analizy.gdb").toStdString();
    testdb::create(db, 100);
    const RefusalCase cases[] = {
        {"Missing", "brak.gdb", false, "Nie znaleziono pliku:"},
        {"InUse", "analizy.gdb", true, "Plik bazy danych jest używany"},
    };
    for (const RefusalCase &c : cases) {
        std::optional<testdb::Attachment> other;
        if (c.inUse)
            other.emplace(db);
        const Outcome outcome = run({QStringLiteral("--repair"), path(c.file)});
        EXPECT_EQ(outcome.status, CommandLine::Refused) << c.name << "\n" << outcome.err.toStdString();
        EXPECT_TRUE(outcome.err.contains(QString::fromUtf8(c.says))) << c.name << "\n"
                                                                     << outcome.err.toStdString();
    }
    EXPECT_EQ(testdb::read(db).rows, 100);
}

// The advice after a repair with mending names the next step, not the same repair.
TEST_F(CommandLineTest, TheAdviceAfterAMendingRepairNamesTheNextStep)
{
    const std::string db = path("uszkodzona.gdb").toStdString();
    testdb::create(db, 3000);
    const auto pages = static_cast<int>(fs::file_size(db) / testdb::pageSize(db));
    testdb::damagePages(db, pages - 60, 20);

    const Outcome mended = run({QStringLiteral("--repair"), QStringLiteral("--mend"),
                                QStringLiteral("--ignore-checksums"), path("uszkodzona.gdb")});
    ASSERT_EQ(mended.status, CommandLine::FailedUntouched) << mended.err.toStdString();
    const QString advice = mended.err.section(QStringLiteral("\n\n"), 0, 0);
    EXPECT_TRUE(
        advice.contains(QStringLiteral("naprawa --repair --validate --full ") + path("uszkodzona.gdb")))
        << advice.toStdString();
    EXPECT_TRUE(advice.contains(QStringLiteral("naprawa --repack ") + path("uszkodzona.gdb")))
        << advice.toStdString();
    EXPECT_FALSE(advice.contains(QStringLiteral("--mend --ignore-checksums"))) << advice.toStdString();

    const Outcome checked = run({QStringLiteral("--repair"), QStringLiteral("--validate"),
                                 QStringLiteral("--full"), path("uszkodzona.gdb")});
    EXPECT_EQ(checked.status, CommandLine::FailedUntouched) << checked.err.toStdString();
    EXPECT_TRUE(checked.err.contains(QStringLiteral("naprawa --repack ") + path("uszkodzona.gdb")))
        << checked.err.toStdString();
}

struct DamageCase {
    const char *name;
    int fromEnd;          // the first overwritten page, counted from the end; 0: page 1
    const char *says;     // the repack's refusal
    bool mendThenRepacks; // after a mending repair the repack goes through
};

// A repack of a damaged file says what can work: restore a backup when the
// server cannot even open the file (the repair cannot either), or a mending
// repair first when the backup stopped on a damaged data page. The file is
// left byte for byte, nothing beside it.
TEST_F(CommandLineTest, ARepackOfADamagedFileSaysWhatCanWork)
{
    const DamageCase cases[] = {
        {"SystemPages", 0,
         "jest zbyt uszkodzony, by go przepakować: serwer Firebird nie może go nawet otworzyć", false},
        {"DataPages", 60, "pakowanie zatrzymało się na uszkodzonej stronie", true},
    };
    for (const DamageCase &c : cases) {
        const std::string db = path("uszkodzona.gdb").toStdString();
        fs::remove(db);
        testdb::create(db, 3000);
        const auto header = static_cast<size_t>(testdb::pageSize(db));
        const auto pages = static_cast<int>(fs::file_size(db) / header);
        testdb::damagePages(db, c.fromEnd ? pages - c.fromEnd : 1, 20);
        const std::string damaged = readBytes(db);

        const Outcome refused = run({QStringLiteral("--repack"), path("uszkodzona.gdb")});
        EXPECT_EQ(refused.status, CommandLine::FailedUntouched) << c.name << "\n"
                                                                << refused.err.toStdString();
        const QString said = refused.err.section(QStringLiteral("\n\n"), 0, 0);
        EXPECT_TRUE(said.contains(QString::fromUtf8(c.says))) << c.name << "\n" << said.toStdString();
        EXPECT_TRUE(said.contains(QStringLiteral("odtwórz bazę z kopii zapasowej"), Qt::CaseInsensitive))
            << c.name << "\n"
            << said.toStdString();
        EXPECT_EQ(said.contains(QStringLiteral("naprawa --repair --mend --ignore-checksums")),
                  c.mendThenRepacks)
            << c.name << "\n"
            << said.toStdString();
        // Only the header page (taking the database out of use and back) and
        // the transaction inventory page (the backup's transaction) may differ.
        const std::string now = readBytes(db);
        ASSERT_EQ(now.size(), damaged.size()) << c.name;
        int changed = 0;
        for (size_t at = header; at < now.size(); at += header)
            changed += now.compare(at, header, damaged, at, header) != 0;
        EXPECT_LE(changed, c.mendThenRepacks ? 1 : 0) << c.name;
        EXPECT_EQ(now.substr(0, header) == damaged.substr(0, header), !c.mendThenRepacks) << c.name;
        expectNoLeftovers(db);

        const Outcome mended = run({QStringLiteral("--repair"), QStringLiteral("--mend"),
                                    QStringLiteral("--ignore-checksums"), path("uszkodzona.gdb")});
        const Outcome checked = run({QStringLiteral("--repair"), QStringLiteral("--validate"),
                                     QStringLiteral("--full"), path("uszkodzona.gdb")});
        // The check's advice names the repack only where it goes through.
        EXPECT_EQ(
            checked.err.section(QStringLiteral("\n\n"), 0, 0).contains(QStringLiteral("naprawa --repack")),
            c.mendThenRepacks)
            << c.name << "\n"
            << checked.err.toStdString();
        const Outcome repacked = run({QStringLiteral("--repack"), path("uszkodzona.gdb")});
        EXPECT_EQ(repacked.status, c.mendThenRepacks ? CommandLine::Success : CommandLine::FailedUntouched)
            << c.name << "\n"
            << mended.err.toStdString() << "\n"
            << repacked.err.toStdString();
    }
}

struct ReaderCase {
    const char *name;
    std::vector<std::string> reader;
};

// `naprawa --repack … | head -1`: the reader goes away, the run does not.
TEST_F(CommandLineTest, AReaderThatGoesAwayDoesNotStopARepack)
{
    const std::string db = path("analizy.gdb").toStdString();
    const ReaderCase cases[] = {
        {"HeadOneLine", {"head", "-n", "1"}},
        {"HeadThreeLines", {"head", "-n", "3"}},
        {"ReadsNothing", {"true"}},
    };
    for (const ReaderCase &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(db);
        testdb::create(db, 2000, 8192);
        const auto before = testdb::read(db);
        EXPECT_EQ(pipeline({"--repack", db}, c.reader), CommandLine::Success);
        expectRepackedAndClean(db, before);
    }
}

// Ctrl+C on `naprawa --repack … | tee log`: the terminal sends SIGINT to the
// whole pipeline; tee ends at once, the run at its next safe point.
TEST_F(CommandLineTest, CtrlCOnAPipelineStopsTheRepackAtASafePoint)
{
    const std::string db = path("analizy.gdb").toStdString();
    testdb::create(db, 40000, 8192, 400);
    const auto before = testdb::read(db);
    const std::string log = m_dir + "/log.txt";
    const int status = pipeline({"--repack", db}, {"tee", log}, [&log](pid_t group) {
        for (int i = 0; i < 3000 && readBytes(log).find("Tworzenie kopii bazy danych.") == std::string::npos;
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::kill(-group, SIGINT);
    });
    ASSERT_NE(readBytes(log).find("Tworzenie kopii bazy danych."), std::string::npos) << readBytes(log);
    EXPECT_EQ(status, CommandLine::FailedUntouched);
    EXPECT_EQ(testdb::read(db), before);
    EXPECT_EQ(testdb::pageSize(db), 8192);
    expectNoLeftovers(db);
}

// On a terminal the progress line is wiped before a log line takes its place.
TEST_F(CommandLineTest, TheProgressLineOnATerminalGivesWayToEachLogLine)
{
    const std::string db = path("analizy.gdb").toStdString();
    testdb::create(db, 40000, 8192, 400);
    int master = -1;
    int terminal = -1;
    ASSERT_EQ(::openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
    const pid_t pid = spawn({m_dir + "/naprawa", "--repack", db}, environment(), -1, terminal, terminal, 0);
    ::close(terminal);
    QByteArray raw;
    char buffer[4096];
    for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;)
        raw.append(buffer, n);
    ::close(master);
    EXPECT_EQ(waitFor(pid), CommandLine::Success);

    const QString shown = QString::fromUtf8(raw);
    ASSERT_TRUE(shown.contains(QStringLiteral("Kopia bezpieczeństwa: "))) << raw.toStdString();
    const QStringList logLines{QStringLiteral("Rozmiar pliku "),
                               QStringLiteral("Tworzenie kopii bazy danych."),
                               QStringLiteral("Pakowanie do: "),
                               QStringLiteral("Rozpakowywanie..."),
                               QStringLiteral("Usuwanie kopii"),
                               QStringLiteral("Usunięto plik pakowania: "),
                               QStringLiteral("Koniec.")};
    const QStringList lines = terminalLines(shown);
    EXPECT_EQ(lines.size(), 9) << raw.toStdString(); // eight log lines and the wiped last one
    for (const QString &line : lines) {
        const bool isLogLine = std::any_of(logLines.begin(), logLines.end(), [&line](const QString &start) {
            return line.startsWith(start) && !line.contains(QLatin1Char('%'));
        });
        EXPECT_TRUE(line.isEmpty() || isLogLine) << line.toStdString();
    }
    EXPECT_TRUE(lines.last().isEmpty()) << lines.last().toStdString();
}

struct WindowCase {
    QStringList arguments;
    bool commandLine;
    CommandLine::Request::Action action;
    QString path;
    QString error; // a part of the usage error
};

// A path alone opens the window with that path; gfix's spelling is the command line's.
TEST(CommandLineParseTest, APathAloneIsTheWindowsAndAnyOptionTheCommandLines)
{
    using A = CommandLine::Request::Action;
    const QString n = QStringLiteral("naprawa");
    const WindowCase cases[] = {
        {{n}, false, A::Window, {}, {}},
        {{n, QStringLiteral("/srv/baza.fdb")}, false, A::Window, QStringLiteral("/srv/baza.fdb"), {}},
        {{n, QStringLiteral("-platform"), QStringLiteral("offscreen")}, false, A::Window, {}, {}},
        {{n, QStringLiteral("-repair"), QStringLiteral("x.fdb")},
         true,
         A::Window,
         {},
         QStringLiteral("--repair")},
        {{n, QStringLiteral("--"), QStringLiteral("x.fdb")},
         true,
         A::Window,
         QStringLiteral("x.fdb"),
         QStringLiteral("--repack")},
        {{n, QStringLiteral("--repack"), QStringLiteral("--"), QStringLiteral("-x.fdb")},
         true,
         A::Repack,
         QStringLiteral("-x.fdb"),
         {}},
        {{n, QStringLiteral("a.fdb"), QStringLiteral("b.fdb")},
         false,
         A::Window,
         QStringLiteral("a.fdb"),
         QStringLiteral("jedną ścieżkę")},
    };
    for (const WindowCase &c : cases) {
        const std::string name = c.arguments.join(u' ').toStdString();
        EXPECT_EQ(CommandLine::wanted(c.arguments), c.commandLine) << name;
        // -platform is Qt's: the window's application takes it before parsing.
        if (c.arguments.contains(QStringLiteral("-platform")))
            continue;
        const CommandLine::Request request = CommandLine::parse(c.arguments);
        EXPECT_EQ(request.action, c.action) << name;
        EXPECT_EQ(request.databasePath, c.path) << name;
        if (c.error.isEmpty())
            EXPECT_TRUE(request.error.isEmpty()) << name << ": " << request.error.toStdString();
        else
            EXPECT_TRUE(request.error.contains(c.error)) << name << ": " << request.error.toStdString();
    }
}

// Qt's parser words a wrong value in English; the user reads Polish.
TEST(CommandLineParseTest, AWrongValueOfAnOptionIsSaidInPolish)
{
    const std::pair<QStringList, QString> cases[] = {
        {{QStringLiteral("--repair"), QStringLiteral("--server")},
         QStringLiteral("Po opcji „--server” brakuje wartości; podaj ją tak: --server HOST[/PORT].")},
        {{QStringLiteral("--repack"), QStringLiteral("/srv/a.fdb"), QStringLiteral("--password-file")},
         QStringLiteral("Po opcji „--password-file” brakuje wartości; podaj ją tak: --password-file PLIK.")},
        {{QStringLiteral("--repair=tak"), QStringLiteral("/srv/a.fdb")},
         QStringLiteral("Opcja „--repair” nie przyjmuje wartości; usuń „=tak”.")},
    };
    for (const auto &[arguments, error] : cases) {
        const CommandLine::Request request = CommandLine::parse(QStringList{QStringLiteral("naprawa")} + arguments);
        EXPECT_EQ(request.error, error) << arguments.join(u' ').toStdString();
    }
    // A value that follows its option is taken as it is.
    EXPECT_EQ(CommandLine::parse({QStringLiteral("naprawa"), QStringLiteral("--repair"), QStringLiteral("--server"),
                                  QStringLiteral("localhost/3050")})
                  .server,
              QStringLiteral("localhost/3050"));
}

struct FlagsCase {
    QStringList arguments;
    TValidateOptions options;
};

TEST(CommandLineParseTest, FlagsAreTheSixBoxesAndNoneMeansTheWindowsDefaults)
{
    using O = TValidateOption;
    const FlagsCase cases[] = {
        {{QStringLiteral("naprawa"), QStringLiteral("--repair")}, O::IgnoreChecksum | O::MendDB},
        {{QStringLiteral("naprawa"), QStringLiteral("--repair"), QStringLiteral("--check"),
          QStringLiteral("--validate")},
         O::CheckDB | O::ValidateDB},
        {{QStringLiteral("naprawa"), QStringLiteral("--repair"), QStringLiteral("--validate"),
          QStringLiteral("--full")},
         O::ValidateDB | O::ValidateFull},
        {{QStringLiteral("naprawa"), QStringLiteral("--repair"), QStringLiteral("--limbo"),
          QStringLiteral("--ignore-checksums")},
         O::LimboTransactions | O::IgnoreChecksum},
        {{QStringLiteral("naprawa"), QStringLiteral("--repair"), QStringLiteral("--check"),
          QStringLiteral("--mend"), QStringLiteral("--full")},
         O::CheckDB | O::MendDB | O::ValidateFull},
    };
    for (const FlagsCase &c : cases) {
        const CommandLine::Request request = CommandLine::parse(c.arguments);
        EXPECT_TRUE(request.error.isEmpty()) << request.error.toStdString();
        EXPECT_EQ(request.action, CommandLine::Request::Action::Repair);
        EXPECT_EQ(request.options, c.options) << c.arguments.join(u' ').toStdString();
    }
}

// The program repacks a database on a small disk of its own: a tmpfs in a
// mount namespace this process makes (as root). When the program says it
// restores, it is held still while a filler takes all the room but a quarter
// of the database, so the restore runs out of room after the delete. Prints
// what the parent cannot see: STATUS, ERR lines, the FILEs left; the
// database is copied out to `out`.
const char *const smallDiskFlag = "--repack-on-a-small-disk";

int repackOnASmallDisk(const fs::path &disk, const fs::path &from, const std::string &program,
                       const fs::path &out)
{
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::cout << "SKIP no mount namespace: " << std::strerror(errno) << std::endl;
        return 0;
    }
    const std::uintmax_t size = fs::file_size(from);
    // Root's alone (a tmpfs is 1777 by default): root works on no database others may write beside.
    const std::string options = "size=" + std::to_string(2 * size + size / 2) + ",mode=0755";
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        std::cout << "SKIP no tmpfs: " << std::strerror(errno) << std::endl;
        return 0;
    }
    const fs::path db = disk / "analizy.gdb";
    fs::copy_file(from, db);
    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)
        return 1;
    std::vector<std::string> environment;
    for (char **e = environ; *e; ++e)
        environment.emplace_back(*e);
    const pid_t pid = spawn({program, "--repack", db.string()}, environment, -1, outPipe[1], errPipe[1], 0);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    std::string line;
    for (char c; ::read(outPipe[0], &c, 1) == 1;) {
        if (c != '\n') {
            line += c;
            continue;
        }
        std::cout << "OUT " << line << std::endl;
        if (line == "Rozpakowywanie...") {
            ::kill(pid, SIGSTOP);
            struct statvfs st {};
            ::statvfs(disk.c_str(), &st);
            const auto filler = static_cast<off_t>(st.f_bavail * st.f_frsize - size / 4);
            const int fd =
                ::open((disk / "wypelniacz").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            std::cout << "FILLER " << ::posix_fallocate(fd, 0, filler) << std::endl;
            ::close(fd);
            ::kill(pid, SIGCONT);
        }
        line.clear();
    }
    std::string err;
    char buffer[4096];
    for (ssize_t n; (n = ::read(errPipe[0], buffer, sizeof buffer)) > 0;)
        err.append(buffer, static_cast<size_t>(n));
    std::cout << "STATUS " << waitFor(pid) << std::endl;
    std::istringstream errLines(err);
    for (std::string l; std::getline(errLines, l);)
        std::cout << "ERR " << l << std::endl;
    for (const auto &entry : fs::directory_iterator(disk))
        std::cout << "FILE " << entry.path().filename().string() << std::endl;
    std::error_code error;
    fs::copy_file(db, out, error);
    return 0;
}

std::vector<std::string> taggedLines(const std::string &text, const std::string &tag)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(tag + ' ', 0) == 0)
            lines.push_back(line.substr(tag.size() + 1));
    return lines;
}

// A restore that runs out of room after the delete: the safety copy is put
// back and the program says so with status 4, the database whole as before.
TEST_F(CommandLineTest, ARestoreThatFailsAfterTheDeleteEndsWithStatus4AndEveryRow)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a small disk is a tmpfs in a mount namespace, which needs root";
    const std::string from = m_dir + "/wzor.gdb";
    testdb::create(from, 4000, 8192, 300, false);
    const testdb::Contents before = testdb::read(from);
    const std::string disk = m_dir + "/dysk";
    const std::string after = m_dir + "/po.gdb";
    fs::create_directories(disk);
    testchild::Child child(testchild::self({smallDiskFlag, disk, from, m_dir + "/naprawa", after}),
                           {.group = 0, .environment = environment()});
    const std::string out = child.readAll();
    const int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    if (const auto skip = taggedLines(out, "SKIP"); !skip.empty())
        GTEST_SKIP() << skip.front();

    EXPECT_EQ(taggedLines(out, "FILLER"), std::vector<std::string>{"0"}) << out;
    EXPECT_EQ(taggedLines(out, "STATUS"), std::vector<std::string>{std::to_string(CommandLine::Recovered)})
        << out;
    const auto lines = taggedLines(out, "OUT");
    ASSERT_FALSE(lines.empty()) << out;
    EXPECT_EQ(lines.back(), "Koniec.") << out;
    const auto err = taggedLines(out, "ERR");
    ASSERT_FALSE(err.empty()) << out;
    EXPECT_NE(err.front().find("Baza została przywrócona z kopii bezpieczeństwa"), std::string::npos) << out;
    const auto files = taggedLines(out, "FILE");
    EXPECT_EQ(std::set<std::string>(files.begin(), files.end()),
              (std::set<std::string>{"analizy.gdb", "wypelniacz"}))
        << out;
    EXPECT_EQ(testdb::read(after), before);
    EXPECT_EQ(testdb::pageSize(after), 8192);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    ServerText::adoptProcessLocale();
    if (argc == 6 && std::strcmp(argv[1], smallDiskFlag) == 0)
        return repackOnASmallDisk(argv[2], argv[3], argv[4], argv[5]);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    testdb::shutdownEngine();
    return result;
}
