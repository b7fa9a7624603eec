#pragma once

#include <sys/types.h>

#include <ostream>

#include <QFile>
#include <QPlainTextEdit>
#include <QStringList>

#include "WorkerProcess.h"

#include "TestText.h"

// The message log as lines: each appended line ends with a line break.
inline QStringList logLines(const QPlainTextEdit *log)
{
    QStringList lines = log->toPlainText().split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.back().isEmpty())
        lines.removeLast();
    return lines;
}

// The state letter of /proc/PID/stat ('T': stopped); 0 when the process is gone.
inline char processState(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close >= 0 && close + 2 < line.size() ? line.at(close + 2) : 0;
}

// While it lives, the window's next worker stops itself (SIGSTOP) before it
// reads anything, and goes on as the program's worker when continued: a
// worker caught at its start on any machine, however busy. A script in `dir`.
class SelfStoppingWorker final {
public:
    explicit SelfStoppingWorker(const QString &dir)
        : m_executable(WorkerProcess::executable())
    {
        const QString path = dir + QStringLiteral("/stopping-worker");
        QFile script(path);
        m_ok = script.open(QIODevice::WriteOnly) &&
               script.write("#!/bin/sh\nkill -STOP $$\nexec '" + QFile::encodeName(m_executable) +
                            "' \"$@\"\n") > 0;
        script.close();
        m_ok = m_ok && script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        WorkerProcess::setExecutable(path);
    }
    ~SelfStoppingWorker() { restore(); }
    SelfStoppingWorker(const SelfStoppingWorker &) = delete;
    SelfStoppingWorker &operator=(const SelfStoppingWorker &) = delete;

    bool ok() const { return m_ok; }
    // The workers started from now on are the program's own again.
    void restore() { WorkerProcess::setExecutable(m_executable); }

private:
    QString m_executable;
    bool m_ok = false;
};
