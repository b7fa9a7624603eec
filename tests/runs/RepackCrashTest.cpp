#include "RepackRun.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QStringList>

#include <gtest/gtest.h>

#include "DatabaseFile.h"
#include "EngineChoice.h"
#include "LocalTrust.h"
#include "RepackJournal.h"
#include "ServiceSetup.h"
#include "TestDatabase.h"
#include "Text.h"
#include "TestChild.h"
#include "TestText.h"

namespace fs = std::filesystem;

namespace {

using testtext::q;
using testtext::readBytes;

// The flags that make the test binary one of the processes below.
const char *const dieFlag = "--repack-and-die";
const char *const whenToldFlag = "--repack-when-told";
const char *const holdFlag = "--hold-attachment";
const char *const fullDiskFlag = "--repack-on-full-disk";
const char *const recoverDieFlag = "--repack-recover-and-die";

// A child that hangs ends itself; the parent then sees its output end.
constexpr unsigned childTimeLimitSeconds = 120;

::testing::AssertionResult sameBytes(const std::string &actual, const std::string &expected)
{
    if (actual == expected)
        return ::testing::AssertionSuccess();
    std::string pages;
    for (size_t i = 0; i < std::min(actual.size(), expected.size()); i += 8192)
        if (actual.compare(i, 8192, expected, i, 8192) != 0)
            pages += " " + std::to_string(i / 8192 + 1);
    return ::testing::AssertionFailure()
           << "contents differ: " << actual.size() << " bytes, expected " << expected.size() << pages;
}

// Every byte after the header page, which taking the database out of use and back rewrites.
std::string afterHeader(const fs::path &db)
{
    const std::string bytes = readBytes(db);
    return bytes.size() > 8192 ? bytes.substr(8192) : std::string();
}

// Every page after the header but the transaction inventory's, which the
// transaction of any attachment rewrites (the run's read of the metadata).
std::string afterHeaderButTransactions(const fs::path &db)
{
    constexpr char transactionInventoryPage = 3;
    std::string bytes = afterHeader(db);
    for (size_t at = 0; at + 8192 <= bytes.size(); at += 8192)
        if (bytes[at] == transactionInventoryPage)
            std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), 8192, '\0');
    return bytes;
}

std::set<std::string> namesIn(const fs::path &dir)
{
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

bool online(const fs::path &db)
{
    const auto header = readDatabaseHeader(q(db));
    return header && !header->shutDown();
}

std::optional<RepackRecord> recordBeside(const fs::path &db)
{
    return parseRepackJournal(QByteArray::fromStdString(readBytes(db.string() + ".naprawa")));
}

// The lines of a child's output that begin with `tag` and a blank, without it.
std::vector<std::string> tagged(const std::string &out, const std::string &tag)
{
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(tag + ' ', 0) == 0)
            lines.push_back(line.substr(tag.size() + 1));
    return lines;
}

// The components as every front end sets them up.
struct Components final {
    Components()
    {
        setUpService(backup);
        setUpService(restore);
        setUpService(config);
    }
    RepackServices services() { return {backup, restore, config}; }

    TIBBackupService backup;
    TIBRestoreService restore;
    TIBConfigService config;
};

// This test binary again, with a child flag: its standard output comes back
// through one pipe and its standard input is another.
class Child final : public testchild::Child {
public:
    explicit Child(std::vector<std::string> args)
        : testchild::Child(testchild::self(std::move(args)))
    {
    }
};

std::string describe(int status)
{
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("signal ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// Databases made once for the whole test binary and copied for each case:
// one of a few MB, and one whose backup and restore last long enough to be
// killed half way. Without forced writes they are quick to make.
struct Template {
    fs::path path;
    testdb::Contents contents;
};

struct Templates {
    fs::path dir;
    Template small;
    Template big;
};

Templates &templates()
{
    static Templates made;
    return made;
}

class TemplateDatabases final : public ::testing::Environment {
public:
    void SetUp() override
    {
        Templates &t = templates();
        t.dir = testdb::makeTempDir("repack-templates-");
        t.small.path = t.dir / "small.gdb";
        testdb::create(t.small.path.string(), 4000, 8192, 300, false);
        t.small.contents = testdb::read(t.small.path.string());
        t.big.path = t.dir / "big.gdb";
        testdb::create(t.big.path.string(), 25000, 8192, 400, false);
        t.big.contents = testdb::read(t.big.path.string());
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(templates().dir, ignored);
    }
};

class RepackCrashTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root = testdb::makeTempDir("repack-crash-");
        m_dbDir = m_root / "bazy";
        m_tmpDir = m_root / "tmp";
        fs::create_directories(m_dbDir);
        fs::create_directories(m_tmpDir);
        m_tmpdirOverride.emplace(m_tmpDir.string());
    }
    void TearDown() override
    {
        m_tmpdirOverride.reset();
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    fs::path copyOf(const Template &from, const fs::path &to)
    {
        fs::copy_file(from.path, to);
        return to;
    }
    void run(const fs::path &db)
    {
        runRepack(m_components.services(), q(db), [this](const QString &line) { m_log << line; });
    }
    std::string logText() const { return m_log.join(QLatin1Char('\n')).toStdString(); }

    fs::path m_root, m_dbDir, m_tmpDir;
    std::optional<testdb::TmpdirOverride> m_tmpdirOverride;
    Components m_components;
    QStringList m_log;
};

template <typename F> std::optional<ERepackError> repackError(F &&f)
{
    try {
        f();
    } catch (const ERepackError &e) {
        return e;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// A run killed at each step.

// How the next start finds the database: through the check at its start, or
// through the next repack the user asks for.
enum class Route { Recovery, NextRun };

// When the run dies after the line it logged.
enum class Moment {
    AtOnce,
    BackupWriting,   // some milliseconds into the backup, the backup file still open
    RestoreCreating, // as soon as the restore's file has a header
    RestoreWriting,  // some milliseconds after the restore took its file out of use
};

const char *const momentNames[] = {"at-once", "backup-writing", "restore-creating", "restore-writing"};

struct KillCase {
    const char *name;
    const char *atLine; // the line that starts the moment
    Moment moment;
    bool big;                                        // a database whose steps last long enough
    std::optional<RepackRecord::State> stateAtDeath; // nothing: no record written yet
    RepackOutcome outcome;
    bool copiesKept;   // recovery puts the safety copy back and keeps the backup
    int pageSizeAfter; // 8192: the original back; 4096: the restored one kept
    Route route;
    bool relative = false; // the run named the database relative to its working directory
};

void PrintTo(const KillCase &c, std::ostream *out)
{
    *out << c.name;
}

[[noreturn]] void die()
{
    ::kill(::getpid(), SIGKILL);
    for (;;)
        ::pause();
}

int runAndDie(const std::string &db, const std::string &atLine, const std::string &momentName,
              const char *workingDirectory = nullptr)
{
    if (workingDirectory && ::chdir(workingDirectory) != 0)
        return 1;
    const auto moment = static_cast<Moment>(
        std::find(std::begin(momentNames), std::end(momentNames), momentName) - std::begin(momentNames));
    Components components;
    std::atomic<bool> armed = false;
    const LogSink log = [&](const QString &line) {
        std::cout << "LOG " << line.toStdString() << std::endl;
        if (!line.startsWith(QString::fromStdString(atLine)) || armed.exchange(true))
            return;
        if (moment == Moment::AtOnce)
            die();
        const fs::path file = moment == Moment::BackupWriting
                                  ? fs::path(line.mid(QStringLiteral("Pakowanie do: ").size()).toStdString())
                                  : fs::path(db);
        // The run goes on in this thread; another one ends it in the middle of the step.
        std::thread([file, moment] {
            std::error_code error;
            const auto begun = [&] {
                if (moment != Moment::BackupWriting) {
                    const auto header = readDatabaseHeader(q(file));
                    return header && (moment == Moment::RestoreCreating || header->shutDown());
                }
                const auto size = fs::file_size(file, error);
                return !error && size > 0;
            };
            while (!begun())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (moment != Moment::RestoreCreating)
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            // The engine has the file open for as long as it writes it.
            bool open = false;
            const fs::path real = fs::canonical(file, error);
            for (const auto &fd : fs::directory_iterator("/proc/self/fd", error))
                open = open || fs::read_symlink(fd.path(), error) == real;
            std::cout << "KILL open=" << open << " size=" << fs::file_size(file, error) << std::endl;
            die();
        }).detach();
    };
    try {
        runRepack(components.services(), QString::fromStdString(db), log);
        std::cout << "DONE" << std::endl;
    } catch (const std::exception &e) {
        std::cout << "ERROR " << e.what() << std::endl;
    }
    testdb::shutdownEngine();
    return 0;
}

class KillTest : public RepackCrashTest, public ::testing::WithParamInterface<KillCase> {};

TEST_P(KillTest, NextStartHasEveryRowBackOnline)
{
    const KillCase &c = GetParam();
    const Template &from = c.big ? templates().big : templates().small;
    const fs::path db = copyOf(from, m_dbDir / "analizy.gdb");
    const fs::path safetyCopy = m_dbDir / "analizy.gdb.kopia";

    std::vector<std::string> args{dieFlag, db.string(), c.atLine, momentNames[static_cast<int>(c.moment)]};
    if (c.relative) {
        args[1] = db.filename().string();
        args.push_back(m_dbDir.string());
    }
    Child child(args);
    ASSERT_TRUE(child.started());
    const std::string out = child.readAll();
    const int status = child.wait();

    // It died where it should, by the signal.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << describe(status) << "\n" << out;
    const auto lines = tagged(out, "LOG");
    ASSERT_FALSE(lines.empty()) << out;
    EXPECT_EQ(lines.back().rfind(c.atLine, 0), 0u) << out;
    if (c.moment != Moment::AtOnce) {
        const auto kill = tagged(out, "KILL");
        ASSERT_EQ(kill.size(), 1u) << out;
        EXPECT_EQ(kill[0].rfind("open=1 ", 0), 0u) << "the step had ended before the kill\n" << out;
    }
    const auto record = recordBeside(db);
    EXPECT_EQ(record ? std::optional(record->state) : std::nullopt, c.stateAtDeath) << out;
    const auto header = readDatabaseHeader(q(db));
    const auto flags = [&] {
        return header
                   ? "flags " + std::to_string(header->flags) + ", pages " + std::to_string(header->pageSize)
                   : std::string("no header");
    };
    if (c.moment == Moment::RestoreCreating) {
        // As a finished restore looks, though nothing of the data is there yet.
        EXPECT_TRUE(header && !header->shutDown() && header->pageSize == 4096) << flags() << "\n" << out;
    } else if (c.moment == Moment::RestoreWriting) {
        EXPECT_TRUE(header && header->shutDown() && header->pageSize == 4096) << flags() << "\n" << out;
    } else if (c.stateAtDeath == RepackRecord::State::Restoring) {
        EXPECT_FALSE(fs::exists(db));
    } else if (c.stateAtDeath == RepackRecord::State::Original) {
        EXPECT_TRUE(header && header->shutDown()) << flags();
    } else {
        EXPECT_TRUE(online(db)) << flags();
    }
    const auto tmpAtDeath = namesIn(m_tmpDir);

    QString message;
    RepackOutcome outcome{};
    if (c.route == Route::Recovery) {
        EXPECT_TRUE(interruptedRepackFound(q(db)));
        const auto recovery = recoverInterruptedRepack(m_components.config, q(db),
                                                       [this](const QString &line) { m_log << line; });
        ASSERT_TRUE(recovery);
        EXPECT_TRUE(recovery->databaseWhole);
        outcome = recovery->outcome;
        message = recovery->message;
    } else {
        const auto e = repackError([&] { run(db); });
        ASSERT_TRUE(e);
        outcome = e->outcome();
        message = e->message();
        EXPECT_TRUE(message.endsWith(QStringLiteral(" Uruchom przepakowanie ponownie."))) << e->what();
    }
    EXPECT_EQ(outcome, c.outcome) << message.toStdString();
    EXPECT_TRUE(message.contains(q(db))) << message.toStdString();
    EXPECT_FALSE(interruptedRepackFound(q(db)));

    // What recovery left beside the database and in the temporary directory.
    // A safety copy put back byte for byte goes: kept, it would stop the next repack.
    if (c.copiesKept) {
        EXPECT_TRUE(message.contains(QStringLiteral("Kopia bezpieczeństwa %1 została usunięta").arg(q(safetyCopy))))
            << message.toStdString();
    }
    EXPECT_EQ(namesIn(m_dbDir), std::set<std::string>{"analizy.gdb"});
    EXPECT_EQ(namesIn(m_tmpDir), c.copiesKept ? tmpAtDeath : std::set<std::string>{});
    EXPECT_TRUE(online(db));
    EXPECT_EQ(testdb::read(db.string()), from.contents);
    EXPECT_EQ(testdb::pageSize(db.string()), c.pageSizeAfter);

    if (c.route == Route::NextRun) {
        // Nothing left is in the way of the next repack.
        m_log.clear();
        run(db);
        EXPECT_EQ(m_log.last(), QStringLiteral("Koniec.")) << logText();
        EXPECT_EQ(testdb::read(db.string()), from.contents);
        EXPECT_EQ(testdb::pageSize(db.string()), 4096);
        EXPECT_EQ(namesIn(m_dbDir), std::set<std::string>{"analizy.gdb"});
    }
}

using State = RepackRecord::State;

INSTANTIATE_TEST_SUITE_P(
    KillPoints, KillTest,
    ::testing::Values(KillCase{"BeforeTheFirstRecord", "Tworzenie kopii bazy danych.", Moment::AtOnce, false,
                               std::nullopt, RepackOutcome::Untouched, false, 8192, Route::Recovery},
                      KillCase{"AfterTheSafetyCopy", "Pakowanie do: ", Moment::AtOnce, false, State::Original,
                               RepackOutcome::Untouched, false, 8192, Route::Recovery},
                      KillCase{"DuringTheBackup", "Pakowanie do: ", Moment::BackupWriting, true,
                               State::Original, RepackOutcome::Untouched, false, 8192, Route::Recovery},
                      KillCase{"AfterTheDelete", "Rozpakowywanie...", Moment::AtOnce, false, State::Restoring,
                               RepackOutcome::Recovered, true, 8192, Route::Recovery},
                      KillCase{"AsTheRestoreCreatesItsFile", "Rozpakowywanie...", Moment::RestoreCreating,
                               false, State::Restoring, RepackOutcome::Recovered, true, 8192,
                               Route::Recovery},
                      KillCase{"DuringTheRestore", "Rozpakowywanie...", Moment::RestoreWriting, true,
                               State::Restoring, RepackOutcome::Recovered, true, 8192, Route::Recovery},
                      KillCase{"AfterTheRestore", "Usuwanie kopii", Moment::AtOnce, false, State::Restored,
                               RepackOutcome::Untouched, false, 4096, Route::Recovery},
                      KillCase{"DuringTheBackupThenTwoRuns", "Pakowanie do: ", Moment::BackupWriting, true,
                               State::Original, RepackOutcome::Untouched, false, 8192, Route::NextRun},
                      KillCase{"DuringTheRestoreThenTwoRuns", "Rozpakowywanie...", Moment::RestoreWriting,
                               true, State::Restoring, RepackOutcome::Recovered, true, 8192, Route::NextRun},
                      KillCase{"AfterTheDeleteThenTwoRuns", "Rozpakowywanie...", Moment::AtOnce, false,
                               State::Restoring, RepackOutcome::Recovered, true, 8192, Route::NextRun},
                      // Recovered from another working directory than the run's.
                      KillCase{"AfterTheDeleteByARelativePath", "Rozpakowywanie...", Moment::AtOnce, false,
                               State::Restoring, RepackOutcome::Recovered, true, 8192, Route::Recovery, true},
                      KillCase{"DuringTheBackupByARelativePath", "Pakowanie do: ", Moment::BackupWriting,
                               true, State::Original, RepackOutcome::Untouched, false, 8192, Route::Recovery,
                               true}),
    [](const ::testing::TestParamInfo<KillCase> &kill) { return std::string(kill.param.name); });

// ---------------------------------------------------------------------------
// A second crash: the recovery's copy back from the safety copy, killed.

// Makes openat() with O_TMPFILE fail with EOPNOTSUPP in this process, as on
// a file system without unnamed files.
bool refuseUnnamedFiles()
{
#if defined(__x86_64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    // __O_TMPFILE without O_DIRECTORY, which plain opens of directories use, too.
    constexpr std::uint32_t tmpfileBit = O_TMPFILE & ~O_DIRECTORY;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, tmpfileBit, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

// The descriptor's file in `dir` the copy back writes: an unnamed one
// ("#<inode> (deleted)" in /proc) or the fixed name of a file system without
// them. Empty while there is none.
std::string copyBackOpen(const fs::path &dir)
{
    std::error_code error;
    for (const auto &fd : fs::directory_iterator("/proc/self/fd", error)) {
        const std::string target = fs::read_symlink(fd.path(), error).string();
        if (target.rfind(dir.string() + "/#", 0) == 0 && target.find(" (deleted)") != std::string::npos)
            return "unnamed";
        if (target == (dir / ".analizy.gdb.naprawa-tmp").string())
            return "named";
    }
    return {};
}

// Recovers `db` and dies as soon as its copy back has a file open.
int recoverAndDie(const std::string &db, const std::string &files)
{
    if (files == "named" && !refuseUnnamedFiles()) {
        std::cout << "SKIP no seccomp filter: " << std::strerror(errno) << std::endl;
        return 0;
    }
    Components components;
    const fs::path dir = fs::path(db).parent_path();
    const LogSink log = [&](const QString &line) {
        std::cout << "LOG " << line.toStdString() << std::endl;
        if (!line.startsWith(QStringLiteral("Błąd rozpakowywania")))
            return;
        std::thread([dir] {
            std::string seen;
            while ((seen = copyBackOpen(dir)).empty()) {
            }
            std::cout << "KILL " << seen << std::endl;
            die();
        }).detach();
    };
    const auto recovery = recoverInterruptedRepack(components.config, QString::fromStdString(db), log);
    std::cout << "DONE " << (recovery ? recovery->message.toStdString() : std::string("nothing"))
              << std::endl;
    testdb::shutdownEngine();
    return 0;
}

class CopyBackKillTest : public RepackCrashTest, public ::testing::WithParamInterface<const char *> {};

// Killed after the delete, then killed again while the next start copies the
// safety copy back: nothing is left that no name or message leads to, and
// the start after that has every row back.
TEST_P(CopyBackKillTest, LeavesNothingUnnamedAndTheNextStartRecovers)
{
    const std::string files = GetParam();
    const fs::path db = copyOf(templates().big, m_dbDir / "analizy.gdb");
    {
        Child first({dieFlag, db.string(), "Rozpakowywanie...", "at-once"});
        ASSERT_TRUE(first.started());
        const std::string out = first.readAll();
        ASSERT_EQ(describe(first.wait()), "signal " + std::string(strsignal(SIGKILL))) << out;
    }
    ASSERT_FALSE(fs::exists(db));
    const auto atFirstDeath = namesIn(m_dbDir);
    ASSERT_EQ(atFirstDeath, (std::set<std::string>{"analizy.gdb.kopia", "analizy.gdb.naprawa"}));

    Child second({recoverDieFlag, db.string(), files});
    ASSERT_TRUE(second.started());
    const std::string out = second.readAll();
    const int status = second.wait();
    if (const auto skip = tagged(out, "SKIP"); !skip.empty())
        GTEST_SKIP() << skip.front();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << describe(status) << "\n" << out;
    EXPECT_EQ(tagged(out, "KILL"), std::vector<std::string>{files}) << out;

    // At the second death: the safety copy and the record the first left, and
    // at most the copy back's own fixed name, which the next start knows.
    auto expected = atFirstDeath;
    if (files == "named")
        expected.insert(".analizy.gdb.naprawa-tmp");
    const auto atSecondDeath = namesIn(m_dbDir);
    EXPECT_TRUE(atSecondDeath == expected || atSecondDeath == atFirstDeath) << out;
    EXPECT_EQ(recordBeside(db) ? std::optional(recordBeside(db)->state) : std::nullopt,
              RepackRecord::State::Restoring);

    const auto recovery =
        recoverInterruptedRepack(m_components.config, q(db), [this](const QString &line) { m_log << line; });
    ASSERT_TRUE(recovery);
    EXPECT_EQ(recovery->outcome, RepackOutcome::Recovered) << recovery->message.toStdString();
    EXPECT_TRUE(recovery->databaseWhole);
    // Put back byte for byte, the safety copy went.
    EXPECT_EQ(namesIn(m_dbDir), std::set<std::string>{"analizy.gdb"});
    EXPECT_TRUE(sameBytes(afterHeaderButTransactions(db), afterHeaderButTransactions(templates().big.path)));
    EXPECT_TRUE(online(db));
    EXPECT_EQ(testdb::read(db.string()), templates().big.contents);
}

INSTANTIATE_TEST_SUITE_P(Files, CopyBackKillTest, ::testing::Values("unnamed", "named"),
                         [](const ::testing::TestParamInfo<const char *> &files) {
                             return files.param == std::string("named") ? std::string("UnderAFixedName")
                                                                        : std::string("WithoutAName");
                         });

// ---------------------------------------------------------------------------
// A file system made full for real: a tmpfs of the child's own, in a mount
// namespace of its own, holds the database.

std::string oneLine(const QString &text)
{
    std::string line = text.toStdString();
    std::replace_if(
        line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return line;
}

// `which`: "restore", the restore runs out of room; "copy", the safety copy does.
int repackOnFullDisk(const std::string &which, const fs::path &disk, const fs::path &from,
                     const fs::path &out)
{
    if (::unshare(CLONE_NEWNS) != 0) {
        std::cout << "SKIP no mount namespace: " << std::strerror(errno) << std::endl;
        return 0;
    }
    // Without this the tmpfs would appear in the parent's namespace, too.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::cout << "SKIP mounts not private: " << std::strerror(errno) << std::endl;
        return 0;
    }
    const std::uintmax_t size = fs::file_size(from);
    // Room for the database and its safety copy, or for the database alone.
    const std::uintmax_t room = which == "restore" ? 2 * size + size / 2 : size + size / 2;
    // Root's alone (a tmpfs is 1777 by default): root works on no database others may write beside.
    const std::string options = "size=" + std::to_string(room) + ",mode=0755";
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        std::cout << "SKIP no tmpfs: " << std::strerror(errno) << std::endl;
        return 0;
    }
    const fs::path db = disk / "analizy.gdb";
    fs::copy_file(from, db);

    Components components;
    const LogSink log = [&](const QString &line) {
        std::cout << "LOG " << line.toStdString() << std::endl;
        if (which == "restore" && line == QStringLiteral("Rozpakowywanie...")) {
            // The database is deleted now: take its room but a quarter of it.
            struct statvfs st {};
            ::statvfs(disk.c_str(), &st);
            const auto filler = static_cast<off_t>(st.f_bavail * st.f_frsize - size / 4);
            const int fd =
                ::open((disk / "wypelniacz").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            std::cout << "FILLER " << filler << " " << ::posix_fallocate(fd, 0, filler) << std::endl;
            ::close(fd);
        }
        if (line.startsWith(QStringLiteral("Błąd rozpakowywania"))) {
            std::error_code error;
            std::cout << "PARTIAL " << fs::file_size(db, error) << std::endl;
        }
    };
    try {
        runRepack(components.services(), q(db), log);
        std::cout << "DONE" << std::endl;
    } catch (const ERepackError &e) {
        std::cout << "OUTCOME " << static_cast<int>(e.outcome()) << "\nSUMMARY " << oneLine(e.summary())
                  << "\nCAUSE " << oneLine(e.cause()) << std::endl;
    } catch (const std::exception &e) {
        std::cout << "ERROR " << e.what() << std::endl;
    }
    for (const auto &entry : fs::directory_iterator(disk))
        std::cout << "FILE " << entry.path().filename().string() << std::endl;
    // What is left of the database, for the parent, which cannot see this file system.
    std::error_code error;
    fs::copy_file(db, out, error);
    std::cout << "COPIED " << (error ? error.message() : "yes") << std::endl;
    testdb::shutdownEngine();
    return 0;
}

class FullDiskTest : public RepackCrashTest {
protected:
    // The child's output; empty when the test was skipped.
    std::string repackOnFullDisk(const char *which)
    {
        if (::geteuid() != 0)
            return {};
        fs::create_directories(disk());
        Child child(
            {fullDiskFlag, which, disk().string(), templates().small.path.string(), after().string()});
        std::string out = child.readAll();
        EXPECT_EQ(describe(child.wait()), "exit 0") << out;
        if (tagged(out, "SKIP").empty()) {
            EXPECT_EQ(only(out, "COPIED"), "yes");
        }
        return out;
    }
    std::set<std::string> filesLeft(const std::string &out)
    {
        const auto files = tagged(out, "FILE");
        return {files.begin(), files.end()};
    }
    std::string only(const std::string &out, const std::string &tag)
    {
        const auto lines = tagged(out, tag);
        EXPECT_EQ(lines.size(), 1u) << tag << "\n" << out;
        return lines.empty() ? std::string() : lines.front();
    }

    fs::path disk() const { return m_root / "dysk"; }
    fs::path after() const { return m_root / "po.gdb"; }
};

#define SKIP_UNLESS_A_DISK_WAS_MADE(out)                                                                     \
    if (::geteuid() != 0)                                                                                    \
        GTEST_SKIP() << "a full file system is made with a tmpfs in a mount namespace, which needs root";    \
    if (const auto skip = tagged(out, "SKIP"); !skip.empty())                                                \
        GTEST_SKIP() << "no full file system here: " << skip.front();

TEST_F(FullDiskTest, RestoreOutOfRoomMovesTheSafetyCopyIntoPlace)
{
    const std::string out = repackOnFullDisk("restore");
    SKIP_UNLESS_A_DISK_WAS_MADE(out);

    EXPECT_NE(out.find("LOG Rozpakowywanie...\nFILLER "), std::string::npos) << out;
    EXPECT_EQ(only(out, "FILLER").substr(only(out, "FILLER").find(' ')), " 0") << "filler not made\n" << out;
    // The restore had written part of its file when the room ran out.
    EXPECT_GT(std::stoll("0" + only(out, "PARTIAL")), 0) << out;
    EXPECT_EQ(only(out, "OUTCOME"), std::to_string(static_cast<int>(RepackOutcome::Recovered))) << out;
    const std::string summary = only(out, "SUMMARY");
    EXPECT_NE(summary.find("Na kopię nie starczyło miejsca"), std::string::npos) << summary;
    EXPECT_NE(summary.find("kopia bezpieczeństwa została przeniesiona na miejsce bazy"), std::string::npos)
        << summary;
    EXPECT_NE(only(out, "CAUSE").find("No space left on device"), std::string::npos) << out;
    // Neither the partial file, nor a half copy, nor the record; the safety copy is the database now.
    EXPECT_EQ(filesLeft(out), (std::set<std::string>{"analizy.gdb", "wypelniacz"})) << out;
    EXPECT_TRUE(sameBytes(afterHeaderButTransactions(after()), afterHeaderButTransactions(templates().small.path)));
    EXPECT_TRUE(online(after()));
    EXPECT_EQ(testdb::read(after().string()), templates().small.contents);
    // The backup stays where the message says.
    const auto backups = namesIn(m_tmpDir);
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_NE(summary.find((m_tmpDir / *backups.begin()).string()), std::string::npos) << summary;
}

TEST_F(FullDiskTest, NoRoomForTheSafetyCopyLeavesTheDatabaseAsItWasAndNothingBehind)
{
    const std::string out = repackOnFullDisk("copy");
    SKIP_UNLESS_A_DISK_WAS_MADE(out);

    // The designed lines of a copy that could not be made.
    const auto lines = tagged(out, "LOG");
    ASSERT_EQ(lines.size(), 3u) << out;
    EXPECT_EQ(lines[1], "Tworzenie kopii bazy danych.") << out;
    EXPECT_EQ(lines[2], "Nie można utworzyć kopii w katalogu: " + disk().string() + "/") << out;
    EXPECT_EQ(only(out, "OUTCOME"), std::to_string(static_cast<int>(RepackOutcome::Untouched))) << out;
    const std::string summary = only(out, "SUMMARY");
    // Rounded up: the room asked for is never less than the copy needs.
    const auto size = fs::file_size(templates().small.path);
    EXPECT_NE(summary.find("brak miejsca na dysku. Zwolnij co najmniej " +
                           std::to_string((size + (1u << 20) - 1) >> 20) + " MB"),
              std::string::npos)
        << summary << " (" << size << " bytes)";
    EXPECT_NE(summary.find("Baza danych " + (disk() / "analizy.gdb").string() + " nie została zmieniona."),
              std::string::npos)
        << summary;
    EXPECT_EQ(filesLeft(out), std::set<std::string>{"analizy.gdb"}) << out;
    EXPECT_TRUE(namesIn(m_tmpDir).empty());
    EXPECT_TRUE(sameBytes(afterHeaderButTransactions(after()), afterHeaderButTransactions(templates().small.path)));
    EXPECT_TRUE(online(after()));
    EXPECT_EQ(testdb::read(after().string()), templates().small.contents);
}

// The program itself, run as cron runs it (umask 022): the file the restore
// creates is open to no one outside its owner and group at any moment (the
// engine gives it 0660 and Firebird's group itself), before it gets the
// original's rights.
TEST_F(RepackCrashTest, TheRestoredFileIsNeverOpenToOthersWhileItIsMade)
{
    const fs::path db = copyOf(templates().big, m_dbDir / "analizy.gdb");
    ASSERT_EQ(::chmod(db.c_str(), 0600), 0);
    const auto bornAt = [&](struct statx &st) {
        return ::statx(AT_FDCWD, db.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MODE, &st) == 0 &&
               (st.stx_mask & STATX_BTIME);
    };
    struct statx original {};
    if (!bornAt(original))
        GTEST_SKIP() << "no birth times here to tell the restored file from the original";
    const mode_t oldMask = ::umask(022);
    const pid_t pid = testchild::spawn({NAPRAWA_EXECUTABLE, "--repack", db.string()});
    ::umask(oldMask);
    ASSERT_GT(pid, 0);

    std::set<mode_t> seen;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        struct statx now {};
        if (bornAt(now) && (now.stx_btime.tv_sec != original.stx_btime.tv_sec ||
                            now.stx_btime.tv_nsec != original.stx_btime.tv_nsec))
            seen.insert(now.stx_mode & 07777);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }

    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
    EXPECT_FALSE(seen.empty());
    for (const mode_t mode : seen)
        EXPECT_EQ(mode & 07, 0u) << std::oct << mode;
    EXPECT_EQ(testdb::read(db.string()), templates().big.contents);
}

// ---------------------------------------------------------------------------
// Two runs at once, and a database another process holds open.

int repackWhenTold(const std::string &db)
{
    Components components;
    // Both runs wait here, so that they start together.
    for (char c; ::read(0, &c, 1) > 0;) {
    }
    try {
        runRepack(components.services(), QString::fromStdString(db),
                  [](const QString &line) { std::cout << "LOG " << line.toStdString() << std::endl; });
        std::cout << "DONE" << std::endl;
    } catch (const std::exception &e) {
        std::cout << "ERROR " << e.what() << std::endl;
    }
    testdb::shutdownEngine();
    return 0;
}

TEST_F(RepackCrashTest, TwoRunsSharingATemporaryDirectoryEachKeepTheirOwnRows)
{
    // Two firms' databases of the same name; the temporary directory is the test's for both.
    fs::create_directories(m_root / "firma1");
    fs::create_directories(m_root / "firma2");
    const fs::path first = copyOf(templates().small, m_root / "firma1" / "analizy.gdb");
    const fs::path second = m_root / "firma2" / "analizy.gdb";
    testdb::create(second.string(), 2500, 8192, 300, false);
    const testdb::Contents secondBefore = testdb::read(second.string());
    ASSERT_NE(secondBefore.rows, templates().small.contents.rows);

    Child one({whenToldFlag, first.string()});
    Child two({whenToldFlag, second.string()});
    ASSERT_TRUE(one.started() && two.started());
    one.closeInput();
    two.closeInput();
    const std::string outOne = one.readAll();
    const std::string outTwo = two.readAll();
    EXPECT_EQ(describe(one.wait()), "exit 0");
    EXPECT_EQ(describe(two.wait()), "exit 0");

    for (const std::string *out : {&outOne, &outTwo}) {
        const auto lines = tagged(*out, "LOG");
        ASSERT_FALSE(lines.empty()) << *out;
        EXPECT_EQ(lines.back(), "Koniec.") << *out;
    }
    const auto backupOf = [](const std::string &out) {
        for (const std::string &line : tagged(out, "LOG"))
            if (line.rfind("Pakowanie do: ", 0) == 0)
                return line;
        return std::string();
    };
    EXPECT_NE(backupOf(outOne), backupOf(outTwo)) << outOne << outTwo;
    EXPECT_EQ(testdb::read(first.string()), templates().small.contents);
    EXPECT_EQ(testdb::read(second.string()), secondBefore);
    EXPECT_EQ(testdb::pageSize(first.string()), 4096);
    EXPECT_EQ(testdb::pageSize(second.string()), 4096);
    EXPECT_TRUE(namesIn(m_tmpDir).empty());
    EXPECT_EQ(namesIn(m_root / "firma1"), std::set<std::string>{"analizy.gdb"});
    EXPECT_EQ(namesIn(m_root / "firma2"), std::set<std::string>{"analizy.gdb"});
}

// Holds the database open, as another program would, and adds rows when told,
// until its input ends.
int holdAttachment(const std::string &db)
{
    {
        testdb::Attachment attachment(db);
        std::cout << "READY" << std::endl;
        int first = 0;
        int count = 0;
        for (std::string word; std::cin >> word >> first >> count && word == "insert";) {
            attachment.insertRows(first, count);
            std::cout << "OK" << std::endl;
        }
    }
    testdb::shutdownEngine();
    return 0;
}

// Any reader can take a shared lock on a file it may read, and so block the
// repack; the refusal names who it is.
TEST_F(RepackCrashTest, AReadersSharedLockIsRefusedNamingTheReader)
{
    const fs::path db = copyOf(templates().small, m_dbDir / "analizy.gdb");
    const bool asNobody = ::geteuid() == 0;
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t reader = ::fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        // Only async-signal-safe calls: the engine's threads are not in the child.
        // Opened before the switch, so that a checkout nobody may enter still works.
        const int fd = ::open(db.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || (asNobody && (::setgid(65534) != 0 || ::setuid(65534) != 0)))
            ::_exit(1);
        if (::flock(fd, LOCK_SH | LOCK_NB) != 0)
            ::_exit(2);
        (void)!::write(ready[1], "1", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    const bool locked = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    const auto e = locked ? repackError([&] { run(db); }) : std::nullopt;
    ::kill(reader, SIGKILL);
    ::waitpid(reader, nullptr, 0);

    ASSERT_TRUE(locked) << "the reader could not lock the database";
    ASSERT_TRUE(e);
    EXPECT_EQ(e->outcome(), RepackOutcome::Refused);
    const QString who = asNobody ? userName(65534) : userName(::geteuid());
    EXPECT_TRUE(e->summary().contains(
        QStringLiteral("Na tym komputerze ma ją otwartą: użytkownik %1 (proces %2").arg(who).arg(reader)))
        << e->what();
    EXPECT_EQ(namesIn(m_dbDir), std::set<std::string>{"analizy.gdb"});
    EXPECT_TRUE(namesIn(m_tmpDir).empty());
}

TEST_F(RepackCrashTest, ADatabaseAnotherProcessHoldsOpenIsRefusedAndKeepsEveryRow)
{
    const fs::path db = copyOf(templates().small, m_dbDir / "analizy.gdb");
    Child holder({holdFlag, db.string()});
    ASSERT_EQ(holder.readLine(), "READY");
    holder.send("insert 100000 10\n");
    ASSERT_EQ(holder.readLine(), "OK");

    const auto e = repackError([&] { run(db); });

    ASSERT_TRUE(e);
    EXPECT_EQ(e->outcome(), RepackOutcome::Refused);
    EXPECT_TRUE(e->summary().contains(q(db))) << e->what();
    EXPECT_TRUE(e->summary().contains(QStringLiteral("jest otwarta przez inny program"))) << e->what();
    // The holder is named, so the administrator knows whose program to stop.
    EXPECT_TRUE(e->summary().contains(
        QStringLiteral("użytkownik %1 (proces %2,").arg(userName(::geteuid())).arg(holder.pid())))
        << e->what();
    EXPECT_TRUE(m_log.isEmpty()) << logText();
    EXPECT_EQ(namesIn(m_dbDir), std::set<std::string>{"analizy.gdb"});
    EXPECT_TRUE(namesIn(m_tmpDir).empty());
    // Still in use for the program that has it open.
    holder.send("insert 200000 5\n");
    ASSERT_EQ(holder.readLine(), "OK");
    holder.closeInput();
    EXPECT_EQ(holder.readAll(), "");
    EXPECT_EQ(describe(holder.wait()), "exit 0");

    EXPECT_EQ(testdb::read(db.string()).rows, templates().small.contents.rows + 15);
    // Once it is let go, the repack goes through with every row.
    const testdb::Contents before = testdb::read(db.string());
    run(db);
    EXPECT_EQ(m_log.last(), QStringLiteral("Koniec.")) << logText();
    EXPECT_EQ(testdb::read(db.string()), before);
}

} // namespace

int main(int argc, char **argv)
{
    // As the program does: file names in one encoding for Qt and Firebird alike.
    ServerText::adoptProcessLocale();
    // A child that is killed gets a lock directory of its own for its engine,
    // as the program's workers do: the engine's shared memory it may hold
    // locked at its death would stop every later engine of the tests.
    std::optional<PrivateLockDirectory> locks;
    if (argc >= 2 && std::strncmp(argv[1], "--repack-", 9) == 0) {
        ::alarm(childTimeLimitSeconds);
        locks.emplace(firebirdLockDirectory());
    }
    if ((argc == 5 || argc == 6) && std::strcmp(argv[1], dieFlag) == 0)
        return runAndDie(argv[2], argv[3], argv[4], argc == 6 ? argv[5] : nullptr);
    if (argc == 6 && std::strcmp(argv[1], fullDiskFlag) == 0)
        return repackOnFullDisk(argv[2], argv[3], argv[4], argv[5]);
    if (argc == 4 && std::strcmp(argv[1], recoverDieFlag) == 0)
        return recoverAndDie(argv[2], argv[3]);
    if (argc == 3 && std::strcmp(argv[1], whenToldFlag) == 0)
        return repackWhenTold(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], holdFlag) == 0)
        return holdAttachment(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new TemplateDatabases);
    // A child that died must fail its test, not end this process on a write to it.
    ::signal(SIGPIPE, SIG_IGN);
    const int result = RUN_ALL_TESTS();
    testdb::shutdownEngine();
    return result;
}
