// Times the repack run on a generated database against the same work done
// with Firebird's own tools: cp for the safety copy, then a backup and a
// restore through the service manager with gbak -se service_mgr (Debian's
// fbsvcmgr does the same work but crashes on exit). Each side runs in a
// process of its own, so the peak memory of the run is its own; the run's
// engine gets its own settings as the program's does, gbak Debian's defaults.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

#include "EngineChoice.h"
#include "RepackRun.h"
#include "ServiceSetup.h"
#include "TestDatabase.h"
#include "Text.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char *const repackFlag = "--repack";
int crashesOnExit = 0;

struct Outcome {
    double seconds = 0;
    double phases[3] = {}; // copy, backup, restore
    long maxRssKiB = 0;
    bool ok = false;
};

Outcome spawnAndWait(const std::vector<std::string> &args, bool quiet = false)
{
    std::vector<std::string> copies = args;
    std::vector<char *> argv;
    for (std::string &a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    Outcome outcome;
    const auto start = Clock::now();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet)
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return outcome;
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    outcome.maxRssKiB = usage.ru_maxrss;
    outcome.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return outcome;
}

// The child side: one repack run with the components set up as every front end does.
// Writes how long the copy, the backup and the restore took, as the log lines mark them.
int repackChild(const char *path, const char *phasesFile)
{
    // The engine as the program's own run gets it: the installed release
    // that reads the file, with the run's engine settings.
    const auto engine = prepareEngineFor(QString::fromUtf8(path), RunKind::Repack);
    TIBBackupService backup;
    TIBRestoreService restore;
    TIBConfigService config;
    setUpService(backup);
    setUpService(restore);
    setUpService(config);
    QStringList log;
    std::vector<Clock::time_point> marks;
    int result = 1;
    try {
        runRepack({backup, restore, config}, QString::fromUtf8(path), [&](const QString &line) {
            log << line;
            marks.push_back(Clock::now());
        });
        if (!log.isEmpty() && log.last() == QStringLiteral("Koniec."))
            result = 0;
    } catch (const std::exception &e) {
        std::cerr << "repack failed: " << e.what() << '\n';
    }
    // Each step from the line that starts it to the next step's.
    const auto at = [&](const QString &start) {
        for (qsizetype i = 0; i < log.size(); ++i)
            if (log.at(i).startsWith(start))
                return i;
        return qsizetype(-1);
    };
    const qsizetype copy = at(QStringLiteral("Tworzenie kopii bazy danych."));
    const qsizetype backupStart = at(QStringLiteral("Pakowanie do: "));
    const qsizetype restoreStart = at(QStringLiteral("Rozpakowywanie..."));
    const qsizetype end = at(QStringLiteral("Usuwanie kopii"));
    if (result == 0 && copy >= 0 && copy < backupStart && backupStart < restoreStart && restoreStart < end) {
        const auto seconds = [&](qsizetype from, qsizetype to) {
            return std::chrono::duration<double>(marks[size_t(to)] - marks[size_t(from)]).count();
        };
        if (FILE *out = std::fopen(phasesFile, "w")) {
            std::fprintf(out, "%f %f %f\n", seconds(copy, backupStart), seconds(backupStart, restoreStart),
                         seconds(restoreStart, end));
            std::fclose(out);
        }
    }
    if (result != 0) {
        for (const QString &line : std::as_const(log))
            std::cerr << "  " << line.toStdString() << '\n';
    }
    testdb::shutdownEngine();
    return result;
}

// The same work with Firebird's own tools, step by step as a user would.
Outcome firebirdTools(const fs::path &db, const fs::path &backupFile)
{
    const ServiceCredentials credentials = credentialsFromEnvironment();
    const std::string user = credentials.user.toStdString();
    const std::string password = credentials.password.toStdString();
    const std::string copy = db.string() + ".kopia";
    Outcome total;
    total.ok = true;
    // Debian's gbak and fbsvcmgr often crash on exit after the service has
    // done its work; the end result is checked by the caller instead.
    int phase = 0;
    const auto step = [&](const std::vector<std::string> &args, bool mustExitCleanly) {
        if (!total.ok)
            return;
        const Outcome o = spawnAndWait(args, true);
        total.phases[phase++] = o.seconds;
        total.maxRssKiB = std::max(total.maxRssKiB, o.maxRssKiB);
        if (!o.ok && mustExitCleanly) {
            total.ok = false;
            std::cerr << args[0] << ' ' << args[1] << " failed\n";
        }
        if (!o.ok && !mustExitCleanly)
            ++crashesOnExit;
    };
    const auto start = Clock::now();
    fs::remove(backupFile);
    step({"cp", db.string(), copy}, true);
    step({"gbak", "-b", "-se", "service_mgr", "-user", user, "-password", password, db.string(),
          backupFile.string()},
         false);
    std::error_code error;
    if (total.ok && fs::file_size(backupFile, error) > 0)
        fs::remove(db);
    else
        total.ok = false;
    step({"gbak", "-c", "-se", "service_mgr", "-user", user, "-password", password, "-page_size", "4096",
          backupFile.string(), db.string()},
         false);
    if (total.ok)
        fs::remove(copy);
    total.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return total;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The 1, 5 and 15 minute load averages: how busy the machine was.
std::string loadAverage()
{
    std::string text;
    if (FILE *in = std::fopen("/proc/loadavg", "r")) {
        char buffer[64] = {};
        if (std::fgets(buffer, sizeof buffer, in))
            text = buffer;
        std::fclose(in);
    }
    const size_t third = text.find(' ', text.find(' ', text.find(' ') + 1) + 1);
    return text.substr(0, third);
}

int usage()
{
    std::cerr << "usage: repack_bench [--size-mb N] [--rounds N]\n";
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    ServerText::adoptProcessLocale();
    if (argc == 4 && std::strcmp(argv[1], repackFlag) == 0)
        return repackChild(argv[2], argv[3]);

    int sizeMb = 250;
    int rounds = 5;
    for (int i = 1; i < argc; ++i) {
        if (i + 1 < argc && std::strcmp(argv[i], "--size-mb") == 0)
            sizeMb = std::atoi(argv[++i]);
        else if (i + 1 < argc && std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::atoi(argv[++i]);
        else
            return usage();
    }
    if (sizeMb <= 0 || rounds <= 0)
        return usage();

    const std::string loadBefore = loadAverage();
    const fs::path root = testdb::makeTempDir("repack-bench-");
    const fs::path tmp = root / "tmp";
    fs::create_directories(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    const fs::path source = root / "zrodlo.gdb";
    const fs::path db = root / "analizy.gdb";
    const fs::path backupFile = tmp / "analizy.fbk";
    const std::string self = fs::read_symlink("/proc/self/exe").string();

    // About 1.7 KB a row with its share of the index and page overhead.
    const int rows = sizeMb * 1024 * 1024 / 1680;
    std::cout << "generating " << rows << " rows..." << std::flush;
    auto start = Clock::now();
    testdb::create(source.string(), rows, 8192, 1000);
    const testdb::Contents contents = testdb::read(source.string());
    const double sourceMb = static_cast<double>(fs::file_size(source)) / (1024 * 1024);
    std::cout << " " << sourceMb << " MB in " << std::chrono::duration<double>(Clock::now() - start).count()
              << " s\n";

    std::vector<double> runTimes, toolTimes;
    long runRss = 0, toolRss = 0;
    bool ok = true;
    for (int round = 0; round < rounds && ok; ++round) {
        // Alternate which side goes first, so neither always meets a warmer cache.
        for (int side = 0; side < 2 && ok; ++side) {
            const bool runSide = (round + side) % 2 == 0;
            fs::remove(db);
            fs::remove(backupFile);
            fs::copy_file(source, db);
            const fs::path phasesFile = root / "fazy";
            Outcome o = runSide ? spawnAndWait({self, repackFlag, db.string(), phasesFile.string()})
                                : firebirdTools(db, backupFile);
            if (runSide) {
                if (FILE *in = std::fopen(phasesFile.c_str(), "r")) {
                    if (std::fscanf(in, "%lf %lf %lf", &o.phases[0], &o.phases[1], &o.phases[2]) != 3)
                        o.ok = false;
                    std::fclose(in);
                }
            }
            if (!o.ok || testdb::read(db.string()) != contents || testdb::pageSize(db.string()) != 4096) {
                std::cerr << (runSide ? "the repack run" : "the Firebird tools") << " failed in round "
                          << round + 1 << '\n';
                ok = false;
                break;
            }
            (runSide ? runTimes : toolTimes).push_back(o.seconds);
            long &rss = runSide ? runRss : toolRss;
            rss = std::max(rss, o.maxRssKiB);
            std::printf("round %d  %-14s %6.2f s (copy %5.2f, backup %5.2f, restore %5.2f)  peak %5.1f MB\n",
                        round + 1, runSide ? "repack run" : "cp + gbak -se", o.seconds, o.phases[0],
                        o.phases[1], o.phases[2], o.maxRssKiB / 1024.0);
        }
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
    testdb::shutdownEngine();
    if (!ok)
        return 1;

    const std::int64_t available = memAvailable();
    const EngineSettings settings =
        settingsFor(RunKind::Repack, static_cast<std::int64_t>(sourceMb * 1024 * 1024), available);
    const double run = median(runTimes);
    const double tools = median(toolTimes);
    std::printf("\ndatabase             %.0f MB, %lld rows\n", sourceMb,
                static_cast<long long>(contents.rows));
    std::printf("repack run           %.2f s (median of %d)\n", run, rounds);
    std::printf("cp + gbak -se        %.2f s (median of %d)\n", tools, rounds);
    std::printf("ratio                %.3f (goal <= 0.9)\n", run / tools);
    std::printf("run peak memory      %.1f MB (ru_maxrss)\n", runRss / 1024.0);
    std::printf("run engine settings  TempCacheLimit %.0f MB (0: the default, 64 MB; bound: a quarter of "
                "MemAvailable, %.0f MB)\n",
                settings.sortMemory / 1048576.0, available / 4 / 1048576.0);
    std::printf("run's restore        held on one processor of %ld\n", ::sysconf(_SC_NPROCESSORS_ONLN));
    if (crashesOnExit > 0)
        std::printf("gbak crashed on exit %d times after its work (results checked)\n", crashesOnExit);
    std::printf("gbak peak memory     %.1f MB (ru_maxrss)\n", toolRss / 1024.0);
    std::printf("load average         %s before, %s after\n", loadBefore.c_str(), loadAverage().c_str());
    return 0;
}
