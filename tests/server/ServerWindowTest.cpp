// The window with a server setting, against the fixture's real server.

#include "Form1.h"

#include <filesystem>
#include <fstream>
#include <memory>

#include <QApplication>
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
        if (!server().skip.empty())
            GTEST_SKIP() << server().skip;
        ASSERT_TRUE(m_exe.isValid());
        qunsetenv("ISC_USER");
        qunsetenv("ISC_PASSWORD");
        testdb::setServerPassword(server().password);
        m_dir = makeServerDirectory(server(), "window-");
        m_db = m_dir / "analizy.fdb";
        createServerDatabase(server(), m_db, 300);
        std::ofstream(m_exe.filePath(QStringLiteral("mevix.ini")).toStdString())
            << "[database]\nfile=" << m_db.string() << "\nserver=" << server().setting().toStdString()
            << "\npassword=zle-haslo\n";
        (void)LoginDialog::takeAsked();
        MessageBox::setRecording(true);
        m_form = std::make_unique<TForm1>(m_exe.path());
        m_form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_form.get()));
    }
    void TearDown() override
    {
        m_form.reset();
        MessageBox::setRecording(false);
        std::error_code ignored;
        if (!m_dir.empty())
            fs::remove_all(m_dir, ignored);
    }

    static const TestServer &server() { return fixtureServer(); }

    QList<MessageBox::Shown> run()
    {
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

    EXPECT_TRUE(run().isEmpty());
    EXPECT_EQ(logLines(m_form->Memo1),
              (QStringList{QString(), QStringLiteral("Start"), QStringLiteral("Koniec.")}));
    const auto asked = LoginDialog::takeAsked();
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0].server, server().setting());
    EXPECT_EQ(asked[0].user, QStringLiteral("SYSDBA"));

    EXPECT_TRUE(run().isEmpty());
    EXPECT_TRUE(LoginDialog::takeAsked().isEmpty());
    EXPECT_EQ(logLines(m_form->Memo1).size(), 5);
    EXPECT_FALSE(m_form->Memo1->toPlainText().contains(password));
    EXPECT_FALSE(m_form->Memo1->toPlainText().contains(QStringLiteral("zle-haslo")));
    EXPECT_EQ(testdb::read(server().remote(m_db.string())).rows, 300);
}

TEST_F(ServerWindowTest, GivingUpTheLoginShowsTheServersRefusal)
{
    LoginDialog::queueAnswer(std::nullopt);

    const auto boxes = run();

    ASSERT_EQ(boxes.size(), 1);
    EXPECT_TRUE(boxes[0].text.contains(QStringLiteral("user name and password")))
        << boxes[0].text.toStdString();
    EXPECT_FALSE(boxes[0].text.contains(QStringLiteral("zle-haslo")));
    EXPECT_EQ(LoginDialog::takeAsked().size(), 1);
    EXPECT_EQ(logLines(m_form->Memo1), QStringList{QString()});
    EXPECT_TRUE(m_form->Button1->isEnabled());
}

} // namespace

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    ServerText::adoptProcessLocale();
    useFixtureServerConfiguration();
    WorkerProcess::setExecutable(QStringLiteral(NAPRAWA_EXECUTABLE));
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    testdb::shutdownEngine();
    return result;
}
