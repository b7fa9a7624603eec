/*
 * Chooses mevix.ini from three places in order: beside the executable, in the user's XDG
 * configuration directory, then in the system directory. The first regular file that
 * rootOnlyPathRefusal accepts wins, returned as the path that check reports.
 */
#include "SettingsLocation.h"

#include <QDir>
#include <QFileInfo>

#include "LocalTrust.h"

namespace {

// XDG base directory rules: a relative XDG_CONFIG_HOME is ignored.
QString userConfigDir()
{
    const QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (!configHome.isEmpty() && QDir::isAbsolutePath(configHome))
        return configHome;
    return QDir::homePath() + QStringLiteral("/.config");
}

} // namespace

QString settingsFile(const QString &executableDir, const QString &systemDir, QString *warning)
{
    const QString name = QStringLiteral("mevix.ini");
    for (const QString &candidate :
         {executableDir + name, userConfigDir() + QStringLiteral("/naprawa/") + name,
          systemDir + QLatin1Char('/') + name}) {
        if (!QFileInfo(candidate).isFile())
            continue;
        QString real;
        const QString refusal = rootOnlyPathRefusal(candidate, &real);
        if (refusal.isEmpty())
            return real;
        // Only the first refusal becomes the warning. Later candidates are still tried, so the
        // warning may come along with a file that was found.
        if (warning && warning->isEmpty())
            *warning = QStringLiteral("Program uruchomiony jako root pominął plik ustawień %1: %2, a więc "
                                      "inny użytkownik mógłby wskazać w nim bazę i serwer, któremu root "
                                      "wyśle hasło.")
                           .arg(candidate, refusal);
    }
    // With no acceptable file, the empty name tells callers to use their defaults.
    return {};
}
