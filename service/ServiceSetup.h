#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <QString>
#include <QStringList>

class TIBCustomService;

// Who the components log in as. Never log or show the password.
struct ServiceCredentials {
    QString user;
    QString password;
    bool operator==(const ServiceCredentials &) const = default;
};

// Firebird's own ISC_USER and ISC_PASSWORD, each where it is set (the
// password also where guardProcessSecrets took it), else `fallback`'s.
ServiceCredentials credentialsFromEnvironment(const ServiceCredentials &fallback = {QStringLiteral("SYSDBA"),
                                                                                    QString()});

// The user name and password in a component's Params ("user_name=", "password="), and back.
ServiceCredentials credentialsInParams(const QStringList &params);
QStringList paramsFor(const ServiceCredentials &credentials);

// One of Debian's files for its Firebird server (`firebird.conf`,
// `SYSDBA.password`): the newest release's under `base` that has it, as
// Debian 13's Firebird 4 server (/etc/firebird/4.0) beside or instead of
// Firebird 3's; Firebird 3's path when none has it.
QString debianServerFile(const QString &name, const QString &base = QStringLiteral("/etc/firebird"));

// Debian's record of its server's SYSDBA password (`ISC_USER=` and
// `ISC_PASSWORD=` lines), where this user may read it: in practice root.
// Nothing without a password in it. It is only read, never copied.
std::optional<ServiceCredentials>
debianServerCredentials(const QString &file = debianServerFile(QStringLiteral("SYSDBA.password")));

// What a login prompt is told when a server refused the credentials.
struct LoginRequest {
    QString server;  // as the components name it, e.g. "localhost" or "host/3051"
    QString user;    // the refused user name
    QString refusal; // the server's text
};
// Asked on the thread that attaches; credentials to try, or nothing when the user gives up.
using LoginPrompt = std::function<std::optional<ServiceCredentials>(const LoginRequest &)>;

// The credentials every component of a front end logs in with. An answer of
// the prompt replaces them for all the components, in memory only, for as
// long as the object lives.
class ServiceLogin final {
public:
    explicit ServiceLogin(ServiceCredentials credentials, LoginPrompt prompt = {});
    ServiceLogin(const ServiceLogin &) = delete;
    ServiceLogin &operator=(const ServiceLogin &) = delete;

    ServiceCredentials credentials() const;
    bool prompts() const { return bool(m_prompt); }
    // After the server refused `refused`: what to try next, or nothing. When
    // another component already had newer credentials answered, those are
    // given without asking again.
    std::optional<ServiceCredentials> retry(const ServiceCredentials &refused, const LoginRequest &request);

private:
    mutable std::mutex m_mutex;
    std::mutex m_asking; // one prompt at a time
    ServiceCredentials m_credentials;
    LoginPrompt m_prompt;
};

// Where and as whom the components attach.
struct ServiceSettings {
    // A Firebird server in Firebird's own form ("host", "host/port"): the
    // components attach to its service manager over TCP. Empty: the service
    // manager of this machine's client library, by default the embedded engine.
    QString server;
    // Null: the credentials of the environment, and no prompt.
    std::shared_ptr<ServiceLogin> login;
    // A line for the user about where the settings keep the password; empty when all is well.
    QString warning;
};

// Makes a component ready to attach: the server of `settings` or the local
// service manager, its credentials, and its prompt for refused credentials.
// The window, the tests and the benchmark all set their components up here.
void setUpService(TIBCustomService &service, const ServiceSettings &settings = {});

// Gives `to` the connection of `from`: server, protocol, credentials and login prompt.
void copyConnection(const TIBCustomService &from, TIBCustomService &to);
