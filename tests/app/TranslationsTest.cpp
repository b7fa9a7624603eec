/*
 * Checks that installQtTranslations makes Qt's own widgets follow the locale: for each locale a
 * real file dialog and a plain text edit's context menu are read, and their texts are compared
 * with that locale's known wording. readTheDialog must be queued before the blocking
 * getOpenFileName call, since it is a timer that reads and rejects the dialog from inside that
 * call's event loop.
 */
#include "Translations.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QTranslator>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "FileDialog.h"

namespace {

// Qt's own texts that the window shows: the file dialog's labels and
// buttons, and the message log's context menu.
struct QtTexts {
    QString lookIn;
    QString fileName;
    QString open;
    QString cancel;
    QString copy;
};

// Reads the real dialog's texts once it is up, then cancels it.
void readTheDialog(QtTexts &texts)
{
    // Tries again every 10 ms until a file dialog is the modal widget; texts stays valid because
    // getOpenFileName does not return before the reject.
    QTimer::singleShot(10, qApp, [&texts] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog) {
            readTheDialog(texts);
            return;
        }
        // lookInLabel, fileNameLabel and buttonBox are the object names of the widgets in Qt's
        // widget-based file dialog.
        texts.lookIn = dialog->findChild<QLabel *>(QStringLiteral("lookInLabel"))->text();
        texts.fileName = dialog->findChild<QLabel *>(QStringLiteral("fileNameLabel"))->text();
        const auto *buttons = dialog->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
        texts.open = buttons->button(QDialogButtonBox::Open)->text();
        texts.cancel = buttons->button(QDialogButtonBox::Cancel)->text();
        // Rejecting ends getOpenFileName's loop, so textsShown goes on.
        dialog->reject();
    });
}

// What the real file dialog and the log's context menu show.
QtTexts textsShown()
{
    QtTexts texts;
    readTheDialog(texts);
    FileDialog::getOpenFileName(nullptr, {QStringLiteral("Przeglądanie"), QDir::tempPath(), QString(),
                                          {QStringLiteral("Wszystkie pliki *.* (*)")}});
    QPlainTextEdit log;
    // createStandardContextMenu leaves the menu to the caller, and the unique_ptr deletes it.
    const std::unique_ptr<QMenu> menu(log.createStandardContextMenu());
    for (const QAction *action : menu->actions()) {
        // edit-copy is the object name Qt gives the menu's Copy action.
        if (action->objectName() == QLatin1String("edit-copy"))
            texts.copy = action->text();
    }
    return texts;
}

struct LocaleCase {
    const char *name;
    bool translated;
    QtTexts texts;
};

class TranslationsTest : public ::testing::TestWithParam<LocaleCase> {};

TEST_P(TranslationsTest, QtsOwnTextsFollowTheLocale)
{
    QTranslator *installed = installQtTranslations(QLocale(QString::fromLatin1(GetParam().name)));
    // A locale with no Qt translation gets nullptr, as C does.
    EXPECT_EQ(installed != nullptr, GetParam().translated);
    const QtTexts shown = textsShown();
    if (installed) {
        // Removed and deleted before the next locale, so each case starts from Qt's English.
        QCoreApplication::removeTranslator(installed);
        delete installed;
    }
    const QtTexts &expected = GetParam().texts;
    EXPECT_EQ(shown.lookIn, expected.lookIn);
    EXPECT_EQ(shown.fileName, expected.fileName);
    EXPECT_EQ(shown.open, expected.open);
    EXPECT_EQ(shown.cancel, expected.cancel);
    EXPECT_EQ(shown.copy, expected.copy);
}

// Qt's untranslated wording, with & before the mnemonic and a tab before the shortcut.
const QtTexts english{QStringLiteral("Look in:"), QStringLiteral("File &name:"), QStringLiteral("&Open"),
                      QStringLiteral("Cancel"), QStringLiteral("&Copy\tCtrl+C")};

INSTANTIATE_TEST_SUITE_P(
    Locales, TranslationsTest,
    ::testing::Values(LocaleCase{"pl_PL", true,
                                 {QStringLiteral("Szukaj w:"), QStringLiteral("Nazwa &pliku:"),
                                  QStringLiteral("&Otwórz"), QStringLiteral("Anuluj"),
                                  QStringLiteral("S&kopiuj\tCtrl+C")}},
                      LocaleCase{"de_DE", true,
                                 {QStringLiteral("Suchen in:"), QStringLiteral("Datei&name:"),
                                  QStringLiteral("&Öffnen"), QStringLiteral("Abbrechen"),
                                  QStringLiteral("&Kopieren\tStrg+C")}},
                      // No translation for the C locale: Qt's own English stays.
                      LocaleCase{"C", false, english}),
    [](const auto &param) { return std::string(param.param.name); });

TEST(Translations, ComeFromQtsOwnDirectory)
{
    EXPECT_TRUE(QFile::exists(qtTranslationsDirectory() + QStringLiteral("/qtbase_pl.qm")))
        << "qt6-translations-l10n is missing";
    // A directory that does not exist yields no translator, even for Polish.
    EXPECT_EQ(installQtTranslations(QLocale(QLocale::Polish), QDir::tempPath() + QStringLiteral("/brak")),
              nullptr);
}

} // namespace
