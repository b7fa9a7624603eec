/*
 * Reads the key=value state file that the server script leaves for a private Firebird server into
 * a TestServer, and builds test helpers on top of it: client settings, remote paths, the fixture's
 * two servers, extra servers started and stopped through the same script, server-owned directories
 * and databases, and reruns of this test binary as another user. The fixture servers are read
 * once, on first call, and then shared. useFixtureServerConfiguration changes the process
 * environment, so it has to run before anything reads FIREBIRD. Files are handed to the server's
 * user only when the process runs as root.
 */
#include "ServerTestSupport.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>

#include "LocalTrust.h"
#include "TestDatabase.h"

namespace fs = std::filesystem;

namespace {

// Splits each line at its first '=', so a value may itself contain '='. Lines without '=' are
// dropped, a later duplicate key overwrites an earlier one, and a missing or unreadable file gives
// an empty map.
std::map<std::string, std::string> readEnvFile(const std::string &file)
{
    std::map<std::string, std::string> values;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

} // namespace

TestServer TestServer::read(const std::string &state)
{
    TestServer server;
    server.state = state;
    const auto values = readEnvFile(state + "/server.env");
    // An empty map covers both a missing file and a file with no key=value lines. In either case
    // the server is marked as skipped rather than the read throwing.
    if (values.empty()) {
        server.skip = "no server: " + state + "/server.env is missing (run the tests through ctest)";
        return server;
    }
    // A file holding SKIP carries no connection keys, so its text becomes the skip reason and
    // nothing else is read.
    if (values.count("SKIP")) {
        server.skip = values.at("SKIP");
        return server;
    }
    // Without SKIP these keys are required: at() throws std::out_of_range for a missing key and
    // stoi throws on a non-number, so a half-written file fails the read.
    server.port = std::stoi(values.at("PORT"));
    server.password = values.at("PASSWORD");
    server.user = values.at("SERVER_USER");
    server.root = values.at("ROOT");
    server.data = values.at("DATA");
    server.lock = state + "/lock";
    // RELEASE is optional; without it the member keeps its default release of 3.
    if (values.count("RELEASE"))
        server.release = std::stoi(values.at("RELEASE"));
    // If the server's user is unknown on this machine, uid and gid stay 0, and later chown calls
    // would give files to uid 0.
    if (const passwd *pw = ::getpwnam(server.user.c_str())) {
        server.uid = pw->pw_uid;
        server.gid = pw->pw_gid;
    }
    return server;
}

ServiceSettings TestServer::settings(const QString &otherPassword, LoginPrompt prompt) const
{
    ServiceSettings settings;
    settings.server = setting();
    // The default argument is a null QString, which selects the server's own password; an empty
    // but non-null QString is passed through as given.
    settings.login = std::make_shared<ServiceLogin>(
        ServiceCredentials{QStringLiteral("SYSDBA"),
                           otherPassword.isNull() ? QString::fromStdString(password) : otherPassword},
        std::move(prompt));
    return settings;
}

std::string TestServer::remote(const std::string &path) const
{
    // For port 3050 and path /d/a.fdb this returns localhost/3050:/d/a.fdb, the host/port:path
    // form a Firebird client uses to reach a server on a given port.
    return "localhost/" + std::to_string(port) + ":" + path;
}

const TestServer &fixtureServer()
{
    // A function-local static is initialised once, on the first call, even when several threads
    // call it together. A server read as skipped therefore stays skipped for the whole process.
    static const TestServer server = TestServer::read(NAPRAWA_FBSERVER_STATE);
    return server;
}

const TestServer &firebird4Server()
{
    // Cached the same way as the fixture server, from the Firebird 4 state directory.
    static const TestServer server = TestServer::read(NAPRAWA_FBSERVER4_STATE);
    return server;
}

void useFixtureServerConfiguration()
{
    const TestServer &server = fixtureServer();
    // Without fixture state the process may be a child started by runSelf, which receives the
    // server user through NAPRAWA_TEST_SERVER_USER instead of reading the state directory.
    if (!server.skip.empty()) {
        // A child run as another user cannot read the state in a private
        // checkout; its parent passed FIREBIRD and the server's user on.
        if (const char *user = std::getenv("NAPRAWA_TEST_SERVER_USER"))
            trustServerUser(QString::fromLocal8Bit(user));
        return;
    }
    ::setenv("FIREBIRD", server.root.c_str(), 1);
    ::setenv("NAPRAWA_TEST_SERVER_USER", server.user.c_str(), 1);
    // It runs as a user of its own rather than firebird: trusted as the local server here.
    trustServerUser(QString::fromStdString(server.user));
}

ExtraServer::ExtraServer(const std::string &state, const std::vector<std::string> &args)
{
    // The script path and cache directory are compiled-in string literals spliced into the
    // command; the state directory and each extra argument are wrapped in single quotes for bash.
    std::string command =
        "bash '" NAPRAWA_FBSERVER_SCRIPT "' start '" + state + "' '" NAPRAWA_FBSERVER_CACHE "'";
    for (const std::string &arg : args)
        command += " '" + arg + "'";
    // A non-zero shell status throws from the constructor, so no ExtraServer object exists whose
    // destructor would try to stop a server that never started.
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("could not start a server: " + command);
    // The state file is read only after the script has returned, so it holds what that start
    // wrote.
    m_server = TestServer::read(state);
}

ExtraServer::~ExtraServer()
{
    // Stops the server by the same state directory the constructor used. The shell's status is
    // discarded because a destructor has no way to report it.
    const std::string command = "bash '" NAPRAWA_FBSERVER_SCRIPT "' stop '" + m_server.state + "'";
    (void)!std::system(command.c_str());
}

fs::path makeServerDirectory(const TestServer &server, const std::string &prefix)
{
    // mkdtemp replaces the trailing XXXXXX inside the string's own buffer, so afterwards pattern
    // holds the path of the new directory, which is created with mode 0700.
    std::string pattern = server.data + "/" + prefix + "XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp in " + server.data);
    // Only root can change the owner. For any other user the directory stays the caller's, and
    // only its mode is widened to 0770.
    if (::getuid() == 0 && ::chown(pattern.c_str(), server.uid, server.gid) != 0)
        throw std::runtime_error("chown " + pattern);
    ::chmod(pattern.c_str(), 0770);
    return pattern;
}

void createServerDatabase(const TestServer &server, const fs::path &path, int rows)
{
    // Any release other than 3 has the server create the database itself through the remote path,
    // so the file gets the server's owner and mode. Release 3 creates the file locally with this
    // process's engine and then hands it over.
    if (server.release != 3) {
        // Made by the server: its user's file, of its mode.
        testdb::create(server.remote(path.string()), rows);
        return;
    }
    testdb::create(path.string(), rows);
    // The same root-only hand-over as makeServerDirectory, with mode 0660 for a file.
    if (::getuid() == 0 && ::chown(path.c_str(), server.uid, server.gid) != 0)
        throw std::runtime_error("chown " + path.string());
    ::chmod(path.c_str(), 0660);
}

std::string runSelf(const std::vector<std::string> &args, const std::vector<std::string> &env, uid_t uid,
                    gid_t gid)
{
    // Everything the child needs is made before the fork: the parent has threads.
    std::string self = fs::read_symlink("/proc/self/exe").string();
    // Each switch happens only when the requested id differs from the current one, so a run as the
    // same user needs no privileges.
    const bool switchGroup = gid != ::getgid();
    const bool switchUser = uid != ::getuid();
    // The build directory may lie in a checkout other users cannot enter
    // (root's home is 0700): another user runs a copy from a directory of its own.
    std::string copyDir;
    // The copy is removed once the child has ended.
    if (switchUser) {
        copyDir = testdb::makeTempDir("naprawa-self-");
        const std::string copy = copyDir + "/" + fs::path(self).filename().string();
        fs::copy_file(self, copy);
        ::chmod(copyDir.c_str(), 0755);
        ::chmod(copy.c_str(), 0755);
        self = copy;
    }
    std::vector<std::string> environment;
    // Builds the child's environment. An inherited entry is dropped when any entry of env starts
    // with the same NAME=, and env is appended afterwards. Example: inherited FIREBIRD=/a with env
    // {"FIREBIRD=/b"} gives the prefix "FIREBIRD=", which matches, so the child sees only
    // FIREBIRD=/b.
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        // For an entry without '=', find returns npos and npos + 1 wraps to 0. The prefix is then
        // empty and matches every added entry, so such an entry is dropped whenever env is
        // non-empty.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string &added : env)
            replaced = replaced || added.compare(0, name.size(), name) == 0;
        if (!replaced)
            environment.push_back(entry);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char *> envp;
    // envp and argv point into the buffers of environment and copies. Those vectors are not
    // changed again before execve, so the pointers stay valid.
    for (std::string &e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> copies = args;
    // argv[0] is the path actually executed, which is the copy when the user is switched.
    std::vector<char *> argv{const_cast<char *>(self.c_str())};
    for (std::string &a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    // Without a pipe there is no way to collect the child's output, so an empty string is returned
    // before any fork.
    if (::pipe(fds) != 0)
        return {};
    const pid_t pid = ::fork();
    // In the child, standard output is redirected to the pipe's write end and both original
    // descriptors are closed.
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        // Supplementary groups are cleared and the gid is set before setuid, because once the
        // process has become another user it may no longer change its groups. Exit code 126 marks
        // a failed switch and 127 a failed exec.
        if (switchGroup && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0))
            ::_exit(126);
        if (switchUser && ::setuid(uid) != 0)
            ::_exit(126);
        ::execve(self.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[4096];
    // The parent closed its write end first, so read returns 0 once the child and everything that
    // inherited its standard output have closed theirs. A failed fork (pid -1) skips both reading
    // and waiting.
    for (ssize_t n; pid > 0 && (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    // The child's exit status is not examined; the caller receives only its output.
    if (pid > 0)
        ::waitpid(pid, nullptr, 0);
    if (!copyDir.empty()) {
        std::error_code ignored;
        fs::remove_all(copyDir, ignored);
    }
    return out;
}

// Returns false when the account does not exist, and leaves uid and gid untouched in that case.
bool nobody(uid_t &uid, gid_t &gid)
{
    const passwd *pw = ::getpwnam("nobody");
    if (!pw)
        return false;
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    return true;
}
