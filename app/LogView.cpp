#include "LogView.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QString>
#include <QTextBlock>
#include <QTextCursor>

void appendLogLine(QPlainTextEdit *log, const QString &line)
{
    // The scroll bar is hidden but still holds the view's place.
    QScrollBar *bar = log->verticalScrollBar();
    const bool following = bar->value() >= bar->maximum();
    const int place = bar->value();

    QTextCursor end(log->document());
    end.movePosition(QTextCursor::End);
    // Every appended line ends with a break, so the last line is empty
    // unless the user typed on it.
    const bool typedOn = !end.block().text().isEmpty();
    end.insertText((typedOn ? QStringLiteral("\n") : QString()) + line + QLatin1Char('\n'));

    bar->setValue(following ? bar->maximum() : place);
}
