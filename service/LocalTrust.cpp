/*
 * Decides what a process running with effective uid 0 may rely on: the Firebird server accounts,
 * the lock directory its embedded engine shares with them, and temporary directories. The list of
 * server account names is guarded by g_mutex. The account checks resolve every name through the
 * passwd database on each call, so a user added by trustServerUser counts at once.
 * useEngineLockDirectory and sharedLockDirectory use the same mutex to remember which lock
 * directory was in force before the process pointed its own engine elsewhere. The refusal
 * functions return Polish text, or an empty string when the path may be used, and they always
 * return empty when the effective uid is not 0.
 */
#include "LocalTrust.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <QFile>
#include <QStringList>

namespace {

std::mutex g_mutex;
// Starts with a single name. trustServerUser only appends to it and never removes, and every read
// copies it under g_mutex.
QStringList g_serverUsers{QStringLiteral("firebird")};

// The uid and primary gid of each server user that exists.
std::vector<std::pair<uid_t, gid_t>> serverAccounts()
{
    // The list is copied under the lock and the passwd lookups run after the lock is released, so
    // a slow name service never holds g_mutex.
    QStringList names;
    {
        std::lock_guard lock(g_mutex);
        names = g_serverUsers;
    }
    std::vector<std::pair<uid_t, gid_t>> accounts;
    for (const QString &name : std::as_const(names)) {
        passwd entry{};
        passwd *found = nullptr;
        // If a name has no entry, or its entry does not fit in 4096 bytes, the lookup fails or
        // leaves found null. That name is skipped without any report.
        char buffer[4096];
        if (::getpwnam_r(name.toLocal8Bit().constData(), &entry, buffer, sizeof buffer, &found) == 0 && found)
            accounts.emplace_back(found->pw_uid, found->pw_gid);
    }
    return accounts;
}

// Puts the directory in the first placeholder and the reason in the second. Callers word the
// reason so that it reads on directly after the directory's name.
QString refusal(const QString &directory, const QString &why)
{
    return QStringLiteral("Katalog plików blokad Firebirda %1 %2. Program uruchomiony jako root nie użyje "
                          "go, bo inny użytkownik mógłby w ten sposób zmienić dowolny plik systemu. Usuń "
                          "go albo wskaż zmienną środowiskową FIREBIRD_LOCK katalog roota, do którego nikt "
                          "inny nie może pisać.")
        .arg(directory, why);
}

} // namespace

// Falls back to the decimal number, so messages always name something. For example, uid 1234 with
// no passwd entry gives "1234".
QString userName(uid_t uid)
{
    passwd entry{};
    passwd *found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found)
        return QString::fromLocal8Bit(found->pw_name);
    return QString::number(uid);
}

QString groupName(gid_t gid)
{
    group entry{};
    group *found = nullptr;
    char buffer[4096];
    if (::getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) == 0 && found)
        return QString::fromLocal8Bit(found->gr_name);
    return QString::number(gid);
}

bool isServerUser(uid_t uid)
{
    // uid 0 is accepted without any lookup, so root passes even when no listed user exists on the
    // machine.
    if (uid == 0)
        return true;
    for (const auto &[user, group] : serverAccounts())
        if (user == uid)
            return true;
    return false;
}

bool isServerGroup(gid_t gid)
{
    if (gid == 0)
        return true;
    // Only each listed user's primary gid counts. Supplementary group membership is never
    // consulted.
    for (const auto &[user, group] : serverAccounts())
        if (group == gid)
            return true;
    return false;
}

void trustServerUser(const QString &name)
{
    std::lock_guard lock(g_mutex);
    // A name already in the list is ignored, so each name appears once.
    if (!g_serverUsers.contains(name))
        g_serverUsers.append(name);
}

QString firebirdLockDirectory()
{
    const QString dir = qEnvironmentVariable("FIREBIRD_LOCK");
    // A variable that is set but empty counts as unset.
    return dir.isEmpty() ? QStringLiteral("/tmp/firebird") : dir;
}

namespace {
// The lock directory that was in force before this process first gave its engine another one. It
// is empty while the engine uses the shared directory, and it is guarded by g_mutex.
std::optional<QString> g_sharedLockDirectory;
} // namespace

QString useEngineLockDirectory(const QString &directory)
{
    std::lock_guard lock(g_mutex);
    const QString before = qEnvironmentVariable("FIREBIRD_LOCK");
    // Only the first switch records the shared directory, so a second switch still remembers the
    // original rather than the one in between. Example with FIREBIRD_LOCK unset:
    // useEngineLockDirectory("/a") records /tmp/firebird and returns an empty string. A later
    // useEngineLockDirectory("") makes the engine's directory /tmp/firebird again, which equals
    // the record, so the record is cleared.
    if (!g_sharedLockDirectory)
        g_sharedLockDirectory = before.isEmpty() ? QStringLiteral("/tmp/firebird") : before;
    if (directory.isEmpty())
        qunsetenv("FIREBIRD_LOCK");
    else
        qputenv("FIREBIRD_LOCK", QFile::encodeName(directory));
    // Given back: the engine's is the shared one again.
    if (firebirdLockDirectory() == *g_sharedLockDirectory)
        g_sharedLockDirectory.reset();
    // Returns the raw previous value, which may be empty. Passing it back to this function
    // restores the same environment.
    return before;
}

QString sharedLockDirectory()
{
    std::lock_guard lock(g_mutex);
    // While no switch is recorded, the engine's own directory is the shared one.
    return g_sharedLockDirectory.value_or(firebirdLockDirectory());
}

QString lockDirectoryRefusal(const QString &directory)
{
    if (::geteuid() != 0)
        return {};
    // The directory is made with mode 0770, less the umask, before any check. An existing entry of
    // any kind gives EEXIST and is examined below in the same way as a new one.
    const QByteArray path = QFile::encodeName(directory);
    // Made here, as Firebird makes it, before anyone else can.
    if (::mkdir(path.constData(), 0770) != 0 && errno != EEXIST)
        return {}; // the engine meets the same failure and says so itself
    struct stat st {};
    // lstat judges a symbolic link as the link itself, not as its target.
    if (::lstat(path.constData(), &st) != 0)
        return {};
    if (S_ISLNK(st.st_mode))
        return refusal(
            directory,
            QStringLiteral("jest dowiązaniem symbolicznym użytkownika %1").arg(userName(st.st_uid)));
    if (!isServerUser(st.st_uid))
        return refusal(directory, QStringLiteral("należy do użytkownika %1").arg(userName(st.st_uid)));
    // Group write is tolerated only when the group is root's or a listed user's primary group;
    // write by others is never tolerated. Example: mode 0775 with a server user's gid passes,
    // while 0777 is refused.
    if ((st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && !isServerGroup(st.st_gid)))
        return refusal(directory, QStringLiteral("należy do użytkownika %1, ale mogą w nim pisać także inni "
                                                 "użytkownicy")
                                      .arg(userName(st.st_uid)));
    // A server user's file in its place is no directory: the engine fails on it and says so itself.
    return {};
}

QString rootOnlyPathRefusal(const QString &path, QString *canonical)
{
    // canonical receives the input first, so callers have a path to use even when the process is
    // not root or a check fails early.
    if (canonical)
        *canonical = path;
    if (::geteuid() != 0)
        return {};
    char resolved[PATH_MAX];
    // A relative path is refused outright. realpath resolves every link, so the walk below checks
    // the path that would actually be opened.
    if (!path.startsWith(QLatin1Char('/')) || !::realpath(QFile::encodeName(path).constData(), resolved))
        return QStringLiteral("ścieżki %1 nie da się sprawdzić").arg(path);
    const QString real = QFile::decodeName(resolved);
    if (canonical)
        *canonical = real;
    // "/", then each directory down to the file itself.
    QStringList steps{QStringLiteral("/")};
    // Collects the prefix that ends before each slash after the first character. Example: /var/tmp
    // gives "/var" here, after the initial "/", and "/var/tmp" is appended after the loop.
    for (qsizetype slash = real.indexOf(QLatin1Char('/'), 1); slash > 0;
         slash = real.indexOf(QLatin1Char('/'), slash + 1))
        steps << real.left(slash);
    // For "/" itself the list already holds it once.
    if (real != QLatin1String("/"))
        steps << real;
    for (const QString &step : std::as_const(steps)) {
        struct stat st {};
        if (::lstat(QFile::encodeName(step).constData(), &st) != 0)
            return QStringLiteral("ścieżki %1 nie da się sprawdzić").arg(step);
        const QString what = S_ISDIR(st.st_mode) ? QStringLiteral("katalog") : QStringLiteral("plik");
        // Any component not owned by uid 0 is refused, even a sticky one.
        if (st.st_uid != 0)
            return QStringLiteral("%1 %2 należy do użytkownika %3").arg(what, step, userName(st.st_uid));
        // Group write counts as write by others only when the group is not gid 0.
        const bool othersWrite = (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != 0);
        // In a sticky directory only root renames or removes root's entries.
        if (othersWrite && !(S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)))
            return QStringLiteral("w %1 %2 mogą pisać inni użytkownicy")
                .arg(S_ISDIR(st.st_mode) ? QStringLiteral("katalogu") : QStringLiteral("pliku"), step);
    }
    return {};
}

QString keepTemporaryDirectoryToRoot(bool &refused)
{
    // Cleared first, so the caller can read it after any return.
    refused = false;
    if (::geteuid() != 0)
        return {};
    const QString given = qEnvironmentVariable("TMPDIR");
    QString why;
    // Candidates are tried in this order, and an empty one (an unset TMPDIR) is skipped. The first
    // that passes is written to TMPDIR in its resolved form.
    for (const QString &candidate : {given, QStringLiteral("/tmp"), QStringLiteral("/var/tmp")}) {
        if (candidate.isEmpty())
            continue;
        QString real;
        const QString refusal = rootOnlyPathRefusal(candidate, &real);
        if (!refusal.isEmpty()) {
            // Only a refusal of the given TMPDIR is reported. A refused fallback is passed over
            // silently.
            if (candidate == given)
                why = refusal;
            continue;
        }
        ::setenv("TMPDIR", QFile::encodeName(real).constData(), 1);
        // TMPDIR has just been rewritten to the resolved path, even when the given one passed. No
        // warning is returned when the given one passed or TMPDIR was unset.
        if (why.isEmpty())
            return {};
        return QStringLiteral("Katalog tymczasowy %1 (zmienna TMPDIR) nie jest bezpieczny dla programu "
                              "uruchomionego jako root: %2. Program użyje katalogu %3.")
            .arg(given, why, real);
    }
    refused = true;
    return QStringLiteral("Program uruchomiony jako root nie ma bezpiecznego katalogu tymczasowego: %1 ani /tmp, "
                          "ani /var/tmp nie należą wyłącznie do roota. Wskaż zmienną TMPDIR katalog roota, do "
                          "którego nikt inny nie może pisać.")
        .arg(given.isEmpty() ? QStringLiteral("TMPDIR nie jest ustawiona") : given);
}
