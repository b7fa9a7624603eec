#pragma once

#include <QByteArray>
#include <QString>

// Text that travels to and from the server in the system's 8-bit encoding.
// On Linux that is the locale's encoding, so a path reaches the server with
// exactly the bytes the file system holds for it.
namespace ServerText {
QByteArray encode(const QString &text);
QString decode(const char *bytes, qsizetype length = -1);
// Takes the user's locale for the process and, where its character set is
// not UTF-8 (a plain C locale, say), UTF-8 for characters: Qt hands file
// names over as UTF-8 on every Unix locale, and Firebird's client converts
// them from the locale's character set, so the two must agree. Call once at
// start, before the client library is used.
void adoptProcessLocale();
} // namespace ServerText

// A count with its noun in the Polish form the number takes: `one` after 1,
// `few` after 2–4 (also 22–24, 102–104 …, but not 12–14), `many` after the
// rest (0, 5–21, 25 …): "1 bajt", "3 bajty", "12 bajtów", "22 bajty".
QString polishCount(qint64 n, const QString &one, const QString &few, const QString &many);
