// Times the online check from the command line (`naprawa --online`, whose
// run goes to a worker process) against fbsvcmgr's same request
// (action_validate), whole process against whole process, rounds
// alternating, on a generated database of two tables and three indexes.
// Prints the medians of time and of peak memory (ru_maxrss of the process
// and its children) and their ratios (goal <= 1.0).

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <atomic>
#include <thread>

#include <QCoreApplication>

#include "OnlineValidationRun.h"
#include "ServerRoute.h"
#include "ServiceSetup.h"
#include "TestDatabase.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Measured {
    double seconds = -1; // negative: the process failed
    double peakMb = 0;
};

Measured timed(const std::vector<std::string> &args)
{
    std::vector<std::string> copies = args;
    std::vector<char *> argv;
    for (std::string &a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0)
        return {};
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    Measured m;
    m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // wait4's maximum covers the process and the children it waited for;
    // a worker its program did not wait for comes to us (a subreaper) and is
    // waited for here, after the time was taken.
    long peakKb = usage.ru_maxrss;
    rusage orphan{};
    int ignored = 0;
    while (::wait4(-1, &ignored, 0, &orphan) > 0)
        peakKb = std::max(peakKb, orphan.ru_maxrss);
    m.peakMb = double(peakKb) / 1024.0;
    // Debian's fbsvcmgr may crash on exit after its work (see the README): its output is what counts.
    if (!WIFEXITED(status) && !(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV))
        m.seconds = -1;
    else if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        m.seconds = -1;
    return m;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One writer adding a row at a time (each its own transaction) to the
// largest table while the check runs in the same engine, as a program's
// attachment on a server would: the longest and the median time one insert
// took, against the same writer with no check running.
void measureWriter(const fs::path &db)
{
    const auto insertTimes = [&](const std::function<bool()> &more, int firstId) {
        testdb::Attachment writer(db.string());
        std::vector<double> ms;
        for (int id = firstId; more(); ++id) {
            const auto start = Clock::now();
            writer.insertRows(id, 1);
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        return ms;
    };
    // Ids no earlier measurement on a kept database used.
    const int base = 100000000 + int(std::time(nullptr) % 900) * 2000000;
    int alone = 0;
    const std::vector<double> quiet = insertTimes([&] { return alone++ < 200; }, base);
    std::atomic<bool> checking{true};
    std::vector<double> during;
    std::thread writing([&] { during = insertTimes([&] { return checking.load(); }, base + 1000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The writer's attachment holds the file: no server is to be taken for its holder.
    setLocalServerCheck([] { return false; });
    TIBOnlineValidationService online;
    TIBConfigService config;
    setUpService(online);
    setUpService(config);
    const auto start = Clock::now();
    try {
        runOnlineValidation(online, config, QString::fromStdString(db.string()), {}, [](const QString &) {});
    } catch (const std::exception &e) {
        std::cerr << "the check failed: " << e.what() << "\n";
    }
    const double checkMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    checking = false;
    writing.join();
    std::printf("one writer         check %.0f ms; %zu inserts during it, longest %.1f ms, median %.2f ms "
                "(alone: longest %.1f ms, median %.2f ms)\n",
                checkMs, during.size(), *std::max_element(during.begin(), during.end()), median(during),
                *std::max_element(quiet.begin(), quiet.end()), median(quiet));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    bool writer = false;
    int sizeMb = 200;
    int rounds = 5;
    std::string kept;
    std::string program = NAPRAWA_EXECUTABLE;
    for (int i = 1; i < argc; ++i) {
        if (i + 1 < argc && std::strcmp(argv[i], "--size-mb") == 0)
            sizeMb = std::atoi(argv[++i]);
        else if (i + 1 < argc && std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::atoi(argv[++i]);
        else if (i + 1 < argc && std::strcmp(argv[i], "--database") == 0)
            kept = argv[++i];
        else if (std::strcmp(argv[i], "--writer") == 0)
            writer = true;
        else if (i + 1 < argc && std::strcmp(argv[i], "--program") == 0)
            program = argv[++i];
        else {
            std::cerr << "usage: online_check_bench [--size-mb N] [--rounds N] [--database PATH] [--program PATH] [--writer]\n";
            return 2;
        }
    }
    const fs::path root = kept.empty() ? fs::path(testdb::makeTempDir("online-bench-")) : fs::path();
    const fs::path db = kept.empty() ? root / "analizy.fdb" : fs::absolute(kept);
    if (!fs::exists(db)) {
        std::cout << "generating about " << sizeMb << " MB..." << std::flush;
        // Two thirds in T (its primary key), a third in U with two more indexes.
        testdb::create(db.string(), sizeMb * 1024 * 1024 / 2520, 8192, 1000, false);
        testdb::execute(db.string(), "CREATE TABLE U (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(40), "
                                     "PAYLOAD VARCHAR(8000))");
        testdb::execute(db.string(), "INSERT INTO U SELECT ID, NAME, PAYLOAD FROM T WHERE MOD(ID, 2) = 0");
        testdb::execute(db.string(), "CREATE INDEX U_NAME ON U (NAME)");
        testdb::execute(db.string(), "CREATE DESCENDING INDEX U_ID_DESC ON U (ID)");
        testdb::shutdownEngine();
    }
    std::cout << fs::file_size(db) / (1024 * 1024) << " MB" << std::endl;

    if (writer) {
        // In this process, after the timed rounds would have loaded nothing: the engine is ours here.
        measureWriter(db);
        testdb::shutdownEngine();
        if (!root.empty())
            fs::remove_all(root);
        return 0;
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const char *password = std::getenv("ISC_PASSWORD");
    const std::vector<std::string> ours{program, "--online", db.string()};
    const std::vector<std::string> theirs{"fbsvcmgr", "service_mgr", "-user", "SYSDBA", "-password",
                                          password ? password : "x", "action_validate", "dbname", db.string()};
    std::vector<double> naprawa, fbsvcmgr, naprawaMb, fbsvcmgrMb;
    for (int round = 0; round < rounds; ++round) {
        const Measured a = timed(round % 2 ? theirs : ours);
        const Measured b = timed(round % 2 ? ours : theirs);
        const Measured mine = round % 2 ? b : a;
        const Measured other = round % 2 ? a : b;
        if (mine.seconds < 0 || other.seconds < 0) {
            std::cerr << "a check failed (naprawa " << mine.seconds << ", fbsvcmgr " << other.seconds << ")\n";
            return 1;
        }
        naprawa.push_back(mine.seconds);
        fbsvcmgr.push_back(other.seconds);
        naprawaMb.push_back(mine.peakMb);
        fbsvcmgrMb.push_back(other.peakMb);
    }
    std::printf("online check   naprawa %.3f s, fbsvcmgr %.3f s (medians of %d), ratio %.2f (goal <= 1.00)\n",
                median(naprawa), median(fbsvcmgr), rounds, median(naprawa) / median(fbsvcmgr));
    std::printf("peak memory    naprawa %.1f MB, fbsvcmgr %.1f MB, ratio %.2f\n", median(naprawaMb),
                median(fbsvcmgrMb), median(naprawaMb) / median(fbsvcmgrMb));
    if (!root.empty())
        fs::remove_all(root);
    return 0;
}
