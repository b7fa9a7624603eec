/*
 * Protects passwords held by the process. It turns off core files and dumpability, moves
 * ISC_PASSWORD out of the environment into a file-local string, and checks the ownership and
 * permission bits of files that hold passwords. takenEnvironmentPassword returns something only
 * after guardProcessSecrets has run and found the variable.
 */
#include "Secrets.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <QFile>

#include "LocalTrust.h"

namespace {

QString g_environmentPassword;

QString modeText(mode_t mode)
{
    // Keeps the permission and special bits as four octal digits. For example, mode 0100644 gives
    // "0644".
    return QString::number(mode & 07777, 8).rightJustified(4, QLatin1Char('0'));
}

} // namespace

void guardProcessSecrets()
{
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    if (char *value = std::getenv("ISC_PASSWORD")) {
        // Copied before the wipe. If guardProcessSecrets never ran or found no variable, the
        // string stays null, which credentialsFromEnvironment tells apart from an empty password.
        g_environmentPassword = QString::fromLocal8Bit(value);
        // The bytes stay in the process's first environment block otherwise.
        std::memset(value, 0, std::strlen(value));
        ::unsetenv("ISC_PASSWORD");
    }
}

QString takenEnvironmentPassword()
{
    return g_environmentPassword;
}

QString privateFileRefusal(const QString &path, int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return QStringLiteral("Nie można sprawdzić pliku z hasłem %1.").arg(path);
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return QStringLiteral("Plik z hasłem %1 należy do użytkownika %2, a nie do użytkownika, który uruchomił "
                              "program (ani do roota). Program go nie użyje.")
            .arg(path, userName(st.st_uid));
    // Any group or other bit refuses, even execute alone. Modes 0600 and 0400 pass.
    if (st.st_mode & (S_IRWXG | S_IRWXO))
        return QStringLiteral("Plik z hasłem %1 (właściciel %2, prawa %3) mogą czytać lub zmieniać inni "
                              "użytkownicy. Program go nie użyje; ustaw prawa: chmod 600 %1")
            .arg(path, userName(st.st_uid), modeText(st.st_mode));
    return {};
}

QString readableSecretWarning(const QString &path)
{
    struct stat st {};
    // A missing or unstat-able file gives no warning. Only read bits for group or others matter
    // here, not write bits.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !(st.st_mode & (S_IRGRP | S_IROTH)))
        return {};
    return QStringLiteral("Uwaga: plik ustawień %1 zawiera hasło, a mogą go czytać inni użytkownicy (prawa %2). "
                          "Ustaw prawa chmod 600 albo podaj hasło w zmiennej ISC_PASSWORD lub opcją "
                          "--password-file.")
        .arg(path, modeText(st.st_mode));
}
