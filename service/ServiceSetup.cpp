#include "ServiceSetup.h"

#include <QtGlobal>

#include "Services.h"

ServiceCredentials credentialsFromEnvironment()
{
    // The defaults are what the installations this tool serves were set up with.
    return {qEnvironmentVariable("ISC_USER", QStringLiteral("SYSDBA")),
            qEnvironmentVariable("ISC_PASSWORD", QStringLiteral("plowdirge"))};
}

void setUpService(TIBCustomService &service)
{
    const ServiceCredentials credentials = credentialsFromEnvironment();
    service.setProtocol(TProtocol::Local);
    service.setParams({QStringLiteral("user_name=") + credentials.user,
                       QStringLiteral("password=") + credentials.password});
    service.setLoginPrompt(false);
}
