/*
 * Gives service components one server and one set of credentials, and handles refused logins.
 * Credentials come from the environment or from a caller's ServiceLogin. setUpService writes them
 * into the component's Params as user_name= and password= lines. It also installs an OnLogin
 * handler that reads them back with credentialsInParams, asks the shared ServiceLogin through
 * retry, and returns new Params. In ServiceLogin, m_asking lets only one prompt run at a time,
 * while m_mutex guards the credentials themselves.
 */
#include "ServiceSetup.h"

#include <QFile>
#include <QFileInfo>
#include <QtGlobal>

#include "Errors.h"
#include "Secrets.h"
#include "Services.h"

namespace {

// The value of a shell assignment as Debian writes it: bare, or in one pair of quotes.
QString shellValue(const QByteArray &raw)
{
    QByteArray value = raw.trimmed();
    // Only a matching pair of outer quotes is stripped, and nothing inside is unescaped. For
    // example, "abc" gives abc, while "abc' keeps both quotes.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.mid(1, value.size() - 2);
    return QString::fromLocal8Bit(value);
}

} // namespace

ServiceCredentials credentialsFromEnvironment(const ServiceCredentials &fallback)
{
    const QString taken = takenEnvironmentPassword();
    // A set variable wins even when empty. guardProcessSecrets removes ISC_PASSWORD from the
    // environment, so the taken copy is the usual source, and a null taken string means falling
    // back.
    return {qEnvironmentVariable("ISC_USER", fallback.user),
            qEnvironmentVariable("ISC_PASSWORD", taken.isNull() ? fallback.password : taken)};
}

ServiceCredentials credentialsInParams(const QStringList &params)
{
    ServiceCredentials credentials;
    for (const QString &line : params) {
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // Names match case-insensitively. A line without '=' gives a null value, and a later line
        // with the same name overrides an earlier one.
        const QString name = line.left(eq < 0 ? line.size() : eq).toLower();
        const QString value = eq < 0 ? QString() : line.mid(eq + 1);
        if (name == QLatin1String("user_name"))
            credentials.user = value;
        else if (name == QLatin1String("password"))
            credentials.password = value;
    }
    return credentials;
}

QStringList paramsFor(const ServiceCredentials &credentials)
{
    return {QStringLiteral("user_name=") + credentials.user,
            QStringLiteral("password=") + credentials.password};
}

QString debianServerFile(const QString &name, const QString &base)
{
    // Releases are tried newest first. For example, when only the 3.0 file exists, the 4.0 path is
    // skipped and the 3.0 path is returned.
    for (const char *release : {"4.0", "3.0"}) {
        const QString file = base + u'/' + QLatin1String(release) + u'/' + name;
        if (QFileInfo::exists(file))
            return file;
    }
    return base + QStringLiteral("/3.0/") + name;
}

std::optional<ServiceCredentials> debianServerCredentials(const QString &file)
{
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return std::nullopt;
    ServiceCredentials credentials{QStringLiteral("SYSDBA"), QString()};
    bool hasPassword = false;
    // A few lines; anything longer is not Debian's file.
    for (const QByteArray &line : in.read(64 * 1024).split('\n')) {
        // Only the first 64 KiB is read. A key must start the trimmed line exactly, so
        // commented-out lines and lines with a prefix are ignored.
        const QByteArray trimmed = line.trimmed();
        if (trimmed.startsWith("ISC_USER=")) {
            credentials.user = shellValue(trimmed.mid(9));
        } else if (trimmed.startsWith("ISC_PASSWORD=")) {
            credentials.password = shellValue(trimmed.mid(13));
            // A later ISC_PASSWORD line that is empty cancels an earlier one.
            hasPassword = !credentials.password.isEmpty();
        }
    }
    if (!hasPassword)
        return std::nullopt;
    return credentials;
}

ServiceLogin::ServiceLogin(ServiceCredentials credentials, LoginPrompt prompt)
    : m_credentials(std::move(credentials))
    , m_prompt(std::move(prompt))
{
}

ServiceCredentials ServiceLogin::credentials() const
{
    std::lock_guard lock(m_mutex);
    return m_credentials;
}

std::optional<ServiceCredentials> ServiceLogin::retry(const ServiceCredentials &refused,
                                                      const LoginRequest &request)
{
    // m_asking is held for the whole call. A second component refused at the same moment waits
    // here, then finds the credentials changed and takes them without a second prompt.
    std::lock_guard asking(m_asking);
    {
        std::lock_guard lock(m_mutex);
        // Compares both user and password with what the component last sent.
        if (m_credentials != refused)
            return m_credentials;
    }
    if (!m_prompt)
        return std::nullopt;
    // The prompt runs without m_mutex held, so credentials() stays answerable while the user is
    // being asked.
    const std::optional<ServiceCredentials> answer = m_prompt(request);
    if (!answer)
        return std::nullopt;
    std::lock_guard lock(m_mutex);
    m_credentials = *answer;
    return answer;
}

void setUpService(TIBCustomService &service, const ServiceSettings &settings)
{
    // Without a shared login, each call builds its own from the environment. That login has no
    // prompt, so its refused logins are not retried.
    const std::shared_ptr<ServiceLogin> login =
        settings.login ? settings.login : std::make_shared<ServiceLogin>(credentialsFromEnvironment());
    if (settings.server.isEmpty()) {
        service.setProtocol(TProtocol::Local);
        service.setServerName(QString());
    } else {
        service.setProtocol(TProtocol::TCP);
        service.setServerName(settings.server);
    }
    service.setParams(paramsFor(login->credentials()));
    service.setLoginPrompt(login->prompts());
    // The handler holds the ServiceLogin by shared pointer, so the login lives as long as any
    // component whose handler refers to it.
    service.OnLogin = [login](TIBCustomService &component,
                              const EIBError &refusal) -> std::optional<QStringList> {
        const ServiceCredentials refused = credentialsInParams(component.Params());
        // Local attaches are named localhost for the prompt.
        const QString server =
            component.Protocol() == TProtocol::Local ? QStringLiteral("localhost") : component.ServerName();
        const auto next = login->retry(refused, {server, refused.user, refusal.message()});
        if (!next)
            return std::nullopt;
        return paramsFor(*next);
    };
}

void copyConnection(const TIBCustomService &from, TIBCustomService &to)
{
    to.setServerType(from.ServerType());
    to.setProtocol(from.Protocol());
    to.setServerName(from.ServerName());
    to.setParams(from.Params());
    to.setLoginPrompt(from.LoginPrompt());
    // Copying the handler shares the same ServiceLogin, so an answer given for one component is
    // reused by the other.
    to.OnLogin = from.OnLogin;
}
