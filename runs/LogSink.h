#pragma once

#include <functional>

#include <QString>

// Where a run's log lines go, one whole line per call. A front end may call
// it from the run's own thread and must pass the line on in order.
using LogSink = std::function<void(const QString &line)>;
