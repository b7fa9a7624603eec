#pragma once

#include <chrono>
#include <optional>

#include <QStringList>

// The worker mode: the process a front end starts to do one run: the program
// on PATH in its worker mode (`naprawa --worker FD`) for the window, a fork of
// the command line's own process for the command line. It reads the request from the socket FD, sends the run's log
// lines, progress, login questions and outcome back through it, and takes a
// request to stop or a login answer from it. The only process that loads the
// client library and the engine. It keeps going when its front end dies: in a
// session of its own, SIGHUP and SIGPIPE ignored, what it cannot send dropped.
namespace Worker {

inline const QString option = QStringLiteral("--worker");
// How long the engine may take to finish writing as the worker ends; short enough for a session's end.
constexpr unsigned int engineShutdownMs = 10000;

// How long one call to a server may keep a worker waiting once its front end
// has gone, before the worker ends where it stands: a server that answers
// answers every call of a run within seconds, and a run ended in any step is
// recovered by the next start, as after a kill.
constexpr std::chrono::seconds abandonedCallLimit{30};

// The socket of a worker's command line; nothing when it is not one.
std::optional<int> socketOf(const QStringList &arguments);

// The whole of a worker process's life after its start: the run, then the
// engine's shutdown, then the socket closed, so that the front end need not
// wait for the rest of the exit. Needs a QCoreApplication; returns the exit status.
int serve(int fd);

} // namespace Worker
