#include "ServerSettings.h"

#include "ProfileReader.h"
#include "Secrets.h"
#include "SettingsLocation.h"

ServiceSettings serviceSettingsFor(const QString &executableDir, LoginPrompt prompt)
{
    ServiceCredentials fallback{QStringLiteral("SYSDBA"), QStringLiteral("plowdirge")};
    ServiceSettings settings;
    const QString file = settingsFile(executableDir);
    if (!file.isEmpty()) {
        const QString section = QStringLiteral("database");
        settings.server = readProfileString(file, section, QStringLiteral("server"), QString()).trimmed();
        fallback.user = readProfileString(file, section, QStringLiteral("user"), fallback.user);
        fallback.password = readProfileString(file, section, QStringLiteral("password"), fallback.password);
        if (!readProfileString(file, section, QStringLiteral("password"), QString()).isEmpty())
            settings.warning = readableSecretWarning(file);
    }
    settings.login = std::make_shared<ServiceLogin>(credentialsFromEnvironment(fallback), std::move(prompt));
    return settings;
}
