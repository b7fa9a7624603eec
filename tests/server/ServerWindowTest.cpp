// The window with a server setting, against the fixtures' real servers:
// Firebird 3's, and Firebird 4's with its own defaults (Srp256, wire
// encryption required).

#include "Form1.h"

#include <filesystem>
#include <fstream>
#include <memory>

#include <QApplication>
#include <QFile>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "LoginDialog.h"
#include "MessageBox.h"
#include "ServerTestSupport.h"
#include "TestDatabase.h"
#include "Text.h"
#include "WorkerProcess.h"

namespace fs = std::filesystem;

namespace {

// The window started beside a mevix.ini that names the server and the
// database, with a password the server refuses.
class ServerWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp, and gtest still calls TearDown, which is why TearDown
        // checks m_dir before removing it.
        if (!server().skip.empty())
            GTEST_SKIP() << server().skip;
        ASSERT_TRUE(m_exe.isValid());
        // ISC_USER and ISC_PASSWORD would supply credentials from the environment. With them
        // unset, only the ini's refused password and the dialog's answer can be used.
        qunsetenv("ISC_USER");
        qunsetenv("ISC_PASSWORD");
        testdb::setServerPassword(server().password);
        // The database directory sits inside the server's data directory and belongs to the
        // server's user, so the server can open the file that SetUp creates there.
        m_dir = makeServerDirectory(server(), "window-");
        m_db = m_dir / "analizy.fdb";
        createServerDatabase(server(), m_db, 300);
        // The ini names the database by its path on the server, together with the server setting
        // and a password the server refuses, so the first attach fails and the login dialog is
        // asked.
        std::ofstream(m_exe.filePath(QStringLiteral("mevix.ini")).toStdString())
            << "[database]\nfile=" << m_db.string() << "\nserver=" << server().setting().toStdString()
            << "\npassword=zle-haslo\n";
        // A settings file with a password is the owner's alone; else the log starts with a warning.
        ASSERT_TRUE(QFile::setPermissions(m_exe.filePath(QStringLiteral("mevix.ini")),
                                          QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        (void)LoginDialog::takeAsked();
        // From here on, message boxes are recorded instead of shown, and run() collects them.
        MessageBox::setRecording(true);
        // The form is created only after the ini exists in the directory it is given.
        m_form = std::make_unique<TForm1>(m_exe.path());
        m_form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_form.get()));
    }
    void TearDown() override
    {
        // The form is destroyed before recording stops and before its database directory is
        // removed.
        m_form.reset();
        MessageBox::setRecording(false);
        std::error_code ignored;
        if (!m_dir.empty())
            fs::remove_all(m_dir, ignored);
    }

    // Virtual, and called only once the fixture is fully constructed, so Firebird4WindowTest's
    // override decides which server every step of SetUp and each test uses.
    virtual const TestServer &server() const { return fixtureServer(); }

    QList<MessageBox::Shown> run()
    {
        // Waits up to 120 s for the run to finish. Pending events are then processed so that any
        // box raised as the run ends is recorded before the list is taken.
        QTest::mouseClick(m_form->Button1, Qt::LeftButton);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !m_form->runInProgress(); }, 120000));
        QCoreApplication::processEvents();
        return MessageBox::takeRecorded();
    }

    QTemporaryDir m_exe;
    fs::path m_dir, m_db;
    std::unique_ptr<TForm1> m_form;
};

TEST_F(ServerWindowTest, ARefusedPasswordAsksTheDialogOnceAndTheAnswerIsKeptUntilTheEnd)
{
    const QString password = QString::fromStdString(server().password);
    LoginDialog::queueAnswer(ServiceCredentials{QStringLiteral("SYSDBA"), password});

    // First run: the ini password is refused, the queued answer is taken from the dialog once, and
    // the run ends with no box.
    EXPECT_TRUE(run().isEmpty());
    EXPECT_EQ(logLines(m_form->Memo1),
              (QStringList{QString(), QStringLiteral("Start"), QStringLiteral("Koniec.")}));
    const auto asked = LoginDialog::takeAsked();
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0].server, server().setting());
    EXPECT_EQ(asked[0].user, QStringLiteral("SYSDBA"));

    // A second run in the same window asks nothing, because the dialog's answer is kept. The log
    // grows by two lines, to five in all.
    EXPECT_TRUE(run().isEmpty());
    EXPECT_TRUE(LoginDialog::takeAsked().isEmpty());
    EXPECT_EQ(logLines(m_form->Memo1).size(), 5);
    // Neither the real password nor the refused one may appear in the log.
    EXPECT_FALSE(m_form->Memo1->toPlainText().contains(password));
    EXPECT_FALSE(m_form->Memo1->toPlainText().contains(QStringLiteral("zle-haslo")));
    // Reading the database back through the server confirms that both runs left all 300 rows.
    EXPECT_EQ(testdb::read(server().remote(m_db.string())).rows, 300);
}

TEST_F(ServerWindowTest, GivingUpTheLoginShowsTheServersRefusal)
{
    // A null answer stands for giving up the dialog.
    LoginDialog::queueAnswer(std::nullopt);

    const auto boxes = run();

    ASSERT_EQ(boxes.size(), 1);
    EXPECT_TRUE(boxes[0].text.contains(QStringLiteral("user name and password")))
        << boxes[0].text.toStdString();
    EXPECT_FALSE(boxes[0].text.contains(QStringLiteral("zle-haslo")));
    EXPECT_EQ(LoginDialog::takeAsked().size(), 1);
    // The log holds only its first, empty line, because the run never started.
    EXPECT_EQ(logLines(m_form->Memo1), QStringList{QString()});
    // The button is enabled again, so the user can try another run.
    EXPECT_TRUE(m_form->Button1->isEnabled());
}

// The same window against the Firebird 4 server.
class Firebird4WindowTest : public ServerWindowTest {
protected:
    // Every test of this fixture, including SetUp, runs against the Firebird 4 server.
    const TestServer &server() const override { return firebird4Server(); }
};

TEST_F(Firebird4WindowTest, AValidationThroughTheServerWorksWithTheDialogsPassword)
{
    // The dialog's password has to carry a login through the Firebird 4 server's own defaults.
    LoginDialog::queueAnswer(ServiceCredentials{QStringLiteral("SYSDBA"), QString::fromStdString(server().password)});

    EXPECT_TRUE(run().isEmpty());
    EXPECT_EQ(logLines(m_form->Memo1),
              (QStringList{QString(), QStringLiteral("Start"), QStringLiteral("Koniec.")}));
    const auto asked = LoginDialog::takeAsked();
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0].server, server().setting());
    EXPECT_EQ(testdb::read(server().remote(m_db.string())).rows, 300);
}

// The server keeps Firebird 4's default of requiring wire encryption. A
// client configured to refuse it is turned away before any login; the
// window's runs leave the client's own default and are served.
TEST_F(Firebird4WindowTest, AServerThatRequiresWireEncryptionIsServed)
{
    // Any WireCrypt line in the server's configuration would mean it no longer runs with Firebird
    // 4's default.
    std::ifstream serverConf(fs::path(server().root) / "firebird.conf");
    for (std::string line; std::getline(serverConf, line);)
        ASSERT_EQ(line.find("WireCrypt"), std::string::npos) << "the server's default is changed: " << line;

    // A copy of the client's configuration root that refuses encryption.
    const fs::path clientRoot = qEnvironmentVariable("FIREBIRD").toStdString();
    // The client's root comes from FIREBIRD, which main set through useFixtureServerConfiguration.
    ASSERT_TRUE(fs::exists(clientRoot / "firebird.conf")) << clientRoot;
    QTemporaryDir refusing;
    ASSERT_TRUE(refusing.isValid());
    const fs::path refusingRoot = refusing.path().toStdString();
    // Every entry except firebird.conf is linked into the new root. Existing links are recreated
    // pointing at the same target; other entries are linked by their path.
    for (const auto &entry : fs::directory_iterator(clientRoot))
        if (entry.path().filename() != "firebird.conf")
            fs::create_symlink(entry.is_symlink() ? fs::read_symlink(entry.path()) : entry.path(),
                               refusingRoot / entry.path().filename());
    std::ofstream(refusingRoot / "firebird.conf") << "WireCrypt = Disabled\n";
    const QByteArray ownRoot = qgetenv("FIREBIRD");
    // FIREBIRD is swapped only around this one run and restored immediately, before any assertion
    // below can return early with it still changed.
    qputenv("FIREBIRD", QByteArray::fromStdString(refusingRoot.string()));
    const auto refused = run();
    qputenv("FIREBIRD", ownRoot);
    ASSERT_EQ(refused.size(), 1);
    EXPECT_TRUE(refused[0].text.contains(QStringLiteral("Incompatible wire encryption levels")))
        << refused[0].text.toStdString();
    // The client is turned away before any login, so the dialog is never asked.
    EXPECT_TRUE(LoginDialog::takeAsked().isEmpty());

    LoginDialog::queueAnswer(ServiceCredentials{QStringLiteral("SYSDBA"), QString::fromStdString(server().password)});
    // With the client's own root back, the same window is served by the encryption-requiring
    // server.
    EXPECT_TRUE(run().isEmpty());
    EXPECT_EQ(logLines(m_form->Memo1),
              (QStringList{QString(), QStringLiteral("Start"), QStringLiteral("Koniec.")}));
}

} // namespace

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    ServerText::adoptProcessLocale();
    // Runs before any test touches the client library, because the library reads FIREBIRD when it
    // is first used.
    useFixtureServerConfiguration();
    WorkerProcess::setExecutable(QStringLiteral(NAPRAWA_EXECUTABLE));
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // The engine is shut down only after every test has run, once nothing uses it any more.
    testdb::shutdownEngine();
    return result;
}
