#pragma once

#include <QStringList>

// The service manager credentials as `Params` lines, taken from Firebird's
// own ISC_USER and ISC_PASSWORD. Never log or show what this returns.
QStringList serviceParamsFromEnvironment();
