#include "JobRunner.h"

#include <exception>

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
            std::optional<QString> error;
            try {
                job();
            } catch (const std::exception &e) {
                error = QString::fromUtf8(e.what());
            } catch (...) {
                error = QStringLiteral("Nieznany błąd");
            }
            QMetaObject::invokeMethod(
                this,
                [this, done, error] {
                    m_busy = false;
                    done(error);
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
    return true;
}
