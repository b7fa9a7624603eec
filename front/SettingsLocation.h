#pragma once

#include <QString>

// Where the settings file "mevix.ini" is looked for, in this order: beside the
// executable (`executableDir`, ending with a path separator), in the user's
// configuration directory ($XDG_CONFIG_HOME/naprawa, by default
// ~/.config/naprawa), then in `systemDir`. Gives the first of them that is a
// file, or an empty text when there is none.
QString settingsFile(const QString &executableDir, const QString &systemDir = QStringLiteral("/etc/naprawa"));
