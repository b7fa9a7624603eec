#pragma once

#include <stdexcept>

#include <QString>

// How a repack ended when it did not end well. Front ends turn it into their
// own words: the window into its error box, a command line into an exit status.
enum class RepackOutcome {
    Refused,   // stopped before any file was touched
    Untouched, // failed; the database is as it was
    Recovered, // failed after the database file was replaced; it was put back from the safety copy
    NeedsUser, // the user has to look: a leftover safety copy, a recovery that could not finish
};

// A repack that did not end well: what happened, where the user's data is
// now and what to do, in Polish, with the server's or the system's own text
// (if any) kept below it for the admin.
class ERepackError final : public std::runtime_error {
public:
    ERepackError(RepackOutcome outcome, const QString &summary, const QString &cause = {});
    RepackOutcome outcome() const { return m_outcome; }
    QString summary() const { return m_summary; }
    QString cause() const { return m_cause; }
    QString message() const;
    // The user asked for the stop, and nothing needs the user: nothing went wrong.
    bool stopped() const { return m_stopped; }
    void markStopped() { m_stopped = true; }

private:
    RepackOutcome m_outcome;
    QString m_summary;
    QString m_cause;
    bool m_stopped = false;
};

// "The database is as it was", the closing words of every refusal.
QString untouchedText(const QString &database);
