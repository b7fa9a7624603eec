#include "EngineChoice.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include "Errors.h"
#include "LocalTrust.h"

namespace {

// The header page's fields, at their offsets in every Firebird and InterBase ODS.
constexpr int headerBytes = 68;
constexpr int pageTypeOffset = 0;
constexpr int pageSizeOffset = 16;
constexpr int odsVersionOffset = 18;
constexpr int odsMinorOffset = 64;
constexpr unsigned char headerPageType = 1;
constexpr unsigned firebirdFlag = 0x8000;

unsigned readShort(const char *bytes, int offset)
{
    // Little-endian, as every file from x86 and x86-64 machines is.
    return static_cast<unsigned char>(bytes[offset]) | static_cast<unsigned char>(bytes[offset + 1]) << 8;
}

// Firebird's own default for a Super server and the embedded engine.
constexpr std::int64_t defaultSortMemory = 64LL << 20;
// Firebird's default page cache of a Classic server's attachment.
constexpr std::int64_t validationCachePages = 256;

bool writeNewFile(const QString &path, const QByteArray &content)
{
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    qsizetype done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.constData() + done, static_cast<size_t>(content.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        done += n;
    }
    return ::close(fd) == 0;
}

QByteArray readSmallFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.read(1 << 20);
}

QByteArray firebirdConf(const EngineSettings &settings, const QString &installedConf)
{
    // The first value of a parameter is the one the engine takes: ours go first.
    QByteArray text = "# This run's own settings; the installed configuration follows.\n";
    // The engine's lock table is the run's own (PrivateLockDirectory): only
    // a Super server's exclusive lock on the database file keeps every other
    // engine, whatever its lock directory, away from the file.
    text += "ServerMode = Super\n";
    if (settings.cachePages > 0)
        text += "DefaultDbCachePages = " + QByteArray::number(settings.cachePages) + '\n';
    if (settings.sortMemory > 0)
        text += "TempCacheLimit = " + QByteArray::number(settings.sortMemory) + '\n';
    if (QFileInfo(installedConf).isReadable())
        text += "include " + QFile::encodeName(installedConf) + '\n';
    return text;
}

QByteArray pluginsConf(const QString &installedConf, const QString &pluginsDirectory)
{
    // The plugin loader checks that a module's real path is the one it asked
    // for, so every module is named by its real path, never through our links.
    QByteArray text = readSmallFile(installedConf);
    text.replace("$(dir_plugins)", QFile::encodeName(pluginsDirectory));
    if (!text.isEmpty() && !text.endsWith('\n'))
        text += '\n';
    QSet<QString> named;
    static const QRegularExpression pluginLine(QStringLiteral("^\\s*Plugin\\s*=\\s*([^\\s{]+)"),
                                               QRegularExpression::CaseInsensitiveOption |
                                                   QRegularExpression::MultilineOption);
    for (auto it = pluginLine.globalMatch(QString::fromUtf8(text)); it.hasNext();)
        named.insert(it.next().captured(1).toLower());
    const QStringList modules =
        QDir(pluginsDirectory).entryList({QStringLiteral("lib*.so")}, QDir::Files, QDir::Name);
    for (const QString &module : modules) {
        const QString name = module.mid(3, module.size() - 6);
        if (named.contains(name.toLower()))
            continue;
        text += "Plugin = " + name.toUtf8() +
                " {\n\tModule = " + QFile::encodeName(pluginsDirectory + u'/' + module) + "\n}\n";
    }
    return text;
}

QString refusalText(const OnDiskStructure &ods, const std::optional<EngineRelease> &release)
{
    const QString structure = QStringLiteral("%1.%2").arg(ods.major).arg(ods.minor);
    QString text;
    if (!release) {
        text = QStringLiteral("Plik bazy danych jest w formacie (wersja %1), którego nie odczyta żadna znana "
                              "wersja Firebirda.")
                   .arg(structure);
    } else {
        text = QStringLiteral("Plik bazy danych jest w formacie Firebirda %2 (wersja formatu %1), a Firebird "
                              "%2 nie jest zainstalowany na tym komputerze.")
                   .arg(structure, release->version);
        if (!release->package.isEmpty())
            text += QStringLiteral(" Zainstaluj pakiet %1 (Firebird %2, np. poleceniem „apt install %1”) i "
                                   "spróbuj ponownie.")
                        .arg(release->package, release->version);
        else
            text += QStringLiteral(" Odczyta go serwer Firebird %1: podaj go opcją --server albo kluczem "
                                   "server= w pliku mevix.ini.")
                        .arg(release->version);
    }
    return text + QStringLiteral(" Baza danych nie została zmieniona.");
}

} // namespace

std::optional<OnDiskStructure> readOnDiskStructure(const QString &path)
{
    // A FIFO or a device is no database; never block on one.
    if (!QFileInfo(path).isFile())
        return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return std::nullopt;
    std::array<char, headerBytes> bytes{};
    if (file.read(bytes.data(), headerBytes) != headerBytes)
        return std::nullopt;
    if (static_cast<unsigned char>(bytes[pageTypeOffset]) != headerPageType)
        return std::nullopt;
    const unsigned version = readShort(bytes.data(), odsVersionOffset);
    OnDiskStructure ods;
    ods.firebird = (version & firebirdFlag) != 0;
    ods.major = static_cast<int>(version & ~firebirdFlag);
    ods.minor = static_cast<int>(readShort(bytes.data(), odsMinorOffset));
    ods.pageSize = static_cast<int>(readShort(bytes.data(), pageSizeOffset));
    if (ods.major == 0)
        return std::nullopt;
    return ods;
}

std::optional<EngineRelease> releaseFor(const OnDiskStructure &ods)
{
    struct Row {
        int major;
        int minor;
        const char *version;
        const char *package;
        const char *plugin;
    };
    // Only the release that writes a structure restores into it: a newer one
    // would upgrade the file silently.
    static const Row rows[] = {
        {10, 0, "1.0", "", ""},
        {10, 1, "1.5", "", ""},
        {11, 0, "2.0", "", ""},
        {11, 1, "2.1", "", ""},
        {11, 2, "2.5", "", ""},
        {12, 0, "3.0", "firebird3.0-server-core", "Engine12"},
        {13, 0, "4.0", "firebird4.0-server-core", "Engine13"},
        {13, 1, "5.0", "", ""},
    };
    if (!ods.firebird)
        return std::nullopt;
    for (const Row &row : rows) {
        if (row.major == ods.major && row.minor == ods.minor)
            return EngineRelease{QString::fromLatin1(row.version), QString::fromLatin1(row.package),
                                 QString::fromLatin1(row.plugin)};
    }
    return std::nullopt;
}

QString defaultEnginesDirectory()
{
    return QStringLiteral(NAPRAWA_ENGINES_DIR);
}

std::optional<QString> installedRoot(const EngineRelease &release, const QString &enginesDirectory)
{
    if (release.plugin.isEmpty())
        return std::nullopt;
    const QString root = enginesDirectory + u'/' + release.version;
    if (!QFileInfo(root + QStringLiteral("/plugins/lib") + release.plugin + QStringLiteral(".so")).isFile())
        return std::nullopt;
    return QFileInfo(root).canonicalFilePath();
}

EngineSettings settingsFor(RunKind kind, std::int64_t databaseBytes, std::int64_t memAvailable)
{
    EngineSettings settings;
    // A validation reads each page about once: a smaller page cache than a
    // Super server's 2048 pages (Classic's own default) made a full
    // validation of 200 MB 0.84 and of 470 MB with five indexes 0.91 times
    // as long, and a cache of the whole database 1.9 times.
    if (kind == RunKind::Validation) {
        settings.cachePages = validationCachePages;
        return settings;
    }
    // Only a repack's restore sorts much: the keys of every index it builds.
    // Sort memory is taken only as a sort needs it, and no index's keys
    // outgrow the database they come from. A larger page cache is left out:
    // the engine allocates it whole at every attachment, and measured here
    // it made a repack of 220 MB 1.18 times as slow.
    if (kind != RunKind::Repack || databaseBytes <= 0)
        return settings;
    const std::int64_t sort = std::min(databaseBytes, memAvailable / 4);
    if (sort > defaultSortMemory)
        settings.sortMemory = sort;
    return settings;
}

std::int64_t memAvailable()
{
    QFile file(QStringLiteral("/proc/meminfo"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    // Read whole: a /proc file has no size, so atEnd() holds from the start.
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (!line.startsWith("MemAvailable:"))
            continue;
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 2)
            return fields[1].toLongLong() * 1024;
    }
    return 0;
}

namespace {

constexpr char rootPrefix[] = "naprawa-firebird-";
constexpr char lockPrefix[] = "naprawa-firebird-lock-";

// The process a directory's name says made it: "<prefix><pid>-XXXXXX"; 0 for any other name.
pid_t makerOf(const char *name, const char *prefix)
{
    const std::size_t length = std::strlen(prefix);
    if (std::strncmp(name, prefix, length) != 0)
        return 0;
    const char *digits = name + length;
    char *end = nullptr;
    const long pid = std::strtol(digits, &end, 10);
    if (end == digits || *end != '-' || std::strlen(end + 1) != 6 || pid <= 0)
        return 0;
    return static_cast<pid_t>(pid);
}

constexpr char intlDirectory[] = "intl";

// What a root holds: links, our two files and our intl directory; in that
// directory, links and the copied modules.
bool belongsInARoot(const char *name, const struct stat &item, int depth)
{
    if (depth > 0)
        return S_ISLNK(item.st_mode) || S_ISREG(item.st_mode);
    const bool ours = std::strcmp(name, "firebird.conf") == 0 || std::strcmp(name, "plugins.conf") == 0;
    return S_ISLNK(item.st_mode) || (ours && S_ISREG(item.st_mode)) ||
           (std::strcmp(name, intlDirectory) == 0 && S_ISDIR(item.st_mode));
}

// What an engine leaves in its lock directory: plain files.
bool belongsInALockDirectory(const char *, const struct stat &item, int depth)
{
    return depth == 0 && S_ISREG(item.st_mode);
}

using Belongs = bool (*)(const char *, const struct stat &, int);

// Removes the directory `name` in `parentFd` when it is ours (this user's,
// mode 0700, no link) and holds only what `belongs` allows, entry by entry
// inside the opened directory, never followed. True when it is gone.
bool removeOwnDirectory(int parentFd, const char *name, Belongs belongs, int depth)
{
    struct stat st {};
    if (::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return false;
    const int innerFd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (innerFd < 0)
        return false;
    DIR *inner = ::fdopendir(innerFd);
    if (!inner) {
        ::close(innerFd);
        return false;
    }
    std::vector<std::pair<std::string, bool>> names; // name, is a directory
    bool onlyOurs = true;
    while (const dirent *inside = ::readdir(inner)) {
        if (std::strcmp(inside->d_name, ".") == 0 || std::strcmp(inside->d_name, "..") == 0)
            continue;
        struct stat item {};
        onlyOurs = onlyOurs && ::fstatat(innerFd, inside->d_name, &item, AT_SYMLINK_NOFOLLOW) == 0 &&
                   belongs(inside->d_name, item, depth);
        names.emplace_back(inside->d_name, S_ISDIR(item.st_mode));
    }
    if (onlyOurs) {
        for (const auto &[inside, isDirectory] : names) {
            if (isDirectory)
                onlyOurs = removeOwnDirectory(innerFd, inside.c_str(), belongs, depth + 1) && onlyOurs;
            else
                ::unlinkat(innerFd, inside.c_str(), 0);
        }
    }
    ::closedir(inner);
    // Fails, and keeps it, when anything else was in it.
    return onlyOurs && ::unlinkat(parentFd, name, AT_REMOVEDIR) == 0;
}

// A run killed outright leaves its directories behind. Removed: our own
// directories named `prefix` whose maker is gone and that hold only what
// such a directory holds, entry by entry inside the opened directory,
// never followed.
void removeDirectoriesOfDeadRuns(const QString &parent, const char *prefix, Belongs belongs)
{
    const int dirFd = ::open(QFile::encodeName(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return;
    if (DIR *dir = ::fdopendir(dirFd)) {
        while (const dirent *entry = ::readdir(dir)) {
            const pid_t maker = makerOf(entry->d_name, prefix);
            if (maker == 0 || ::kill(maker, 0) == 0 || errno != ESRCH)
                continue;
            removeOwnDirectory(dirFd, entry->d_name, belongs, 0);
        }
        ::closedir(dir);
    } else {
        ::close(dirFd);
    }
}

// mkdtemp: a new directory, mode 0700, under a name nobody could guess and
// take first: nothing in it can be planted by another user. The process in
// the name lets a later run remove it, should this one be killed.
QString makeRunDirectory(const QString &parent, const char *prefix)
{
    QByteArray name = QFile::encodeName(
        parent + QStringLiteral("/%1%2-XXXXXX").arg(QLatin1String(prefix)).arg(::getpid()));
    if (!::mkdtemp(name.data()))
        return {};
    return QFile::decodeName(name);
}

// The character sets' modules. fbintl.conf names its module as
// $(root)/intl/fbintl, and the engine's loader refuses a module whose real
// path is not the path it asked for, so a link to the installed module (or
// an intl/ that is a link) left every character set of fbintl (WIN1250,
// ISO8859_2, DOS852, …) "not installed". Our intl/ is therefore a real
// directory, made inside our own 0700 root, holding a copy of each module
// (about 1 MB; a hard link would need the same file system and, for
// another user's file, is refused by protected_hardlinks) and links to
// everything else (the configuration files, which may be read through links).
bool makeIntlDirectory(const QString &installedIntl, const QString &intl)
{
    if (::mkdir(QFile::encodeName(intl).constData(), 0700) != 0)
        return false;
    const QDir installed(installedIntl);
    const QStringList entries = installed.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    for (const QString &entry : entries) {
        const QString from = installed.filePath(entry);
        const QString to = intl + u'/' + entry;
        if (!entry.endsWith(QLatin1String(".so")) || !QFileInfo(from).isFile()) {
            if (::symlink(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
                return false;
            continue;
        }
        QFile module(from);
        if (!module.open(QIODevice::ReadOnly) || module.size() > (64 << 20))
            return false;
        if (!writeNewFile(to, module.readAll()))
            return false;
    }
    return true;
}

} // namespace

PrivateRoot::PrivateRoot(const QString &installedRoot, const EngineSettings &settings, const QString &parent)
{
    removeDirectoriesOfDeadRuns(parent, rootPrefix, belongsInARoot);
    // By its real path: the module loader compares the real path of each
    // module with the one it asked for, $(root)/intl/fbintl among them.
    const QString made = makeRunDirectory(parent, rootPrefix);
    const QString dir = made.isEmpty() ? made : QFileInfo(made).canonicalFilePath();
    if (dir.isEmpty()) {
        if (!made.isEmpty())
            ::rmdir(QFile::encodeName(made).constData());
        return;
    }
    bool ok = true;
    const QDir installed(installedRoot);
    const QStringList entries = installed.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    for (const QString &entry : entries) {
        if (entry == QLatin1String("firebird.conf") || entry == QLatin1String("plugins.conf") ||
            entry.endsWith(QLatin1String(".log")))
            continue;
        if (entry == QLatin1String(intlDirectory) && QFileInfo(installed.filePath(entry)).isDir()) {
            ok = ok && makeIntlDirectory(installed.filePath(entry), dir + u'/' + entry);
            continue;
        }
        ok = ok && ::symlink(QFile::encodeName(installed.filePath(entry)).constData(),
                             QFile::encodeName(dir + u'/' + entry).constData()) == 0;
    }
    const QString installedFirebirdConf =
        QFileInfo(installed.filePath(QStringLiteral("firebird.conf"))).canonicalFilePath();
    const QString installedPluginsConf =
        QFileInfo(installed.filePath(QStringLiteral("plugins.conf"))).canonicalFilePath();
    const QString pluginsDirectory =
        QFileInfo(installed.filePath(QStringLiteral("plugins"))).canonicalFilePath();
    ok =
        ok &&
        writeNewFile(dir + QStringLiteral("/firebird.conf"), firebirdConf(settings, installedFirebirdConf)) &&
        writeNewFile(dir + QStringLiteral("/plugins.conf"),
                     pluginsConf(installedPluginsConf, pluginsDirectory));
    if (!ok) {
        QDir(dir).removeRecursively();
        return;
    }
    m_path = dir;
}

PrivateRoot::~PrivateRoot()
{
    // removeRecursively removes links, never what they point to.
    if (!m_path.isEmpty())
        QDir(m_path).removeRecursively();
}

PrivateLockDirectory::PrivateLockDirectory(const QString &parent)
{
    removeDirectoriesOfDeadRuns(parent, lockPrefix, belongsInALockDirectory);
    m_path = makeRunDirectory(parent, lockPrefix);
    if (!m_path.isEmpty())
        m_shared = useEngineLockDirectory(m_path);
}

PrivateLockDirectory::~PrivateLockDirectory()
{
    if (m_path.isEmpty())
        return;
    useEngineLockDirectory(m_shared);
    // Nobody else may write in it: what is there is the engine's.
    QDir(m_path).removeRecursively();
}

QString engineLineFor(const EngineRelease &release, const OnDiskStructure &ods)
{
    return QStringLiteral("Baza danych w formacie Firebird %1 (struktura pliku %2.%3): pracuje na niej "
                          "Firebird %1.")
        .arg(release.version)
        .arg(ods.major)
        .arg(ods.minor);
}

std::unique_ptr<PreparedEngine> prepareEngineFor(const QString &databasePath, RunKind kind,
                                                 const QString &server)
{
    auto prepared = std::make_unique<PreparedEngine>();
    if (!server.isEmpty())
        return prepared;
    prepared->m_locks = std::make_unique<PrivateLockDirectory>(QDir::tempPath());
    if (qEnvironmentVariableIsSet("FIREBIRD"))
        return prepared;
    const std::optional<OnDiskStructure> ods = readOnDiskStructure(databasePath);
    if (!ods)
        return prepared;
    const std::optional<EngineRelease> release = releaseFor(*ods);
    const std::optional<QString> root =
        release ? installedRoot(*release, defaultEnginesDirectory()) : std::optional<QString>();
    if (!root) {
        // A recovery puts files back first and must never be stopped here.
        if (kind == RunKind::Recovery)
            return prepared;
        throw EIBClientError(ClientError::NoEngine, refusalText(*ods, release));
    }
    const EngineSettings settings = settingsFor(kind, QFileInfo(databasePath).size(), memAvailable());
    QString usedRoot = *root;
    // Always a root of the run's own: its firebird.conf names the server mode.
    prepared->m_root = std::make_unique<PrivateRoot>(*root, settings, QDir::tempPath());
    if (!prepared->m_root->path().isEmpty())
        usedRoot = prepared->m_root->path();
    ::setenv("FIREBIRD", QFile::encodeName(usedRoot).constData(), 1);
    // Firebird 3 reads the files most users have (Windows installations,
    // Debian 12): only another release is worth a line.
    if (release->version != QLatin1String(defaultEngineVersion))
        prepared->m_logLine = engineLineFor(*release, *ods);
    return prepared;
}
