/*
 * Builds the service layer's exceptions. Each constructor passes its final text up to
 * std::runtime_error and also keeps it as a QString. A server refusal keeps the status vector's
 * errors, so callers can test for a code or read its arguments. A client error takes its text from
 * a fixed table keyed by its number. That number is stored as the SQL code, which is how number()
 * gets it back.
 */
#include "Errors.h"

#include <algorithm>

#include "Text.h"

EDatabaseError::EDatabaseError(const QString &message)
    : std::runtime_error(message.toStdString())
    , m_message(message)
{
}

EIBError::EIBError(const QString &message, long sqlCode, long ibErrorCode)
    : EDatabaseError(message)
    , m_sqlCode(sqlCode)
    , m_ibErrorCode(ibErrorCode)
{
}

EIBInterBaseError::EIBInterBaseError(const QString &message, long sqlCode, long ibErrorCode,
                                     QList<StatusError> errors, int osError)
    : EIBError(message, sqlCode, ibErrorCode)
    , m_errors(std::move(errors))
    , m_osError(osError)
{
}

// Codes keep the vector's order, and duplicates stay.
QList<long> EIBInterBaseError::gdsCodes() const
{
    QList<long> codes;
    for (const StatusError &error : m_errors)
        codes.append(error.code);
    return codes;
}

bool EIBInterBaseError::hasCode(long code) const
{
    return std::any_of(m_errors.begin(), m_errors.end(),
                       [code](const StatusError &error) { return error.code == code; });
}

// When a code appears more than once, only the first error's arguments are returned.
QStringList EIBInterBaseError::argumentsOf(long code) const
{
    for (const StatusError &error : m_errors) {
        if (error.code == code)
            return error.arguments;
    }
    return {};
}

// The detail goes on a new line only when it is non-empty; a client error always has an InterBase
// error code of 0.
EIBClientError::EIBClientError(ClientError number, const QString &arg, const QString &detail)
    : EIBError(detail.isEmpty() ? textOf(number, arg) : textOf(number, arg) + u'\n' + detail,
               static_cast<long>(number), 0)
{
}

QString EIBClientError::textOf(ClientError number, const QString &arg)
{
    QString text;
    switch (number) {
    case ClientError::LibraryNotFound:
        text = QStringLiteral(
            "InterBase library %s not found in the path. Please install InterBase to use this functionality");
        break;
    case ClientError::NotInterBase6:
        // "functonality" is the established wording of this message.
        text = QStringLiteral(
            "%s is an InterBase 6 function. Please upgrade to InterBase 6 to use this functonality");
        break;
    case ClientError::ServiceNotAttached:
        text = QStringLiteral("Cannot perform operation -- service is not attached");
        break;
    case ClientError::ServiceAttached:
        text = QStringLiteral("Cannot perform operation -- service is attached");
        break;
    case ClientError::StartParamsMissing:
        text = QStringLiteral("start Parameters missing or incorrect");
        break;
    case ClientError::UnexpectedOutput:
        text = QStringLiteral("Unexpected Output buffer value");
        break;
    case ClientError::ValueTooLong:
        text = QStringLiteral("Wartość %s jest za długa dla żądania usługi");
        break;
    case ClientError::UnknownParameter:
        text = QStringLiteral("Nieznany parametr usługi: %s");
        break;
    case ClientError::RequestTooLong:
        // Returns early because it uses %1 rather than %s. The argument is read as a number and
        // handed to polishCount with three Polish word forms; text that is not a number reads as
        // 0.
        return QStringLiteral("Żądanie usługi ma %1, a może mieć najwyżej 65535 bajtów")
            .arg(polishCount(arg.toLongLong(), QStringLiteral("bajt"), QStringLiteral("bajty"),
                             QStringLiteral("bajtów")));
    // For these numbers the argument is the whole message.
    case ClientError::NoEngine:
    case ClientError::UnsafeLockDirectory:
        text = QStringLiteral("%s");
        break;
    }
    // Replaces every %s; texts that have no %s come back unchanged.
    return text.replace(QStringLiteral("%s"), arg);
}
