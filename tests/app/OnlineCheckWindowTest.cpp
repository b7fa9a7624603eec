// The online check from the window: the item beside "Statystyka" in the
// edit's menu, its lines in the log, an error box only when it found errors.
#include "Form1.h"

#include <signal.h>

#include <filesystem>
#include <memory>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "FilenameEdit.h"
#include "MessageBox.h"
#include "TestDatabase.h"

namespace {

class OnlineCheckWindowTest : public ::testing::Test {
protected:
    // Each test gets its own directory, a TMPDIR inside it, recorded boxes, and a database with
    // tables T and FAKTURY whose path is put in the window's edit.
    void SetUp() override
    {
        m_dir = testdb::makeTempDir("naprawa-online-window-");
        // A null QByteArray means TMPDIR was unset, and TearDown then unsets it again instead of
        // leaving it empty.
        m_oldTmp = qgetenv("TMPDIR");
        std::filesystem::create_directory(m_dir + "/tmp");
        qputenv("TMPDIR", QByteArray::fromStdString(m_dir + "/tmp"));
        // From here boxes are recorded, and takeRecorded hands them to the tests.
        MessageBox::setRecording(true);
        m_form = std::make_unique<TForm1>(QString::fromStdString(m_dir));
        m_form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_form.get()));
        m_db = m_dir + "/baza.gdb";
        testdb::create(m_db, 2000);
        testdb::execute(m_db, "CREATE TABLE FAKTURY (ID INTEGER NOT NULL PRIMARY KEY)");
        m_form->fned->setText(QString::fromStdString(m_db));
    }
    void TearDown() override
    {
        // A run that a failed test left going is killed before its window is destroyed.
        if (m_form && m_form->runInProgress())
            ::kill(m_form->worker().processId(), SIGKILL);
        m_form.reset();
        MessageBox::setRecording(false);
        if (m_oldTmp.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", m_oldTmp);
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing in TearDown.
        std::filesystem::remove_all(m_dir, ignored);
    }

    QList<MessageBox::Shown> check()
    {
        // Triggering starts the run at once, so runInProgress is already true on the next line.
        m_form->OnlineCheck1->trigger();
        EXPECT_TRUE(m_form->runInProgress());
        // The menu's items are off while it runs, as the run button is.
        EXPECT_FALSE(m_form->OnlineCheck1->isEnabled());
        EXPECT_FALSE(m_form->Statystyka1->isEnabled());
        // Up to ten minutes for the check to end.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !m_form->runInProgress(); }, 600000));
        // Lets the window handle the end of the run, its log lines and boxes, before they are
        // read.
        QCoreApplication::processEvents();
        EXPECT_TRUE(m_form->OnlineCheck1->isEnabled());
        // takeRecorded also empties the record: the check after a cancelled run sees only its own
        // boxes.
        return MessageBox::takeRecorded();
    }

    std::string m_dir;
    std::string m_db;
    QByteArray m_oldTmp;
    std::unique_ptr<TForm1> m_form;
};

TEST_F(OnlineCheckWindowTest, TheItemSitsBesideStatystykaAndTheDesignedControlsStayWhereTheyWere)
{
    const QList<QAction *> items = m_form->PopupMenu1->actions();
    // Exactly two items, in this order, and nothing else in the menu.
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items.at(0), m_form->Statystyka1);
    EXPECT_EQ(items.at(1), m_form->OnlineCheck1);
    EXPECT_EQ(m_form->OnlineCheck1->text(), QStringLiteral("Sprawdzanie w trakcie pracy"));
}

TEST_F(OnlineCheckWindowTest, ASoundDatabaseLogsOneLinePerTableAndShowsNoBox)
{
    // No box at all for a sound database, and each of the two tables gets its own clean line.
    EXPECT_TRUE(check().isEmpty());
    const QStringList lines = logLines(m_form->Memo1);
    EXPECT_TRUE(lines.contains(QStringLiteral("Tabela T: sprawdzona, bez błędów."))) << lines.join(u'|').toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("Tabela FAKTURY: sprawdzona, bez błędów.")))
        << lines.join(u'|').toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("Nie znaleziono błędów: nic nie trzeba robić.")));
    EXPECT_EQ(lines.back(), QStringLiteral("Koniec."));
}

TEST_F(OnlineCheckWindowTest, ErrorsFoundComeUpInTheErrorBoxWithTheAdvice)
{
    // Only table T is damaged; FAKTURY is still checked and reported clean, so one table's errors
    // do not end the check.
    testdb::damageTableData(m_db, "T");
    const auto shown = check();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].icon, QMessageBox::Critical);
    EXPECT_TRUE(shown[0].text.contains(QStringLiteral("Znaleziono błędy w bazie"))) << shown[0].text.toStdString();
    const QStringList lines = logLines(m_form->Memo1);
    // filter keeps the lines that contain the phrase: T is reported exactly once.
    EXPECT_TRUE(lines.filter(QStringLiteral("Tabela T: znalezione błędy")).size() == 1)
        << lines.join(u'|').toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("Tabela FAKTURY: sprawdzona, bez błędów.")));
}

TEST_F(OnlineCheckWindowTest, PrzerwijEndsTheCheckAtOnce)
{
    m_form->OnlineCheck1->trigger();
    ASSERT_TRUE(m_form->runInProgress());
    // Escape on the window while the check runs is what stops it here.
    QTest::keyClick(m_form.get(), Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_form->runInProgress(); }, 60000));
    QCoreApplication::processEvents();
    const auto shown = MessageBox::takeRecorded();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].icon, QMessageBox::Warning);
    EXPECT_TRUE(shown[0].text.contains(QStringLiteral("przerwano na żądanie"))) << shown[0].text.toStdString();
    // A stopped check ends the log with Przerwano. instead of Koniec. and shows a warning, not an
    // error.
    EXPECT_EQ(logLines(m_form->Memo1).back(), QStringLiteral("Przerwano."));
    // The file is as it was and can be checked again.
    EXPECT_TRUE(check().isEmpty());
}

// Shuts the embedded engine down once, after every test of the program has run.
class EngineShutdown : public ::testing::Environment {
public:
    void TearDown() override { testdb::shutdownEngine(); }
};
// Registered during static initialisation; gtest takes ownership of the environment and calls its
// TearDown after all tests.
const auto *const engineShutdown = ::testing::AddGlobalTestEnvironment(new EngineShutdown);

} // namespace
