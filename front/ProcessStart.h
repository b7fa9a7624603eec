#pragma once

// What every process of the program sets first, before any thread exists
// (threads inherit the signal mask): files it or the engine creates private
// until given their rights (umask 077), the termination signals blocked for
// the watcher, SIGPIPE ignored, and ISC_PASSWORD taken out of the
// environment with no core file and no tracing by the same user. As root,
// a TMPDIR another user could change is set aside (keepTemporaryDirectoryToRoot).
void startProcess();
