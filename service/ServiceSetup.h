#pragma once

#include <QString>

class TIBCustomService;

// Who the components log in as: Firebird's own ISC_USER and ISC_PASSWORD.
// Never log or show the password.
struct ServiceCredentials {
    QString user;
    QString password;
};
ServiceCredentials credentialsFromEnvironment();

// Makes a component ready to attach: the local service manager, the
// credentials above, no login prompt. The window, the tests and the
// benchmark all set their components up here.
void setUpService(TIBCustomService &service);
