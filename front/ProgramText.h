#pragma once

#include <QString>

// Texts both front ends give the same way.

// The text an error box shows for an error message: a period is added when
// the message ends in a character whose code is above the period's.
QString errorBoxText(const QString &message);

// The program's title from its executable's path: the file name cut before
// its first period, its first character as it is and the rest in lower case.
QString programTitle(const QString &executablePath);

// For a message that nobody is there to read in a box: one line "title: text"
// on standard error.
void leaveOnStandardError(const QString &text);
