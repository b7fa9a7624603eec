/*
 * Runs jobs one at a time on a dedicated thread that hosts a plain QObject. start() queues each
 * job onto that object, then queues the completion back to the runner. The destructor queues a
 * quit behind any job in hand and waits for the thread.
 */
#include "JobRunner.h"

JobRunner::JobRunner(QObject *parent)
    : QObject(parent)
{
    m_thread.setObjectName(QStringLiteral("naprawa-run"));
    m_worker.moveToThread(&m_thread);
    m_thread.start();
}

JobRunner::~JobRunner()
{
    // Queued behind any job in hand, so that job runs to its end first.
    QMetaObject::invokeMethod(
        &m_worker, [this] { m_thread.quit(); }, Qt::QueuedConnection);
    m_thread.wait();
}

bool JobRunner::start(Job job, Done done)
{
    if (m_busy)
        return false;
    m_busy = true;
    QMetaObject::invokeMethod(
        &m_worker,
        [this, job = std::move(job), done = std::move(done)] {
            // Whatever the job throws is caught on the worker thread. The completion is then
            // queued to the runner, so m_busy clears and done runs on the runner's own thread,
            // never on the worker's.
            std::exception_ptr failure;
            try {
                job();
            } catch (...) {
                failure = std::current_exception();
            }
            QMetaObject::invokeMethod(
                this,
                [this, done, failure] {
                    m_busy = false;
                    done(failure);
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
    return true;
}
