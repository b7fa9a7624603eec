#pragma once

#include <cstdint>
#include <functional>

// What a long step has done so far, as far as it can be measured: bytes of
// the safety copy, of the backup file, of the restored database. `total` is
// an estimate for the backup and the restore; `done` may pass it.
struct RunProgress {
    enum class Step { Copy, Backup, Restore };
    Step step = Step::Copy;
    std::int64_t done = 0;
    std::int64_t total = 0;
};

// Called from the run's thread, a few times a second at most.
using ProgressSink = std::function<void(const RunProgress &)>;
