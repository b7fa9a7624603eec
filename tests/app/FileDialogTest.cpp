#include "FileDialog.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "AppTestSupport.h"

namespace {

// Everything below `dir`, hidden entries too.
QStringList entriesUnder(const QString &dir)
{
    QStringList found;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        found.append(it.next());
    return found;
}

// Answers the real dialog once it is up: accepts `choice`, or cancels when it is empty.
void answerTheDialog(const QString &choice)
{
    QTimer::singleShot(10, qApp, [choice] {
        QDialog *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog) {
            answerTheDialog(choice);
            return;
        }
        if (choice.isEmpty()) {
            dialog->reject();
            return;
        }
        static_cast<QFileDialog *>(dialog)->selectFile(choice);
        dialog->accept();
    });
}

// Types `typed` into the real dialog's file-name field and presses Enter.
// A refusal would come up as a box over the dialog: it is noted in `refusal`,
// closed, and the dialog cancelled.
void typeIntoTheDialog(const QString &typed, QString &refusal)
{
    QTimer::singleShot(10, qApp, [typed, &refusal] {
        QPointer<QFileDialog> dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog) {
            typeIntoTheDialog(typed, refusal);
            return;
        }
        auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(edit, nullptr);
        edit->clear();
        QTest::keyClicks(edit, typed);
        QTimer::singleShot(0, qApp, [dialog, &refusal] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                refusal = box->text();
                box->reject();
                if (dialog)
                    dialog->reject();
            }
        });
        QTest::keyClick(edit, Qt::Key_Return);
    });
}

struct TypedCase {
    const char *typed;
    const char *chosen; // below the dialog's directory
};

class TypedNameTest : public ::testing::TestWithParam<TypedCase> {};

// Only the read-only box is hidden: nothing asks for the file or its folder to exist.
TEST_P(TypedNameTest, IsTakenWhetherOrNotTheFileExists)
{
    QTemporaryDir databases;
    ASSERT_TRUE(databases.isValid());
    QFile existing(databases.path() + QStringLiteral("/analizy.gdb"));
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.close();
    const FileDialogRequest request{QStringLiteral("Przeglądanie"),
                                    databases.path() + QLatin1Char('/'),
                                    QString(),
                                    {QStringLiteral("Pliki InterBase *.gdb (*.gdb)")}};

    QString refusal;
    typeIntoTheDialog(QString::fromUtf8(GetParam().typed), refusal);
    const QString chosen = FileDialog::getOpenFileName(nullptr, request);

    EXPECT_EQ(refusal, QString());
    EXPECT_EQ(chosen, databases.path() + QLatin1Char('/') + QString::fromUtf8(GetParam().chosen));
    // Nothing is made by choosing it.
    EXPECT_EQ(entriesUnder(databases.path()), QStringList{existing.fileName()});
}

INSTANTIATE_TEST_SUITE_P(Names, TypedNameTest,
                         ::testing::Values(TypedCase{"analizy.gdb", "analizy.gdb"},
                                           TypedCase{"nowa.gdb", "nowa.gdb"},
                                           TypedCase{"brak/nowa baza.gdb", "brak/nowa baza.gdb"}));

// The home and configuration directories are empty ones of the test's own;
// the real dialog comes up, is used and goes, and they stay empty.
TEST(FileDialog, TheRealDialogWritesNothingIntoTheUsersDirectories)
{
    QTemporaryDir home;
    QTemporaryDir databases;
    ASSERT_TRUE(home.isValid() && databases.isValid());
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + QStringLiteral("/.config")));
    // Qt's user settings would land there: the check can see what the dialog writes.
    ASSERT_TRUE(
        QSettings(QSettings::UserScope, QStringLiteral("QtProject")).fileName().startsWith(home.path()));

    const QString database = databases.path() + QStringLiteral("/analizy.gdb");
    QFile file(database);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    const FileDialogRequest request{
        QStringLiteral("Przeglądanie"),
        databases.path() + QLatin1Char('/'),
        QStringLiteral("analizy.gdb"),
        {QStringLiteral("Pliki InterBase *.gdb (*.gdb)"), QStringLiteral("Wszystkie pliki *.* (*)")}};

    answerTheDialog(database);
    EXPECT_EQ(FileDialog::getOpenFileName(nullptr, request), database);
    answerTheDialog(QString());
    EXPECT_EQ(FileDialog::getOpenFileName(nullptr, request), QString());

    QCoreApplication::processEvents();
    EXPECT_EQ(entriesUnder(home.path()), QStringList());
    EXPECT_EQ(entriesUnder(databases.path()), QStringList{database});
}

} // namespace
