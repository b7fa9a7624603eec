#include "LogView.h"

#include <cstdlib>
#include <memory>

#include <QApplication>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "Form1.h"
#include "MessageBox.h"

namespace {

// The message log of a shown window, fed as a run feeds it.
class LogViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        MessageBox::setRecording(true);
        m_form = std::make_unique<TForm1>(m_dir.path());
        m_form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_form.get()));
        m_log = m_form->Memo1;
    }
    void TearDown() override
    {
        m_form.reset();
        MessageBox::setRecording(false);
    }

    // Adds lines "<prefix> 0" … as a run does and waits until all are in.
    void addLines(const QString &prefix, int count)
    {
        const qsizetype before = logLines(m_log).size();
        for (int i = 0; i < count; ++i)
            m_form->addLogLine(prefix + QLatin1Char(' ') + QString::number(i));
        ASSERT_TRUE(QTest::qWaitFor([&] { return logLines(m_log).size() == before + count; }, 5000));
    }

    // Whether the whole of line `number` (0: the first) lies in the visible area.
    bool lineInSight(int number) const
    {
        const QTextBlock block = m_log->document()->findBlockByNumber(number);
        if (!block.isValid())
            return false;
        QTextCursor cursor(block);
        const QRect top = m_log->cursorRect(cursor);
        cursor.movePosition(QTextCursor::EndOfBlock);
        const QRect bottom = m_log->cursorRect(cursor);
        return m_log->viewport()->rect().contains(top) && m_log->viewport()->rect().contains(bottom);
    }

    int topLine() const { return m_log->cursorForPosition(QPoint(4, 4)).blockNumber(); }

    // Turns the mouse wheel by `notches`, away from the user (up) when positive.
    void wheel(int notches)
    {
        const QPoint at(20, 20);
        for (int i = 0; i < std::abs(notches); ++i) {
            QWheelEvent event(at, m_log->viewport()->mapToGlobal(at), QPoint(),
                              QPoint(0, notches > 0 ? 120 : -120), Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
            QApplication::sendEvent(m_log->viewport(), &event);
        }
    }

    QTemporaryDir m_dir;
    std::unique_ptr<TForm1> m_form;
    QPlainTextEdit *m_log = nullptr;
};

TEST_F(LogViewTest, TheNewestLineStaysInSightAsLinesArrive)
{
    for (int round = 1; round <= 3; ++round) {
        addLines(QStringLiteral("wiersz"), 60);
        const int newest = int(logLines(m_log).size()) - 1;
        EXPECT_EQ(logLines(m_log).back(), QStringLiteral("wiersz 59"));
        EXPECT_TRUE(lineInSight(newest)) << "round " << round;
        EXPECT_FALSE(lineInSight(1)) << "round " << round;
    }
}

TEST_F(LogViewTest, AViewScrolledUpStaysWhereTheUserPutIt)
{
    addLines(QStringLiteral("pierwsze"), 100);
    // The user reads with the text cursor at the end, where new text arrives.
    QTextCursor end(m_log->document());
    end.movePosition(QTextCursor::End);
    m_log->setTextCursor(end);
    wheel(5);
    const int top = topLine();
    ASSERT_LT(top, 90);
    ASSERT_FALSE(lineInSight(100));

    addLines(QStringLiteral("drugie"), 50);
    QCoreApplication::processEvents();
    EXPECT_EQ(topLine(), top);
    EXPECT_FALSE(lineInSight(150));

    // Back at the end, the view follows again.
    wheel(-200);
    ASSERT_TRUE(lineInSight(150));
    addLines(QStringLiteral("trzecie"), 20);
    QCoreApplication::processEvents();
    EXPECT_TRUE(lineInSight(170));
}

TEST_F(LogViewTest, TextTypedOnTheLastLineIsNotJoinedToTheNextLine)
{
    m_form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(m_form.get()));
    m_log->setFocus();
    QTest::keyClick(m_log, Qt::Key_End, Qt::ControlModifier);
    QTest::keyClicks(m_log, QStringLiteral("abc"));
    ASSERT_EQ(logLines(m_log), (QStringList{QString(), QStringLiteral("abc")}));

    m_form->addLogLine(QStringLiteral("Start"));
    m_form->addLogLine(QStringLiteral("Koniec."));
    ASSERT_TRUE(QTest::qWaitFor([&] { return logLines(m_log).size() == 4; }, 5000));
    EXPECT_EQ(logLines(m_log), (QStringList{QString(), QStringLiteral("abc"), QStringLiteral("Start"),
                                            QStringLiteral("Koniec.")}));

    // Typing goes on at the end, on a line of its own again.
    QTest::keyClicks(m_log, QStringLiteral("x"));
    m_form->addLogLine(QStringLiteral("Start"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return logLines(m_log).size() == 6; }, 5000));
    EXPECT_EQ(logLines(m_log).mid(4), (QStringList{QStringLiteral("x"), QStringLiteral("Start")}));
}

} // namespace
