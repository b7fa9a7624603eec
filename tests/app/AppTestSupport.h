#pragma once

#include <ostream>

#include <QPlainTextEdit>
#include <QStringList>

#include "TestText.h"

// The message log as lines: each appended line ends with a line break.
inline QStringList logLines(const QPlainTextEdit *log)
{
    QStringList lines = log->toPlainText().split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.back().isEmpty())
        lines.removeLast();
    return lines;
}
