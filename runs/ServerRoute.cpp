#include "ServerRoute.h"

#include <arpa/inet.h>
#include <glob.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <atomic>
#include <mutex>
#include <optional>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "DatabaseFile.h"
#include "Errors.h"
#include "LocalTrust.h"
#include "RepackError.h"
#include "ServiceSetup.h"
#include "Services.h"

namespace {

const QString localServer = QStringLiteral("localhost");

std::mutex g_checkMutex;
std::function<bool()> g_localServerCheck;
std::atomic<bool> g_foreignDatabaseCheck = true;

bool localServerCheck()
{
    std::function<bool()> check;
    {
        std::lock_guard lock(g_checkMutex);
        check = g_localServerCheck;
    }
    return check ? check() : localServerTrusted();
}

// The value of `key` in a firebird.conf as Firebird reads it: "Key = value",
// "#" comments, the first value of a key wins, and "include FILE" (relative
// to the including file's directory, wildcards allowed) reads that file at
// its place. Empty when absent.
QString configValue(const QString &file, const QString &key, int depth = 0)
{
    // Firebird refuses deeper nesting; a file that includes itself ends here too.
    if (depth > 16)
        return {};
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return {};
    const QString directory = QFileInfo(file).absolutePath();
    for (const QByteArray &raw : in.read(1024 * 1024).split('\n')) {
        QString line = QString::fromLocal8Bit(raw);
        line = line.left(line.indexOf(QLatin1Char('#'))).trimmed();
        if (line.startsWith(QLatin1String("include"), Qt::CaseInsensitive) && line.size() > 7 &&
            line.at(7).isSpace()) {
            QString included = line.mid(8).trimmed();
            if (included.size() > 1 && included.startsWith(QLatin1Char('"')) && included.endsWith(QLatin1Char('"')))
                included = included.mid(1, included.size() - 2);
            if (!included.startsWith(QLatin1Char('/')))
                included = directory + QLatin1Char('/') + included;
            glob_t found{};
            if (::glob(QFile::encodeName(included).constData(), 0, nullptr, &found) == 0) {
                QString value;
                for (size_t i = 0; i < found.gl_pathc && value.isEmpty(); ++i)
                    value = configValue(QFile::decodeName(found.gl_pathv[i]), key, depth + 1);
                ::globfree(&found);
                if (!value.isEmpty())
                    return value;
            } else {
                ::globfree(&found);
            }
            continue;
        }
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq > 0 && line.left(eq).trimmed().compare(key, Qt::CaseInsensitive) == 0) {
            const QString value = line.mid(eq + 1).trimmed();
            if (!value.isEmpty())
                return value;
        }
    }
    return {};
}

// One socket of /proc/net/tcp or tcp6.
struct Socket {
    QByteArray address; // hex, as the kernel writes it
    int port = 0;
    int state = 0;
    uid_t uid = 0;
    quint64 inode = 0;
};

std::vector<Socket> sockets(const char *table)
{
    std::vector<Socket> found;
    QFile in(QString::fromLatin1(table));
    if (!in.open(QIODevice::ReadOnly))
        return found;
    in.readLine(); // the heading
    for (QByteArray line = in.readLine(); !line.isEmpty(); line = in.readLine()) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 8)
            continue;
        const QList<QByteArray> local = fields[1].split(':');
        if (local.size() != 2)
            continue;
        bool ok = true;
        Socket socket;
        socket.address = local[0];
        socket.port = local[1].toInt(&ok, 16);
        socket.state = ok ? fields[3].toInt(&ok, 16) : 0;
        socket.uid = ok ? static_cast<uid_t>(fields[7].toULong(&ok)) : 0;
        socket.inode = ok && fields.size() > 9 ? fields[9].toULongLong() : 0;
        if (ok)
            found.push_back(socket);
    }
    return found;
}

// A listener's address as the kernel writes it (each 32-bit word in host
// order), as an IPv6 address; IPv4 ones as IPv4-mapped.
std::optional<in6_addr> listenerAddress(const QByteArray &hex)
{
    in6_addr address{};
    if (hex.size() == 8) {
        const quint32 word = hex.toUInt(nullptr, 16);
        address.s6_addr[10] = 0xff;
        address.s6_addr[11] = 0xff;
        std::memcpy(&address.s6_addr[12], &word, sizeof word);
        return address;
    }
    if (hex.size() != 32)
        return std::nullopt;
    for (int i = 0; i < 4; ++i) {
        const quint32 word = hex.mid(i * 8, 8).toUInt(nullptr, 16);
        std::memcpy(&address.s6_addr[i * 4], &word, sizeof word);
    }
    return address;
}

in6_addr mappedAddress(const sockaddr *address)
{
    in6_addr mapped{};
    if (address->sa_family == AF_INET6) {
        mapped = reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr;
    } else {
        mapped.s6_addr[10] = 0xff;
        mapped.s6_addr[11] = 0xff;
        std::memcpy(&mapped.s6_addr[12], &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, 4);
    }
    return mapped;
}

QString addressText(const in6_addr &address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (IN6_IS_ADDR_V4MAPPED(&address)) {
        ::inet_ntop(AF_INET, &address.s6_addr[12], text, sizeof text);
        return QString::fromLatin1(text);
    }
    ::inet_ntop(AF_INET6, &address, text, sizeof text);
    return QStringLiteral("[%1]").arg(QString::fromLatin1(text));
}

// The program that holds the socket of `inode`, as "name (proces PID)"; empty when not found.
QString socketHolder(quint64 inode)
{
    if (inode == 0)
        return {};
    const QByteArray wanted = "socket:[" + QByteArray::number(inode) + ']';
    const QStringList processes = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : processes) {
        bool number = false;
        pid.toInt(&number);
        if (!number)
            continue;
        const QString fds = QStringLiteral("/proc/%1/fd").arg(pid);
        const QStringList entries = QDir(fds).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot);
        for (const QString &fd : entries) {
            char target[64] = {};
            const ssize_t n = ::readlink(QFile::encodeName(fds + QLatin1Char('/') + fd).constData(), target,
                                         sizeof target - 1);
            if (n <= 0 || wanted != QByteArray(target, static_cast<int>(n)))
                continue;
            QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
            const QString name =
                comm.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(comm.readAll().trimmed()) : QString();
            return QStringLiteral("%1 (proces %2)").arg(name, pid);
        }
    }
    return {};
}

bool isLoopback(const sockaddr *address)
{
    if (address->sa_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(address);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(address);
        return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
    }
    return false;
}

bool sameAddress(const sockaddr *a, const sockaddr *b)
{
    if (!a || !b || a->sa_family != b->sa_family)
        return false;
    if (a->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in *>(a)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in *>(b)->sin_addr.s_addr;
    if (a->sa_family == AF_INET6)
        return std::memcmp(&reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr,
                           &reinterpret_cast<const sockaddr_in6 *>(b)->sin6_addr, sizeof(in6_addr)) == 0;
    return false;
}

bool isInterfaceAddress(const sockaddr *address)
{
    ifaddrs *interfaces = nullptr;
    if (::getifaddrs(&interfaces) != 0)
        return false;
    bool found = false;
    for (const ifaddrs *i = interfaces; i && !found; i = i->ifa_next)
        found = sameAddress(i->ifa_addr, address);
    ::freeifaddrs(interfaces);
    return found;
}

// A server answers when it lets us in, or knows us well enough to refuse the credentials.
bool localServerAnswers(const TIBCustomService &model)
{
    TIBValidationService probe;
    copyConnection(model, probe);
    probe.setProtocol(TProtocol::TCP);
    probe.setServerName(localServer);
    probe.setLoginPrompt(false);
    try {
        probe.Attach();
        probe.Detach();
        return true;
    } catch (const EIBInterBaseError &e) {
        return e.IBErrorCode() == isc_login;
    } catch (const EDatabaseError &) {
        return false;
    }
}

// Root may run a server, but a root process that is not Firebird's server
// (an isql, a copy, a backup tool) is just another program.
bool isServerProcess(const LockHolder &holder)
{
    return isServerUser(holder.uid) && (holder.uid != 0 || holder.program == QLatin1String("firebird"));
}

QString obstacleText(EmbeddedObstacle obstacle)
{
    switch (obstacle) {
    case EmbeddedObstacle::FileAccess:
        return QStringLiteral("brak dostępu do pliku bazy");
    case EmbeddedObstacle::FileHeld:
        return QStringLiteral("baza jest otwarta przez serwer");
    case EmbeddedObstacle::None:
        break;
    }
    return {};
}

// What kept the real check from trusting this machine's server; empty with a stand-in.
QString listenerBlockerText()
{
    {
        std::lock_guard lock(g_checkMutex);
        if (g_localServerCheck)
            return {};
    }
    return untrustedListenerText(localServerListener());
}

QString rootRefusalText(const ForeignDatabase &foreign, const QString &databasePath, const QString &blocker)
{
    const QString server = QStringLiteral("przez serwer Firebird (opcja --server localhost albo klucz server "
                                          "w pliku mevix.ini)");
    const QString todo =
        foreign.owner.isEmpty()
            ? QStringLiteral(
                  "Odbierz innym użytkownikom prawo zapisu do tego katalogu albo uruchom program %1.")
                  .arg(server)
            : QStringLiteral("Uruchom program jako ten użytkownik (runuser -u %1 -- naprawa …, a w usłudze "
                             "systemd: User=%1) albo %2.")
                  .arg(foreign.owner, server);
    return QStringLiteral("Program uruchomiony jako root nie pracuje na bazie innego użytkownika: %1. %2 %3")
               .arg(foreign.reason, todo, blocker.isEmpty() ? QString() : blocker + QLatin1Char(' ')) +
           untouchedText(databasePath);
}

} // namespace

QString serverHost(const QString &server)
{
    const QString text = server.trimmed();
    if (text.startsWith(QLatin1Char('['))) {
        const qsizetype close = text.indexOf(QLatin1Char(']'));
        return close < 0 ? text.mid(1) : text.mid(1, close - 1);
    }
    return text.left(text.indexOf(QLatin1Char('/')));
}

bool isThisMachine(const QString &host)
{
    if (host.isEmpty() || host.compare(localServer, Qt::CaseInsensitive) == 0)
        return true;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (::getaddrinfo(host.toLocal8Bit().constData(), nullptr, &hints, &found) != 0)
        return false;
    bool local = false;
    for (const addrinfo *a = found; a && !local; a = a->ai_next)
        local = isLoopback(a->ai_addr) || isInterfaceAddress(a->ai_addr);
    ::freeaddrinfo(found);
    return local;
}

EmbeddedObstacle embeddedObstacle(const QString &databasePath)
{
    // The run's engine keeps its locks in a directory of its own, so a
    // server's lock directory is no obstacle (it only shows a server is here).
    if (databasePath.isEmpty())
        return EmbeddedObstacle::None;
    const QByteArray path = QFile::encodeName(databasePath);
    struct stat st {};
    if (::stat(path.constData(), &st) != 0) {
        // A file we may not even look at is one we may not open.
        return errno == EACCES ? EmbeddedObstacle::FileAccess : EmbeddedObstacle::None;
    }
    if (::access(path.constData(), R_OK | W_OK) != 0) {
        // A server helps only when its user may have the file: its owner,
        // its group or everyone may read and write it.
        const mode_t m = st.st_mode;
        const bool someoneMay = (m & 0600) == 0600 || (m & 0060) == 0060 || (m & 0006) == 0006;
        return someoneMay ? EmbeddedObstacle::FileAccess : EmbeddedObstacle::None;
    }
    DatabaseLock lock;
    if (lock.lock(databasePath) != std::errc::operation_would_block)
        return EmbeddedObstacle::None;
    // Held by a program of this machine that is no server's: the server
    // could not have the file either, and the embedded run's refusal names
    // who holds it.
    const std::vector<LockHolder> holders =
        lockHolders(FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
    for (const LockHolder &holder : holders)
        if (!isServerProcess(holder))
            return EmbeddedObstacle::None;
    return EmbeddedObstacle::FileHeld;
}

ForeignDatabase foreignDatabase(const QString &databasePath)
{
    if (::geteuid() != 0 || databasePath.isEmpty())
        return {};
    const auto ownedBy = [](const QString &file, uid_t uid) {
        return ForeignDatabase{QStringLiteral("plik %1 należy do użytkownika %2").arg(file, userName(uid)),
                               userName(uid)};
    };
    struct stat st {};
    if (::lstat(QFile::encodeName(databasePath).constData(), &st) == 0 && st.st_uid != 0)
        return ownedBy(databasePath, st.st_uid);
    const QFileInfo info(databasePath);
    const QString file = info.exists() ? info.canonicalFilePath() : info.absoluteFilePath();
    if (::stat(QFile::encodeName(file).constData(), &st) == 0 && st.st_uid != 0)
        return ownedBy(file, st.st_uid);
    const QString dir = QFileInfo(file).absolutePath();
    if (::stat(QFile::encodeName(dir).constData(), &st) != 0)
        return {};
    if (st.st_uid != 0 && (st.st_mode & S_IWUSR))
        return {QStringLiteral("w katalogu %1 może pisać użytkownik %2").arg(dir, userName(st.st_uid)),
                userName(st.st_uid)};
    if (st.st_mode & S_IWOTH)
        return {QStringLiteral("w katalogu %1 może pisać każdy użytkownik").arg(dir), {}};
    if ((st.st_mode & S_IWGRP) && st.st_gid != 0)
        return {
            QStringLiteral("w katalogu %1 mogą pisać użytkownicy grupy %2").arg(dir, groupName(st.st_gid)),
            {}};
    return {};
}

int localServerPort()
{
    // The client library's own configuration: $FIREBIRD/firebird.conf (a run's
    // private root includes the installed one), else Debian's.
    const QString root = qEnvironmentVariable("FIREBIRD");
    const QString file = root.isEmpty() ? debianServerFile(QStringLiteral("firebird.conf"))
                                        : root + QStringLiteral("/firebird.conf");
    bool ok = false;
    const int port = configValue(file, QStringLiteral("RemoteServicePort")).toInt(&ok);
    if (ok && port > 0 && port < 65536)
        return port;
    // Without a port, the client looks its service name up (gds_db, 3050).
    const QString name = configValue(file, QStringLiteral("RemoteServiceName"));
    if (!name.isEmpty()) {
        bool numeric = false;
        const int named = name.toInt(&numeric);
        if (numeric && named > 0 && named < 65536)
            return named;
        servent entry{};
        servent *found = nullptr;
        char buffer[1024];
        if (::getservbyname_r(name.toLocal8Bit().constData(), "tcp", &entry, buffer, sizeof buffer, &found) == 0 &&
            found)
            return ntohs(static_cast<uint16_t>(found->s_port));
    }
    return 3050;
}

LocalServerListener localServerListener()
{
    const int port = localServerPort();
    constexpr int listening = 0x0A;
    struct Listening {
        in6_addr address;
        bool v6;
        uid_t uid;
        quint64 inode;
    };
    std::vector<Listening> listeners;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        for (const Socket &socket : sockets(table)) {
            if (socket.state != listening || socket.port != port)
                continue;
            if (const auto address = listenerAddress(socket.address))
                listeners.push_back({*address, std::strcmp(table, "/proc/net/tcp6") == 0, socket.uid, socket.inode});
        }
    }
    // The addresses the client library connects to for "localhost", in its
    // order: it takes the first that accepts, so only the first with a
    // listener matters.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    if (::getaddrinfo(localServer.toLatin1().constData(), QByteArray::number(port).constData(), &hints, &found) != 0)
        return {};
    LocalServerListener judged;
    for (const addrinfo *a = found; a && !judged.listening; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6)
            continue;
        const in6_addr wanted = mappedAddress(a->ai_addr);
        const bool v4 = IN6_IS_ADDR_V4MAPPED(&wanted);
        in6_addr anyV4{};
        anyV4.s6_addr[10] = 0xff;
        anyV4.s6_addr[11] = 0xff;
        // The kernel hands a connection to the listener bound to its very
        // address, else to the family's any-address one (an IPv6 one takes
        // IPv4 too unless it is IPv6-only, which /proc does not show).
        const Listening *taker = nullptr;
        for (const Listening &l : listeners)
            if (!taker && std::memcmp(&l.address, &wanted, sizeof wanted) == 0)
                taker = &l;
        for (const Listening &l : listeners)
            if (!taker && v4 && !l.v6 && std::memcmp(&l.address, &anyV4, sizeof anyV4) == 0)
                taker = &l;
        for (const Listening &l : listeners)
            if (!taker && l.v6 && IN6_IS_ADDR_UNSPECIFIED(&l.address))
                taker = &l;
        if (!taker)
            continue;
        judged.listening = true;
        judged.trusted = isServerUser(taker->uid);
        judged.address = QStringLiteral("%1:%2").arg(addressText(wanted)).arg(port);
        judged.user = userName(taker->uid);
        judged.program = socketHolder(taker->inode);
    }
    ::freeaddrinfo(found);
    return judged;
}

bool localServerTrusted()
{
    const LocalServerListener listener = localServerListener();
    return listener.listening && listener.trusted;
}

QString untrustedListenerText(const LocalServerListener &listener)
{
    if (!listener.listening || listener.trusted)
        return {};
    return QStringLiteral("Serwera Firebird na tym komputerze nie zapytano: pod adresem %1, z którym łączy się "
                          "biblioteka klienta, nasłuchuje program użytkownika %2%3, a nie serwer Firebird "
                          "(użytkownik root lub firebird).")
        .arg(listener.address, listener.user,
             listener.program.isEmpty() ? QString() : QStringLiteral(": ") + listener.program);
}

bool isVerifiedLocalServer(const QString &server)
{
    if (!isThisMachine(serverHost(server)))
        return false;
    // "host/port" or "[address]/port"; no port: the configured one.
    const qsizetype slash = server.indexOf(QLatin1Char('/'), server.lastIndexOf(QLatin1Char(']')) + 1);
    if (slash >= 0) {
        bool ok = false;
        if (server.mid(slash + 1).trimmed().toInt(&ok) != localServerPort() || !ok)
            return false;
    }
    return localServerCheck();
}

void setForeignDatabaseCheck(bool enforced)
{
    g_foreignDatabaseCheck = enforced;
}

void setLocalServerCheck(std::function<bool()> check)
{
    std::lock_guard lock(g_checkMutex);
    g_localServerCheck = std::move(check);
}

ServerRoute::ServerRoute(std::vector<TIBCustomService *> services, const QString &databasePath,
                         const LogSink &log)
    : m_services(std::move(services))
{
    if (m_services.empty())
        return;
    const TIBCustomService &first = *m_services.front();
    if (first.Protocol() != TProtocol::Local) {
        m_server = first.ServerName();
        return;
    }
    // Root works on another user's database only through the server, whose
    // user that database is meant for.
    const ForeignDatabase foreign =
        g_foreignDatabaseCheck ? foreignDatabase(databasePath) : ForeignDatabase{};
    const EmbeddedObstacle obstacle = embeddedObstacle(databasePath);
    if (obstacle == EmbeddedObstacle::None && foreign.reason.isEmpty())
        return;
    // The probe logs in: only a server of a server user may hear the credentials.
    const bool trusted = localServerCheck();
    if (!trusted || !localServerAnswers(first)) {
        // A listener of another user's that the client would reach is named.
        const QString blocker = trusted ? QString() : listenerBlockerText();
        if (!foreign.reason.isEmpty())
            throw ERepackError(RepackOutcome::Refused, rootRefusalText(foreign, databasePath, blocker));
        if (!blocker.isEmpty() && log)
            log(blocker);
        return;
    }
    for (TIBCustomService *service : m_services) {
        service->setProtocol(TProtocol::TCP);
        service->setServerName(localServer);
    }
    m_switched = true;
    m_server = localServer;
    if (log)
        log(QStringLiteral("Program nie może sam otworzyć tej bazy (%1), więc pracuje na niej przez serwer "
                           "Firebird działający na tym komputerze.")
                .arg(obstacle != EmbeddedObstacle::None ? obstacleText(obstacle) : foreign.reason));
}

ServerRoute::~ServerRoute()
{
    if (!m_switched)
        return;
    for (TIBCustomService *service : m_services) {
        service->setProtocol(TProtocol::Local);
        service->setServerName(QString());
    }
}
