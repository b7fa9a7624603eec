#pragma once

#include <exception>
#include <functional>

#include <QObject>
#include <QString>
#include <QThread>

// Runs one job at a time on a thread of its own. The job's outcome comes
// back on the thread that owns the runner. On destruction the thread finishes
// the job in hand, quits, and is waited for.
class JobRunner final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(JobRunner)

public:
    using Job = std::function<void()>;
    // What the job threw, null for a job that succeeded.
    using Done = std::function<void(const std::exception_ptr &failure)>;

    explicit JobRunner(QObject *parent = nullptr);
    ~JobRunner() override;

    bool busy() const { return m_busy; }
    // Refused (false) while a job is in hand.
    bool start(Job job, Done done);

private:
    QThread m_thread;
    QObject m_worker;
    bool m_busy = false;
};
