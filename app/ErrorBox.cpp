/*
 * Shows errors in the program's critical message box, and runs handlers so that any exception they
 * throw ends in that box instead of escaping.
 */
#include "ErrorBox.h"

#include <exception>

#include <QApplication>

#include "MessageBox.h"

void showErrorBox(const QString &message)
{
    MessageBox::show(QApplication::activeWindow(), QMessageBox::Critical,
                     programTitle(QCoreApplication::applicationFilePath()), errorBoxText(message));
}

bool runHandler(const std::function<void()> &handler)
{
    try {
        handler();
        return true;
    } catch (const std::exception &e) {
        showErrorBox(QString::fromUtf8(e.what()));
    } catch (...) {
        // Exceptions outside std::exception carry no text of their own.
        showErrorBox(QStringLiteral("Nieznany błąd"));
    }
    return false;
}
