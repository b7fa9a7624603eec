#pragma once

#include <dirent.h>
#include <sched.h>
#include <sys/types.h>

#include <cstdlib>
#include <vector>

namespace testaffinity {

// The processors thread `tid` may run on; empty when it is gone.
inline cpu_set_t allowedOf(pid_t tid)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(tid, sizeof set, &set) != 0)
        CPU_ZERO(&set);
    return set;
}

// Every thread of this process.
inline std::vector<pid_t> threads()
{
    std::vector<pid_t> tids;
    if (DIR *dir = ::opendir("/proc/self/task")) {
        while (const dirent *entry = ::readdir(dir))
            if (const long tid = std::atol(entry->d_name); tid > 0)
                tids.push_back(static_cast<pid_t>(tid));
        ::closedir(dir);
    }
    return tids;
}

} // namespace testaffinity
