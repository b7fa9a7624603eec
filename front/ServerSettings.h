#pragma once

#include <QString>

#include "ServiceSetup.h"

// The service components' settings, from section "database" of the settings
// file that settingsFile() finds:
// - "server": a Firebird server in Firebird's form ("host", "host/port");
//   empty or absent: the service manager of this machine;
// - the credentials: Firebird's ISC_USER and ISC_PASSWORD where they are set,
//   else keys "user" and "password", else SYSDBA and the password the
//   installations this tool serves were set up with.
// `prompt` is asked when a server refuses the credentials. A password in a
// file other users may read gives the settings' warning line.
// `executableDir` ends with a path separator.
ServiceSettings serviceSettingsFor(const QString &executableDir, LoginPrompt prompt = {});
