/*
 * Picks the window and log font families once per process. It prefers the designed faces and
 * otherwise takes the first installed family whose raw font really is that family and covers every
 * Polish letter. Failing that, it uses the system's general font. A fallback file is registered
 * before the first search when the designed window face is missing.
 */
#include "Fonts.h"

#include <QFile>
#include <QFontDatabase>
#include <QRawFont>

namespace Fonts {

void registerFallbacks()
{
    static bool done = false;
    // Runs at most once per process, even if the face is still missing after the first try.
    if (std::exchange(done, true))
        return;
    if (QFontDatabase::hasFamily(QStringLiteral("Tahoma")))
        return;
    // Debian's fonts-wine ships it outside fontconfig's directories.
    const QString wineTahoma = QStringLiteral("/usr/share/wine/fonts/tahoma.ttf");
    if (QFile::exists(wineTahoma))
        QFontDatabase::addApplicationFont(wineTahoma);
}

bool hasPolishLetters(const QString &family)
{
    QFont font(family);
    font.setPixelSize(12);
    const QRawFont raw = QRawFont::fromFont(font);
    // Qt resolves a missing family to some other face. Comparing the raw font's family name
    // rejects such a substitute.
    if (!raw.isValid() || raw.familyName().compare(family, Qt::CaseInsensitive) != 0)
        return false;
    for (QChar ch : QStringLiteral("ĄąĆćĘęŁłŃńÓóŚśŹźŻż")) {
        if (!raw.supportsCharacter(ch))
            return false;
    }
    return true;
}

QString firstUsable(const QStringList &candidates)
{
    registerFallbacks();
    for (const QString &family : candidates) {
        if (QFontDatabase::hasFamily(family) && hasPolishLetters(family))
            return family;
    }
    return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
}

QFont windowFont()
{
    // Static, so the search runs on the first call only; later calls just build a font from the
    // stored family.
    static const QString family = firstUsable(
        {QStringLiteral("Tahoma"), QStringLiteral("DejaVu Sans"), QStringLiteral("Liberation Sans")});
    QFont font(family);
    font.setPixelSize(12);
    return font;
}

QFont logFont()
{
    static const QString family =
        firstUsable({QStringLiteral("Courier New"), QStringLiteral("Liberation Mono"),
                     QStringLiteral("DejaVu Sans Mono")});
    QFont font(family);
    font.setPixelSize(11);
    font.setStyleHint(QFont::TypeWriter);
    return font;
}

} // namespace Fonts
