/*
 * Builds the service settings from the settings file: the server, fallback credentials and any
 * warning. It then passes that fallback to credentialsFromEnvironment and wraps the result, with
 * the prompt, in a shared login.
 */
#include "ServerSettings.h"

#include "ProfileReader.h"
#include "Secrets.h"
#include "SettingsLocation.h"

ServiceSettings serviceSettingsFor(const QString &executableDir, LoginPrompt prompt)
{
    ServiceCredentials fallback{QStringLiteral("SYSDBA"), QStringLiteral("plowdirge")};
    ServiceSettings settings;
    const QString file = settingsFile(executableDir, QStringLiteral("/etc/naprawa"), &settings.warning);
    if (!file.isEmpty()) {
        const QString section = QStringLiteral("database");
        settings.server = readProfileString(file, section, QStringLiteral("server"), QString()).trimmed();
        fallback.user = readProfileString(file, section, QStringLiteral("user"), fallback.user);
        fallback.password = readProfileString(file, section, QStringLiteral("password"), fallback.password);
        // The password is read again with an empty default so that the readable-secret warning
        // comes only when the file itself holds a non-empty password. The warning is appended
        // after any location warning, on a new line.
        if (!readProfileString(file, section, QStringLiteral("password"), QString()).isEmpty())
            if (const QString secret = readableSecretWarning(file); !secret.isEmpty())
                settings.warning += (settings.warning.isEmpty() ? QString() : QStringLiteral("\n")) + secret;
    }
    settings.login = std::make_shared<ServiceLogin>(credentialsFromEnvironment(fallback), std::move(prompt));
    return settings;
}
