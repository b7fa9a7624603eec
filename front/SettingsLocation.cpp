#include "SettingsLocation.h"

#include <QDir>
#include <QFileInfo>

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

QString settingsFile(const QString &executableDir, const QString &systemDir)
{
    const QString name = QStringLiteral("mevix.ini");
    for (const QString &candidate :
         {executableDir + name, userConfigDir() + QStringLiteral("/naprawa/") + name,
          systemDir + QLatin1Char('/') + name}) {
        if (QFileInfo(candidate).isFile())
            return candidate;
    }
    return {};
}
