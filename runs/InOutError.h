#pragma once

#include <stdexcept>

#include <QString>

// A failed file operation of a run. `ErrorCode` is the system's error number
// (errno); what() is the UTF-8 text the error box shows.
class EInOutError final : public std::runtime_error {
public:
    EInOutError(int errorCode, const QString &message);
    int ErrorCode() const { return m_errorCode; }
    QString message() const { return m_message; }

    // The error of a failed open, size query or close of `path`.
    static EInOutError fromSystem(int errorCode, const QString &path);
    // The text for a system error number; `path` fills "Invalid file name - %s".
    static QString textOf(int errorCode, const QString &path);

private:
    int m_errorCode;
    QString m_message;
};
