#pragma once

#include <stdexcept>

#include <QList>
#include <QString>
#include <QStringList>

// The error family of the service layer. Every failure that reaches the user
// carries its final message text; the window shows it as it stands.
class EDatabaseError : public std::runtime_error {
public:
    explicit EDatabaseError(const QString &message);
    QString message() const { return m_message; }

private:
    QString m_message;
};

class EIBError : public EDatabaseError {
public:
    EIBError(const QString &message, long sqlCode, long ibErrorCode);
    long SQLCode() const { return m_sqlCode; }
    long IBErrorCode() const { return m_ibErrorCode; }

private:
    long m_sqlCode;
    long m_ibErrorCode;
};

// Raised when the server refuses a call; the text is composed from the status vector.
class EIBInterBaseError : public EIBError {
public:
    // One error of the status vector: its code and the texts and numbers that fill its message.
    struct StatusError {
        long code = 0;
        QStringList arguments;
    };

    EIBInterBaseError(const QString &message, long sqlCode, long ibErrorCode, QList<StatusError> errors = {},
                      int osError = 0);

    // Every error code of the status vector (isc_arg_gds), in order; warnings are left out.
    QList<long> gdsCodes() const;
    bool hasCode(long code) const;
    // The arguments of the first error with `code`; empty when there is none.
    QStringList argumentsOf(long code) const;
    // The operating system's error number (isc_arg_unix), 0 when the vector carries none.
    int osErrorNumber() const { return m_osError; }

private:
    QList<StatusError> m_errors;
    int m_osError;
};

// A server refusal whose SQL code is -551 (no permission).
class EIBInterBaseRoleError : public EIBInterBaseError {
public:
    using EIBInterBaseError::EIBInterBaseError;
};

// Numbers of the client errors; their texts are fixed.
enum class ClientError : int {
    LibraryNotFound = 1,
    NotInterBase6 = 3,
    ServiceNotAttached = 90,
    ServiceAttached = 91,
    StartParamsMissing = 94,
    UnexpectedOutput = 95,
    // Our own guards: values that do not fit their length fields, unknown parameters.
    ValueTooLong = 1001,
    UnknownParameter = 1002,
    RequestTooLong = 1003,
    // No installed engine reads the database file; the text says which would.
    NoEngine = 1004,
    // Refused before the library loads; the argument is the whole Polish text.
    UnsafeLockDirectory = 1005,
};

// Raised by the client side itself, before or instead of a server call.
class EIBClientError : public EIBError {
public:
    // The fixed text of the number, with `arg` in place of its %s, and
    // `detail` (the system's own words) on a line below it.
    explicit EIBClientError(ClientError number, const QString &arg = {}, const QString &detail = {});
    ClientError number() const { return static_cast<ClientError>(SQLCode()); }

    static QString textOf(ClientError number, const QString &arg = {});
};
