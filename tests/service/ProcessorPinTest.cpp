#include <sched.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "ProcessorPin.h"
#include "ThreadAffinity.h"

namespace {

// A thread that lives until told to end, and says on which processors it may run.
class Sleeper {
public:
    Sleeper()
        : m_thread([this] {
            std::unique_lock lock(m_mutex);
            m_tid = ::gettid();
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return m_end; });
        })
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_tid != 0; });
    }
    ~Sleeper()
    {
        {
            std::lock_guard lock(m_mutex);
            m_end = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    pid_t tid() const { return m_tid; }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    pid_t m_tid = 0;
    bool m_end = false;
    std::thread m_thread;
};

TEST(ProcessorPinTest, HoldsEveryThreadOnOneProcessorAndGivesAllBack)
{
    const cpu_set_t before = testaffinity::allowedOf(::gettid());
    if (CPU_COUNT(&before) < 2)
        GTEST_SKIP() << "this process may run on one processor only; there is nothing to hold";
    Sleeper older;
    std::optional<Sleeper> younger;
    {
        const ProcessorPin pin;
        ASSERT_GE(pin.processor(), 0);
        // Started while held, as the engine's threads of a restore are, and outliving it.
        younger.emplace();
        for (const pid_t tid : {::gettid(), older.tid(), younger->tid()}) {
            const cpu_set_t now = testaffinity::allowedOf(tid);
            EXPECT_EQ(CPU_COUNT(&now), 1) << "thread " << tid;
            EXPECT_TRUE(CPU_ISSET(pin.processor(), &now)) << "thread " << tid;
        }
        {
            // Nested: nothing more to hold, and nothing given back at its end.
            const ProcessorPin inner;
            EXPECT_EQ(inner.processor(), -1);
        }
        const cpu_set_t stillHeld = testaffinity::allowedOf(::gettid());
        EXPECT_EQ(CPU_COUNT(&stillHeld), 1);
    }
    for (const pid_t tid : {::gettid(), older.tid(), younger->tid()}) {
        const cpu_set_t after = testaffinity::allowedOf(tid);
        EXPECT_TRUE(CPU_EQUAL(&after, &before)) << "thread " << tid;
    }
}

} // namespace
