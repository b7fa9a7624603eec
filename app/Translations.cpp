/*
 * Loads Qt's qtbase translation for the locale and installs it into the application, which is the
 * translator's parent. If loading or installing fails, the translator is deleted and null is
 * returned.
 */
#include "Translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

QString qtTranslationsDirectory()
{
    return QLibraryInfo::path(QLibraryInfo::TranslationsPath);
}

QTranslator *installQtTranslations(const QLocale &locale, const QString &directory)
{
    auto *translator = new QTranslator(QCoreApplication::instance());
    // qtbase_pl.qm for pl_PL: the locale's languages are tried in their order.
    if (!translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                          directory.isEmpty() ? qtTranslationsDirectory() : directory) ||
        !QCoreApplication::installTranslator(translator)) {
        delete translator;
        return nullptr;
    }
    return translator;
}
