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
