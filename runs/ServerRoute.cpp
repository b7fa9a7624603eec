#include "ServerRoute.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QFile>

#include "DatabaseFile.h"
#include "Errors.h"
#include "LocalTrust.h"
#include "ServiceSetup.h"
#include "Services.h"

namespace {

const QString localServer = QStringLiteral("localhost");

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

QString obstacleText(EmbeddedObstacle obstacle)
{
    switch (obstacle) {
    case EmbeddedObstacle::LockDirectory:
        return QStringLiteral("katalog blokad %1 należy do innego użytkownika").arg(embeddedLockDirectory());
    case EmbeddedObstacle::FileAccess:
        return QStringLiteral("brak dostępu do pliku bazy");
    case EmbeddedObstacle::FileHeld:
        return QStringLiteral("baza jest otwarta przez serwer");
    case EmbeddedObstacle::None:
        break;
    }
    return {};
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

QString embeddedLockDirectory()
{
    return firebirdLockDirectory();
}

EmbeddedObstacle embeddedObstacle(const QString &databasePath)
{
    struct stat st {};
    if (::stat(QFile::encodeName(embeddedLockDirectory()).constData(), &st) == 0 && st.st_uid != ::geteuid())
        return EmbeddedObstacle::LockDirectory;
    if (databasePath.isEmpty())
        return EmbeddedObstacle::None;
    const QByteArray path = QFile::encodeName(databasePath);
    if (::stat(path.constData(), &st) != 0) {
        // A file we may not even look at is one we may not open.
        return errno == EACCES ? EmbeddedObstacle::FileAccess : EmbeddedObstacle::None;
    }
    if (::access(path.constData(), R_OK | W_OK) != 0)
        return EmbeddedObstacle::FileAccess;
    DatabaseLock lock;
    if (lock.lock(databasePath) == std::errc::operation_would_block)
        return EmbeddedObstacle::FileHeld;
    return EmbeddedObstacle::None;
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
    const EmbeddedObstacle obstacle = embeddedObstacle(databasePath);
    if (obstacle == EmbeddedObstacle::None || !localServerAnswers(first))
        return;
    for (TIBCustomService *service : m_services) {
        service->setProtocol(TProtocol::TCP);
        service->setServerName(localServer);
    }
    m_switched = true;
    m_server = localServer;
    if (log)
        log(QStringLiteral(
                "Silnik wbudowany nie może pracować na tej bazie (%1); praca przez serwer Firebird "
                "na tym komputerze (localhost).")
                .arg(obstacleText(obstacle)));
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
