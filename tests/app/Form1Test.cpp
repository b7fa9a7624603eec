/*
 * Tests the main window TForm1. It is built with a temporary directory as its program directory,
 * where it looks for mevix.ini and derives its default "baza/analizy.gdb" path. Message boxes are
 * recorded for every test instead of shown, and TearDown kills any worker a failed test left
 * running. The tests cover layout, fonts, the settings file and a path given at start, the flip
 * panel, tab order, keys, menus and hints. They also cover runs: those on a missing file end in
 * one recorded box. Those whose worker stops itself through SelfStoppingWorker are ended by
 * cancelling or by closing the window twice.
 */
#include "Form1.h"

#include <signal.h>

#include <functional>
#include <memory>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGroupBox>
#include <QHelpEvent>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QToolTip>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "FileDialog.h"
#include "FilenameEdit.h"
#include "FlipPanel.h"
#include "Fonts.h"
#include "MessageBox.h"
#include "RunProgressPanel.h"

namespace {

class Form1Test : public ::testing::Test {
protected:
    // Recording is on before the form is built, so a box from construction onward is recorded and
    // not shown. StartsWithTheDesignedStates can then check that none came up.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        MessageBox::setRecording(true);
        m_form = std::make_unique<TForm1>(m_dir.path());
    }
    // The worker is killed before the form is destroyed, and recording stays on until after the
    // reset, so boxes shown during destruction are still recorded.
    void TearDown() override
    {
        // A worker a failed test left hanging would hold the test's output open.
        if (m_form->runInProgress())
            ::kill(m_form->worker().processId(), SIGKILL);
        m_form.reset();
        MessageBox::setRecording(false);
    }

    void showAndActivate()
    {
        m_form->show();
        m_form->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(m_form.get()));
    }

    void clickHeader(Qt::MouseButton button = Qt::LeftButton)
    {
        // y 9 is inside the 18-pixel header of the collapsed panel (see its geometry in the
        // controls table). x 200 lies well inside its 497-pixel width.
        QTest::mouseClick(m_form->NxFlipPanel1, button, {}, QPoint(200, 9));
    }

    template <typename T = QWidget> T *child(const char *name)
    {
        // Looks a control up by its object name, as the designed form named it. It gives null when
        // there is none.
        return m_form->findChild<T *>(QLatin1String(name));
    }

    QTemporaryDir m_dir;
    std::unique_ptr<TForm1> m_form;
};

struct Control {
    const char *name;
    const char *parent;
    QRect geometry;
    QString caption;
};

// The visible caption for each kind of control in the table. Edits and the log get an empty
// string, which matches their empty captions.
QString captionOf(QWidget *widget)
{
    if (auto *button = qobject_cast<QAbstractButton *>(widget))
        return button->text();
    if (auto *label = qobject_cast<QLabel *>(widget))
        return label->text();
    if (auto *group = qobject_cast<QGroupBox *>(widget))
        return group->title();
    if (auto *panel = qobject_cast<TNxFlipPanel *>(widget))
        return panel->caption();
    return {};
}

TEST_F(Form1Test, ControlsHaveTheirNamesPlacesSizesAndCaptions)
{
    // Each control's place and size within its designed parent. GroupBox1 sits inside NxFlipPanel1
    // at y 18, just below the panel's 18-pixel header. The six boxes sit inside GroupBox1.
    const Control controls[] = {
        {"Label1", "Form1", {24, 16, 67, 14}, QStringLiteral("Baza danych")},
        {"fned", "Form1", {24, 34, 497, 22}, QString()},
        {"Button1", "Form1", {24, 86, 282, 35}, QStringLiteral("Uruchom testowanie/naprawę bazy danych")},
        {"Button2", "Form1", {376, 84, 145, 38}, QStringLiteral("Przepakuj")},
        {"Label2", "Form1", {24, 232, 67, 14}, QStringLiteral("Komunikaty:")},
        {"Memo1", "Form1", {24, 135, 497, 138}, QString()},
        {"NxFlipPanel1", "Form1", {24, 302, 497, 18}, QStringLiteral("Zaawansowane")},
        {"GroupBox1", "NxFlipPanel1", {0, 18, 497, 73}, QStringLiteral("Opcje")},
        {"c", "GroupBox1", {8, 16, 97, 17}, QStringLiteral("Sprawdzaj")},
        {"ig", "GroupBox1", {185, 46, 129, 17}, QStringLiteral("Ignoruj sumy kontrolne")},
        {"m", "GroupBox1", {185, 20, 97, 17}, QStringLiteral("Naprawiaj ")},
        {"v", "GroupBox1", {352, 20, 97, 17}, QStringLiteral("Walidacja")},
        {"f", "GroupBox1", {352, 46, 97, 17}, QStringLiteral("Pełna walidacja")},
        {"l", "GroupBox1", {8, 46, 153, 17}, QStringLiteral("Zawieszone transakcje")},
    };
    EXPECT_EQ(m_form->objectName(), QStringLiteral("Form1"));
    EXPECT_EQ(m_form->windowTitle(), QStringLiteral("Naprawa i testowanie bazy Firebird"));
    EXPECT_EQ(m_form->size(), QSize(539, 425));
    for (const Control &control : controls) {
        SCOPED_TRACE(control.name);
        QWidget *widget = child(control.name);
        ASSERT_NE(widget, nullptr);
        EXPECT_EQ(widget->parentWidget()->objectName(), QLatin1String(control.parent));
        EXPECT_EQ(captionOf(widget), control.caption);
        // Check boxes keep their position and height. Their width may only grow, and only to fit
        // the caption. A box designed 97 wide whose caption needs 110 must be exactly 110, while
        // one whose caption needs 80 stays 97. Either way it must still end inside GroupBox1.
        if (auto *box = qobject_cast<QCheckBox *>(widget)) {
            // Boxes keep their places and grow only as far as their captions need.
            EXPECT_EQ(box->pos(), control.geometry.topLeft());
            EXPECT_EQ(box->height(), control.geometry.height());
            EXPECT_GE(box->width(), control.geometry.width());
            EXPECT_GE(box->width(), box->sizeHint().width());
            if (box->width() > control.geometry.width()) {
                EXPECT_EQ(box->width(), box->sizeHint().width());
            }
            EXPECT_LE(box->x() + box->width(), m_form->GroupBox1->width());
        } else {
            EXPECT_EQ(widget->geometry(), control.geometry);
        }
    }
    EXPECT_NE(child<QMenu>("PopupMenu1"), nullptr);
    EXPECT_NE(child<QMenu>("PopupMenu2"), nullptr);
    EXPECT_NE(child<QAction>("Statystyka1"), nullptr);
    EXPECT_NE(child<QAction>("Informacje1"), nullptr);
}

// The repack button is hidden, the panel is collapsed, and the log holds one empty line. The edit
// shows the default path under the program directory and has focus. Only ig and m are checked, the
// same pair CommandLine::parse uses when no flag is given.
TEST_F(Form1Test, StartsWithTheDesignedStates)
{
    showAndActivate();
    EXPECT_TRUE(m_form->Button2->isHidden());
    EXPECT_FALSE(m_form->NxFlipPanel1->expanded());
    EXPECT_EQ(logLines(m_form->Memo1), QStringList{QString()});
    EXPECT_EQ(m_form->fned->text(), m_dir.path() + QStringLiteral("/baza/analizy.gdb"));
    EXPECT_EQ(QApplication::focusWidget(), m_form->fned);

    const std::pair<QCheckBox *, bool> boxes[] = {{m_form->c, false}, {m_form->ig, true}, {m_form->m, true},
                                                  {m_form->v, false}, {m_form->f, false}, {m_form->l, false}};
    for (const auto &[box, checked] : boxes)
        EXPECT_EQ(box->isChecked(), checked) << box->objectName().toStdString();
    EXPECT_TRUE(MessageBox::takeRecorded().isEmpty());
}

TEST_F(Form1Test, FontsAndColours)
{
    // The sizes are in pixels. The log's background is a fixed colour, and the window's colour is
    // the buttons' colour.
    EXPECT_EQ(m_form->font().pixelSize(), 12);
    EXPECT_EQ(m_form->Memo1->font().pixelSize(), 11);
    EXPECT_EQ(m_form->Memo1->palette().color(QPalette::Base), QColor(0xF1, 0xF1, 0xE2));
    EXPECT_EQ(m_form->palette().color(QPalette::Window), m_form->palette().color(QPalette::Button));
    // The faces actually used can write Polish.
    EXPECT_TRUE(Fonts::hasPolishLetters(QFontInfo(m_form->Button1->font()).family()));
    EXPECT_TRUE(Fonts::hasPolishLetters(QFontInfo(m_form->Memo1->font()).family()));
    // With fonts-wine and fonts-liberation installed, these are the faces.
    if (QFile::exists(QStringLiteral("/usr/share/wine/fonts/tahoma.ttf"))) {
        EXPECT_EQ(QFontInfo(m_form->Button1->font()).family(), QStringLiteral("Tahoma"));
    }
    if (!QFontDatabase::hasFamily(QStringLiteral("Courier New")) &&
        QFontDatabase::hasFamily(QStringLiteral("Liberation Mono"))) {
        EXPECT_EQ(QFontInfo(m_form->Memo1->font()).family(), QStringLiteral("Liberation Mono"));
    }
    // Buttons and boxes take the window's font, not one of their own.
    EXPECT_EQ(m_form->Button1->font(), m_form->font());
    EXPECT_EQ(m_form->c->font(), m_form->font());
}

// The value has blanks around "=" and a trailing blank. The edit gets it without the outer blanks,
// with its inner blank and backslashes unchanged.
TEST_F(Form1Test, SettingsFileFillsTheEditAsItStands)
{
    QFile ini(m_dir.path() + QStringLiteral("/mevix.ini"));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[database]\nfile = D:\\bazy firmy\\analizy.gdb \n");
    ini.close();
    TForm1 form(m_dir.path());
    EXPECT_EQ(form.fned->text(), QStringLiteral("D:\\bazy firmy\\analizy.gdb"));
}

// `naprawa PATH` (the desktop entry's %f): the path given wins over the settings file.
TEST_F(Form1Test, APasswordOthersMayReadInTheSettingsFileIsWarnedOfInTheLog)
{
    const QString ini = m_dir.filePath(QStringLiteral("mevix.ini"));
    QFile file(ini);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[database]\npassword=tajne\n");
    file.close();
    // Being readable by others is what triggers the warning. It becomes the log's second line,
    // after the initial empty one, and never shows the password itself.
    ASSERT_TRUE(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));

    // The check happens when the form is built, so a new form is made each time the permissions
    // change.
    m_form = std::make_unique<TForm1>(m_dir.path());
    const QStringList lines = logLines(m_form->Memo1);
    ASSERT_EQ(lines.size(), 2) << lines.join(u'|').toStdString();
    EXPECT_EQ(lines[0], QString());
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("Uwaga: plik ustawień ") + ini)) << lines[1].toStdString();
    EXPECT_FALSE(lines[1].contains(QStringLiteral("tajne")));

    // Only the owner may read it: nothing to warn of.
    ASSERT_TRUE(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    m_form = std::make_unique<TForm1>(m_dir.path());
    EXPECT_EQ(logLines(m_form->Memo1), QStringList{QString()});
}

TEST_F(Form1Test, APathGivenAtStartFillsTheEditInsteadOfTheSettingsFile)
{
    QFile ini(m_dir.path() + QStringLiteral("/mevix.ini"));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[database]\nfile=/srv/z-ustawien.gdb\n");
    ini.close();
    // The third constructor argument is the path given at start. It fills the edit, and the
    // settings file's entry is ignored.
    TForm1 form(m_dir.path(), nullptr, QStringLiteral("/srv/moje bazy/dana.fdb"));
    EXPECT_EQ(form.fned->text(), QStringLiteral("/srv/moje bazy/dana.fdb"));
}

TEST_F(Form1Test, PanelTogglesOnALeftButtonReleaseInItsHeader)
{
    showAndActivate();
    const QRect memo = m_form->Memo1->geometry();
    m_form->m->setChecked(false);
    m_form->v->setChecked(true);

    // Expanding changes only the panel's height and shows the group box. The log's geometry and
    // the window's size stay the same, and the states of the boxes are kept.
    clickHeader();
    EXPECT_TRUE(m_form->NxFlipPanel1->expanded());
    EXPECT_EQ(m_form->NxFlipPanel1->geometry(), QRect(24, 302, 497, 99));
    EXPECT_TRUE(m_form->GroupBox1->isVisible());
    EXPECT_TRUE(m_form->c->isVisible());

    // Neither a right click in the header nor a left one on the body toggles it.
    clickHeader(Qt::RightButton);
    EXPECT_TRUE(m_form->NxFlipPanel1->expanded());
    // (250, 60) lies on the group box, below the header, so this click is on the panel's body.
    QTest::mouseClick(m_form->GroupBox1, Qt::LeftButton, {}, QPoint(250, 60));
    EXPECT_TRUE(m_form->NxFlipPanel1->expanded());

    clickHeader();
    EXPECT_FALSE(m_form->NxFlipPanel1->expanded());
    EXPECT_EQ(m_form->NxFlipPanel1->geometry(), QRect(24, 302, 497, 18));
    EXPECT_FALSE(m_form->GroupBox1->isVisible());
    EXPECT_FALSE(m_form->m->isChecked());
    EXPECT_TRUE(m_form->v->isChecked());
    EXPECT_EQ(m_form->Memo1->geometry(), memo);
    EXPECT_EQ(m_form->size(), QSize(539, 425));
}

TEST_F(Form1Test, PanelRemembersItsHeightWhenCollapsing)
{
    // The height is set while the panel is expanded. Collapsing and expanding again must bring
    // back 120, not the designed 99.
    clickHeader();
    m_form->NxFlipPanel1->resize(497, 120);
    clickHeader();
    clickHeader();
    EXPECT_EQ(m_form->NxFlipPanel1->height(), 120);
}

TEST_F(Form1Test, TabOrderRunsFromTheEditThroughTheLogAndButtonToTheBoxes)
{
    showAndActivate();
    // Expanded first, because hidden boxes cannot take focus and the tab chain would skip them.
    clickHeader();
    EXPECT_EQ(QApplication::focusWidget(), m_form->fned);
    const QWidget *expected[] = {m_form->Memo1, m_form->Button1, m_form->c, m_form->ig,
                                 m_form->m,     m_form->v,       m_form->f, m_form->l};
    for (const QWidget *next : expected) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), next) << next->objectName().toStdString();
    }
}

class KeyOnTheRunButtonTest : public Form1Test, public ::testing::WithParamInterface<Qt::Key> {};

TEST_P(KeyOnTheRunButtonTest, PressesTheFocusedButtonAndTheRunStarts)
{
    // The file does not exist, so the run this starts ends quickly on its own.
    const QString missing = m_dir.path() + QStringLiteral("/brak.gdb");
    m_form->fned->setText(missing);
    showAndActivate();
    ASSERT_EQ(QApplication::focusWidget(), m_form->fned);
    // Two Tabs from the edit go through the log to Button1, following the tab order checked above.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), m_form->Button1);

    int clicks = 0;
    QObject::connect(m_form->Button1, &QPushButton::clicked, m_form.get(), [&] { ++clicks; });
    QTest::keyClick(m_form->Button1, GetParam());
    EXPECT_EQ(clicks, 1);
    // The run has started; what it finds is not this test's (TearDown ends its worker).
    EXPECT_TRUE(m_form->runInProgress());
}

// The name generator gives each key a readable test name instead of its numeric value.
INSTANTIATE_TEST_SUITE_P(Keys, KeyOnTheRunButtonTest, ::testing::Values(Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space),
                         [](const auto &param) {
                             return std::string(param.param == Qt::Key_Return  ? "Return"
                                                : param.param == Qt::Key_Enter ? "Enter"
                                                                               : "Space");
                         });

// F1 opens the same box from the edit, the log, the button and a box inside the expanded panel.
// Its lines are separated by "\r" alone: six of them, the fifth empty, with no "\n" anywhere.
TEST_F(Form1Test, F1OpensTheInformationBoxWhereverTheFocusIs)
{
    showAndActivate();
    clickHeader();
    for (QWidget *focus : {static_cast<QWidget *>(m_form->fned), static_cast<QWidget *>(m_form->Memo1),
                           static_cast<QWidget *>(m_form->Button1), static_cast<QWidget *>(m_form->ig)}) {
        SCOPED_TRACE(focus->objectName().toStdString());
        focus->setFocus();
        ASSERT_TRUE(QTest::qWaitFor([&] { return focus->hasFocus(); }, 2000));
        QTest::keyClick(focus, Qt::Key_F1);
        const auto shown = MessageBox::takeRecorded();
        ASSERT_EQ(shown.size(), 1);
        EXPECT_EQ(shown[0].icon, QMessageBox::NoIcon);
        EXPECT_EQ(shown[0].title, QStringLiteral("Informacje"));
        const QStringList lines = shown[0].text.split(QLatin1Char('\r'));
        ASSERT_EQ(lines.size(), 6);
        EXPECT_EQ(lines[0], QStringLiteral("Program służy do naprawy baz Firebird/InterBase"));
        EXPECT_EQ(lines[1],
                  QStringLiteral("Jeżeli nie ma błędów to program nie wyświetli żadnych komunikatów."));
        EXPECT_EQ(lines[4], QString());
        EXPECT_FALSE(shown[0].text.contains(QLatin1Char('\n')));
    }
    // The log is untouched by the box.
    EXPECT_EQ(logLines(m_form->Memo1), QStringList{QString()});
}

TEST_F(Form1Test, EditPopupMenuOffersStatystykaThenTheOnlineCheckAndNothingElse)
{
    showAndActivate();
    // The context-menu event is sent straight to the edit. The menu opens asynchronously, so the
    // test waits until it is visible.
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(10, 10),
                            m_form->fned->mapToGlobal(QPoint(10, 10)));
    QApplication::sendEvent(m_form->fned, &event);
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_form->PopupMenu1->isVisible(); }, 2000));
    const auto actions = m_form->PopupMenu1->actions();
    ASSERT_EQ(actions.size(), 2);
    EXPECT_EQ(actions[0]->text(), QStringLiteral("Statystyka"));
    EXPECT_TRUE(actions[0]->shortcut().isEmpty());
    EXPECT_EQ(actions[1]->text(), QStringLiteral("Sprawdzanie w trakcie pracy"));
    EXPECT_TRUE(actions[1]->shortcut().isEmpty());
    // No other menu (such as the edit's standard one) came up.
    for (QWidget *top : QApplication::topLevelWidgets()) {
        if (qobject_cast<QMenu *>(top) && top != m_form->PopupMenu1) {
            EXPECT_FALSE(top->isVisible());
        }
    }
    m_form->PopupMenu1->close();
}

TEST_F(Form1Test, WindowPopupMenuHoldsInformacjeOnF1)
{
    showAndActivate();
    // A context menu over Button1 brings up the window's menu, not the edit's.
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5),
                            m_form->Button1->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(m_form->Button1, &event);
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_form->PopupMenu2->isVisible(); }, 2000));
    const auto actions = m_form->PopupMenu2->actions();
    ASSERT_EQ(actions.size(), 1);
    EXPECT_EQ(actions[0]->text(), QStringLiteral("Informacje"));
    EXPECT_EQ(actions[0]->shortcut(), QKeySequence(Qt::Key_F1));
    m_form->PopupMenu2->close();
}

TEST_F(Form1Test, HintsOnlyWhereTheyBelong)
{
    showAndActivate();
    clickHeader();
    // One hint is shared by the group box and four of its boxes. c and l have hints of their own,
    // and the remaining controls, the window included, have none.
    const QString group = QStringLiteral("Uwaga: nie wszystkie kombinacje opcji działają");
    const std::pair<QWidget *, QString> cases[] = {
        {m_form->c, QStringLiteral("Testuj bazę danych")},
        {m_form->l, QStringLiteral("Listuj zawieszone transakcje ( limbo transactions)")},
        {m_form->ig, group},
        {m_form->m, group},
        {m_form->v, group},
        {m_form->f, group},
        {m_form->GroupBox1, group},
        {m_form->fned, QString()},
        {m_form->Memo1, QString()},
        {m_form->Button1, QString()},
        {m_form->Label1, QString()},
        {m_form->NxFlipPanel1, QString()},
        {m_form.get(), QString()},
    };
    for (const auto &[widget, hint] : cases) {
        SCOPED_TRACE(widget->objectName().toStdString());
        // The previous tooltip is hidden and the test waits until it is gone, so a hint left over
        // from one control is not credited to the next.
        QToolTip::hideText();
        ASSERT_TRUE(QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 2000));
        const QPoint pos(3, 3);
        QHelpEvent event(QEvent::ToolTip, pos, widget->mapToGlobal(pos));
        QApplication::sendEvent(widget, &event);
        // An empty string stands for no visible tooltip, so controls without a hint compare equal
        // to their empty expectation.
        EXPECT_EQ(QToolTip::isVisible() ? QToolTip::text() : QString(), hint);
    }
    QToolTip::hideText();
}

TEST_F(Form1Test, HiddenButtonAndStatystykaBothStartTheRepackRun)
{
    const QString missing = m_dir.path() + QStringLiteral("/brak.gdb");
    m_form->fned->setText(missing);
    // click() works on a hidden button, so both the hidden Button2 and the Statystyka action are
    // tried.
    for (const auto &start : {std::function<void()>([&] { m_form->Button2->click(); }),
                              std::function<void()>([&] { m_form->Statystyka1->trigger(); })}) {
        start();
        EXPECT_TRUE(m_form->runInProgress());
        // The run ends on its own within ten seconds, after exactly one Critical box. Its text
        // gives the Polish advice and then, after an empty line, the server's message. The log is
        // left untouched.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !m_form->runInProgress(); }, 10000));
        // The run measures the missing file first and stops there.
        const auto shown = MessageBox::takeRecorded();
        ASSERT_EQ(shown.size(), 1);
        EXPECT_EQ(shown[0].text,
                  QStringLiteral("Nie znaleziono pliku:\n") + missing +
                      QStringLiteral("\nSprawdź, czy ścieżka jest poprawna oraz czy plik i jego "
                                     "katalog istnieją.\n\nThe specified file was not found."));
        EXPECT_EQ(shown[0].icon, QMessageBox::Critical);
    }
    EXPECT_EQ(logLines(m_form->Memo1), QStringList{QString()});
}

// This TitleCase is separate from the one in ErrorBoxTest, since each sits in the anonymous
// namespace of its own file.
struct TitleCase {
    QLocale::Language language;
    QLocale::Territory territory;
    const char *title;
};

class DialogTitleTest : public ::testing::TestWithParam<TitleCase> {};

// Only Polish gives "Przeglądanie". Every other language in the cases, C included, gives "Browse".
TEST_P(DialogTitleTest, FollowsTheLocalesLanguage)
{
    EXPECT_EQ(TForm1::dialogTitleFor(QLocale(GetParam().language, GetParam().territory)),
              QString::fromUtf8(GetParam().title));
}

INSTANTIATE_TEST_SUITE_P(Locales, DialogTitleTest,
                         ::testing::Values(TitleCase{QLocale::Polish, QLocale::Poland, "Przeglądanie"},
                                           TitleCase{QLocale::English, QLocale::UnitedStates, "Browse"},
                                           TitleCase{QLocale::German, QLocale::Germany, "Browse"},
                                           TitleCase{QLocale::C, QLocale::AnyTerritory, "Browse"}));

// The dialog's title follows the system locale, and the four filters come in this order. "baza"
// does not exist, so the dialog starts in the program directory with the default name filled in.
TEST_F(Form1Test, TheDialogOpensWithTheSystemLocalesTitleFiltersAndFolder)
{
    FileDialog::setNextAnswer(QString());
    m_form->fned->openDialog();
    ASSERT_TRUE(FileDialog::lastRequest().has_value());
    EXPECT_EQ(FileDialog::lastRequest()->title, TForm1::dialogTitleFor(QLocale::system()));
    EXPECT_EQ(FileDialog::lastRequest()->filters,
              (QStringList{QStringLiteral("Pliki baz danych Firebird *.fb (*.fb)"),
                           QStringLiteral("Pliki InterBase *.gdb (*.gdb)"),
                           QStringLiteral("Pliki Zelvar FB *.zelvar (*.zelvar)"),
                           QStringLiteral("Wszystkie pliki *.* (*)")}));
    // "baza" does not exist, so the dialog starts in the executable's directory.
    EXPECT_EQ(FileDialog::lastRequest()->directory, m_dir.path() + QStringLiteral("/"));
    EXPECT_EQ(FileDialog::lastRequest()->fileName, QStringLiteral("analizy.gdb"));
}

// A worker that never answers, as one whose engine is stuck on a file: it
// stops itself (SIGSTOP) before it could do anything.
class HangingRunTest : public Form1Test {
protected:
    // SelfStoppingWorker makes the next worker stop itself before it reads anything, so the run
    // started by the click hangs. restore comes right after the click, so later workers, such as
    // the second run in CancelHangingRunTest, are normal. The file at m_path is never created,
    // since the worker stops before it could look at it. The test waits for state 'T' in /proc,
    // then 100 ms more, and checks the run has not ended by itself.
    void SetUp() override
    {
        Form1Test::SetUp();
        SelfStoppingWorker stopping(m_dir.path());
        ASSERT_TRUE(stopping.ok());
        m_path = m_dir.path() + QStringLiteral("/analizy.gdb");
        showAndActivate();
        m_form->fned->setText(m_path);
        QTest::mouseClick(m_form->Button1, Qt::LeftButton);
        ASSERT_TRUE(m_form->runInProgress());
        m_worker = m_form->worker().processId();
        stopping.restore();
        ASSERT_TRUE(QTest::qWaitFor([&] { return processState(m_worker) == 'T'; }, 10000));
        QTest::qWait(100);
        ASSERT_TRUE(m_form->runInProgress());
    }
    // The box that says the validation was stopped, and what to do.
    void expectStoppedBox()
    {
        // One Warning box must be shown, naming the path, saying the run was stopped on request,
        // and mentioning a FIFO. kill with signal 0 fails once no process with that id exists, so
        // the worker was ended and not left behind.
        const auto shown = MessageBox::takeRecorded();
        ASSERT_EQ(shown.size(), 1);
        EXPECT_EQ(shown[0].icon, QMessageBox::Warning);
        EXPECT_TRUE(shown[0].text.startsWith(QStringLiteral("Testowanie bazy ") + m_path +
                                             QStringLiteral(" przerwano na żądanie.")))
            << shown[0].text.toStdString();
        EXPECT_TRUE(shown[0].text.contains(QStringLiteral("potok (FIFO)"))) << shown[0].text.toStdString();
        // The worker is gone, not left behind.
        EXPECT_NE(::kill(m_worker, 0), 0);
    }

    QString m_path;
    pid_t m_worker = -1;
};

TEST_F(HangingRunTest, TheWindowRespondsCannotStartAnotherAndASecondCloseEndsTheValidation)
{
    // While the run hangs, Button1 and Statystyka1 are disabled. Triggering or clicking them
    // starts nothing, as the unchanged worker id shows.
    EXPECT_FALSE(m_form->Button1->isEnabled());
    EXPECT_FALSE(m_form->Statystyka1->isEnabled());
    m_form->Statystyka1->trigger();
    QTest::mouseClick(m_form->Button1, Qt::LeftButton);
    EXPECT_EQ(m_form->worker().processId(), m_worker);

    // The first close waits for the run, and says so.
    m_form->close();
    QTest::qWait(200);
    EXPECT_TRUE(m_form->isVisible());
    EXPECT_TRUE(m_form->runInProgress());
    EXPECT_EQ(m_form->progressPanel()->stoppingText(), QStringLiteral("Czekam na koniec"));
    EXPECT_TRUE(logLines(m_form->Memo1).last().startsWith(QStringLiteral("Okno zamknie się po zakończeniu")));

    // The second does not wait for a validation that would never end.
    m_form->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_form->isVisible(); }, 10000));
    EXPECT_FALSE(m_form->runInProgress());
    EXPECT_EQ(logLines(m_form->Memo1).last(), QStringLiteral("Przerwano."));
    expectStoppedBox();
}

struct CancelCase {
    const char *name;
    bool escape; // else the panel's button
};

class CancelHangingRunTest : public HangingRunTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelHangingRunTest, EndsTheValidationAtOnceAndTheNextRunWorks)
{
    // The Escape key and the panel's button both end the run. The window stays open, the panel
    // hides, and Button1 is enabled again.
    if (GetParam().escape)
        QTest::keyClick(m_form.get(), Qt::Key_Escape);
    else
        QTest::mouseClick(m_form->progressPanel()->cancelButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_form->runInProgress(); }, 10000));
    EXPECT_TRUE(m_form->isVisible());
    EXPECT_FALSE(m_form->progressPanel()->isVisible());
    EXPECT_TRUE(m_form->Button1->isEnabled());
    expectStoppedBox();

    // A file that is not there: the next run goes through to its own message.
    const QString missing = m_dir.path() + QStringLiteral("/brak.gdb");
    // The executable was restored in SetUp, so this run uses a normal worker and ends with its own
    // missing-file box.
    m_form->fned->setText(missing);
    QTest::mouseClick(m_form->Button1, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_form->runInProgress(); }, 30000));
    const auto shown = MessageBox::takeRecorded();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_TRUE(shown[0].text.startsWith(QStringLiteral("Nie znaleziono pliku:\n") + missing))
        << shown[0].text.toStdString();
}

// The name generator gives each case the name set in CancelCase.
INSTANTIATE_TEST_SUITE_P(By, CancelHangingRunTest,
                         ::testing::Values(CancelCase{"PanelButton", false}, CancelCase{"Escape", true}),
                         [](const auto &param) { return std::string(param.param.name); });

} // namespace
