// The local server's listener, as a root run meets it, in a network
// namespace of this test's own where only loopback is up: whoever listens on
// Firebird's port there is a listener the test made. The client library's
// configuration names the port in a file it includes, as an administrator's
// firebird.conf does under a run's private root, and what "localhost" means
// comes from a hosts file of the test's own (a mount namespace).
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <thread>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "DatabaseFile.h"
#include "EngineChoice.h"
#include "RepackError.h"
#include "ServerRoute.h"
#include "ServiceSetup.h"
#include "Services.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t nobodyId = 65534;
// The port the client library's configuration names, through an include.
constexpr int configuredPort = 3051;
bool g_isolated = false;
std::string g_hosts; // bind-mounted over /etc/hosts; empty when that failed

// What "localhost" resolves to, written in place (the mount shows this file).
void setHosts(const std::string &text)
{
    std::ofstream(g_hosts, std::ios::trunc) << text;
}

// A configuration root for the client library: the installed root's files
// and a firebird.conf that includes another with the port, as a run's
// private root includes the administrator's.
std::string makeClientRoot()
{
    char name[] = "/tmp/naprawa-listener-root-XXXXXX";
    if (!::mkdtemp(name))
        return {};
    const std::string dir = name;
    if (const auto release = releaseFor(OnDiskStructure{12, 0, true, 4096}))
        if (const auto installed = installedRoot(*release, defaultEnginesDirectory()))
            for (const auto &entry : fs::directory_iterator(installed->toStdString()))
                if (entry.path().filename() != "firebird.conf")
                    fs::create_symlink(entry.path(), dir / entry.path().filename());
    std::ofstream(dir + "/admin.conf") << "RemoteServicePort = " << configuredPort << "\n";
    std::ofstream(dir + "/firebird.conf") << "# the administrator's settings\ninclude " << dir << "/admin.conf\n";
    return dir;
}

// /etc/hosts of this process's own: a file it writes, bound over it.
std::string isolateHosts()
{
    char name[] = "/tmp/naprawa-listener-hosts-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0)
        return {};
    ::close(fd);
    ::chmod(name, 0644);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(name, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
        return {};
    return name;
}

// A network namespace with only loopback, for this whole process. Called
// while the process has one thread, so that every later thread shares it.
bool isolateNetwork()
{
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0)
        return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP),
                     ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    if (fd >= 0)
        ::close(fd);
    return up;
}

// A listening socket on `port` of the IPv4 or IPv6 loopback address.
int listenOn(int port, bool v6)
{
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int bound = -1;
    if (v6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(static_cast<uint16_t>(port));
        address.sin6_addr = in6addr_loopback;
        bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    }
    if (bound != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A listener of user nobody's in a child process; every connection it
// accepts writes one byte to the pipe the test reads.
class NobodysListener final {
public:
    NobodysListener(int port, bool v6)
    {
        int ready[2];
        if (::pipe(m_accepted) != 0 || ::pipe(ready) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            if (::setgid(nobodyId) != 0 || ::setuid(nobodyId) != 0)
                ::_exit(1);
            const int fd = listenOn(port, v6);
            const char ok = fd >= 0 ? '1' : '0';
            (void)!::write(ready[1], &ok, 1);
            for (;;) {
                const int connection = ::accept(fd, nullptr, nullptr);
                if (connection >= 0) {
                    (void)!::write(m_accepted[1], "c", 1);
                    ::close(connection);
                }
            }
        }
        ::close(ready[1]);
        ::close(m_accepted[1]);
        char ok = '0';
        m_listening = ::read(ready[0], &ok, 1) == 1 && ok == '1';
        ::close(ready[0]);
        ::fcntl(m_accepted[0], F_SETFL, O_NONBLOCK);
    }
    ~NobodysListener()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_accepted[0]);
    }
    bool listening() const { return m_listening; }
    int accepted() const
    {
        char buffer[64];
        const ssize_t n = ::read(m_accepted[0], buffer, sizeof buffer);
        return n > 0 ? static_cast<int>(n) : 0;
    }

private:
    pid_t m_pid = -1;
    int m_accepted[2] = {-1, -1};
    bool m_listening = false;
};

// A listener of root's on a thread: records what the first connection sends
// until the client waits for an answer, then closes it unanswered.
class RootsListener final {
public:
    // `waitMs`: how long it waits for the first connection.
    explicit RootsListener(int port, int waitMs = 20000)
        : m_fd(listenOn(port, false))
        , m_waitMs(waitMs)
    {
        if (m_fd >= 0)
            m_thread = std::thread([this] { record(); });
    }
    ~RootsListener()
    {
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool listening() const { return m_fd >= 0; }
    // What it heard; waits for the connection's end.
    QByteArray heard()
    {
        if (m_thread.joinable())
            m_thread.join();
        return m_heard;
    }

private:
    void record()
    {
        pollfd incoming{m_fd, POLLIN, 0};
        if (::poll(&incoming, 1, m_waitMs) != 1)
            return;
        const int connection = ::accept(m_fd, nullptr, nullptr);
        pollfd data{connection, POLLIN, 0};
        char buffer[4096];
        // The first packet may come in pieces; half a second of silence ends it.
        while (::poll(&data, 1, m_heard.isEmpty() ? 20000 : 500) == 1) {
            const ssize_t n = ::read(connection, buffer, sizeof buffer);
            if (n <= 0)
                break;
            m_heard.append(buffer, n);
        }
        ::close(connection);
    }

    int m_fd = -1;
    int m_waitMs;
    QByteArray m_heard;
    std::thread m_thread;
};

class LocalListenerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!g_isolated)
            GTEST_SKIP() << "a network namespace of the test's own needs root";
        if (g_hosts.empty())
            GTEST_SKIP() << "no hosts file of the test's own here (a mount namespace)";
        setHosts("127.0.0.1 localhost\n");
        ASSERT_EQ(localServerPort(), configuredPort);
        ASSERT_TRUE(m_dir.isValid());
        m_db = fs::path(m_dir.path().toStdString()) / "analizy.fdb";
        std::ofstream(m_db) << "baza";
        qputenv("ISC_USER", "SYSDBA");
        qputenv("ISC_PASSWORD", "tajne-haslo-roota");
        for (TIBCustomService *service : components())
            setUpService(*service);
    }

    std::vector<TIBCustomService *> components() { return {&m_validation, &m_config}; }
    QString db() const { return QString::fromStdString(m_db.string()); }

    QTemporaryDir m_dir;
    fs::path m_db;
    TIBValidationService m_validation;
    TIBConfigService m_config;
    QStringList m_log;
    LogSink m_sink = [this](const QString &line) { m_log << line; };
};

// Another user's listener where the client library connects for
// "localhost", alone or beside root's: it gets no connection, so no login;
// the held file stays with the engine, root's run on another user's file is
// refused, and both say whose listener it was. Root's listener closes every
// connection it takes, so a check that wrongly let the client in fails at
// once instead of waiting for an answer.
struct ForeignListener {
    const char *name;
    const char *hosts;
    bool rootBeside; // root's listener on 127.0.0.1 too
    bool v6;         // the other user's on ::1, else on 127.0.0.1
    const char *address;
};

void PrintTo(const ForeignListener &row, std::ostream *out)
{
    *out << row.name;
}

class ForeignListenerTest : public LocalListenerTest, public ::testing::WithParamInterface<ForeignListener> {};

TEST_P(ForeignListenerTest, GetsNoConnectionAndIsNamed)
{
    const ForeignListener &row = GetParam();
    setHosts(row.hosts);
    const int port = localServerPort();
    ASSERT_EQ(::chown(m_db.c_str(), 0, 0), 0);
    std::optional<RootsListener> roots;
    if (row.rootBeside)
        roots.emplace(port, 3000);
    NobodysListener nobodys(port, row.v6);
    ASSERT_TRUE(nobodys.listening());
    EXPECT_FALSE(localServerTrusted());
    const QString named = QStringLiteral("pod adresem %1:%2").arg(QString::fromUtf8(row.address)).arg(port);

    {
        DatabaseLock held;
        ASSERT_FALSE(held.lock(db()));
        const ServerRoute route(components(), db(), m_sink);
        EXPECT_TRUE(route.server().isEmpty());
    }
    ASSERT_EQ(m_log.size(), 1) << m_log.join(u'\n').toStdString();
    EXPECT_TRUE(m_log[0].contains(named)) << m_log[0].toStdString();
    EXPECT_TRUE(m_log[0].contains(QStringLiteral("użytkownika nobody"))) << m_log[0].toStdString();
    ASSERT_EQ(::chown(m_db.c_str(), nobodyId, nobodyId), 0);
    try {
        const ServerRoute route(components(), db(), m_sink);
        ADD_FAILURE() << "root's run on another user's file was not refused";
    } catch (const ERepackError &e) {
        EXPECT_TRUE(e.message().contains(named)) << e.message().toStdString();
    }

    EXPECT_EQ(nobodys.accepted(), 0);
    if (roots) {
        EXPECT_TRUE(roots->heard().isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Listeners, ForeignListenerTest,
    ::testing::Values(ForeignListener{"Alone", "127.0.0.1 localhost\n", false, false, "127.0.0.1"},
                      ForeignListener{"WhereTheClientConnectsBesideRoots", "::1 localhost\n", true, true, "[::1]"}),
    [](const ::testing::TestParamInfo<ForeignListener> &row) { return std::string(row.param.name); });

// Only the addresses the client library connects to count: with "localhost"
// on 127.0.0.1 alone, where root's server listens (Debian's default), a
// listener of another user's on ::1 cannot switch the server route off.
TEST_F(LocalListenerTest, AListenerOnAnAddressTheClientNeverUsesChangesNothing)
{
    const int port = localServerPort();
    RootsListener roots(port, 10000);
    ASSERT_TRUE(roots.listening());
    NobodysListener nobodys(port, true);
    ASSERT_TRUE(nobodys.listening());
    EXPECT_TRUE(localServerTrusted());
    {
        DatabaseLock held;
        ASSERT_FALSE(held.lock(db()));
        const ServerRoute route(components(), db(), m_sink);
        // It closed without an answer: no server, the engine keeps the run.
        EXPECT_TRUE(route.server().isEmpty());
    }
    EXPECT_TRUE(roots.heard().contains("Srp"));
    EXPECT_EQ(nobodys.accepted(), 0);
}

// The port is the one the client library's configuration names through its
// include, not Firebird's default: root's listener on 3050 vouches for
// nothing when the client connects to another user's on the configured port.
TEST_F(LocalListenerTest, TheListenerJudgedIsOnThePortTheClientUses)
{
    ASSERT_NE(configuredPort, 3050);
    const int roots = listenOn(3050, false);
    ASSERT_GE(roots, 0);
    NobodysListener nobodys(configuredPort, false);
    ASSERT_TRUE(nobodys.listening());
    EXPECT_FALSE(localServerTrusted());
    {
        DatabaseLock held;
        ASSERT_FALSE(held.lock(db()));
        const ServerRoute route(components(), db(), m_sink);
        EXPECT_TRUE(route.server().isEmpty());
    }
    EXPECT_EQ(nobodys.accepted(), 0);
    ::close(roots);
}

// Root's listener is the server: it hears the probe's login, which offers
// SRP only, never Legacy_Auth (whose hash of the password could be replayed).
TEST_F(LocalListenerTest, RootsListenerHearsALoginThatAllowsOnlySrp)
{
    RootsListener listener(localServerPort());
    ASSERT_TRUE(listener.listening());
    EXPECT_TRUE(localServerTrusted());
    {
        DatabaseLock held;
        ASSERT_FALSE(held.lock(db()));
        const ServerRoute route(components(), db(), m_sink);
        // It closed without an answer: no server, the engine keeps the run.
        EXPECT_TRUE(route.server().isEmpty());
    }
    const QByteArray heard = listener.heard();
    EXPECT_TRUE(heard.contains("Srp")) << heard.toHex().toStdString();
    EXPECT_FALSE(heard.contains("Legacy_Auth")) << heard.toHex().toStdString();
    EXPECT_FALSE(heard.contains("tajne-haslo-roota"));
}

} // namespace

int main(int argc, char **argv)
{
    g_isolated = isolateNetwork();
    if (g_isolated) {
        g_hosts = isolateHosts();
        // Read once by the client library, at its first use.
        const std::string root = makeClientRoot();
        if (!root.empty())
            ::setenv("FIREBIRD", root.c_str(), 1);
    }
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    std::error_code ignored;
    if (const char *root = std::getenv("FIREBIRD"))
        fs::remove_all(root, ignored);
    if (!g_hosts.empty()) {
        ::umount("/etc/hosts");
        fs::remove(g_hosts, ignored);
    }
    return result;
}
