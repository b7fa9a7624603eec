/*
 * Builds the text of a repack error from its summary and its optional cause, and gives the closing
 * sentence of untouched outcomes.
 */
#include "RepackError.h"

namespace {

QString compose(const QString &summary, const QString &cause)
{
    // Summary S with cause C gives "S", a blank line, then "C"; an empty cause gives S alone, so
    // what() and message() agree.
    return cause.isEmpty() ? summary : summary + QStringLiteral("\n\n") + cause;
}

} // namespace

ERepackError::ERepackError(RepackOutcome outcome, const QString &summary, const QString &cause)
    : std::runtime_error(compose(summary, cause).toStdString())
    , m_outcome(outcome)
    , m_summary(summary)
    , m_cause(cause)
{
}

QString ERepackError::message() const
{
    return compose(m_summary, m_cause);
}

QString untouchedText(const QString &database)
{
    return QStringLiteral("Baza danych %1 nie została zmieniona.").arg(database);
}
