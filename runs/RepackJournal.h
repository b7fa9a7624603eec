#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <system_error>

#include <QString>

#include "DatabaseDirectory.h"
#include "DatabaseFile.h"

// How far a repack got, as its record beside the database holds it.
struct RepackRecord {
    enum class State {
        Original,  // the database at its path is the original, whole (maybe shut down by us)
        Restoring, // the database file was (or is about to be) deleted; the safety copy is whole
        Restored,  // the restored database is whole at the path; the safety copy may go
    };
    State state = State::Original;
    QString database;
    QString safetyCopy;
    QString backupFile;
    std::int64_t originalSize = -1;
    bool safetyCopyComplete = false; // written and on disk
    bool shutDownByUs = false;       // the run took the database out of use
    // The administrator's shutdown the database had before the run (header flags), given back at the end.
    std::uint16_t shutdownBefore = 0;
    std::optional<FileIdentity> backupIdentity;
    std::optional<FileIdentity> safetyCopyIdentity; // only this file is ever put back
    bool operator==(const RepackRecord &) const = default;
};

// The record of one repack: `<database>.naprawa`, made exclusively, locked
// while its run lives (the lock goes with the process, however it ends), and
// written to disk before each step that cannot be undone. A record whose lock
// can be had belongs to a run that died, and tells a later start what to do:
// but only a regular file of the running user, mode 0600, with one name, that
// names this very database is believed; anyone able to write the directory
// could have put any other there.
class RepackJournal final {
public:
    enum class Claim {
        New,       // no earlier record: this one is ours now
        Stale,     // an earlier run died: its record was read and the journal is ours now
        Busy,      // another run of this database is in progress
        Untrusted, // a file is there that this run did not write: see untrusted()
    };
    // Why a file at the record's name is not believed.
    struct Untrusted {
        uid_t owner = 0;
        QString reason; // in Polish
    };

    RepackJournal() = default;
    // Unlocks and keeps the record: a run that did not reach its end leaves it.
    ~RepackJournal();
    RepackJournal(const RepackJournal &) = delete;
    RepackJournal &operator=(const RepackJournal &) = delete;

    static QString pathFor(const QString &database);

    // `earlier` gets the dead run's record (nothing when it never wrote one).
    // `database` is the absolute path of `name` in `directory`.
    std::error_code claim(const DatabaseDirectory &directory, const QString &name, const QString &database,
                          Claim &claim, std::optional<RepackRecord> &earlier);
    const Untrusted &untrusted() const { return m_untrusted; }
    // On disk when it returns.
    std::error_code write(const RepackRecord &record);
    // Removes the record: the database and the files around it are as they should be.
    std::error_code finish();

    bool claimed() const { return m_fd >= 0; }
    QString path() const { return m_path; }

private:
    void release();

    QString m_path;
    QString m_name;
    int m_fd = -1;
    int m_directory = -1;
    FileIdentity m_identity;
    Untrusted m_untrusted;
    std::uint64_t m_sequence = 0;
};

// For tests and recovery: the newest whole record in the journal's bytes.
std::optional<RepackRecord> parseRepackJournal(const QByteArray &bytes);
