#pragma once

#include <exception>

#include <QString>

#include "RepackError.h"
#include "UserMessage.h"

// How a run failed, as both front ends show it: the outcome (what happened to
// the data), the text the user reads (in Polish, then after an empty line the
// server's or the system's own text) and that own text alone.
struct RunFailure {
    RepackOutcome outcome = RepackOutcome::Untouched;
    QString text;
    QString cause;
    // A stop the user asked for: told, but not as an error.
    bool stopped = false;
};

// What a run's exception means; `databasePath` is the run's database.
RunFailure runFailureOf(const std::exception_ptr &failure, const QString &databasePath,
                        const MessageContext &context = {});
