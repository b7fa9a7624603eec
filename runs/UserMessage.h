#pragma once

#include <exception>

#include <QString>

// The text the window shows for a run that failed: first, in Polish, what
// happened and what to do, naming the file where there is one; then, after
// an empty line, the server's or the system's own text, kept for the
// administrator. A failure of a kind not known here keeps its own text as it
// is. `databasePath` is the run's database, named where the error names no file.
QString userMessage(const std::exception_ptr &failure, const QString &databasePath);
