#pragma once

#include <QString>

// Where the settings file "mevix.ini" is looked for, in this order: beside the
// executable (`executableDir`, ending with a path separator), in the user's
// configuration directory ($XDG_CONFIG_HOME/naprawa, by default
// ~/.config/naprawa), then in `systemDir`. Gives the first of them that is a
// file, or an empty text when there is none. As root, a file another user
// could change (it, or a directory above it, is theirs or open to them:
// rootOnlyPathRefusal) is passed over, and `warning` says so in Polish: with
// su or sudo keeping HOME or XDG_CONFIG_HOME, that user's file would choose
// the database and the server root sends its login to.
QString settingsFile(const QString &executableDir, const QString &systemDir = QStringLiteral("/etc/naprawa"),
                     QString *warning = nullptr);
