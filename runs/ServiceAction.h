#pragma once

#include <functional>

#include <QString>

class EIBError;
class TIBCustomService;

// One service action from attach to detach: attach, `start` (which sends the
// start request), wait until the service says it has ended, detach. A failure
// of the action reaches us as the refused running-state query, which raises
// the server's text; the component is detached either way. `tick` is called
// a few times a second while the action runs.
// `output`: what the action wrote for its user, read once it has ended.
void runToEnd(TIBCustomService &service, const std::function<void()> &start,
              const std::function<void()> &tick = {}, QString *output = nullptr);

// The server refused because an engine, ours or another's, holds the
// database file's lock.
bool metEngineLock(const EIBError &error);
