/*
 * Tests how a run chooses between the embedded Firebird engine and a server. serverHost and
 * isThisMachine parse and classify server strings, embeddedObstacle and foreignDatabase judge a
 * database file, and ServerRoute switches the protocol and server name of the given service
 * components for as long as it lives. RouteTest builds a throwaway database file and lock
 * directory and points FIREBIRD_LOCK at that directory. It also installs a FakeClientLibrary that
 * records attach calls and replaces the local-server trust check with a flag. Each route test then
 * checks the chosen server, that the components are local again once the route is gone, which
 * attaches were made and what was logged; some cases fork children and need root.
 */
#include "ServerRoute.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>

#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "DatabaseFile.h"
#include "FakeClientLibrary.h"
#include "RepackRun.h"
#include "ServiceSetup.h"
#include "Services.h"
#include "TestText.h"

namespace fs = std::filesystem;

namespace {

using testtext::q;

using Kind = FakeClientLibrary::Kind;

// Status codes for the fake's refusals: a login refusal still shows that a server answered, while
// a network error shows that none did.
constexpr ISC_STATUS loginRefused = 335544472L; // isc_login
constexpr ISC_STATUS networkError = 335544721L; // isc_network_error

// The host is the part before any slash, with brackets stripped from an IPv6 literal and
// surrounding spaces trimmed; an empty server gives an empty host.
TEST(ServerHostTest, TheHostOfAServerInFirebirdsForm)
{
    const struct {
        const char *server;
        const char *host;
    } cases[] = {
        {"localhost", "localhost"},
        {"db.firma.pl/3051", "db.firma.pl"},
        {"192.168.1.5/gds_db", "192.168.1.5"},
        {"[::1]/3050", "::1"},
        {"[fe80::1]", "fe80::1"},
        {" serwer ", "serwer"},
        {"", ""},
    };
    // Each failing case prints its input, so the bad case can be found.
    for (const auto &c : cases)
        EXPECT_EQ(serverHost(QString::fromUtf8(c.server)), QString::fromUtf8(c.host)) << c.server;
}

// An empty host, localhost in any letter case, any 127.x address, ::1 and the name gethostname
// reports all count as this machine.
TEST(ServerHostTest, ThisMachineByNameOrAddressAndNoOther)
{
    // The buffer is zeroed and gethostname gets one byte less, so the name stays terminated even
    // if it is cut short.
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    const struct {
        QString host;
        bool local;
    } cases[] = {
        {QString(), true},
        {QStringLiteral("localhost"), true},
        {QStringLiteral("LocalHost"), true},
        {QStringLiteral("127.0.0.1"), true},
        {QStringLiteral("127.3.2.1"), true},
        {QStringLiteral("::1"), true},
        {QString::fromLocal8Bit(name), true},
        // Documentation addresses and a name that never resolves.
        {QStringLiteral("192.0.2.1"), false},
        {QStringLiteral("2001:db8::1"), false},
        {QStringLiteral("nie-ma-takiego-serwera.invalid"), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(isThisMachine(c.host), c.local) << c.host.toStdString();
}

// A database file in a directory of its own, and the embedded engine's lock directory beside it.
class RouteTest : public ::testing::Test {
protected:
    // The file holds a few bytes of text rather than a real database: the checks only need a path
    // they can stat and lock.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_db = fs::path(m_dir.path().toStdString()) / "analizy.fdb";
        std::ofstream(m_db) << "baza";
        m_lock = fs::path(m_dir.path().toStdString()) / "lock";
        fs::create_directory(m_lock);
        // The previous value is saved so TearDown can restore it for later tests in the same
        // process.
        m_oldLock = qgetenv("FIREBIRD_LOCK");
        qputenv("FIREBIRD_LOCK", QByteArray(m_lock.c_str()));
        // Components start with default settings, which allLocal expects to be local with no
        // server name.
        for (TIBCustomService *service : components())
            setUpService(*service);
        // The fake library has no listener to look at: the server is trusted unless a test says otherwise.
        setLocalServerCheck([this] { return m_trusted; });
    }
    void TearDown() override
    {
        // The installed check captures this, so it is removed before the fixture is destroyed.
        setLocalServerCheck(nullptr);
        qputenv("FIREBIRD_LOCK", m_oldLock);
    }

    std::vector<TIBCustomService *> components() { return {&m_validation, &m_config}; }
    // Collects every logged line, so tests can assert either exact messages or silence.
    LogSink logSink()
    {
        return [this](const QString &line) { m_log << line; };
    }
    // True only when both components use the local protocol with no server name; tests use it to
    // see that a route put them back.
    bool allLocal() const
    {
        return m_validation.Protocol() == TProtocol::Local && m_config.Protocol() == TProtocol::Local &&
               m_validation.ServerName().isEmpty() && m_config.ServerName().isEmpty();
    }

    // The check installed in SetUp reads this at each call, so a test may change it before
    // building a route.
    bool m_trusted = true;
    QTemporaryDir m_dir;
    fs::path m_db, m_lock;
    QByteArray m_oldLock;
    std::shared_ptr<FakeClientLibrary> m_fake = std::make_shared<FakeClientLibrary>();
    // Members initialise in declaration order, so m_fake exists before the override that installs
    // it, and the components below are built after the override is in place.
    ClientLibraryOverride m_installed{m_fake};
    TIBValidationService m_validation;
    TIBConfigService m_config;
    QStringList m_log;
};

TEST_F(RouteTest, TheEmbeddedEngineServesAFileItCanHaveWithoutAskingAnyServer)
{
    EXPECT_EQ(embeddedObstacle(q(m_db)), EmbeddedObstacle::None);
    // A file that does not exist is no obstacle either.
    EXPECT_EQ(embeddedObstacle(q(m_db.parent_path() / "brak.fdb")), EmbeddedObstacle::None);
    {
        const ServerRoute route(components(), q(m_db), logSink());
        EXPECT_TRUE(route.server().isEmpty());
        EXPECT_TRUE(allLocal());
    }
    // No client call at all: the embedded path makes no probe.
    EXPECT_TRUE(m_fake->calls().empty());
    EXPECT_TRUE(m_log.isEmpty());
}

// Another engine's lock on the file, as a server's: the local server takes the run, for this run only.
TEST_F(RouteTest, AFileHeldByAnotherEngineGoesThroughTheLocalServerOnce)
{
    // The test takes the file's lock itself, so the file looks held by another engine.
    DatabaseLock held;
    ASSERT_FALSE(held.lock(q(m_db)));
    EXPECT_EQ(embeddedObstacle(q(m_db)), EmbeddedObstacle::FileHeld);
    {
        // While the route lives, both components are switched to TCP on localhost.
        const ServerRoute route(components(), q(m_db), logSink());
        EXPECT_EQ(route.server(), QStringLiteral("localhost"));
        EXPECT_EQ(m_validation.Protocol(), TProtocol::TCP);
        EXPECT_EQ(m_config.ServerName(), QStringLiteral("localhost"));
    }
    // Destroying the route restored the components.
    EXPECT_TRUE(allLocal());
    // Exactly one attach, to localhost's service manager: the probe that shows a server answers.
    const auto attaches = m_fake->callsOf(Kind::Attach);
    ASSERT_EQ(attaches.size(), 1u);
    EXPECT_EQ(attaches[0].serviceName, QByteArray("localhost:service_mgr"));
    // The probe's handle was closed again.
    EXPECT_TRUE(m_fake->openHandles().empty());
    EXPECT_EQ(m_log, QStringList{QStringLiteral("Program nie może sam otworzyć tej bazy (baza jest otwarta przez "
                                                "serwer), więc pracuje na niej przez serwer Firebird działający "
                                                "na tym komputerze.")});
}

// A login refusal still comes from a listening server, so the route goes to localhost and logs its
// one message.
TEST_F(RouteTest, AServerThatAnswersOnlyWithARefusalOfTheCredentialsStillTakesTheRun)
{
    DatabaseLock held;
    ASSERT_FALSE(held.lock(q(m_db)));
    m_fake->refuse(Kind::Attach, FakeClientLibrary::refusal({"Your user name and password are not defined."},
                                                            loginRefused));
    const ServerRoute route(components(), q(m_db), logSink());
    EXPECT_EQ(route.server(), QStringLiteral("localhost"));
    EXPECT_EQ(m_log.size(), 1);
}

// A network error means nothing listens: after one failed probe the run stays embedded and nothing
// is logged.
TEST_F(RouteTest, WithNoServerAnsweringTheEmbeddedEngineKeepsTheRun)
{
    DatabaseLock held;
    ASSERT_FALSE(held.lock(q(m_db)));
    m_fake->refuse(Kind::Attach, FakeClientLibrary::refusal({"Unable to complete network request to host "
                                                             "\"localhost\"."},
                                                            networkError));
    {
        const ServerRoute route(components(), q(m_db), logSink());
        EXPECT_TRUE(route.server().isEmpty());
        EXPECT_TRUE(allLocal());
    }
    EXPECT_EQ(m_fake->callsOf(Kind::Attach).size(), 1u);
    EXPECT_TRUE(m_log.isEmpty());
}

// The run's engine keeps its locks in a directory of its own: a server's lock
// directory (Debian's server owns /tmp/firebird) shows that a server is here,
// and is no reason to leave the embedded engine.
TEST_F(RouteTest, AServersLockDirectoryKeepsTheRunOnTheEmbeddedEngine)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a directory to another user needs root";
    // Gives the lock directory to uid 65534, so it is no longer this process's own.
    ASSERT_EQ(::chown(m_lock.c_str(), 65534, 65534), 0);
    EXPECT_EQ(embeddedObstacle(q(m_db)), EmbeddedObstacle::None);
    {
        const ServerRoute route(components(), q(m_db), logSink());
        EXPECT_TRUE(route.server().isEmpty());
        EXPECT_TRUE(allLocal());
    }
    EXPECT_TRUE(m_fake->calls().empty());
    EXPECT_TRUE(m_log.isEmpty());
}

// A process that holds a shared lock on the file (as a reader or another
// engine does) under a command name, until it is killed.
class HoldingChild {
public:
    // The child names itself, opens the file read-only, takes a shared flock, writes one byte to
    // the pipe and then waits until killed; any failure exits with status 1 and no byte. The
    // parent blocks on the read, so the constructor returns only once the lock is held.
    HoldingChild(const fs::path &file, const char *name)
    {
        int ready[2];
        // Without a pipe no child is forked: m_pid stays -1 and holding() reports false.
        if (::pipe(ready) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            ::prctl(PR_SET_NAME, name);
            const int fd = ::open(file.c_str(), O_RDONLY);
            if (fd < 0 || ::flock(fd, LOCK_SH) != 0)
                ::_exit(1);
            if (::write(ready[1], "x", 1) != 1)
                ::_exit(1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        // Each side closes its unused pipe end, so if the child exits early the read sees end of
        // file and holding stays false.
        m_holding = m_pid > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    // SIGKILL ends the pause loop and waitpid reaps the child; the flock goes away with the
    // process.
    ~HoldingChild()
    {
        // Also covers a failed fork, where m_pid is -1.
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    bool holding() const { return m_holding; }

private:
    pid_t m_pid = -1;
    bool m_holding = false;
};

// A program of this machine that holds the file is no server's: the server
// could not have the file either, so the run stays on the embedded engine,
// whose refusal names the holder. Only a server's own process sends the run
// to the server.
TEST_F(RouteTest, OnlyAServersProcessHoldingTheFileSendsTheRunToTheServer)
{
    {
        // A holder named czytnik is no obstacle, and no probe is made.
        const HoldingChild reader(m_db, "czytnik");
        ASSERT_TRUE(reader.holding());
        EXPECT_EQ(embeddedObstacle(q(m_db)), EmbeddedObstacle::None);
        const ServerRoute route(components(), q(m_db), logSink());
        EXPECT_TRUE(route.server().isEmpty());
        EXPECT_TRUE(allLocal());
    }
    EXPECT_TRUE(m_fake->calls().empty());
    EXPECT_TRUE(m_log.isEmpty());
    // The second half needs root; by then the reader has been killed at the end of its scope.
    if (::geteuid() != 0)
        GTEST_SKIP() << "a server's process is root's or a server user's";
    const HoldingChild server(m_db, "firebird");
    ASSERT_TRUE(server.holding());
    // A holder named firebird makes the file FileHeld.
    EXPECT_EQ(embeddedObstacle(q(m_db)), EmbeddedObstacle::FileHeld);
}

// Components already set to a server keep it even though the file is held, and no probe is made.
TEST_F(RouteTest, ComponentsSetUpForAServerKeepItAndNothingIsAsked)
{
    ServiceSettings settings;
    settings.server = QStringLiteral("db.firma.pl/3051");
    setUpService(m_validation, settings);
    setUpService(m_config, settings);
    DatabaseLock held;
    ASSERT_FALSE(held.lock(q(m_db)));
    {
        const ServerRoute route(components(), q(m_db), logSink());
        EXPECT_EQ(route.server(), QStringLiteral("db.firma.pl/3051"));
    }
    EXPECT_EQ(m_config.ServerName(), QStringLiteral("db.firma.pl/3051"));
    EXPECT_EQ(m_config.Protocol(), TProtocol::TCP);
    EXPECT_TRUE(m_fake->calls().empty());
    EXPECT_TRUE(m_log.isEmpty());
}

// A server on another machine has its own file at the path: this machine's
// file of the same path is neither measured, copied, locked nor deleted. An
// alias names no file here at all.
TEST_F(RouteTest, ARepackThroughAServerThatCannotShareTheFileIsRefusedBeforeAnythingIsTouched)
{
    // The first case is a remote address; the second is localhost given an alias instead of a
    // path. Each case must make runRepack throw ERepackError with a Refused outcome and a summary
    // saying the database was not changed.
    const struct {
        QString server;
        QString database;
        QString says;
    } cases[] = {
        {QStringLiteral("192.0.2.1/3050"), q(m_db), QStringLiteral("nie pracuje na plikach tego komputera")},
        {QStringLiteral("localhost"), QStringLiteral("analizy"), QStringLiteral("a nie aliasu")},
    };
    // File times are taken before and compared after, to show the file was never written or had
    // its metadata changed.
    struct stat before {};
    ASSERT_EQ(::stat(m_db.c_str(), &before), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.server.toStdString());
        ServiceSettings settings;
        settings.server = c.server;
        TIBBackupService backup;
        TIBRestoreService restore;
        for (TIBCustomService *service :
             std::initializer_list<TIBCustomService *>{&backup, &restore, &m_config})
            setUpService(*service, settings);

        try {
            runRepack({backup, restore, m_config}, c.database, logSink());
            ADD_FAILURE() << "the repack went on";
        } catch (const ERepackError &e) {
            EXPECT_EQ(e.outcome(), RepackOutcome::Refused);
            EXPECT_TRUE(e.summary().contains(c.says)) << e.what();
            EXPECT_TRUE(
                e.summary().contains(QStringLiteral("Baza danych %1 nie została zmieniona.").arg(c.database)))
                << e.what();
        }
    }
    EXPECT_TRUE(m_fake->calls().empty());
    EXPECT_TRUE(m_log.isEmpty());
    struct stat after {};
    ASSERT_EQ(::stat(m_db.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    // The directory still holds only the database and the lock directory, so nothing was copied
    // beside the file.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_db.parent_path()), fs::directory_iterator()), 2);
}

// A listener of another user's hears no login: the probe is never made.
TEST_F(RouteTest, AServerOfAnUntrustedUserIsNeverAsked)
{
    // With the trust check returning false, the held file cannot go to the server, and no attach
    // is tried.
    m_trusted = false;
    DatabaseLock held;
    ASSERT_FALSE(held.lock(q(m_db)));
    {
        const ServerRoute route(components(), q(m_db), logSink());
        EXPECT_TRUE(route.server().isEmpty());
        EXPECT_TRUE(allLocal());
    }
    EXPECT_TRUE(m_fake->calls().empty());
    EXPECT_TRUE(m_log.isEmpty());
}

// Run as a normal user: the server is tried only for a file a server's user
// could have; never for a missing one or one no one may read and write.
TEST_F(RouteTest, OnlyAFileSomeoneMayReadAndWriteIsAServersToOpen)
{
    // Each case's child drops to uid 65534 and exits with the obstacle's integer value, which the
    // parent reads from the exit status; exit 100 marks a failed switch of user.
    uid_t uid = 65534;
    if (::geteuid() != 0)
        GTEST_SKIP() << "running as another user needs root";
    ::chmod(m_dir.path().toLocal8Bit().constData(), 0755);
    // A mode root may read and write gives FileAccess; a mode that no one may both read and write
    // (0000, 0444) gives None.
    ASSERT_EQ(::chown(m_lock.c_str(), uid, uid), 0); // nobody's own: no lock directory obstacle
    const struct {
        const char *name;
        mode_t mode;
        EmbeddedObstacle expected;
    } cases[] = {
        {"root's, 0660", 0660, EmbeddedObstacle::FileAccess},
        {"root's, 0600", 0600, EmbeddedObstacle::FileAccess},
        {"root's, 0644: no one but root may write", 0644, EmbeddedObstacle::FileAccess},
        {"0000: no one may read", 0000, EmbeddedObstacle::None},
        {"0444: no one may write", 0444, EmbeddedObstacle::None},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ::chmod(m_db.c_str(), c.mode);
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgid(uid) != 0 || ::setuid(uid) != 0)
                ::_exit(100);
            ::_exit(static_cast<int>(embeddedObstacle(q(m_db))));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(c.expected));
    }
    // The same check for a file that does not exist must give None.
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(uid) != 0 || ::setuid(uid) != 0)
            ::_exit(100);
        ::_exit(static_cast<int>(embeddedObstacle(q(m_db.parent_path() / "brak.fdb"))));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(EmbeddedObstacle::None)) << "a missing file";
}

class RootRouteTest : public RouteTest {
protected:
    void SetUp() override
    {
        // The skip comes before the base SetUp, so a non-root run sets nothing up.
        if (::geteuid() != 0)
            GTEST_SKIP() << "a database of another user's needs root to set up, and only root's runs check it";
        RouteTest::SetUp();
    }
};

// Each case starts from root's file in a root-owned 0700 directory, then applies its change.
// foreignDatabase must give no reason for the first case, and for the others a reason containing
// the given text together with the expected owner.
TEST_F(RootRouteTest, ADatabaseIsAnotherUsersWhenItOrItsDirectoryIsTheirs)
{
    const fs::path dir = m_db.parent_path();
    const struct {
        const char *name;
        std::function<void()> make;
        const char *reason; // nullptr: root's alone
        const char *owner;
    } cases[] = {
        {"root's file in root's directory", [] {}, nullptr, ""},
        {"nobody's file", [this] { ASSERT_EQ(::chown(m_db.c_str(), 65534, 65534), 0); },
         "należy do użytkownika nobody", "nobody"},
        {"a link of nobody's to root's file",
         [&] {
             // The symlink belongs to 65534 while its target stays root's; lchown changes the link
             // itself, and the link alone is enough for the reason to name nobody.
             fs::rename(m_db, dir / "prawdziwa.fdb");
             fs::create_symlink(dir / "prawdziwa.fdb", m_db);
             ASSERT_EQ(::lchown(m_db.c_str(), 65534, 65534), 0);
         },
         "należy do użytkownika nobody", "nobody"},
        {"a directory of nobody's", [&] { ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0); },
         "może pisać użytkownik nobody", "nobody"},
        {"a directory anyone may write", [&] { ::chmod(dir.c_str(), 01777); }, "może pisać każdy użytkownik",
         ""},
        {"a directory nobody's group may write",
         [&] {
             ASSERT_EQ(::chown(dir.c_str(), 0, 65534), 0);
             ::chmod(dir.c_str(), 0770);
         },
         "mogą pisać użytkownicy grupy", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ::chmod(dir.c_str(), 0700);
        ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
        // Both names are removed so the link case leaves nothing behind for the next case.
        fs::remove(m_db);
        fs::remove(dir / "prawdziwa.fdb");
        std::ofstream(m_db) << "baza";
        c.make();
        const ForeignDatabase foreign = foreignDatabase(q(m_db));
        if (!c.reason) {
            EXPECT_TRUE(foreign.reason.isEmpty()) << foreign.reason.toStdString();
        } else {
            EXPECT_TRUE(foreign.reason.contains(QString::fromUtf8(c.reason))) << foreign.reason.toStdString();
        }
        EXPECT_EQ(foreign.owner, QString::fromUtf8(c.owner));
    }
    ::chmod(dir.c_str(), 0700);
    ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
}

// Root on another user's database: through a trusted server that answers,
// else refused with the way to run it, before any attach of the engine's.
TEST_F(RootRouteTest, RootWorksOnAnotherUsersDatabaseOnlyThroughTheServer)
{
    // A 0600 file of uid 65534: root's run goes through localhost, and the log names the file's
    // owner.
    ASSERT_EQ(::chown(m_db.c_str(), 65534, 65534), 0);
    ::chmod(m_db.c_str(), 0600);
    {
        const ServerRoute route(components(), q(m_db), logSink());
        EXPECT_EQ(route.server(), QStringLiteral("localhost"));
    }
    ASSERT_EQ(m_log.size(), 1);
    EXPECT_TRUE(m_log[0].contains(QStringLiteral("(plik %1 należy do użytkownika nobody)").arg(q(m_db))))
        << m_log[0].toStdString();

    // Both passes refuse the attach with a network error. Untrusted makes no attach, while trusted
    // makes one that fails. Either way, building the route throws Refused with a summary giving
    // the ways to run it, and the components stay local.
    for (const bool trusted : {false, true}) {
        SCOPED_TRACE(trusted ? "no server answers" : "no trusted server");
        m_trusted = trusted;
        m_fake->refuse(Kind::Attach, FakeClientLibrary::refusal({"Unable to complete network request"},
                                                                networkError));
        const std::size_t attachesBefore = m_fake->callsOf(Kind::Attach).size();
        try {
            const ServerRoute route(components(), q(m_db), logSink());
            ADD_FAILURE() << "the run went on";
        } catch (const ERepackError &e) {
            EXPECT_EQ(e.outcome(), RepackOutcome::Refused);
            for (const QString &part : {QStringLiteral("jako root"), QStringLiteral("należy do użytkownika nobody"),
                                        QStringLiteral("runuser -u nobody -- naprawa"),
                                        QStringLiteral("User=nobody"), QStringLiteral("--server localhost"),
                                        untouchedText(q(m_db))})
                EXPECT_TRUE(e.summary().contains(part)) << e.what();
        }
        EXPECT_EQ(m_fake->callsOf(Kind::Attach).size(), attachesBefore + (trusted ? 1 : 0));
        EXPECT_TRUE(allLocal());
    }
}

} // namespace
