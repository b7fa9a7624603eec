#pragma once

#include <QFont>
#include <QString>
#include <QStringList>

// The window's fonts. Where "Tahoma" or "Courier New" is missing, the
// closest installed face that has every Polish letter stands in.
namespace Fonts {

// Registers Wine's Tahoma-compatible face when the system lacks "Tahoma".
void registerFallbacks();
bool hasPolishLetters(const QString &family);
// The first of `candidates` that is installed and has every Polish letter.
QString firstUsable(const QStringList &candidates);
// "Tahoma", 12 pixels.
QFont windowFont();
// "Courier New", 11 pixels.
QFont logFont();

} // namespace Fonts
