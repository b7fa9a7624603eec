#pragma once

#include <QString>

// Reads one value of an INI file the way Windows' private-profile reader
// does: section and key names without regard to case, blanks around names
// and values dropped, one pair of enclosing quotes removed, backslashes kept,
// the value cut to `bufferSize - 1` characters. A missing file, section or key
// gives `defaultValue`; a key with an empty value gives an empty text.
// The file is UTF-16 when it starts with that byte-order mark (either byte
// order), UTF-8 when it is valid UTF-8 (with its mark or without), and
// Windows-1250 otherwise, as Polish Windows wrote it.
// QSettings does not fit: it reads backslashes as escapes and commas as lists.
QString readProfileString(const QString &fileName, const QString &section, const QString &key,
                          const QString &defaultValue, int bufferSize = 2048);

// The database file to show at start: key "file" of section "database" in the
// settings file that settingsFile() finds, else `executableDir` +
// "baza/analizy.gdb".
// `executableDir` ends with a path separator.
QString databaseFileSetting(const QString &executableDir);
