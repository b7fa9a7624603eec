#pragma once

#include <functional>

#include <QString>

// The text an error box shows for an error message: a period is added when
// the message ends in a character whose code is above the period's.
QString errorBoxText(const QString &message);

// The program's title from its executable's path: the file name cut before
// its first period, its first character as it is and the rest in lower case.
QString programTitle(const QString &executablePath);

// The modal error box: stop icon, the program title as caption, one OK button.
void showErrorBox(const QString &message);

// For a message that nobody is there to read in a box: one line "title: text"
// on standard error.
void leaveOnStandardError(const QString &text);

// Runs a handler; an error that leaves it ends up in the error box and never
// reaches Qt's event loop. Returns false when the handler failed.
bool runHandler(const std::function<void()> &handler);
