#pragma once

#include <sched.h>
#include <sys/types.h>

#include <utility>
#include <vector>

// Keeps every thread of this process, and each thread they start meanwhile,
// on the processor the calling thread runs on, while the object lives.
//
// The embedded engine (a Super server in our process) hands its work between
// its own threads for every page it writes: a restore's service thread and
// the cache writer. Spread over two processors, each hand-over is a wake-up
// across them, and a restore took twice as long as on one processor.
// Nothing changes on a machine, or a process, allowed only one processor.
class ProcessorPin final {
public:
    ProcessorPin();
    ~ProcessorPin();
    ProcessorPin(const ProcessorPin &) = delete;
    ProcessorPin &operator=(const ProcessorPin &) = delete;

    // The processor every thread was held on; -1 when nothing was changed.
    int processor() const { return m_processor; }

private:
    int m_processor = -1;
    cpu_set_t m_allowed{};
};
