#pragma once

#include <string>

// The program is two executables: `naprawa` on PATH (the command line and
// the worker mode, on Qt Core alone) and the window's, installed outside
// PATH. Each finds the other at a fixed place relative to its own resolved
// executable, never through PATH or the environment: root runs it from cron,
// and the worker runs with root's rights.
namespace ProgramFiles {

// This process's executable as the kernel resolved it (/proc/self/exe).
std::string ownExecutable();
// The window's executable beside the program on PATH at `program`.
std::string windowFor(const std::string &program);
// The program on PATH beside the window's executable at `window`.
std::string programFor(const std::string &window);

// Why `executable` could not be started (`error`: the errno of the exec), in
// Polish, for the window's box and standard error: a missing file is named
// with the way to get it back.
std::string startFailureText(const std::string &executable, int error);

// Replaces this process with `executable`, the arguments as they are (argv[0]
// included). Returns only when that failed, with the exit status after
// saying why on standard error.
int execInstead(const std::string &executable, char **argv);

} // namespace ProgramFiles
