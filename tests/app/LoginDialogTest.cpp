/*
 * Checks LoginDialog, which is built from a refused LoginRequest and an optional offered
 * credential pair. The checks cover its labels (found by object name), the masked password field
 * and the credentials it returns. It also tests the static answer queue that stands in for the
 * modal dialog, and offeredCredentials. That function reads a password file and offers its
 * password only when the injected local-server check passes and the server names this machine on
 * the local server's port.
 */
#include "LoginDialog.h"

#include <optional>

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "ServerRoute.h"

namespace {

// The request gives the server with a port, the refused user name and the server's refusal text.
const LoginRequest request{QStringLiteral("db.firma.pl/3051"), QStringLiteral("SYSDBA"),
                           QStringLiteral("Your user name and password are not defined.")};

QString labelText(const QDialog &dialog, const char *name)
{
    const auto *label = dialog.findChild<QLabel *>(QLatin1String(name));
    return label ? label->text() : QStringLiteral("<none>");
}

TEST(LoginDialogTest, AsksForTheRefusedUsersPasswordAndMasksIt)
{
    // With no offered credentials, the source note stays hidden and the password field starts
    // empty.
    LoginDialog dialog(request, std::nullopt);

    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Logowanie do serwera Firebird"));
    EXPECT_TRUE(labelText(dialog, "Intro").contains(QStringLiteral("db.firma.pl/3051")));
    EXPECT_TRUE(labelText(dialog, "Intro").contains(QStringLiteral("SYSDBA")));
    EXPECT_EQ(labelText(dialog, "Refusal"), request.refusal);
    EXPECT_EQ(dialog.userEdit()->text(), QStringLiteral("SYSDBA"));
    EXPECT_TRUE(dialog.passwordEdit()->text().isEmpty());
    EXPECT_EQ(dialog.passwordEdit()->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(dialog.offerNote()->isHidden());

    // credentials() pairs the user field, prefilled from the request, with whatever was typed.
    QTest::keyClicks(dialog.passwordEdit(), QStringLiteral("tajne haslo"));
    EXPECT_EQ(dialog.credentials(),
              (ServiceCredentials{QStringLiteral("SYSDBA"), QStringLiteral("tajne haslo")}));
}

TEST(LoginDialogTest, OffersTheInstallationsPasswordMaskedAndSaysWhereItCameFrom)
{
    const ServiceCredentials offered{QStringLiteral("sysdba"), QStringLiteral("a1b2c3d4")};
    LoginDialog dialog(request, offered);

    EXPECT_EQ(dialog.credentials(), offered);
    EXPECT_EQ(dialog.passwordEdit()->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(dialog.offerNote()->isHidden());
    // The note names the file the password was read from, as built by debianServerFile.
    EXPECT_EQ(dialog.offerNote()->text(),
              QStringLiteral("Hasło wpisano z pliku %1.").arg(debianServerFile(QStringLiteral("SYSDBA.password"))));
    // Nothing in the dialog's texts shows the password.
    for (const QLabel *label : dialog.findChildren<QLabel *>())
        EXPECT_FALSE(label->text().contains(offered.password)) << label->text().toStdString();
}

TEST(LoginDialogTest, QueuedAnswersStandInForTheDialogInTests)
{
    // Queued answers are returned by ask in order, without showing a dialog, even with a null
    // parent. takeAsked then hands back each request that was asked.
    LoginDialog::queueAnswer(ServiceCredentials{QStringLiteral("A"), QStringLiteral("B")});
    LoginDialog::queueAnswer(std::nullopt);
    EXPECT_EQ(LoginDialog::ask(nullptr, request),
              (ServiceCredentials{QStringLiteral("A"), QStringLiteral("B")}));
    EXPECT_EQ(LoginDialog::ask(nullptr, request), std::nullopt);
    const auto asked = LoginDialog::takeAsked();
    ASSERT_EQ(asked.size(), 2);
    EXPECT_EQ(asked[0].server, request.server);
}

// Debian's SYSDBA password is for its own server: never for a listener on
// another port of this machine, another machine, or a listener that does
// not belong to root or the server's user.
TEST(LoginDialogTest, DebiansPasswordIsOfferedOnlyForTheVerifiedLocalServer)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("SYSDBA.password"));
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    // The password is quoted in the file. The expected value below has no quotes, so reading
    // strips them.
    out.write("ISC_USER=SYSDBA\nISC_PASSWORD=\"a1b2c3d4\"\n");
    out.close();
    const QString port = QString::number(localServerPort());
    // Any port other than the local server's port will do, so pick whichever of 3199 and 3198
    // differs.
    const QString otherPort = QString::number(localServerPort() == 3199 ? 3198 : 3199);
    // trusted is what the local-server check reports for the case, and offered is whether a
    // password should come back. A bare "localhost" with no port is offered.
    const struct {
        QString server;
        bool trusted;
        bool offered;
    } cases[] = {
        {QStringLiteral("localhost"), true, true},
        {QStringLiteral("127.0.0.1/") + port, true, true},
        {QStringLiteral("[::1]/") + port, true, true},
        {QStringLiteral("localhost/") + otherPort, true, false},
        {QStringLiteral("192.0.2.1"), true, false},
        {QStringLiteral("localhost"), false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.server.toStdString() + (c.trusted ? " trusted" : " untrusted"));
        // The check is replaced for each case, so the table alone decides whether the listener
        // counts as verified.
        setLocalServerCheck([&c] { return c.trusted; });
        const auto offered = LoginDialog::offeredCredentials(c.server, file);
        EXPECT_EQ(offered.has_value(), c.offered);
        EXPECT_EQ(offered.value_or(ServiceCredentials{}).password,
                  c.offered ? QStringLiteral("a1b2c3d4") : QString());
    }
    // The override is cleared so it cannot affect later tests.
    setLocalServerCheck(nullptr);
}

} // namespace
