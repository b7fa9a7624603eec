/*
 * Converts text between QString and the local 8-bit encoding, makes a non-Windows process use
 * UTF-8 character typing, and formats counts with Polish plural nouns.
 */
#include "Text.h"

#include <clocale>
#include <cstring>

#ifndef Q_OS_WIN
#include <langinfo.h>
#endif

namespace ServerText {

QByteArray encode(const QString &text)
{
    return text.toLocal8Bit();
}

QString decode(const char *bytes, qsizetype length)
{
    return QString::fromLocal8Bit(bytes, length);
}

void adoptProcessLocale()
{
#ifndef Q_OS_WIN
    std::setlocale(LC_ALL, "");
    const char *codeset = nl_langinfo(CODESET);
    // Without a UTF-8 codeset, only LC_CTYPE falls back to C.UTF-8; other categories keep the
    // environment's.
    if (!codeset || std::strcmp(codeset, "UTF-8") != 0)
        std::setlocale(LC_CTYPE, "C.UTF-8");
#endif
}

} // namespace ServerText

QString polishCount(qint64 n, const QString &one, const QString &few, const QString &many)
{
    const qint64 last = n % 10;
    const qint64 lastTwo = n % 100;
    // E.g. 22 takes few, 12 and 21 take many, only 1 takes one.
    const QString &noun =
        n == 1 ? one : (last >= 2 && last <= 4 && !(lastTwo >= 12 && lastTwo <= 14)) ? few : many;
    return QString::number(n) + QLatin1Char(' ') + noun;
}
