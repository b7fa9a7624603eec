#pragma once

#include <QString>

// The database path that the window hands a run, from the file-name edit: every
// double quote removed, nothing else touched (no trimming, no making absolute).
inline QString databasePathFromEdit(const QString &editText)
{
    QString path = editText;
    path.remove(QLatin1Char('"'));
    return path;
}
