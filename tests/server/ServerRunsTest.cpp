// The runs through a real Firebird server: the fixture's own, started from
// Debian's server package with a private configuration (fbserver.sh).

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>

#include <QStringList>

#include <gtest/gtest.h>

#include "ClientLibrary.h"
#include "DatabaseFile.h"
#include "Errors.h"
#include "FakeClientLibrary.h"
#include "LocalTrust.h"
#include "RepackRun.h"
#include "RepackNames.h"
#include "ServerTestSupport.h"
#include "ServiceSetup.h"
#include "TestCorpus.h"
#include "TestDatabase.h"
#include "Text.h"
#include "ValidationRun.h"
#include "TestText.h"

namespace fs = std::filesystem;

namespace {

using testtext::q;
using testtext::readBytes;

using Kind = FakeClientLibrary::Kind;

// Runs the validation and repack runs through the fixture's Firebird server and checks what
// reaches the disk: rows, page size, owner, mode, leftover files and the server's lock directory.
// The fixture sets up the four services with the server's settings, a database directory of the
// server's user, and a 0711 temporary directory installed as the run's TMPDIR, and it collects
// every log line in m_log. A recording client library installed by a test lets it check that each
// attach went to the server's service manager. Tests that need another user or environment call
// runSelf with --child- arguments; main hands these to child, which prints LOG, DONE or ERROR
// lines that the parent compares.
struct stat statOf(const fs::path &path)
{
    struct stat st {};
    // Uses EXPECT, not ASSERT, so a failed stat still returns a zeroed struct and the test goes
    // on.
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

// Names are sorted so they compare directly with an expected vector. The iterator throws if the
// directory is missing.
std::vector<std::string> entries(const fs::path &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// What a file looks like from outside: bytes, times, owner and mode.
struct FileState {
    std::string bytes;
    timespec modified{};
    uid_t owner = 0;
    mode_t mode = 0;
    // Modification times are compared to the nanosecond, so even rewriting identical bytes counts
    // as a change.
    bool operator==(const FileState &other) const
    {
        return bytes == other.bytes && modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec && owner == other.owner && mode == other.mode;
    }
};

FileState fileState(const fs::path &path)
{
    const struct stat st = statOf(path);
    return {readBytes(path), st.st_mtim, st.st_uid, st.st_mode};
}

const char *const expectedRefusal = "Refused";

// Gives the name child prints after "ERROR ", for example "ERROR Refused …", which the parent
// matches. A value outside the enum gives "?".
const char *outcomeName(RepackOutcome outcome)
{
    switch (outcome) {
    case RepackOutcome::Refused:
        return expectedRefusal;
    case RepackOutcome::Untouched:
        return "Untouched";
    case RepackOutcome::Recovered:
        return "Recovered";
    case RepackOutcome::NeedsUser:
        return "NeedsUser";
    }
    return "?";
}

// The components as a front end sets them up for the fixture's server, a
// directory of the server's user for the databases, and a temporary
// directory that the server's user can reach, as /tmp.
class ServerRunsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!server().skip.empty())
            GTEST_SKIP() << server().skip;
        testdb::setServerPassword(server().password);
        m_dir = makeServerDirectory(server(), "runs-");
        m_tmp = testdb::makeTempDir("naprawa-server-tmp-");
        ::chmod(m_tmp.c_str(), 0711);
        // The override is reset first in TearDown, so it ends before the directories are removed.
        m_tmpdirOverride.emplace(m_tmp.string());
        setUpComponents(server().settings());
    }
    void TearDown() override
    {
        m_tmpdirOverride.reset();
        std::error_code ignored;
        if (!m_dir.empty())
            fs::remove_all(m_dir, ignored);
        if (!m_tmp.empty())
            fs::remove_all(m_tmp, ignored);
    }

    // Always the fixture's default server; tests that need a particular release check
    // server().release.
    static const TestServer &server() { return fixtureServer(); }

    // All four services always get the same settings. Tests call this again to swap in a wrong
    // password with a prompt, or another server.
    void setUpComponents(const ServiceSettings &settings)
    {
        for (TIBCustomService *service :
             std::initializer_list<TIBCustomService *>{&m_validation, &m_backup, &m_restore, &m_config})
            setUpService(*service, settings);
    }
    LogSink logSink()
    {
        return [this](const QString &line) { m_log << line; };
    }
    void validate(const fs::path &db)
    {
        // The same options that child uses for --child-validate.
        runValidation(m_validation, m_config, q(db),
                      TValidateOption::IgnoreChecksum | TValidateOption::MendDB, logSink());
    }
    void repack(const fs::path &db, const RunHooks &hooks = {})
    {
        runRepack({m_backup, m_restore, m_config}, q(db), logSink(), hooks);
    }
    // Returns the thrown error. If nothing is thrown, it records a failure and returns a NeedsUser
    // placeholder, so a caller's check for Refused fails as well.
    ERepackError repackRefusal(const fs::path &db)
    {
        try {
            repack(db);
        } catch (const ERepackError &e) {
            return e;
        }
        ADD_FAILURE() << "the repack was not refused";
        return ERepackError(RepackOutcome::NeedsUser, QString());
    }
    std::string logText() const { return m_log.join(QLatin1Char('\n')).toStdString(); }
    // Contents as the server reads them.
    testdb::Contents contents(const fs::path &db) const { return testdb::read(server().remote(db.string())); }

    // A recording library that passes every call on to the real one.
    static std::shared_ptr<FakeClientLibrary> recordingLibrary()
    {
        // Wraps the real client library, so every call still reaches the server and is also
        // recorded.
        return std::make_shared<FakeClientLibrary>(makeFbClientLibrary(defaultClientLibraryFile()));
    }
    QByteArray serviceName() const
    {
        // The expected attach name is the server setting followed by ":service_mgr", as Latin-1
        // bytes to match the recorded calls.
        return (server().setting() + QStringLiteral(":service_mgr")).toLatin1();
    }

    fs::path m_dir, m_tmp;
    std::optional<testdb::TmpdirOverride> m_tmpdirOverride;
    TIBValidationService m_validation;
    TIBBackupService m_backup;
    TIBRestoreService m_restore;
    TIBConfigService m_config;
    QStringList m_log;
};

TEST_F(ServerRunsTest, ValidationThroughTheSettingWorksOnTheServersFile)
{
    const fs::path db = m_dir / "analizy.fdb";
    createServerDatabase(server(), db, 500);
    auto library = recordingLibrary();
    // The recording library stays installed until the end of this scope.
    ClientLibraryOverride installed(library);

    validate(db);

    // A clean validation logs exactly Start and Koniec.
    EXPECT_EQ(m_log, (QStringList{QStringLiteral("Start"), QStringLiteral("Koniec.")}));
    const auto attaches = library->callsOf(Kind::Attach);
    ASSERT_FALSE(attaches.empty());
    // Every attach, not just the first, must go to the server's service manager.
    for (const auto &attach : attaches)
        EXPECT_EQ(attach.serviceName, serviceName());
    EXPECT_EQ(contents(db).rows, 500);
}

TEST_F(ServerRunsTest, RepackThroughTheSettingKeepsEveryRowAndTheServersOwnership)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the server's files belong to another user: the repack's own file steps need root";
    const fs::path db = m_dir / "analizy.fdb";
    createServerDatabase(server(), db, 3000);
    const testdb::Contents before = contents(db);
    auto library = recordingLibrary();
    ClientLibraryOverride installed(library);
    std::optional<struct stat> backupWhileWritten;
    QString backupFile;
    int renameError = 0;

    runRepack({m_backup, m_restore, m_config}, q(db), [&](const QString &line) {
        m_log << line;
        // The prefix "Pakowanie do: " is 14 characters long, so mid(14) leaves just the backup
        // path.
        if (line.startsWith(QStringLiteral("Pakowanie do: "))) {
            backupFile = line.mid(14);
            // The file is stat'ed while the server is still writing it, before the run removes it.
            backupWhileWritten = statOf(backupFile.toStdString());
            // The server's user (the database's owner) may not move the file
            // aside to put a link to a file of its own at its name.
            const std::string from = backupFile.toStdString();
            // The forked child drops supplementary groups, then the gid, then the uid; setuid
            // comes last because afterwards it could no longer change the group. It exits 100 if
            // that fails, and otherwise exits with 0 or the rename's errno.
            const pid_t child = ::fork();
            if (child == 0) {
                if (::setgroups(0, nullptr) != 0 || ::setgid(server().gid) != 0 || ::setuid(server().uid) != 0)
                    ::_exit(100);
                ::_exit(::rename(from.c_str(), (from + ".obok").c_str()) == 0 ? 0 : errno);
            }
            int status = 0;
            ::waitpid(child, &status, 0);
            // -1 when the child was killed rather than exiting.
            renameError = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
    });

    // A successful repack through the server logs exactly 8 lines.
    ASSERT_EQ(m_log.size(), 8) << logText();
    EXPECT_EQ(m_log.last(), QStringLiteral("Koniec."));
    EXPECT_EQ(contents(db), before);
    EXPECT_EQ(testdb::pageSize(server().remote(db.string())), 4096);
    // The server wrote the backup file; no one else may read it.
    ASSERT_TRUE(backupWhileWritten);
    EXPECT_TRUE(backupFile.startsWith(q(m_tmp))) << backupFile.toStdString();
    EXPECT_EQ(backupWhileWritten->st_uid, server().uid);
    EXPECT_EQ(backupWhileWritten->st_mode & 0777, 0660u);
    // The rename done as the server's user must have been refused with EACCES.
    EXPECT_EQ(renameError, EACCES);
    // The restored file is the server's, as the original was.
    const struct stat st = statOf(db);
    EXPECT_EQ(st.st_uid, server().uid);
    EXPECT_EQ(st.st_gid, server().gid);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    // The database directory holds only the restored file, and the temporary directory is empty,
    // so the backup file has been removed.
    EXPECT_EQ(entries(m_dir), std::vector<std::string>{"analizy.fdb"});
    EXPECT_TRUE(entries(m_tmp).empty());
    for (const auto &attach : library->callsOf(Kind::Attach))
        EXPECT_EQ(attach.serviceName, serviceName());
}

// Through a server the credentials decide who the restore's owner is: a
// database of JANEK's repacked as SYSDBA becomes SYSDBA's, and the log says
// so before the restore.
TEST_F(ServerRunsTest, ARepackThroughTheServerSaysBeforeTheRestoreThatTheOwnerWillChange)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the server's files belong to another user: the repack's own file steps need root";
    // The database is made by the local engine, so only the release 3 server takes it.
    if (server().release != 3)
        GTEST_SKIP() << "the database is made by this machine's Firebird 3 engine";
    const fs::path db = m_dir / "janka.fdb";
    testcorpus::Spec spec;
    spec.charset = "WIN1250";
    spec.owner = "JANEK";
    testcorpus::create(db.string(), spec);
    // Handed to the server's user with mode 0660, as a server-made file would be, so the server
    // can open it.
    ASSERT_EQ(::chown(db.c_str(), server().uid, server().gid), 0);
    ::chmod(db.c_str(), 0660);

    repack(db);

    // Index of the first line that starts with the owner-change warning, or -1 if there is none.
    qsizetype warning = -1;
    for (qsizetype i = 0; i < m_log.size() && warning < 0; ++i)
        if (m_log[i].startsWith(QStringLiteral(
                "Uwaga: właścicielem bazy jest JANEK, a serwer odtworzy ją jako użytkownik SYSDBA")))
            warning = i;
    ASSERT_GE(warning, 0) << logText();
    // If the "Rozpakowywanie..." line is missing, indexOf gives -1 and this check fails too.
    EXPECT_LT(warning, m_log.indexOf(QStringLiteral("Rozpakowywanie..."))) << logText();
    EXPECT_EQ(m_log.last(), QStringLiteral("Koniec."));
}

// Another program's attachment through the server: the server holds the
// file, so the repack's own exclusive-access check sees it.
TEST_F(ServerRunsTest, DatabaseHeldOpenThroughTheServerIsLeftAloneWithEveryCommittedRow)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the server's files belong to another user: the repack's own file steps need root";
    const fs::path db = m_dir / "analizy.fdb";
    createServerDatabase(server(), db, 1000);
    {
        testdb::Attachment other(server().remote(db.string()));
        other.insertRows(100000, 10);

        // The other attachment is still open, so the repack must be refused.
        const ERepackError e = repackRefusal(db);

        EXPECT_EQ(e.outcome(), RepackOutcome::Refused);
        EXPECT_TRUE(e.summary().contains(q(db))) << e.what();
        EXPECT_TRUE(e.summary().contains(QStringLiteral("otwarta"))) << e.what();
        // An empty log means the refusal came before any step was logged.
        EXPECT_TRUE(m_log.isEmpty()) << logText();
        // Nothing left that would stop the next run.
        EXPECT_EQ(entries(m_dir), std::vector<std::string>{"analizy.fdb"});
        EXPECT_TRUE(entries(m_tmp).empty());
        // The attachment still works after the refusal. Its scope ends just below, which releases
        // the file.
        other.insertRows(200000, 5);
    }
    // 1000 rows + 10 + 5 = 1015.
    EXPECT_EQ(contents(db).rows, 1015);

    // With the attachment closed, the same repack now succeeds and keeps all 1015 rows.
    repack(db);
    EXPECT_EQ(m_log.last(), QStringLiteral("Koniec.")) << logText();
    EXPECT_EQ(contents(db).rows, 1015);
}

TEST_F(ServerRunsTest, ValidationOfADatabaseHeldOpenThroughTheServerShowsTheServersTextAndKeepsTheRows)
{
    const fs::path db = m_dir / "analizy.fdb";
    createServerDatabase(server(), db, 300);
    {
        testdb::Attachment other(server().remote(db.string()));
        other.insertRows(100000, 10);
        try {
            // With another attachment open, the server must refuse the mending validation with
            // EIBInterBaseError, and its text must reach the caller.
            validate(db);
            ADD_FAILURE() << "the server repaired a database in use: " << logText();
        } catch (const EIBInterBaseError &e) {
            EXPECT_FALSE(e.message().isEmpty());
        }
        other.insertRows(200000, 5);
    }
    EXPECT_EQ(contents(db).rows, 315);
    // Cleared so the second validation's log is compared on its own.
    m_log.clear();
    validate(db);
    EXPECT_EQ(m_log, (QStringList{QStringLiteral("Start"), QStringLiteral("Koniec.")}));
}

TEST_F(ServerRunsTest, RefusedCredentialsAskThePromptOnceForEveryComponent)
{
    const fs::path db = m_dir / "analizy.fdb";
    createServerDatabase(server(), db, 200);
    QList<LoginRequest> asked;
    // The settings carry a wrong password and a prompt that records each request and answers with
    // SYSDBA and the real password.
    setUpComponents(server().settings(QStringLiteral("zle-haslo"), [&](const LoginRequest &request) {
        asked << request;
        return std::optional<ServiceCredentials>(
            ServiceCredentials{QStringLiteral("SYSDBA"), QString::fromStdString(server().password)});
    }));

    validate(db);
    EXPECT_EQ(m_log, (QStringList{QStringLiteral("Start"), QStringLiteral("Koniec.")}));
    // The first refusal triggers exactly one prompt, which names the server and the user.
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0].server, server().setting());
    EXPECT_EQ(asked[0].user, QStringLiteral("SYSDBA"));
    EXPECT_TRUE(asked[0].refusal.contains(QStringLiteral("password"))) << asked[0].refusal.toStdString();
    // The refusal text shown in the prompt must not contain the wrong password.
    EXPECT_FALSE(asked[0].refusal.contains(QStringLiteral("zle-haslo")));

    // The answer is kept: the other components take it without asking again.
    validate(db);
    // The repack runs only as root; validation alone still shows the answer is reused.
    if (::geteuid() == 0) {
        m_log.clear();
        repack(db);
        EXPECT_EQ(m_log.last(), QStringLiteral("Koniec.")) << logText();
    }
    // Still one prompt after two validations and possibly a repack.
    EXPECT_EQ(asked.size(), 1);
    EXPECT_EQ(contents(db).rows, 200);
}

TEST_F(ServerRunsTest, AGivenUpLoginEndsTheRunWithTheServersRefusal)
{
    const fs::path db = m_dir / "analizy.fdb";
    createServerDatabase(server(), db, 100);
    int asked = 0;
    // An empty optional means the user gave up the login.
    setUpComponents(server().settings(QStringLiteral("zle-haslo"), [&](const LoginRequest &) {
        ++asked;
        return std::optional<ServiceCredentials>();
    }));

    try {
        validate(db);
        FAIL() << "the run went on without credentials";
    } catch (const EIBInterBaseError &e) {
        // The server's login refusal reaches the caller with the isc_login code after one prompt,
        // and nothing is logged.
        EXPECT_EQ(e.IBErrorCode(), isc_login);
        EXPECT_FALSE(e.message().contains(QStringLiteral("zle-haslo")));
    }
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(m_log.isEmpty()) << logText();
}

// A user who may not touch the server's file works through the server with
// the credentials; the repack, whose own steps need the file, is refused.
TEST_F(ServerRunsTest, ANormalUserValidatesTheServersFileAndIsRefusedTheRepack)
{
    uid_t uid = 0;
    gid_t gid = 0;
    if (::geteuid() != 0 || !nobody(uid, gid))
        GTEST_SKIP() << "running as another user needs root and the user nobody";
    const fs::path db = m_dir / "analizy.fdb";
    createServerDatabase(server(), db, 400);
    // Its own lock directory, so that only the file keeps the embedded engine away.
    const fs::path lock = m_tmp / "lock-nobody";
    fs::create_directory(lock);
    ASSERT_EQ(::chown(lock.c_str(), uid, gid), 0);
    const std::vector<std::string> env{"FIREBIRD_LOCK=" + lock.string(), "ISC_USER=SYSDBA",
                                       "ISC_PASSWORD=" + server().password};
    const std::string setting = server().setting().toStdString();

    // Runs the child as nobody with the server setting and the credentials from the environment.
    const std::string validated = runSelf({"--child-validate", db.string(), setting}, env, uid, gid);
    EXPECT_EQ(validated, "LOG Start\nLOG Koniec.\nDONE\n");

    // Without the setting, the server on this machine is found.
    const std::string found = runSelf({"--child-validate", db.string(), "-"}, env, uid, gid);
    EXPECT_EQ(found,
              "LOG Program nie może sam otworzyć tej bazy (brak dostępu do pliku bazy), więc pracuje na niej "
              "przez serwer Firebird działający na tym komputerze.\nLOG Start\nLOG Koniec.\nDONE\n");

    const FileState before = fileState(db);
    const std::string refused = runSelf({"--child-repack", db.string(), setting}, env, uid, gid);
    // rfind(prefix, 0) == 0 is a starts-with test.
    EXPECT_EQ(refused.rfind("ERROR Refused Przepakowanie przez serwer Firebird wymaga", 0), 0u) << refused;
    EXPECT_NE(refused.find(db.string()), std::string::npos) << refused;

    // The refused repack must leave the file's bytes, mtime, owner and mode unchanged.
    EXPECT_TRUE(fileState(db) == before);
    EXPECT_EQ(entries(m_dir), std::vector<std::string>{"analizy.fdb"});
    EXPECT_EQ(contents(db).rows, 400);
}

// The run's engine keeps its locks in a directory of its own: the server's
// lock directory (Debian's /tmp/firebird) shows that a server is here, but
// root's own database stays on the embedded engine, which never touches it.
TEST_F(ServerRunsTest, TheServersLockDirectoryKeepsRootsOwnDatabaseOnTheEmbeddedEngine)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a lock directory of another user's needs root to set up";
    // A root-owned file in m_tmp, which the embedded engine can open itself.
    const fs::path db = m_tmp / "analizy.fdb";
    testdb::create(db.string(), 600);
    const testdb::Contents before = testdb::read(db.string());
    const std::vector<std::string> env{"FIREBIRD_LOCK=" + server().lock, "ISC_USER=SYSDBA",
                                       "ISC_PASSWORD=" + server().password};
    // Snapshot of the server's lock directory; the runs must not add anything to it or remove
    // anything from it.
    const auto serversLocks = entries(server().lock);

    EXPECT_EQ(runSelf({"--child-validate", db.string(), "-"}, env), "LOG Start\nLOG Koniec.\nDONE\n");
    const std::string repacked = runSelf({"--child-repack", db.string(), "-"}, env);
    // The repack must not say it fell back to the server.
    EXPECT_EQ(repacked.find("Program nie może sam otworzyć"), std::string::npos) << repacked;
    EXPECT_NE(repacked.find("LOG Koniec.\nDONE\n"), std::string::npos) << repacked;

    EXPECT_EQ(testdb::read(db.string()), before);
    EXPECT_EQ(testdb::pageSize(db.string()), 4096);
    EXPECT_EQ(entries(server().lock), serversLocks);
}

// A reader's shared lock on the file, with a server answering on this
// machine: whichever way the run goes (root's own file on the embedded
// engine, the server's file through the server), the refusal names the
// reader's user, process and program, and the file is not touched.
TEST_F(ServerRunsTest, AReadersLockIsNamedWhicheverWayTheRunGoes)
{
    uid_t uid = 0;
    gid_t gid = 0;
    if (::geteuid() != 0 || !nobody(uid, gid))
        GTEST_SKIP() << "a reader of another user needs root and the user nobody";
    const struct {
        const char *name;
        bool serversFile;
    } cases[] = {{"root's own file", false}, {"the server's file", true}};
    const std::vector<std::string> env{"ISC_USER=SYSDBA", "ISC_PASSWORD=" + server().password};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path db = (c.serversFile ? m_dir : m_tmp) / "analizy.fdb";
        if (c.serversFile)
            createServerDatabase(server(), db, 300);
        else
            testdb::create(db.string(), 300);
        const FileState before = fileState(db);
        int ready[2];
        // With O_CLOEXEC, processes started by exec do not inherit either end of the pipe.
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        const pid_t reader = ::fork();
        ASSERT_GE(reader, 0);
        if (reader == 0) {
            // The file is opened before dropping privileges, so nobody holds a descriptor to a
            // file it could not open itself. The child then takes the shared lock as nobody.
            const int fd = ::open(db.c_str(), O_RDONLY | O_CLOEXEC);
            // Any failure exits without writing to the pipe. The parent then reads end-of-file and
            // treats the database as not locked.
            if (fd < 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0 || ::flock(fd, LOCK_SH | LOCK_NB) != 0)
                ::_exit(1);
            (void)!::write(ready[1], "1", 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char byte = 0;
        const bool locked = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        // The repack runs only while the reader holds its lock. The reader is killed and reaped
        // before the assertions, so a failed ASSERT leaves no process behind.
        const std::string refused = locked ? runSelf({"--child-repack", db.string(), "-"}, env) : std::string();
        ::kill(reader, SIGKILL);
        ::waitpid(reader, nullptr, 0);

        ASSERT_TRUE(locked) << "the reader could not lock the database";
        EXPECT_NE(refused.find("ERROR Refused "), std::string::npos) << refused;
        // The refusal must name the reader's user and its process id.
        EXPECT_NE(refused.find("Na tym komputerze ma ją otwartą: użytkownik " + userName(uid).toStdString() +
                               " (proces " + std::to_string(reader) + ", "),
                  std::string::npos)
            << refused;
        EXPECT_TRUE(fileState(db) == before);
        // Removes the file so the next case starts clean and m_tmp ends empty.
        fs::remove(db);
    }
    EXPECT_TRUE(entries(m_tmp).empty());
}

// A server in a mount namespace of its own stands in for another machine
// that has a database at a path where this machine has another one.
TEST_F(ServerRunsTest, AServerThatSeesOtherFilesNeverTouchesTheLocalFileOfTheSamePath)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a mount namespace of its own needs root";
    const fs::path staging = m_tmp / "staging";
    fs::create_directory(staging);
    const fs::path theirs = staging / "analizy.fdb";
    testdb::create(theirs.string(), 700);
    const fs::path db = m_dir / "analizy.fdb";
    createServerDatabase(server(), db, 50);
    const FileState before = fileState(db);
    const auto names = entries(m_dir);

    // Starts an extra server with --namespace, m_dir and theirs. The checks below show that at
    // db's path it reads the 700-row file, not the local 50-row one.
    ExtraServer other((m_tmp / "other-server").string(), {"--namespace", m_dir.string(), theirs.string()});
    ASSERT_TRUE(other.server().skip.empty()) << other.server().skip;
    setUpComponents(other.server().settings());

    // Validation through the extra server works on its own file at that path, and the local file
    // stays as it was.
    validate(db);
    EXPECT_EQ(m_log, (QStringList{QStringLiteral("Start"), QStringLiteral("Koniec.")}));
    // The helper password is switched to the extra server's for this one read and then set back.
    testdb::setServerPassword(other.server().password);
    EXPECT_EQ(testdb::read(other.server().remote(db.string())).rows, 700);
    testdb::setServerPassword(server().password);

    const ERepackError e = repackRefusal(db);
    EXPECT_EQ(e.outcome(), RepackOutcome::Refused);
    // The repack is refused because that server does not work on this machine's files.
    EXPECT_TRUE(e.summary().contains(QStringLiteral("nie pracuje na plikach tego komputera"))) << e.what();

    EXPECT_TRUE(fileState(db) == before);
    EXPECT_EQ(entries(m_dir), names);
    // Only the extra server's directory and the staging directory remain in m_tmp.
    EXPECT_EQ(entries(m_tmp), (std::vector<std::string>{"other-server", "staging"}));
}

// The child side: one run as another user or with another environment.
int child(const std::string &mode, const char *path, const std::string &setting)
{
    ServiceSettings settings;
    // "-" leaves the settings empty. Any other value names the server, with a login built by
    // credentialsFromEnvironment.
    if (setting != "-") {
        settings.server = QString::fromStdString(setting);
        settings.login = std::make_shared<ServiceLogin>(credentialsFromEnvironment());
    }
    TIBValidationService validation;
    TIBBackupService backup;
    TIBRestoreService restore;
    TIBConfigService config;
    for (TIBCustomService *service :
         std::initializer_list<TIBCustomService *>{&validation, &backup, &restore, &config})
        setUpService(*service, settings);
    // Each line is flushed with endl, so the parent receives every line printed before any crash.
    const LogSink log = [](const QString &line) { std::cout << "LOG " << line.toStdString() << std::endl; };
    try {
        if (mode == "--child-validate")
            runValidation(validation, config, QString::fromUtf8(path),
                          TValidateOption::IgnoreChecksum | TValidateOption::MendDB, log);
        else
            runRepack({backup, restore, config}, QString::fromUtf8(path), log);
        std::cout << "DONE" << std::endl;
    } catch (const ERepackError &e) {
        std::cout << "ERROR " << outcomeName(e.outcome()) << ' ' << e.what() << std::endl;
    } catch (const std::exception &e) {
        std::cout << "ERROR " << e.what() << std::endl;
    }
    testdb::shutdownEngine();
    // Always returns 0; the parent reads the run's result from the printed lines.
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    ServerText::adoptProcessLocale();
    useFixtureServerConfiguration();
    // Checks for exactly three arguments with the 8-character prefix "--child-". This runs before
    // InitGoogleTest, so gtest never parses the child's arguments.
    if (argc == 4 && std::strncmp(argv[1], "--child-", 8) == 0)
        return child(argv[1], argv[2], argv[3]);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    testdb::shutdownEngine();
    return result;
}
