/*
 * Tests serviceSettingsFor, which combines the settings file in a program directory with the
 * ISC_USER and ISC_PASSWORD environment variables into a server name and a login. The parameter
 * table checks the server, user and password for each mix of file keys and variables, with the
 * customary defaults filling gaps. A separate test checks that a prompt callback given by the
 * caller goes with the login and is used by retry.
 */
#include "ServerSettings.h"

#include <optional>

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "TestText.h"

namespace {

struct Case {
    const char *name;
    std::optional<QByteArray> ini; // nullopt: no settings file
    // nullopt means the variable is unset for the case.
    std::optional<QByteArray> iscUser, iscPassword;
    QString server, user, password;
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

class ServerSettingsTest : public ::testing::TestWithParam<Case> {
protected:
    // Unsetting here keeps the variables a case sets from reaching later tests in the same
    // process.
    void TearDown() override
    {
        qunsetenv("ISC_USER");
        qunsetenv("ISC_PASSWORD");
    }
};

TEST_P(ServerSettingsTest, ServerAndCredentialsComeFromTheSettingsFileAndTheEnvironment)
{
    const Case &c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString exeDir = dir.path() + QLatin1Char('/');
    if (c.ini) {
        QFile file(exeDir + QStringLiteral("mevix.ini"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(*c.ini);
    }
    // Each variable is either set or explicitly unset before the call, so nothing from the outer
    // environment or an earlier case affects the result.
    for (const auto &[name, value] :
         {std::pair{"ISC_USER", c.iscUser}, std::pair{"ISC_PASSWORD", c.iscPassword}}) {
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }

    const ServiceSettings settings = serviceSettingsFor(exeDir);

    EXPECT_EQ(settings.server, c.server);
    ASSERT_TRUE(settings.login);
    EXPECT_EQ(settings.login->credentials().user, c.user);
    EXPECT_EQ(settings.login->credentials().password, c.password);
    // No callback was passed, so the login must not prompt.
    EXPECT_FALSE(settings.login->prompts());
}

const QString sysdba = QStringLiteral("SYSDBA");
const QString customary = QStringLiteral("plowdirge");

// A server value is trimmed, and the section name matches regardless of case. An empty server or
// one in another section gives an empty server. A password keeps everything after the first '='.
// The environment overrides the file. A password from the environment alone keeps the default
// user.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerSettingsTest,
    ::testing::Values(Case{"no settings file: this machine, the customary credentials", std::nullopt,
                           std::nullopt, std::nullopt, QString(), sysdba, customary},
                      Case{"a file without the keys", QByteArray("[database]\nfile=/dane/a.gdb\n"),
                           std::nullopt, std::nullopt, QString(), sysdba, customary},
                      Case{"a server with a port",
                           QByteArray("[Database]\r\nfile=/dane/a.gdb\r\n Server = db.firma.pl/3051 \r\n"),
                           std::nullopt, std::nullopt, QStringLiteral("db.firma.pl/3051"), sysdba, customary},
                      Case{"an empty server", QByteArray("[database]\nserver=\n"), std::nullopt, std::nullopt,
                           QString(), sysdba, customary},
                      Case{"a server in another section", QByteArray("[inne]\nserver=db\n"), std::nullopt,
                           std::nullopt, QString(), sysdba, customary},
                      Case{"user and password in the file",
                           QByteArray("[database]\nserver=localhost\nuser=ADMIN\npassword=x=y\n"),
                           std::nullopt, std::nullopt, QStringLiteral("localhost"), QStringLiteral("ADMIN"),
                           QStringLiteral("x=y")},
                      Case{"the environment over the file",
                           QByteArray("[database]\nuser=ADMIN\npassword=z-pliku\n"), QByteArray("KSIEGOWA"),
                           QByteArray("ze-srodowiska"), QString(), QStringLiteral("KSIEGOWA"),
                           QStringLiteral("ze-srodowiska")},
                      Case{"the environment's password alone", std::nullopt, std::nullopt,
                           QByteArray("ze-srodowiska"), QString(), sysdba, QStringLiteral("ze-srodowiska")}));

TEST(ServerSettingsPromptTest, ThePromptGoesWithTheLogin)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    int asked = 0;
    const ServiceSettings settings =
        serviceSettingsFor(dir.path() + QLatin1Char('/'), [&](const LoginRequest &) {
            ++asked;
            return std::optional<ServiceCredentials>();
        });
    ASSERT_TRUE(settings.login->prompts());
    // Retrying with the current credentials calls the callback once. Because the callback gives
    // nothing, retry returns false.
    EXPECT_FALSE(settings.login->retry(settings.login->credentials(), {}));
    EXPECT_EQ(asked, 1);
}

} // namespace
