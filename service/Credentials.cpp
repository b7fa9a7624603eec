#include "Credentials.h"

#include <QtGlobal>

QStringList serviceParamsFromEnvironment()
{
    // The defaults are what the installations this tool serves were set up with.
    const QString user = qEnvironmentVariable("ISC_USER", QStringLiteral("SYSDBA"));
    const QString password = qEnvironmentVariable("ISC_PASSWORD", QStringLiteral("plowdirge"));
    return {QStringLiteral("user_name=") + user, QStringLiteral("password=") + password};
}
