/*
 * Checks that JobRunner::start runs a job on another thread and delivers its outcome, as an
 * exception_ptr, to a callback on the starting thread. It also checks that start refuses a second
 * job while one is running, and that destruction blocks until the running job returns. The tests
 * pump the Qt event loop through QTest::qWaitFor, which is how queued calls and the outcome reach
 * the test thread.
 */
#include "JobRunner.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>

#include <QStringList>
#include <QTest>

#include <gtest/gtest.h>

namespace {

TEST(JobRunner, RunsOffTheCallingThreadAndReportsOnIt)
{
    JobRunner runner;
    QObject receiver;
    QStringList lines;
    // The optional separates "not reported yet" from a null exception_ptr, which means success.
    std::optional<std::exception_ptr> outcome;
    Qt::HANDLE jobThread = nullptr;
    Qt::HANDLE doneThread = nullptr;

    ASSERT_TRUE(runner.start(
        [&] {
            jobThread = QThread::currentThreadId();
            for (int i = 0; i < 100; ++i) {
                const QString line = QString::number(i);
                // The append is queued to a receiver on the test thread, so the list is only
                // touched there. line is captured by value because the loop variable changes
                // before the call runs.
                QMetaObject::invokeMethod(
                    &receiver, [&lines, line] { lines.append(line); }, Qt::QueuedConnection);
            }
        },
        [&](const std::exception_ptr &failure) {
            doneThread = QThread::currentThreadId();
            outcome = failure;
        }));
    EXPECT_TRUE(runner.busy());
    // The wait processes events, which delivers both the queued appends and the outcome. It gives
    // up after 10 seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, 10000));

    EXPECT_NE(jobThread, QThread::currentThreadId());
    EXPECT_EQ(doneThread, QThread::currentThreadId());
    // A null exception_ptr means the job returned without throwing.
    EXPECT_FALSE(*outcome);
    EXPECT_FALSE(runner.busy());
    // Every line posted by the job arrived, in order, before the outcome.
    ASSERT_EQ(lines.size(), 100);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(lines[i], QString::number(i));
}

TEST(JobRunner, CarriesTheFailureItselfBack)
{
    JobRunner runner;
    std::optional<std::exception_ptr> outcome;
    // A non-ASCII message must come back byte for byte, so the original exception object is
    // returned rather than a copy of its text.
    runner.start([] { throw std::runtime_error("Błąd \xC5\xBC"); },
                 [&](const std::exception_ptr &failure) { outcome = failure; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, 10000));
    ASSERT_TRUE(*outcome);
    try {
        std::rethrow_exception(*outcome);
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(QString::fromUtf8(e.what()), QStringLiteral("Błąd ż"));
    } catch (...) {
        ADD_FAILURE() << "not the job's exception";
    }

    // Whatever the job throws, even no exception class at all.
    outcome.reset();
    // Throwing an int shows that any thrown value is carried, not only std::exception subclasses.
    // It also reuses the runner after a failed job.
    runner.start([] { throw 42; }, [&](const std::exception_ptr &failure) { outcome = failure; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, 10000));
    try {
        std::rethrow_exception(*outcome);
    } catch (int value) {
        EXPECT_EQ(value, 42);
    } catch (...) {
        ADD_FAILURE() << "not the job's exception";
    }
}

TEST(JobRunner, RefusesASecondJobWhileOneIsInHand)
{
    JobRunner runner;
    // The flag is atomic because the test thread writes it while the job thread polls it.
    std::atomic<bool> release = false;
    int outcomes = 0;
    ASSERT_TRUE(runner.start(
        [&] {
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        [&](const std::exception_ptr &) { ++outcomes; }));
    // This is refused while the first job spins, and its callback is never called, so outcomes
    // ends at 1.
    EXPECT_FALSE(runner.start([] {}, [&](const std::exception_ptr &) { ++outcomes; }));
    release = true;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !runner.busy(); }, 10000));
    EXPECT_EQ(outcomes, 1);
    // Once busy() is false, the same runner accepts a new job.
    EXPECT_TRUE(runner.start([] {}, [&](const std::exception_ptr &) { ++outcomes; }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcomes == 2; }, 10000));
}

TEST(JobRunner, DestructionWaitsForTheJobInHand)
{
    std::atomic<bool> finished = false;
    {
        JobRunner runner;
        // Nothing pumps events before the scope ends. A true finished flag therefore shows that
        // the destructor waited out the 300 ms sleep.
        runner.start(
            [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                finished = true;
            },
            [](const std::exception_ptr &) {});
    }
    EXPECT_TRUE(finished);
}

} // namespace
