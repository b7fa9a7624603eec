#pragma once

#include <functional>
#include <vector>

#include <QString>

#include "LogSink.h"

class TIBCustomService;

// The host of a server named in Firebird's form: "host", "host/port",
// "[IPv6 address]/port".
QString serverHost(const QString &server);
// True when `host` is this machine: empty, "localhost", a loopback address,
// or a name or address of one of its network interfaces. A name that does
// not resolve is not.
bool isThisMachine(const QString &host);

// What keeps the embedded engine in this process from a database.
enum class EmbeddedObstacle {
    None,
    FileAccess,    // this user may not read and write the database file, a server's user may
    FileHeld,      // a server has the file open (or holders not known: perhaps a server)
};
EmbeddedObstacle embeddedObstacle(const QString &databasePath);

// As root: why the database is another user's, when the file (or the link to
// it) belongs to another user or another user may write to its directory.
struct ForeignDatabase {
    QString reason; // in Polish, e.g. "plik … należy do użytkownika …"; empty: root's alone
    QString owner;  // the user a run should act as; empty when no one user is
};
ForeignDatabase foreignDatabase(const QString &databasePath);

// The port "localhost" means to the client library: RemoteServicePort of
// Firebird's configuration ($FIREBIRD, else Debian's), else 3050.
int localServerPort();
// True when something listens on that port of a loopback or any address, and
// every such listener belongs to a server user (isServerUser): the owner of a
// socket is in /proc/net/tcp and /proc/net/tcp6. Credentials go to no other.
bool localServerTrusted();
// True when `server` (Firebird's form) is this machine's server on that port
// and localServerTrusted: the server Debian's SYSDBA.password is for.
bool isVerifiedLocalServer(const QString &server);
// Tests of the file steps' own defences, which a root run through a server
// still relies on: false lets root's routes skip foreignDatabase (true puts it back).
void setForeignDatabaseCheck(bool enforced);
// Tests: replaces localServerTrusted for the routes and isVerifiedLocalServer (null puts it back).
void setLocalServerCheck(std::function<bool()> check);

// Sets a run's components up for one database, and back when it ends.
// Components set up for a server keep it. Local ones keep the embedded
// engine unless it cannot serve the database (or, as root, the database is
// another user's) and a trusted server answers on this machine: then, for
// this run only, they go through that server (localhost), and the log says
// so in one line. A root run on another user's database that no such server
// takes is refused (ERepackError Refused) before anything is touched.
class ServerRoute final {
public:
    ServerRoute(std::vector<TIBCustomService *> services, const QString &databasePath, const LogSink &log);
    ~ServerRoute();
    ServerRoute(const ServerRoute &) = delete;
    ServerRoute &operator=(const ServerRoute &) = delete;

    // The server the components attach to; empty for the embedded engine.
    QString server() const { return m_server; }

private:
    std::vector<TIBCustomService *> m_services;
    QString m_server;
    bool m_switched = false;
};
