#pragma once

class QPlainTextEdit;
class QString;

// Appends `line` to the message log as a line of its own: text the user
// typed on the last line stays on that line. The view keeps the newest line
// in sight unless the user has scrolled away from the end, where it stays.
void appendLogLine(QPlainTextEdit *log, const QString &line);
