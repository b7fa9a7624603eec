#include "JobRunner.h"

#include <atomic>
#include <chrono>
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
    std::optional<std::optional<QString>> outcome;
    Qt::HANDLE jobThread = nullptr;
    Qt::HANDLE doneThread = nullptr;

    ASSERT_TRUE(runner.start(
        [&] {
            jobThread = QThread::currentThreadId();
            for (int i = 0; i < 100; ++i) {
                const QString line = QString::number(i);
                QMetaObject::invokeMethod(
                    &receiver, [&lines, line] { lines.append(line); }, Qt::QueuedConnection);
            }
        },
        [&](const std::optional<QString> &error) {
            doneThread = QThread::currentThreadId();
            outcome = error;
        }));
    EXPECT_TRUE(runner.busy());
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, 10000));

    EXPECT_NE(jobThread, QThread::currentThreadId());
    EXPECT_EQ(doneThread, QThread::currentThreadId());
    EXPECT_FALSE(outcome->has_value());
    EXPECT_FALSE(runner.busy());
    // Every line posted by the job arrived, in order, before the outcome.
    ASSERT_EQ(lines.size(), 100);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(lines[i], QString::number(i));
}

TEST(JobRunner, CarriesTheFailureTextBack)
{
    JobRunner runner;
    std::optional<std::optional<QString>> outcome;
    runner.start([] { throw std::runtime_error("Błąd \xC5\xBC"); },
                 [&](const std::optional<QString> &error) { outcome = error; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, 10000));
    ASSERT_TRUE(outcome->has_value());
    EXPECT_EQ(**outcome, QStringLiteral("Błąd ż"));
}

TEST(JobRunner, RefusesASecondJobWhileOneIsInHand)
{
    JobRunner runner;
    std::atomic<bool> release = false;
    int outcomes = 0;
    ASSERT_TRUE(runner.start(
        [&] {
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        [&](const std::optional<QString> &) { ++outcomes; }));
    EXPECT_FALSE(runner.start([] {}, [&](const std::optional<QString> &) { ++outcomes; }));
    release = true;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !runner.busy(); }, 10000));
    EXPECT_EQ(outcomes, 1);
    EXPECT_TRUE(runner.start([] {}, [&](const std::optional<QString> &) { ++outcomes; }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcomes == 2; }, 10000));
}

TEST(JobRunner, DestructionWaitsForTheJobInHand)
{
    std::atomic<bool> finished = false;
    {
        JobRunner runner;
        runner.start(
            [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                finished = true;
            },
            [](const std::optional<QString> &) {});
    }
    EXPECT_TRUE(finished);
}

} // namespace
