#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <QString>

// Which Firebird engine a run on this machine's embedded engine loads, and
// the settings it gives that engine. Everything here happens before the
// client library is first used in the process: the library reads its root
// (FIREBIRD) and its firebird.conf once, when it starts.

enum class RunKind { Validation, Repack, Recovery };

// The on-disk structure of a database file, from its header page.
struct OnDiskStructure {
    int major = 0;
    int minor = 0;
    bool firebird = true; // false: InterBase's, without Firebird's mark
    int pageSize = 0;
    bool operator==(const OnDiskStructure &) const = default;
};
// Nothing when the file cannot be read or is no database.
std::optional<OnDiskStructure> readOnDiskStructure(const QString &path);

// A Firebird release and what of it reads one on-disk structure.
struct EngineRelease {
    QString version; // "3.0"
    QString package; // the Debian package of its engine; empty when Debian 12 and 13 have none
    QString plugin;  // the engine's provider name, "Engine12"; empty for releases before providers
};
// The release whose engine reads `ods` as it is (and writes it back the
// same on a restore); nothing for a structure no release we know reads.
std::optional<EngineRelease> releaseFor(const OnDiskStructure &ods);

// The release whose files need no word in the log: most users' files are its.
inline constexpr char defaultEngineVersion[] = "3.0";
// The log's line that names the release a run's engine is, for a file of `ods`.
QString engineLineFor(const EngineRelease &release, const OnDiskStructure &ods);

// Where Debian installs each release's root: <dir>/3.0, <dir>/4.0.
QString defaultEnginesDirectory();
// The root of `release` under `enginesDirectory` when its engine is installed there.
std::optional<QString> installedRoot(const EngineRelease &release, const QString &enginesDirectory);

// The engine's own settings for one run, as firebird.conf takes them; zero
// leaves Firebird's default.
struct EngineSettings {
    std::int64_t cachePages = 0; // DefaultDbCachePages
    std::int64_t sortMemory = 0; // TempCacheLimit, bytes
    bool operator==(const EngineSettings &) const = default;
};
// The settings for a run of `kind` on a database of `databaseBytes`: a
// validation's small page cache; a repack's sort memory, taking at most a
// quarter of `memAvailable` and never more than the database needs (below
// Firebird's default it keeps that).
EngineSettings settingsFor(RunKind kind, std::int64_t databaseBytes, std::int64_t memAvailable);
// MemAvailable of /proc/meminfo in bytes; 0 when unknown.
std::int64_t memAvailable();

// A configuration root of the run's own: a fresh directory that only this
// user can write (named by its real path), of symbolic links to the
// installed root, with its own
// firebird.conf (the settings and the Super server mode first, then the
// installed one included), its own intl/ (a directory holding copies of the
// character sets' modules, which the engine loads only from their real
// path, and links to the rest) and
// plugins.conf (every plugin by its real path, as the plugin loader
// requires). Removed with the object; one left by a run killed outright
// is removed when the next root is made there.
class PrivateRoot final {
public:
    PrivateRoot(const QString &installedRoot, const EngineSettings &settings, const QString &parent);
    ~PrivateRoot();
    PrivateRoot(const PrivateRoot &) = delete;
    PrivateRoot &operator=(const PrivateRoot &) = delete;

    // Empty when it could not be made; the installed root is used then.
    QString path() const { return m_path; }

private:
    QString m_path;
};

// A lock directory of the run's own, for the engine's lock table and the
// rest of its shared memory: a fresh directory that only this user can
// write, made the engine's ($FIREBIRD_LOCK) while the object lives. Firebird
// guards that memory with mutexes a killed process leaves locked: a run
// ended by a signal (or by an engine crash) must not leave them in a
// directory other engines on this machine share, where every later engine
// would wait for them for ever. Other engines are kept away from the
// database by the file lock a Super server takes (PrivateRoot's
// configuration sets that mode). Removed with the object; one left by a run
// killed outright is removed when the next one is made there.
class PrivateLockDirectory final {
public:
    explicit PrivateLockDirectory(const QString &parent);
    ~PrivateLockDirectory();
    PrivateLockDirectory(const PrivateLockDirectory &) = delete;
    PrivateLockDirectory &operator=(const PrivateLockDirectory &) = delete;

    // Empty when it could not be made; the shared one is used then.
    QString path() const { return m_path; }

private:
    QString m_path;
    QString m_shared;
};

// What a run was given; lives until the engine is shut down.
class PreparedEngine final {
public:
    // The one log line that names the Firebird used; empty for the default
    // release and when the server decides.
    QString logLine() const { return m_logLine; }

private:
    friend std::unique_ptr<PreparedEngine> prepareEngineFor(const QString &, RunKind, const QString &);
    QString m_logLine;
    std::unique_ptr<PrivateLockDirectory> m_locks;
    std::unique_ptr<PrivateRoot> m_root;
};

// Call once per process before the first use of the client library. For a
// run on this machine's engine (`server` empty) gives the engine a private
// lock directory, reads the file's on-disk structure and points the client
// library at a private root of the installed release that reads it. A file whose
// header cannot be read is left to the run, which reports it. Throws
// EIBClientError(ClientError::NoEngine) naming the release and its package
// when no installed engine reads the file; nothing was touched then (a
// recovery is never refused: it goes on with the default engine). Through
// a server, the server decides: nothing is done. A FIREBIRD that is set
// already is the user's choice and is kept.
std::unique_ptr<PreparedEngine> prepareEngineFor(const QString &databasePath, RunKind kind,
                                                 const QString &server = {});
