#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <QString>

#include "ServiceSetup.h"

// A private Firebird server that tests/server/fbserver.sh started: the
// fixture's one, or one a test starts for itself.
struct TestServer {
    std::string skip; // why there is none
    std::string state;
    int port = 0;
    std::string password;
    std::string user; // the server's own user
    uid_t uid = 0;
    gid_t gid = 0;
    std::string root; // its configuration root (FIREBIRD)
    std::string lock; // its lock directory
    std::string data; // a directory of its user's, as Debian's /var/lib/firebird/3.0/data
    int release = 3;  // Firebird 3 or 4

    static TestServer read(const std::string &state);

    // The server setting that names it.
    QString setting() const { return QStringLiteral("localhost/%1").arg(port); }
    // Settings for it with its SYSDBA password, or `otherPassword`; `prompt` as a window gives one.
    ServiceSettings settings(const QString &otherPassword = {}, LoginPrompt prompt = {}) const;
    // A database path as a client names it on this server.
    std::string remote(const std::string &path) const;
};

// The fixture's server, read once from the state directory it wrote.
const TestServer &fixtureServer();
// The Firebird 4 fixture's server, the same way.
const TestServer &firebird4Server();
// Points this process's Firebird configuration (FIREBIRD) at the fixture
// server's, so that "localhost" means that server, and trusts its user as a
// local server's. Call before the client library is first used.
void useFixtureServerConfiguration();

// Starts another server with the fixture's script; stops it when destroyed.
class ExtraServer final {
public:
    ExtraServer(const std::string &state, const std::vector<std::string> &args);
    ~ExtraServer();
    ExtraServer(const ExtraServer &) = delete;
    ExtraServer &operator=(const ExtraServer &) = delete;
    const TestServer &server() const { return m_server; }

private:
    TestServer m_server;
};

// A fresh directory that belongs to the server's user (mode 0770) inside its data directory.
std::filesystem::path makeServerDirectory(const TestServer &server, const std::string &prefix);
// Creates a database of `rows` rows at `path` of the server's own on-disk
// structure and gives it to the server's user (0660): this machine's engine
// makes a Firebird 3 server's, a Firebird 4 server makes its own.
void createServerDatabase(const TestServer &server, const std::filesystem::path &path, int rows);

// Runs this test program again with `args`, as the user `uid`/`gid` unless
// they are ours, with `env` ("NAME=value") added; gives its standard output.
std::string runSelf(const std::vector<std::string> &args, const std::vector<std::string> &env = {},
                    uid_t uid = ::getuid(), gid_t gid = ::getgid());
// The uid and gid of "nobody".
bool nobody(uid_t &uid, gid_t &gid);
