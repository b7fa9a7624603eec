/*
 * Tests how setUpService and copyConnection configure service components from ServiceSettings, and
 * how debianServerCredentials and debianServerFile read a Debian server's password file. Each
 * fixture test installs a fake client library that records every attach, so the tests compare
 * service names and attach buffers byte for byte. The fixture's settings hold one ServiceLogin
 * whose prompt hands out queued answers and records each request. A test scripts refusals on the
 * fake, queues answers, then counts the attaches and prompts that followed. The Debian tests work
 * in temporary directories and need no fake.
 */
#include "ServiceSetup.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include <QList>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "Errors.h"
#include "FakeClientLibrary.h"
#include "Services.h"

namespace {

using Kind = FakeClientLibrary::Kind;

constexpr ISC_STATUS loginRefused = 335544472L; // isc_login
constexpr ISC_STATUS networkError = 335544721L; // isc_network_error

// The attach buffer, which allows only the SRP plugins, locally as over TCP.
QByteArray attachBuffer(const QByteArray &user, const QByteArray &password)
{
    // Each text item is a tag byte, a one-byte length and the bytes: "SYSDBA" gets 0x06 and
    // "stare" 0x05, and the 0x0A before the plugin list is the 10 characters of "Srp256,Srp".
    return QByteArray::fromHex("0202") + '\x1C' + char(user.size()) + user + '\x1D' + char(password.size()) +
           password + QByteArray::fromHex("750A") + "Srp256,Srp";
}

// The failure the prompt answers: the login-refused code with the server's text, which reaches the
// prompt as LoginRequest::refusal.
FakeClientLibrary::Refusal refusedLogin()
{
    return FakeClientLibrary::refusal(
        {"Your user name and password are not defined. Ask your database administrator to set up a Firebird "
         "login."},
        loginRefused);
}

// Components set up with one shared login whose prompt answers from a list and records what it was told.
class ServiceSetupTest : public ::testing::Test {
protected:
    // Removes ISC_USER and ISC_PASSWORD so no test starts with credentials from the process
    // environment; the environment test sets and clears them itself.
    ServiceSetupTest()
    {
        qunsetenv("ISC_USER");
        qunsetenv("ISC_PASSWORD");
    }

    // Each call makes a new ServiceLogin, so components share a login only when they are set up
    // from one returned ServiceSettings.
    ServiceSettings settings(const QString &server = QStringLiteral("db.firma.pl/3051"))
    {
        ServiceSettings s;
        s.server = server;
        // The login starts from SYSDBA with the password "stare"; its prompt records every request
        // in m_asked and hands out queued answers in order.
        s.login = std::make_shared<ServiceLogin>(
            ServiceCredentials{QStringLiteral("SYSDBA"), QStringLiteral("stare")},
            [this](const LoginRequest &request) {
                m_asked << request;
                // With the queue empty the prompt returns no credentials, which ends the asking as
                // if the user gave up.
                return m_answers.isEmpty() ? std::optional<ServiceCredentials>() : m_answers.takeFirst();
            });
        return s;
    }

    // Declared before m_installed because members are built in declaration order and the override
    // takes this pointer when it is built.
    std::shared_ptr<FakeClientLibrary> m_fake = std::make_shared<FakeClientLibrary>();
    ClientLibraryOverride m_installed{m_fake};
    // Queued prompt answers; a std::nullopt entry is an answer of no credentials.
    QList<std::optional<ServiceCredentials>> m_answers;
    QList<LoginRequest> m_asked;
};

TEST_F(ServiceSetupTest, AServerSettingAttachesOverTcpAndNoneToTheLocalServiceManager)
{
    const struct {
        QString server;
        QByteArray serviceName;
    } cases[] = {
        {QStringLiteral("db.firma.pl/3051"), "db.firma.pl/3051:service_mgr"},
        {QStringLiteral("localhost"), "localhost:service_mgr"},
        {QString(), "service_mgr"},
    };
    // A server is joined to service_mgr with a colon, its port part included; an empty server
    // gives the bare name of the local service manager.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.serviceName.constData());
        m_fake->clearCalls();
        TIBValidationService service;
        setUpService(service, settings(c.server));
        service.Attach();
        const auto attaches = m_fake->callsOf(Kind::Attach);
        ASSERT_EQ(attaches.size(), 1u);
        EXPECT_EQ(attaches[0].serviceName, c.serviceName);
        // Every case sends the settings' credentials unchanged; only the service name follows the
        // server.
        EXPECT_EQ(attaches[0].bytes, attachBuffer("SYSDBA", "stare"));
    }
}

TEST_F(ServiceSetupTest, RefusedCredentialsAreAskedForAndTheAnswerIsSentAtOnce)
{
    m_answers << ServiceCredentials{QStringLiteral("ADMIN"), QStringLiteral("nowe")};
    TIBBackupService service;
    setUpService(service, settings());
    // One refusal: the first attach is refused and the queued answer goes out in the second.
    m_fake->refuse(Kind::Attach, refusedLogin());

    service.Attach();

    EXPECT_TRUE(service.Active());
    const auto attaches = m_fake->callsOf(Kind::Attach);
    ASSERT_EQ(attaches.size(), 2u);
    EXPECT_EQ(attaches[0].bytes, attachBuffer("SYSDBA", "stare"));
    EXPECT_EQ(attaches[1].bytes, attachBuffer("ADMIN", "nowe"));
    // The prompt is told the server, the user that was refused and the server's refusal text.
    ASSERT_EQ(m_asked.size(), 1);
    EXPECT_EQ(m_asked[0].server, QStringLiteral("db.firma.pl/3051"));
    EXPECT_EQ(m_asked[0].user, QStringLiteral("SYSDBA"));
    EXPECT_TRUE(m_asked[0].refusal.startsWith(QStringLiteral("Your user name and password are not defined")));
}

TEST_F(ServiceSetupTest, AnswersAreAskedForUntilOneIsTakenOrTheUserGivesUp)
{
    m_answers << ServiceCredentials{QStringLiteral("SYSDBA"), QStringLiteral("druga")}
              << ServiceCredentials{QStringLiteral("SYSDBA"), QStringLiteral("trzecia")} << std::nullopt;
    TIBValidationService service;
    setUpService(service, settings());
    // More refusals are scripted than attaches happen, so no answer is ever accepted.
    for (int n = 1; n <= 4; ++n)
        m_fake->refuse(Kind::Attach, refusedLogin(), n);

    try {
        // Attach 1 with "stare" is refused and ask 1 gives "druga"; attach 2 is refused and ask 2
        // gives "trzecia"; attach 3 is refused and ask 3 gives nothing, so the last refusal is
        // thrown.
        service.Attach();
        FAIL() << "attached without accepted credentials";
    } catch (const EIBInterBaseError &e) {
        EXPECT_EQ(e.IBErrorCode(), loginRefused);
    }
    EXPECT_FALSE(service.Active());
    EXPECT_EQ(m_asked.size(), 3);
    EXPECT_EQ(m_fake->callsOf(Kind::Attach).size(), 3u);
    // The refused attaches leave no service handle open.
    EXPECT_TRUE(m_fake->openHandles().empty());
}

TEST_F(ServiceSetupTest, OnlyARefusalOfTheCredentialsIsAskedAbout)
{
    m_answers << ServiceCredentials{QStringLiteral("SYSDBA"), QStringLiteral("nowe")};
    TIBValidationService service;
    setUpService(service, settings());
    m_fake->refuse(Kind::Attach,
                   FakeClientLibrary::refusal({"Unable to complete network request to host \"db.firma.pl\"."},
                                              networkError));

    // A network failure is thrown as it is: the prompt is not called and no second attach is
    // tried.
    EXPECT_THROW(service.Attach(), EIBInterBaseError);
    EXPECT_TRUE(m_asked.isEmpty());
    EXPECT_EQ(m_fake->callsOf(Kind::Attach).size(), 1u);
}

TEST_F(ServiceSetupTest, WithoutAPromptTheRefusalEndsTheAttach)
{
    TIBValidationService service;
    ServiceSettings plain;
    plain.server = QStringLiteral("db.firma.pl");
    // These settings have no login, so the component gets no prompt.
    setUpService(service, plain);
    EXPECT_FALSE(service.LoginPrompt());
    m_fake->refuse(Kind::Attach, refusedLogin());

    EXPECT_THROW(service.Attach(), EIBInterBaseError);
    EXPECT_EQ(m_fake->callsOf(Kind::Attach).size(), 1u);
}

// The components of a window share one login: one answer serves them all.
TEST_F(ServiceSetupTest, AnotherComponentTakesTheAnswerWithoutAskingAgain)
{
    m_answers << ServiceCredentials{QStringLiteral("SYSDBA"), QStringLiteral("nowe")};
    const ServiceSettings shared = settings();
    TIBValidationService validation;
    TIBRestoreService restore;
    setUpService(validation, shared);
    setUpService(restore, shared);
    // Validation's attach 1 is refused, the one answer is taken and attach 2 succeeds; restore's
    // attach 3 with the old password is refused, and attach 4 uses what the shared login now
    // holds, without a second prompt.
    m_fake->refuse(Kind::Attach, refusedLogin(), 1);
    validation.Attach();
    // The restore still has the old password: the server refuses it once.
    m_fake->refuse(Kind::Attach, refusedLogin(), 1);
    restore.Attach();

    EXPECT_EQ(m_asked.size(), 1);
    const auto attaches = m_fake->callsOf(Kind::Attach);
    ASSERT_EQ(attaches.size(), 4u);
    EXPECT_EQ(attaches[3].bytes, attachBuffer("SYSDBA", "nowe"));
    // The accepted answer is kept in the shared login, which is how the restore got it.
    EXPECT_EQ(shared.login->credentials(),
              (ServiceCredentials{QStringLiteral("SYSDBA"), QStringLiteral("nowe")}));
}

TEST_F(ServiceSetupTest, TheEnvironmentGivesTheCredentialsWhereItHasThem)
{
    const ServiceCredentials fallback{QStringLiteral("SYSDBA"), QStringLiteral("z-ustawien")};
    // With neither variable set the fallback comes back unchanged.
    EXPECT_EQ(credentialsFromEnvironment(fallback), fallback);
    qputenv("ISC_PASSWORD", "ze-srodowiska");
    // ISC_PASSWORD alone replaces only the password and keeps the fallback's user.
    EXPECT_EQ(credentialsFromEnvironment(fallback),
              (ServiceCredentials{QStringLiteral("SYSDBA"), QStringLiteral("ze-srodowiska")}));
    qputenv("ISC_USER", "ADMIN");
    EXPECT_EQ(credentialsFromEnvironment(fallback),
              (ServiceCredentials{QStringLiteral("ADMIN"), QStringLiteral("ze-srodowiska")}));
    // Removed again so the variables do not reach later tests.
    qunsetenv("ISC_USER");
    qunsetenv("ISC_PASSWORD");
}

TEST_F(ServiceSetupTest, CopyConnectionCarriesTheServerTheCredentialsAndThePrompt)
{
    m_answers << ServiceCredentials{QStringLiteral("SYSDBA"), QStringLiteral("nowe")};
    TIBConfigService config;
    setUpService(config, settings());
    TIBValidationService copy;
    // The copy is set up from the config component alone, yet it sends the config's server and,
    // after a refusal, asks the same prompt.
    copyConnection(config, copy);
    m_fake->refuse(Kind::Attach, refusedLogin());

    copy.Attach();

    const auto attaches = m_fake->callsOf(Kind::Attach);
    ASSERT_EQ(attaches.size(), 2u);
    EXPECT_EQ(attaches[1].serviceName, QByteArray("db.firma.pl/3051:service_mgr"));
    EXPECT_EQ(attaches[1].bytes, attachBuffer("SYSDBA", "nowe"));
}

// Quotes of either kind and blanks around the line are dropped, a missing ISC_USER gives SYSDBA, a
// written user is kept as written, and an empty or commented-out password gives no credentials.
TEST(DebianServerCredentialsTest, ReadsTheUserAndThePasswordAsDebianWritesThem)
{
    const struct {
        const char *name;
        const char *content;
        std::optional<ServiceCredentials> expected;
    } cases[] = {
        {"written by the package's scripts",
         "# Password for firebird SYSDBA user\n#\nISC_USER=sysdba\nISC_PASSWORD=\"a1b2c3d4\"\n",
         ServiceCredentials{QStringLiteral("sysdba"), QStringLiteral("a1b2c3d4")}},
        {"bare value, blanks around the line", "  ISC_PASSWORD=tajne  \n",
         ServiceCredentials{QStringLiteral("SYSDBA"), QStringLiteral("tajne")}},
        {"single quotes", "ISC_USER=sysdba\nISC_PASSWORD='z spacja'\n",
         ServiceCredentials{QStringLiteral("sysdba"), QStringLiteral("z spacja")}},
        {"no password yet", "ISC_USER=sysdba\nISC_PASSWORD=\n", std::nullopt},
        {"a commented password", "#ISC_PASSWORD=stare\n", std::nullopt},
    };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("SYSDBA.password"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // std::ios::trunc drops the previous case's content before this case's content is written.
        std::ofstream(file.toStdString(), std::ios::trunc) << c.content;
        EXPECT_EQ(debianServerCredentials(file), c.expected);
    }
    // A file that does not exist gives no credentials rather than an error.
    EXPECT_EQ(debianServerCredentials(dir.filePath(QStringLiteral("brak"))), std::nullopt);
}

// Debian 13 may hold Firebird 4's server (/etc/firebird/4.0) beside or instead of Firebird 3's.
TEST(DebianServerFileTest, TheNewestReleaseThatHasTheFile)
{
    struct Case {
        const char *name;
        std::vector<const char *> present;
        const char *expected;
    };
    const std::vector<Case> cases = {
        {"Debian 12: Firebird 3 only", {"3.0"}, "3.0"},
        {"Debian 13 with Firebird 4's server", {"4.0"}, "4.0"},
        {"both: the newer", {"3.0", "4.0"}, "4.0"},
        {"none: Firebird 3's path", {}, "3.0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new base directory per case, so no release directory carries over from the previous
        // case.
        QTemporaryDir base;
        ASSERT_TRUE(base.isValid());
        for (const char *release : c.present) {
            // Each listed release gets its directory and a SYSDBA.password file.
            ASSERT_TRUE(QDir(base.path()).mkpath(QLatin1String(release)));
            std::ofstream((base.path() + u'/' + QLatin1String(release) + QStringLiteral("/SYSDBA.password")).toStdString())
                << "ISC_PASSWORD=x\n";
        }
        // A release's directory without the file does not count.
        QDir(base.path()).mkpath(QStringLiteral("4.0"));
        // The "none" case expects the 3.0 path even though a 4.0 directory exists, since that
        // directory holds no file.
        EXPECT_EQ(debianServerFile(QStringLiteral("SYSDBA.password"), base.path()),
                  base.path() + u'/' + QLatin1String(c.expected) + QStringLiteral("/SYSDBA.password"));
    }
}

} // namespace
