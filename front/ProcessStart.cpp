#include "ProcessStart.h"

#include <signal.h>
#include <sys/stat.h>

#include "Secrets.h"
#include "SignalWatcher.h"

void startProcess()
{
    // Files the run or the engine creates (a restored database, a backup) are private until given their rights.
    ::umask(077);
    // Before any thread exists, so that every thread, Firebird's too, inherits the mask.
    blockTerminationSignals();
    // A reader that went away (`| head`, a dropped ssh) must not end a run
    // half-way: writes to it fail with EPIPE instead, and the run goes on.
    ::signal(SIGPIPE, SIG_IGN);
    guardProcessSecrets();
}
