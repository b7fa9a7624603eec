/*
 * Checks the program's message box: MessageBox::build makes a box whose long text must wrap and
 * fit the primary screen without losing a character, short texts keep their lines with \r\n made
 * \n, Ctrl+C puts the whole text on the clipboard, and MessageBox::openBox reports the innermost
 * box still up. The show helper builds and exposes a real box and returns the geometry of the box
 * and of Qt's own label, which the width test compares with the screen and with the height the
 * label needs.
 */
#include "MessageBox.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "AppTestSupport.h"

namespace {

// The label's text may carry this character where the original has none; the width test removes it
// before comparing, so breaks put in that way count as the same text.
const QChar zeroWidthSpace(0x200B);

// A path of `length` characters: directories of ordinary length, or one long name.
QString longPath(int length, bool oneLongName)
{
    // Example: length 600 without the long name starts from these 9 characters, adds numbered
    // directories until it has at least 600, cuts to 596 and ends with .fdb, exactly 600; each
    // Polish letter is one QChar, so size counts it once.
    QString path = QStringLiteral("/srv/bazy");
    if (oneLongName) {
        // With oneLongName the path holds a single 250-character name with no slash inside it to
        // wrap at.
        path += QLatin1Char('/') + QString(250, QLatin1Char('x'));
    }
    for (int i = 1; path.size() < length; ++i)
        path += QStringLiteral("/księgowość_%1").arg(i);
    // The cut may fall inside a directory name; only the total length matters.
    path.truncate(length - 4);
    return path + QStringLiteral(".fdb");
}

struct Shown {
    QRect box;
    QRect label;
    QString labelText;
    int labelHeightNeeded;
};

Shown show(const QString &text)
{
    const auto box = MessageBox::build(nullptr, QMessageBox::Critical, QStringLiteral("naprawa"), text);
    box->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(box.get()));
    // qt_msgbox_label is the object name QMessageBox gives its text label.
    const auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
    if (!label) {
        ADD_FAILURE() << "no label";
        // Without the label the test fails here and returns a value-initialised Shown, so the
        // caller's checks still run on it.
        return {};
    }
    // heightForWidth at the label's own width is the height its wrapped text needs; the test
    // checks that the label got at least that much.
    return {box->frameGeometry(), label->geometry(), label->text(), label->heightForWidth(label->width())};
}

class MessageBoxWidthTest : public ::testing::TestWithParam<bool> {};

TEST_P(MessageBoxWidthTest, ALongPathWrapsAndTheBoxFitsTheScreen)
{
    const QString path = longPath(600, GetParam());
    ASSERT_EQ(path.size(), 600);
    const QString text = QStringLiteral("Nie znaleziono pliku:\n") + path +
                         QStringLiteral("\nSprawdź, czy ścieżka jest poprawna oraz czy plik i jego katalog "
                                        "istnieją.\n\nI/O error during \"open\" operation for file \"") +
                         path +
                         QStringLiteral("\"\nError while trying to open file\nNo such file or directory.");

    const Shown shown = show(text);
    const QRect screen = QApplication::primaryScreen()->availableGeometry();
    EXPECT_LE(shown.box.width(), screen.width());
    EXPECT_LE(shown.box.height(), screen.height());
    // All of the text is there and has the room it needs.
    QString plain = shown.labelText;
    plain.remove(zeroWidthSpace);
    EXPECT_EQ(plain, text);
    EXPECT_GE(shown.label.height(), shown.labelHeightNeeded);
    EXPECT_LE(shown.label.right(), shown.box.width());
}

INSTANTIATE_TEST_SUITE_P(Paths, MessageBoxWidthTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &p) {
                             return std::string(p.param ? "OneLongName" : "ManyDirectories");
                         });

TEST(MessageBox, ShortTextsAreShownAsTheyAre)
{
    const auto box = MessageBox::build(nullptr, QMessageBox::Critical, QStringLiteral("naprawa"),
                                       QStringLiteral("Plik /a/b.fdb\r\njest zajęty."));
    EXPECT_EQ(box->text(), QStringLiteral("Plik /a/b.fdb\njest zajęty."));
}

// As on the designed platform, Ctrl+C in a box copies its text, whole, so
// that a user can paste an error into a message to the administrator.
TEST(MessageBox, CtrlCCopiesTheWholeText)
{
    const QString text = QStringLiteral("Brak pliku programu /opt/naprawa/bin/naprawa. Zainstaluj ponownie "
                                        "pakiet naprawa.\n\n") +
                         longPath(120, true);
    // Cleared first, so that a text left on the clipboard from before cannot pass the check.
    QGuiApplication::clipboard()->clear();
    const auto box = MessageBox::build(nullptr, QMessageBox::Critical, QStringLiteral("naprawa"), text);
    box->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box.get()));
    QTest::keyClick(box.get(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), text);
}

// What a box still up says, for a program that has to end without a user.
TEST(MessageBox, KnowsTheBoxesThatAreUpInnermostFirst)
{
    EXPECT_FALSE(MessageBox::openBox().has_value());
    QStringList seen;
    QTimer answer;
    // Every 10 ms once started, this answers whatever QMessageBox is modal, after noting what
    // openBox says at that moment; value_or turns a missing box into an empty text instead of a
    // throw.
    QObject::connect(&answer, &QTimer::timeout, [&seen] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            seen << MessageBox::openBox().value_or(MessageBox::Shown{}).text;
            box->button(QMessageBox::Ok)->click();
        }
    });
    // A second box comes up while the first one waits.
    QTimer::singleShot(0, qApp, [&answer] {
        answer.start(10);
        MessageBox::show(nullptr, QMessageBox::Information, QStringLiteral("naprawa"), QStringLiteral("druga"));
    });
    MessageBox::show(nullptr, QMessageBox::Critical, QStringLiteral("naprawa"), QStringLiteral("pierwsza"));
    answer.stop();
    EXPECT_EQ(seen, (QStringList{QStringLiteral("druga"), QStringLiteral("pierwsza")}));
    EXPECT_FALSE(MessageBox::openBox().has_value());
}

} // namespace
