/*
 * Tests TFilenameEdit, the line edit with a browse button, through FileDialog's test hooks.
 * setNextAnswer sets what the next dialog returns without showing it, and lastRequest reports the
 * title, directory, file name and filters the dialog was opened with. The fixture builds two empty
 * database files, one in a folder whose name has a blank, and shows the edit in a window. The
 * tests check how a chosen path is written back into the edit, quoted when it has blanks. They
 * also check how the edit's current text becomes the next dialog's start directory and file name.
 */
#include "FilenameEdit.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "DatabasePath.h"
#include "FileDialog.h"

namespace {

// An edit in a shown window, a directory with "moje bazy/analizy.gdb" and
// "bazy/test.gdb" in it, and the dialog answered by the test.
class FilenameEditTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without a usable temporary directory, none of the paths below exist, so the test stops
        // here.
        ASSERT_TRUE(m_dir.isValid());
        m_root = m_dir.path() + QLatin1Char('/');
        ASSERT_TRUE(QDir(m_root).mkpath(QStringLiteral("moje bazy")));
        ASSERT_TRUE(QDir(m_root).mkpath(QStringLiteral("bazy")));
        for (const QString &name :
             {QStringLiteral("moje bazy/analizy.gdb"), QStringLiteral("bazy/test.gdb")}) {
            // Opening a QFile for writing creates the empty file. It is closed when the loop
            // iteration ends.
            QFile file(m_root + name);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        m_window.resize(600, 100);
        m_edit = new TFilenameEdit(&m_window);
        m_edit->setGeometry(10, 10, 497, 22);
        m_other = new QLineEdit(&m_window);
        m_other->setGeometry(10, 50, 100, 22);
        // The directory the dialog starts in when the edit's text gives no usable one. The
        // trailing slash is what the requests compare against.
        m_edit->setInitialDir(m_root);
        m_window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_window));
    }

    // Opens the dialog, which answers `answer`, and returns what it was asked.
    FileDialogRequest open(const QString &answer)
    {
        // The answer must be set before openDialog. If no dialog was opened, value_or gives an
        // empty request whose empty fields fail the comparisons.
        FileDialog::setNextAnswer(answer);
        m_edit->openDialog();
        return FileDialog::lastRequest().value_or(FileDialogRequest{});
    }

    QTemporaryDir m_dir;
    QString m_root;
    QWidget m_window;
    TFilenameEdit *m_edit = nullptr;
    QLineEdit *m_other = nullptr;
};

// The path contains "moje bazy", so it is written back in double quotes. databasePathFromEdit
// removes them again. initialDir becomes the chosen file's directory, without a trailing slash.
TEST_F(FilenameEditTest, ChosenPathWithBlanksIsQuotedAndTheDatabasePathDropsTheQuotes)
{
    const QString chosen = m_root + QStringLiteral("moje bazy/analizy.gdb");
    open(chosen);
    EXPECT_EQ(m_edit->text(), QLatin1Char('"') + chosen + QLatin1Char('"'));
    EXPECT_EQ(databasePathFromEdit(m_edit->text()), chosen);
    EXPECT_EQ(m_edit->initialDir(), m_root + QStringLiteral("moje bazy"));
}

TEST_F(FilenameEditTest, ChosenPathWithoutBlanksIsTakenAsItIs)
{
    const QString chosen = m_root + QStringLiteral("bazy/test.gdb");
    open(chosen);
    // The check is skipped only after the choice, since the temporary directory's own name could
    // contain a blank and make even this path quoted.
    if (m_root.contains(QLatin1Char(' ')))
        GTEST_SKIP() << "temporary directory has a blank";
    EXPECT_EQ(m_edit->text(), chosen);
}

// After a quoted choice, the next dialog starts in that file's directory, with a trailing slash,
// and has its name filled in.
TEST_F(FilenameEditTest, ReopeningAfterAQuotedChoiceStartsInTheChosenDirectoryWithTheNamePreset)
{
    open(m_root + QStringLiteral("moje bazy/analizy.gdb"));
    const FileDialogRequest again = open(QString());
    EXPECT_EQ(again.directory, m_root + QStringLiteral("moje bazy/"));
    EXPECT_EQ(again.fileName, QStringLiteral("analizy.gdb"));
}

// An empty answer means the dialog was cancelled. The text, quotes and all, stays exactly as
// typed.
TEST_F(FilenameEditTest, CancellingLeavesTheTextAsItWas)
{
    m_edit->setText(QStringLiteral("cokolwiek \"tu\" jest"));
    open(QString());
    EXPECT_EQ(m_edit->text(), QStringLiteral("cokolwiek \"tu\" jest"));
}

// The unquoted text names a file that exists, so it is used whole even though it contains a blank.
TEST_F(FilenameEditTest, AnExistingFileWithBlanksIsUsedWhole)
{
    m_edit->setText(m_root + QStringLiteral("moje bazy/analizy.gdb"));
    const FileDialogRequest request = open(QString());
    EXPECT_EQ(request.directory, m_root + QStringLiteral("moje bazy/"));
    EXPECT_EQ(request.fileName, QStringLiteral("analizy.gdb"));
}

// "<root>moje bazy/brak.gdb" does not exist, so the text is split at blanks. The first item,
// "<root>moje", gives the root as the directory and "moje" as the name. When quoted, the first
// item is the quoted path, and " reszta" is dropped.
TEST_F(FilenameEditTest, AMissingFileIsSplitLikeACommandLine)
{
    // Unquoted, the first item ends at the blank.
    m_edit->setText(m_root + QStringLiteral("moje bazy/brak.gdb"));
    FileDialogRequest request = open(QString());
    EXPECT_EQ(request.directory, m_root);
    EXPECT_EQ(request.fileName, QStringLiteral("moje"));

    m_edit->setText(QLatin1Char('"') + m_root + QStringLiteral("moje bazy/brak.gdb\" reszta"));
    request = open(QString());
    EXPECT_EQ(request.directory, m_root + QStringLiteral("moje bazy/"));
    EXPECT_EQ(request.fileName, QStringLiteral("brak.gdb"));
}

// First the dialog is given bazy/test.gdb. After that, an empty text, names with |, < >, [ ], and
// an empty pair of quotes each leave the request as it was, with the same directory and name.
TEST_F(FilenameEditTest, AnInvalidOrEmptyNameKeepsWhatTheDialogHad)
{
    m_edit->setText(m_root + QStringLiteral("bazy/test.gdb"));
    open(QString());
    for (const QString &text : {QString(), QStringLiteral("a|b"), QStringLiteral("<x>"),
                                QStringLiteral("[db]"), QStringLiteral("\"\"")}) {
        m_edit->setText(text);
        const FileDialogRequest request = open(QString());
        EXPECT_EQ(request.directory, m_root + QStringLiteral("bazy/")) << text.toStdString();
        EXPECT_EQ(request.fileName, QStringLiteral("test.gdb")) << text.toStdString();
    }
}

// The directory in the text does not exist, so the start directory is used, but the typed file
// name is kept.
TEST_F(FilenameEditTest, ANameInAMissingDirectoryKeepsTheStartDirectory)
{
    m_edit->setText(m_root + QStringLiteral("nie-ma/x.gdb"));
    const FileDialogRequest request = open(QString());
    EXPECT_EQ(request.directory, m_root);
    EXPECT_EQ(request.fileName, QStringLiteral("x.gdb"));
}

// A click on the button and Alt+Down both open the dialog. Focus returns to the edit after the
// click even though it started on the other edit. Down alone does not open it, so its answer is
// still pending. The final openDialog uses up that answer so it cannot be taken by a later test.
TEST_F(FilenameEditTest, BrowseButtonAndAltDownOpenTheDialogAndFocusComesBack)
{
    m_window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&m_window));
    const QString chosen = m_root + QStringLiteral("bazy/test.gdb");

    m_other->setFocus();
    FileDialog::setNextAnswer(chosen);
    QTest::mouseClick(m_edit->browseButton(), Qt::LeftButton);
    EXPECT_EQ(databasePathFromEdit(m_edit->text()), chosen);
    EXPECT_TRUE(QTest::qWaitFor([&] { return m_edit->hasFocus(); }, 2000));

    m_edit->setText(QString());
    FileDialog::setNextAnswer(chosen);
    QTest::keyClick(m_edit, Qt::Key_Down, Qt::AltModifier);
    EXPECT_EQ(databasePathFromEdit(m_edit->text()), chosen);

    // Down without Alt is just a key of the edit.
    m_edit->setText(QString());
    FileDialog::setNextAnswer(chosen);
    QTest::keyClick(m_edit, Qt::Key_Down);
    EXPECT_EQ(m_edit->text(), QString());
    FileDialog::setNextAnswer(QString());
    m_edit->openDialog(); // use up the pending answer
}

TEST_F(FilenameEditTest, TheRealDialogOpensWithTheRequestedSettings)
{
    const QStringList filters{QStringLiteral("Pliki baz danych Firebird *.fb (*.fb)"),
                              QStringLiteral("Pliki InterBase *.gdb (*.gdb)")};
    QString title;
    QString directory;
    QStringList nameFilters;
    QString selectedFilter;
    QStringList selected;
    bool hidesDetails = false;
    // No answer is pending, so the real dialog is shown modally. This zero-delay timer runs inside
    // the dialog's own event loop, reads the dialog's settings, and then rejects it.
    QTimer::singleShot(0, &m_window, [&] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        title = dialog->windowTitle();
        directory = dialog->directory().absolutePath();
        nameFilters = dialog->nameFilters();
        selectedFilter = dialog->selectedNameFilter();
        selected = dialog->selectedFiles();
        hidesDetails = dialog->testOption(QFileDialog::HideNameFilterDetails);
        dialog->reject();
    });
    const QString answer = FileDialog::getOpenFileName(&m_window, {QStringLiteral("Przeglądanie"),
                                                                   m_root + QStringLiteral("bazy/"),
                                                                   QStringLiteral("test.gdb"), filters});

    EXPECT_EQ(answer, QString());
    EXPECT_EQ(title, QStringLiteral("Przeglądanie"));
    EXPECT_EQ(directory, m_root + QStringLiteral("bazy"));
    EXPECT_EQ(nameFilters, filters);
    // Shown as its description alone.
    EXPECT_EQ(selectedFilter, QStringLiteral("Pliki baz danych Firebird *.fb"));
    EXPECT_EQ(selected, QStringList{m_root + QStringLiteral("bazy/test.gdb")});
    EXPECT_TRUE(hidesDetails);
}

// The button lies inside the edit, with its right edge within 3 pixels of the edit's right side.
// It takes no focus, so Tab moves past it.
TEST_F(FilenameEditTest, BrowseButtonSitsAtTheRightEndInsideTheEdit)
{
    const QRect button = m_edit->browseButton()->geometry();
    EXPECT_TRUE(m_edit->rect().contains(button));
    EXPECT_GE(button.right(), m_edit->width() - 3);
    EXPECT_EQ(m_edit->browseButton()->focusPolicy(), Qt::NoFocus);
}

} // namespace
