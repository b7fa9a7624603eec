#pragma once

#include <optional>

#include <QStringList>

// The worker mode: the program started by a front end (`naprawa --worker FD`)
// to do one run. It reads the request from the socket FD, sends the run's log
// lines, progress, login questions and outcome back through it, and takes a
// request to stop or a login answer from it. The only process that loads the
// client library and the engine. It keeps going when its front end dies: in a
// session of its own, SIGHUP and SIGPIPE ignored, what it cannot send dropped.
namespace Worker {

inline const QString option = QStringLiteral("--worker");

// The socket of a worker's command line; nothing when it is not one.
std::optional<int> socketOf(const QStringList &arguments);

// Does the run; needs a QCoreApplication. Returns the process's exit status.
int run(int fd);

} // namespace Worker
