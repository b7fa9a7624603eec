#include "RunSteps.h"

#include <algorithm>

QString stepName(RunProgress::Step step)
{
    switch (step) {
    case RunProgress::Step::Copy:
        return QStringLiteral("Kopia bezpieczeństwa");
    case RunProgress::Step::Backup:
        return QStringLiteral("Pakowanie");
    case RunProgress::Step::Restore:
        return QStringLiteral("Rozpakowywanie");
    }
    return {};
}

int stepPercent(const RunProgress &progress)
{
    if (progress.total <= 0)
        return 0;
    // The backup and the restore are measured against the original's size,
    // which they may pass: the step is over only when the run says so.
    const std::int64_t share = progress.done * 100 / progress.total;
    return static_cast<int>(std::clamp<std::int64_t>(share, 0, 99));
}

QString progressText(const RunProgress &progress)
{
    return QStringLiteral("%1: %2%").arg(stepName(progress.step)).arg(stepPercent(progress));
}
