#include "FileDialog.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileDialog>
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
