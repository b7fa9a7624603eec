/*
 * Finds the program's two executables relative to the running one and hands control to the other.
 * ownExecutable reads /proc/self/exe. windowFor and programFor join a build-time relative
 * directory to the parent of such a path, normalised lexically. execInstead replaces the process
 * and, only when exec fails, prints startFailureText's Polish reason.
 */
#include "ProgramFiles.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace ProgramFiles {
namespace {

// Lexically: the directory holds no links, it came from /proc/self/exe.
std::string beside(const std::string &executable, const char *relative)
{
    const std::filesystem::path dir = std::filesystem::path(executable).parent_path();
    return (dir / relative).lexically_normal().string();
}

} // namespace

std::string ownExecutable()
{
    // readlink neither terminates nor reports truncation, so a result filling all 4096 bytes is
    // rejected like an error, giving an empty path.
    std::string path(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n <= 0 || static_cast<size_t>(n) >= path.size())
        return {};
    path.resize(static_cast<size_t>(n));
    // Replaced by an upgrade while running: the new files are at the same place.
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted))
        path.resize(path.size() - deleted.size());
    return path;
}

std::string windowFor(const std::string &program)
{
    return beside(program, NAPRAWA_WINDOW_FROM_PROGRAM "/naprawa");
}

std::string programFor(const std::string &window)
{
    return beside(window, NAPRAWA_PROGRAM_FROM_WINDOW "/naprawa");
}

std::string startFailureText(const std::string &executable, int error)
{
    // A missing file and a non-directory path component both mean the installed layout is broken,
    // so the text points to reinstalling.
    if (error == ENOENT || error == ENOTDIR)
        return "Brak pliku programu " + executable +
               ". Zainstaluj ponownie pakiet naprawa (apt-get install --reinstall naprawa). Program "
               "skopiowany w inne miejsce potrzebuje obu swoich plików w tym samym układzie: bin/naprawa i "
               "libexec/naprawa/naprawa.";
    return "Nie można uruchomić pliku programu " + executable + ": " + std::strerror(error) + ".";
}

int execInstead(const std::string &executable, char **argv)
{
    ::execv(executable.c_str(), argv);
    const std::string text = startFailureText(executable, errno);
    std::fprintf(stderr, "naprawa: %s\n", text.c_str());
    return 1;
}

} // namespace ProgramFiles
