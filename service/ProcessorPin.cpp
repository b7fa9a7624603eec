#include "ProcessorPin.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// Every thread of this process; a thread may end or begin while they are read,
// and one that begins inherits the mask of the thread that started it.
std::vector<pid_t> threadsOfProcess()
{
    std::vector<pid_t> threads;
    if (DIR *dir = ::opendir("/proc/self/task")) {
        while (const dirent *entry = ::readdir(dir)) {
            char *end = nullptr;
            const long tid = std::strtol(entry->d_name, &end, 10);
            if (end != entry->d_name && *end == '\0' && tid > 0)
                threads.push_back(static_cast<pid_t>(tid));
        }
        ::closedir(dir);
    }
    return threads;
}

void setEveryThread(const cpu_set_t &mask)
{
    // Twice: a thread started by one not yet moved has the old mask.
    for (int pass = 0; pass < 2; ++pass) {
        for (const pid_t tid : threadsOfProcess())
            ::sched_setaffinity(tid, sizeof mask, &mask);
    }
}

} // namespace

ProcessorPin::ProcessorPin()
{
    if (::sched_getaffinity(0, sizeof m_allowed, &m_allowed) != 0 || CPU_COUNT(&m_allowed) < 2)
        return;
    const int current = ::sched_getcpu();
    if (current < 0 || !CPU_ISSET(current, &m_allowed))
        return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(current, &one);
    setEveryThread(one);
    m_processor = current;
}

ProcessorPin::~ProcessorPin()
{
    if (m_processor >= 0)
        setEveryThread(m_allowed);
}
