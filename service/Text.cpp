#include "Text.h"

namespace ServerText {

QByteArray encode(const QString &text)
{
    return text.toLocal8Bit();
}

QString decode(const char *bytes, qsizetype length)
{
    return QString::fromLocal8Bit(bytes, length);
}

} // namespace ServerText
