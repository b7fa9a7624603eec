#pragma once

#include <QString>

#include "RunProgress.h"

// A repack's steps as both front ends name them.
QString stepName(RunProgress::Step step);
// The step's share done, 0 to 99: never full before the run says the step has ended.
int stepPercent(const RunProgress &progress);
// "Pakowanie: 42%"
QString progressText(const RunProgress &progress);
