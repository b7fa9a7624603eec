/*
 * Formats texts both front ends share: an error box's final period, a title from the executable's
 * name, and one titled line on standard error.
 */
#include "ProgramText.h"

#include <cstdio>

#include <QCoreApplication>
#include <QFileInfo>

QString errorBoxText(const QString &message)
{
    // Any character above '.' gets a period, so "Błąd" becomes "Błąd." while "Błąd." or "Błąd!"
    // stay as they are.
    if (!message.isEmpty() && message.back() > QLatin1Char('.'))
        return message + QLatin1Char('.');
    return message;
}

QString programTitle(const QString &executablePath)
{
    QString name = QFileInfo(executablePath).fileName();
    const qsizetype dot = name.indexOf(QLatin1Char('.'));
    if (dot >= 0)
        name.truncate(dot);
    return name.left(1) + name.mid(1).toLower();
}

void leaveOnStandardError(const QString &text)
{
    const QByteArray line =
        (programTitle(QCoreApplication::applicationFilePath()) + QStringLiteral(": ") + text + QLatin1Char('\n'))
            .toLocal8Bit();
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    std::fflush(stderr);
}
