// Times a full validation from the command line (`naprawa --repair
// --validate --full`, whose run goes to a worker process) against fbsvcmgr's
// same request to the service manager, whole process against whole process,
// on a generated database. Prints the medians and their ratio (goal <= 1.0).

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "TestDatabase.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Seconds the process took, or a negative number when it failed.
double timed(const std::vector<std::string> &args)
{
    std::vector<std::string> copies = args;
    std::vector<char *> argv;
    for (std::string &a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // What either side prints is not part of the comparison.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char **argv)
{
    int sizeMb = 200;
    int rounds = 5;
    std::string kept;
    std::string program = NAPRAWA_EXECUTABLE;
    for (int i = 1; i < argc; ++i) {
        if (i + 1 < argc && std::strcmp(argv[i], "--size-mb") == 0) {
            sizeMb = std::atoi(argv[++i]);
        } else if (i + 1 < argc && std::strcmp(argv[i], "--rounds") == 0) {
            rounds = std::atoi(argv[++i]);
        } else if (i + 1 < argc && std::strcmp(argv[i], "--database") == 0) {
            kept = argv[++i];
        } else if (i + 1 < argc && std::strcmp(argv[i], "--program") == 0) {
            // Another build of the program, to compare two builds on one machine.
            program = argv[++i];
        } else {
            std::cerr << "usage: validation_bench [--size-mb N] [--rounds N] [--database PATH] [--program PATH]\n";
            return 2;
        }
    }
    // A database given with --database is made once and kept, for runs under strace or perf.
    const fs::path root = kept.empty() ? fs::path(testdb::makeTempDir("validation-bench-")) : fs::path();
    const fs::path db = kept.empty() ? root / "analizy.fdb" : fs::absolute(kept);
    if (!fs::exists(db)) {
        std::cout << "generating about " << sizeMb << " MB..." << std::flush;
        testdb::create(db.string(), sizeMb * 1024 * 1024 / 1680, 8192, 1000);
        testdb::shutdownEngine();
    }
    std::cout << fs::file_size(db) / (1024 * 1024) << " MB" << std::endl;

    const char *password = std::getenv("ISC_PASSWORD");
    const std::vector<std::string> ours{program, "--repair", "--validate", "--full", db.string()};
    const std::vector<std::string> theirs{"fbsvcmgr",       "service_mgr", "-user",   "SYSDBA",
                                          "-password",      password ? password : "x",
                                          "action_repair",  "rpr_validate_db",
                                          "rpr_full",       "dbname",      db.string()};
    std::vector<double> naprawa, fbsvcmgr;
    for (int round = 0; round < rounds; ++round) {
        // Alternating, so that neither side always meets a warmer cache.
        const double a = timed(round % 2 ? theirs : ours);
        const double b = timed(round % 2 ? ours : theirs);
        const double mine = round % 2 ? b : a;
        const double other = round % 2 ? a : b;
        if (mine < 0 || other < 0) {
            std::cerr << "a validation failed (naprawa " << mine << ", fbsvcmgr " << other << ")\n";
            return 1;
        }
        naprawa.push_back(mine);
        fbsvcmgr.push_back(other);
    }
    const double ratio = median(naprawa) / median(fbsvcmgr);
    std::printf("full validation      naprawa %.3f s, fbsvcmgr %.3f s (medians of %d)\n", median(naprawa),
                median(fbsvcmgr), rounds);
    std::printf("ratio                %.2f (goal <= 1.00)\n", ratio);
    if (!root.empty())
        fs::remove_all(root);
    return 0;
}
