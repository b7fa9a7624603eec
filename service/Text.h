#pragma once

#include <QByteArray>
#include <QString>

// Text that travels to and from the server in the system's 8-bit encoding.
// On Linux that is the locale's encoding, so a path reaches the server with
// exactly the bytes the file system holds for it.
namespace ServerText {
QByteArray encode(const QString &text);
QString decode(const char *bytes, qsizetype length = -1);
} // namespace ServerText
