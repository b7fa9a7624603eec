/*
 * Tests how a run chooses and prepares its Firebird engine. The on-disk structure is read from a
 * database's header page and mapped to the release that writes it and to that release's installed
 * root. Cache and sort memory are sized per kind of run, and each run gets a private configuration
 * root and lock directory; ones left by killed runs are cleared, and files no installed engine
 * reads are refused. Tests that need the real client library run in a child process of this same
 * binary, started with --child and a verb, because the library reads its root only once; main
 * dispatches those verbs before gtest sees the arguments.
 */
#include "EngineChoice.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <ibase.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "Errors.h"
#include "LocalTrust.h"
#include "TestDatabase.h"
#include "TestText.h"

namespace fs = std::filesystem;

namespace {

using testtext::q;
using testtext::readBytes;

void writeFile(const std::string &path, const std::string &content)
{
    // Creates or truncates the file and writes content in binary mode. If the file cannot be
    // opened, nothing is written and no error is raised.
    std::ofstream(path, std::ios::binary) << content;
}

// A header page as an engine of that structure leaves it, in 1024 bytes.
std::string header(unsigned pageType, unsigned odsVersion, unsigned odsMinor, unsigned pageSize = 4096)
{
    // The page starts as 1024 zero bytes, and every field not set below stays zero.
    std::string page(1024, '\0');
    page[0] = static_cast<char>(pageType);
    // Two-byte fields are stored low byte first. For pageSize 8192, byte 16 gets 0x00 and byte 17
    // gets 0x20; only the low 16 bits of each value are kept.
    page[16] = static_cast<char>(pageSize & 0xff);
    page[17] = static_cast<char>(pageSize >> 8);
    page[18] = static_cast<char>(odsVersion & 0xff);
    page[19] = static_cast<char>(odsVersion >> 8);
    page[64] = static_cast<char>(odsMinor & 0xff);
    page[65] = static_cast<char>(odsMinor >> 8);
    return page;
}

class EngineChoiceTest : public ::testing::Test {
protected:
    void SetUp() override { m_dir = testdb::makeTempDir("naprawa-engine-"); }
    void TearDown() override
    {
        std::error_code ignored;
        // Permissions are restored first because some tests leave directories without write
        // permission, which would make remove_all fail.
        fs::permissions(m_dir, fs::perms::owner_all, ignored);
        fs::remove_all(m_dir, ignored);
    }
    std::string path(const std::string &name) const { return m_dir + "/" + name; }

    std::string m_dir;
};

TEST_F(EngineChoiceTest, TheOnDiskStructureComesFromTheHeaderPage)
{
    // A database made by this machine's real engine anchors the table of hand-built headers below.
    testdb::create(path("fb3.fdb"), 10, 4096);
    const auto real = readOnDiskStructure(q(path("fb3.fdb")));
    ASSERT_TRUE(real);
    EXPECT_EQ(*real, (OnDiskStructure{12, 0, true, 4096}));

    struct Case {
        const char *name;
        std::string content;
        std::optional<OnDiskStructure> expected;
    };
    const Case cases[] = {
        {"Firebird 4", header(1, 0x800D, 0, 8192), OnDiskStructure{13, 0, true, 8192}},
        {"Firebird 5", header(1, 0x800D, 1, 16384), OnDiskStructure{13, 1, true, 16384}},
        {"Firebird 2.5", header(1, 0x800B, 2), OnDiskStructure{11, 2, true, 4096}},
        {"InterBase 6", header(1, 0x000A, 0), OnDiskStructure{10, 0, false, 4096}},
        {"not a header page", header(5, 0x800C, 0), std::nullopt},
        {"too short", header(1, 0x800C, 0).substr(0, 40), std::nullopt},
        {"empty", std::string(), std::nullopt},
    };
    // A single file is reused for every case; writeFile truncates it each time.
    for (const Case &c : cases) {
        writeFile(path("case"), c.content);
        EXPECT_EQ(readOnDiskStructure(q(path("case"))), c.expected) << c.name;
    }
    // A missing path and a directory both give no structure, without an error.
    EXPECT_FALSE(readOnDiskStructure(q(path("missing"))));
    EXPECT_FALSE(readOnDiskStructure(q(m_dir)));
    // A FIFO is never opened: the reader would wait for a writer forever.
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    // The FIFO case returns at once only if the reader checks the file type before opening.
    EXPECT_FALSE(readOnDiskStructure(q(path("fifo"))));
}

TEST_F(EngineChoiceTest, EachStructureHasTheReleaseThatWritesItAndItsInstalledRoot)
{
    const QString engines = q(path("engines"));
    // Creates a version directory with an empty plugin library named after that release's engine.
    // The cases below count a root as installed exactly when that file is present.
    const auto installEngine = [&](const std::string &version, const std::string &plugin) {
        fs::create_directories(path("engines/" + version + "/plugins"));
        writeFile(path("engines/" + version + "/plugins/lib" + plugin + ".so"), "");
    };
    installEngine("3.0", "Engine12");
    // A root without its engine: firebird3.0-common's files only.
    fs::create_directories(path("engines/4.0/plugins"));

    struct Case {
        OnDiskStructure ods;
        const char *version; // nullptr: no release
        const char *package;
        bool installed;
    };
    // Each case gives the structure, the expected version (nullptr when there is no release), its
    // package (empty when none is named) and whether its root counts as installed.
    const Case cases[] = {
        {{12, 0}, "3.0", "firebird3.0-server-core", true},
        {{13, 0}, "4.0", "firebird4.0-server-core", false},
        {{13, 1}, "5.0", "", false},
        {{11, 2}, "2.5", "", false},
        {{10, 1}, "1.5", "", false},
        {{12, 1}, nullptr, "", false},
        {{10, 0, false}, nullptr, "", false},
    };
    for (const Case &c : cases) {
        const auto release = releaseFor(c.ods);
        const std::string name = std::to_string(c.ods.major) + "." + std::to_string(c.ods.minor);
        ASSERT_EQ(release.has_value(), c.version != nullptr) << name;
        if (!release)
            continue;
        EXPECT_EQ(release->version, QString::fromLatin1(c.version)) << name;
        EXPECT_EQ(release->package, QString::fromLatin1(c.package)) << name;
        // installedRoot is asked only for structures that have a release.
        const auto root = installedRoot(*release, engines);
        EXPECT_EQ(root.has_value(), c.installed) << name;
        if (root) {
            // The root is compared in canonical form, with any links in the temporary path
            // resolved.
            EXPECT_EQ(*root, QFileInfo(engines + QStringLiteral("/3.0")).canonicalFilePath()) << name;
        }
    }

    // Adding the plugin later is enough for 4.0 to count as installed on the next call.
    installEngine("4.0", "Engine13");
    const auto root = installedRoot(*releaseFor({13, 0}), engines);
    ASSERT_TRUE(root);
    EXPECT_EQ(*root, QFileInfo(engines + QStringLiteral("/4.0")).canonicalFilePath());
}

TEST(EngineSettingsTest, TheRepacksSortMemoryIsBoundedAndAValidationsCacheIsSmall)
{
    constexpr std::int64_t MB = 1 << 20;
    constexpr std::int64_t GB = 1LL << 30;
    struct Case {
        const char *name;
        RunKind kind;
        std::int64_t databaseBytes;
        std::int64_t memAvailable;
        std::int64_t sortMemory;
        std::int64_t cachePages = 0;
    };
    // Worked cases: a 258 MB database with 24 GB free sorts in 258 MB; 1 GB with only 1 GB free is
    // capped at a quarter, 256 MB; with 200 MB free, or for a 40 MB database, sortMemory stays 0,
    // meaning the default. A validation gets 256 cache pages and no sort memory, whatever the size
    // or free memory.
    const Case cases[] = {
        {"a repack sorts in what the database holds", RunKind::Repack, 258 * MB, 24 * GB, 258 * MB},
        {"a small machine: a quarter of what is free", RunKind::Repack, 1 * GB, 1 * GB, 256 * MB},
        {"a tiny machine keeps the default", RunKind::Repack, 1 * GB, 200 * MB, 0},
        {"a small database keeps the default", RunKind::Repack, 40 * MB, 24 * GB, 0},
        {"nothing known of the machine", RunKind::Repack, 1 * GB, 0, 0},
        {"a validation sorts nothing and reads through a small cache", RunKind::Validation, 1 * GB, 24 * GB, 0,
         256},
        {"whatever the database and the machine", RunKind::Validation, 0, 0, 0, 256},
        {"a recovery runs no engine work worth tuning", RunKind::Recovery, 1 * GB, 24 * GB, 0},
    };
    for (const Case &c : cases) {
        const EngineSettings settings = settingsFor(c.kind, c.databaseBytes, c.memAvailable);
        // EngineSettings is built as {cache pages, sort memory}, the same order PrivateRoot is
        // given it below.
        EXPECT_EQ(settings, (EngineSettings{c.cachePages, c.sortMemory})) << c.name;
    }
    // memAvailable reads this machine's free memory, which must be known for the sizing above to
    // apply.
    EXPECT_GT(memAvailable(), 0);
}

TEST_F(EngineChoiceTest, ThePrivateRootLinksTheInstalledOneAndPutsItsSettingsFirst)
{
    const std::string installed = path("installed");
    fs::create_directories(installed + "/plugins");
    fs::create_directories(installed + "/intl");
    writeFile(installed + "/intl/libfbintl.so", "the module");
    writeFile(path("etc-fbintl.conf"), "intl_module = fbintl {}\n");
    // fbintl.conf and firebird.conf are links to files elsewhere, as on a packaged install; the
    // private root has to keep following them.
    fs::create_symlink(path("etc-fbintl.conf"), installed + "/intl/fbintl.conf");
    writeFile(installed + "/plugins/libEngine12.so", "");
    writeFile(installed + "/plugins/libudr_engine.so", "");
    writeFile(installed + "/firebird.msg", "messages");
    // A log in the installed root must not be carried into a run's root.
    writeFile(installed + "/firebird3.0.log", "the engine's log");
    writeFile(path("etc-firebird.conf"), "RemoteBindAddress = localhost\n");
    // The firebird.conf the private root generates must include this link's target, not the link
    // itself.
    fs::create_symlink(path("etc-firebird.conf"), installed + "/firebird.conf");
    writeFile(installed + "/plugins.conf",
              "Plugin = UDR {\n\tModule = $(dir_plugins)/udr_engine\n\tConfig = UDR_config\n}\n");
    fs::create_directories(path("tmp"));

    QString made;
    {
        // 512LL << 20 is 536870912 bytes, the value expected for TempCacheLimit below.
        const PrivateRoot root(q(installed), EngineSettings{32768, 512LL << 20}, q(path("tmp")));
        made = root.path();
        ASSERT_FALSE(made.isEmpty());
        const std::string dir = made.toStdString();
        EXPECT_EQ(fs::path(dir).parent_path(), fs::path(path("tmp")));
        struct stat info {};
        ASSERT_EQ(::lstat(dir.c_str(), &info), 0);
        // The root is this user's and closed to everyone else.
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        EXPECT_EQ(info.st_uid, ::geteuid());

        // These three entries are links to the same paths in the installed root; for
        // intl/fbintl.conf that path is the link itself, not its target.
        for (const char *entry : {"plugins", "firebird.msg", "intl/fbintl.conf"}) {
            ASSERT_TRUE(fs::is_symlink(dir + "/" + entry)) << entry;
            EXPECT_EQ(fs::read_symlink(dir + "/" + entry), fs::path(installed + "/" + entry)) << entry;
        }
        // The character sets' modules are loaded only from their own real path: a
        // directory of ours, only ours to write, with a copy of each module.
        ASSERT_EQ(::lstat((dir + "/intl").c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        ASSERT_EQ(::lstat((dir + "/intl/libfbintl.so").c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_uid, ::geteuid());
        EXPECT_EQ(readBytes(dir + "/intl/libfbintl.so"), "the module");
        // The installed log is not carried over at all.
        EXPECT_FALSE(fs::exists(dir + "/firebird3.0.log"));
        // firebird.conf and plugins.conf are generated files, not links.
        EXPECT_FALSE(fs::is_symlink(dir + "/firebird.conf"));
        EXPECT_FALSE(fs::is_symlink(dir + "/plugins.conf"));

        // The private settings come before the include, so the engine reads them first and they
        // take precedence over the installed ones.
        EXPECT_EQ(readBytes(dir + "/firebird.conf"),
                  "# This run's own settings; the installed configuration follows.\n"
                  "ServerMode = Super\n"
                  "DefaultDbCachePages = 32768\n"
                  "TempCacheLimit = 536870912\n"
                  "include " +
                      path("etc-firebird.conf") + "\n");
        const std::string plugins = installed + "/plugins";
        // The installed plugins.conf is copied with $(dir_plugins) replaced by the installed
        // plugins path. Each library in plugins then gets an entry named after its file without
        // lib and .so, so libudr_engine.so becomes udr_engine.
        EXPECT_EQ(readBytes(dir + "/plugins.conf"),
                  "Plugin = UDR {\n\tModule = " + plugins + "/udr_engine\n\tConfig = UDR_config\n}\n" +
                      "Plugin = Engine12 {\n\tModule = " + plugins + "/libEngine12.so\n}\n" +
                      "Plugin = udr_engine {\n\tModule = " + plugins + "/libudr_engine.so\n}\n");
    }
    // Leaving the scope destroys the root: its directory is removed and tmp is empty again.
    EXPECT_FALSE(QFileInfo::exists(made));
    EXPECT_TRUE(fs::is_empty(path("tmp")));
    // The links went, never what they point to.
    EXPECT_TRUE(fs::exists(installed + "/plugins/libEngine12.so"));
    // Removing the root removed only the links, never the installed files they point to.
    EXPECT_EQ(readBytes(installed + "/firebird.msg"), "messages");
    EXPECT_EQ(readBytes(installed + "/intl/libfbintl.so"), "the module");
    EXPECT_EQ(readBytes(path("etc-fbintl.conf")), "intl_module = fbintl {}\n");

    // Where no directory can be made, there is no private root and nothing is left.
    fs::permissions(path("tmp"), fs::perms::owner_read | fs::perms::owner_exec);
    // tmp now allows only reading and listing. Root ignores directory permissions, so this case
    // can only be checked for other users.
    if (::geteuid() != 0) {
        const PrivateRoot refused(q(installed), EngineSettings{}, q(path("tmp")));
        EXPECT_TRUE(refused.path().isEmpty());
    }
    // A temporary directory that does not exist gives no root, without an error.
    const PrivateRoot nowhere(q(installed), EngineSettings{}, q(path("no-such-directory")));
    EXPECT_TRUE(nowhere.path().isEmpty());
}

// The id of a process that has ended (-1 when none could be started): the
// maker a killed run's directory names.
pid_t deadProcessId()
{
    // Forks a child that exits at once and reaps it, so the returned pid names no running process
    // unless the system reuses it. A failed fork returns -1 and skips the wait.
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    if (child > 0)
        ::waitpid(child, nullptr, 0);
    return child;
}

// A run killed outright leaves its root; the next one removes it, and only such roots.
TEST_F(EngineChoiceTest, ARootLeftByAKilledRunIsRemovedByTheNext)
{
    const std::string installed = path("installed");
    fs::create_directories(installed + "/plugins");
    writeFile(installed + "/firebird.msg", "messages");
    const std::string tmp = path("tmp");
    fs::create_directories(tmp);
    const pid_t gone = deadProcessId();
    ASSERT_GT(gone, 0);
    const std::string dead = std::to_string(gone);
    // Builds a directory shaped like a private root, with mode 0700: links to plugins and
    // firebird.msg, plus a firebird.conf.
    const auto makeRoot = [&](const std::string &name) {
        fs::create_directory(tmp + "/" + name);
        fs::permissions(tmp + "/" + name, fs::perms::owner_all);
        fs::create_symlink(installed + "/plugins", tmp + "/" + name + "/plugins");
        fs::create_symlink(installed + "/firebird.msg", tmp + "/" + name + "/firebird.msg");
        writeFile(tmp + "/" + name + "/firebird.conf", "TempCacheLimit = 1\n");
        return tmp + "/" + name;
    };
    // Named for a dead pid and holding only what a root holds, including an intl directory with a
    // copied module and a link. Of the directories built here, only this one is expected to be
    // removed.
    const std::string stale = makeRoot("naprawa-firebird-" + dead + "-Ab12Cd");
    fs::create_directory(stale + "/intl");
    fs::permissions(stale + "/intl", fs::perms::owner_all);
    writeFile(stale + "/intl/libfbintl.so", "a copied module");
    fs::create_symlink(installed + "/firebird.msg", stale + "/intl/fbintl.conf");
    // Its intl directory holds a subdirectory that no root has, so the whole directory has to
    // stay.
    const std::string intlHoldsMore = makeRoot("naprawa-firebird-" + dead + "-Ee4Rr5");
    fs::create_directory(intlHoldsMore + "/intl");
    fs::permissions(intlHoldsMore + "/intl", fs::perms::owner_all);
    fs::create_directory(intlHoldsMore + "/intl/data");
    writeFile(intlHoldsMore + "/intl/data/keep", "not a root's");
    // Named for this running process, so it stays.
    const std::string alive = makeRoot("naprawa-firebird-" + std::to_string(::getpid()) + "-Zz9Yy8");
    // A suffix of seven characters where every other name has six, so it is not taken for a root.
    const std::string otherName = makeRoot("naprawa-firebird-" + dead + "-toolong");
    const std::string holdsMore = makeRoot("naprawa-firebird-" + dead + "-Qq7Ww6");
    fs::create_directory(holdsMore + "/data");
    writeFile(holdsMore + "/data/keep", "not a root's");
    // A link named like a dead run's root: removed as a name at most, never followed.
    fs::create_directories(path("elsewhere"));
    fs::permissions(path("elsewhere"), fs::perms::owner_all);
    writeFile(path("elsewhere") + "/keep", "kept");
    fs::create_directory_symlink(path("elsewhere"), tmp + "/naprawa-firebird-" + dead + "-Ln5Ln5");
    // Named like a dead run's, but open to others: never one this user's run made.
    const std::string wideOpen = makeRoot("naprawa-firebird-" + dead + "-Mo7550");
    // Group and others can read and enter it, which the 0700 roots never allow.
    fs::permissions(wideOpen, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    // Named like a dead run's, but another user's.
    std::string othersRoot;
    // Only root can give the directory to another uid, so this case exists only when running as
    // root.
    if (::geteuid() == 0) {
        othersRoot = makeRoot("naprawa-firebird-" + dead + "-Us3rNb");
        for (const std::string &item : {othersRoot, othersRoot + "/firebird.conf"})
            ASSERT_EQ(::chown(item.c_str(), 65534, 65534), 0);
    }

    {
        // Creating the new root is what clears roots left by dead runs in the same directory.
        const PrivateRoot root(q(installed), EngineSettings{0, 128LL << 20}, q(tmp));
        ASSERT_FALSE(root.path().isEmpty());
        // rfind(prefix, 0) == 0 tests that the name starts with the prefix: the new root is named
        // for this process.
        EXPECT_EQ(fs::path(root.path().toStdString()).filename().string().rfind(
                      "naprawa-firebird-" + std::to_string(::getpid()) + "-", 0),
                  0u);
        // symlink_status is used so that a link left under that name would also count as still
        // there.
        EXPECT_FALSE(fs::exists(fs::symlink_status(stale)));
        EXPECT_TRUE(fs::exists(alive + "/firebird.conf"));
        EXPECT_TRUE(fs::exists(otherName + "/firebird.conf"));
        // The wide-open directory keeps its contents, not just its name.
        EXPECT_TRUE(fs::is_symlink(wideOpen + "/plugins"));
        EXPECT_TRUE(fs::exists(wideOpen + "/firebird.conf"));
        if (!othersRoot.empty()) {
            EXPECT_TRUE(fs::is_symlink(othersRoot + "/plugins"));
            EXPECT_TRUE(fs::exists(othersRoot + "/firebird.conf"));
        }
        // Anything a root never holds keeps the whole directory as it is.
        EXPECT_EQ(readBytes(holdsMore + "/data/keep"), "not a root's");
        EXPECT_EQ(readBytes(intlHoldsMore + "/intl/data/keep"), "not a root's");
        EXPECT_TRUE(fs::is_symlink(holdsMore + "/plugins"));
        // The directory behind the link keeps its file.
        EXPECT_EQ(readBytes(path("elsewhere") + "/keep"), "kept");
        EXPECT_EQ(readBytes(installed + "/firebird.msg"), "messages");
        EXPECT_TRUE(fs::exists(installed + "/plugins"));
    }
}

// The engine's lock directory of a run: its own, given back and removed after
// it; one of a run killed outright goes with the next, and only such ones.
TEST_F(EngineChoiceTest, ARunsLockDirectoryIsItsOwnAndOneLeftByAKilledRunGoesWithTheNext)
{
    const std::string tmp = path("tmp");
    fs::create_directories(tmp);
    const pid_t gone = deadProcessId();
    ASSERT_GT(gone, 0);
    const std::string dead = std::to_string(gone);
    // Builds a directory like an engine's lock directory, with mode 0700: a trace file and an
    // fb_init file.
    const auto makeLocks = [&](const std::string &name) {
        fs::create_directory(tmp + "/" + name);
        fs::permissions(tmp + "/" + name, fs::perms::owner_all);
        writeFile(tmp + "/" + name + "/fb12_trace", "locked for ever");
        writeFile(tmp + "/" + name + "/fb_init", "");
        return tmp + "/" + name;
    };
    // Named for a dead pid and holding only what an engine leaves, so it is the one expected to
    // go.
    const std::string stale = makeLocks("naprawa-firebird-lock-" + dead + "-Ab12Cd");
    const std::string alive = makeLocks("naprawa-firebird-lock-" + std::to_string(::getpid()) + "-Zz9Yy8");
    const std::string holdsMore = makeLocks("naprawa-firebird-lock-" + dead + "-Qq7Ww6");
    // An extra subdirectory, which an engine does not leave, so the directory stays.
    fs::create_directory(holdsMore + "/data");
    // A link in it: never what an engine leaves, and never followed.
    fs::create_directories(path("elsewhere"));
    writeFile(path("elsewhere") + "/keep", "kept");
    const std::string withLink = makeLocks("naprawa-firebird-lock-" + dead + "-Ln5Ln5");
    fs::create_symlink(path("elsewhere") + "/keep", withLink + "/fb_lock_x");

    // The caller's FIREBIRD_LOCK is kept, to check that it is restored exactly.
    const QByteArray shared = qgetenv("FIREBIRD_LOCK");
    {
        const PrivateLockDirectory locks(q(tmp));
        const std::string dir = locks.path().toStdString();
        ASSERT_FALSE(dir.empty());
        EXPECT_EQ(fs::path(dir).filename().string().rfind("naprawa-firebird-lock-" + std::to_string(::getpid()) + "-", 0),
                  0u);
        struct stat info {};
        ASSERT_EQ(::lstat(dir.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        EXPECT_EQ(info.st_uid, ::geteuid());
        // The engine's now; the one shared before is still known.
        EXPECT_EQ(qgetenv("FIREBIRD_LOCK"), QFile::encodeName(locks.path()));
        EXPECT_EQ(sharedLockDirectory(), shared.isEmpty() ? QStringLiteral("/tmp/firebird") : QString::fromLocal8Bit(shared));
        // A file like those the engine leaves; the destructor must remove it together with the
        // directory.
        writeFile(dir + "/fb_lock_1", "the engine's");

        EXPECT_FALSE(fs::exists(stale));
        EXPECT_TRUE(fs::exists(alive + "/fb12_trace"));
        EXPECT_TRUE(fs::exists(holdsMore + "/fb12_trace"));
        EXPECT_TRUE(fs::is_symlink(withLink + "/fb_lock_x"));
        EXPECT_EQ(readBytes(path("elsewhere") + "/keep"), "kept");
    }
    // Destroying the object restores FIREBIRD_LOCK exactly as it was.
    EXPECT_EQ(qgetenv("FIREBIRD_LOCK"), shared);
    // Given back: a FIREBIRD_LOCK set later is the one the machine's engines share.
    qputenv("FIREBIRD_LOCK", QFile::encodeName(q(path("set-later"))));
    // sharedLockDirectory reads the environment at the time of the call, not a value captured
    // earlier.
    EXPECT_EQ(sharedLockDirectory(), q(path("set-later")));
    // isNull distinguishes an unset variable from one set to empty, so the environment is restored
    // exactly as found.
    if (shared.isNull())
        qunsetenv("FIREBIRD_LOCK");
    else
        qputenv("FIREBIRD_LOCK", shared);
    std::set<std::string> left;
    for (const auto &entry : fs::directory_iterator(tmp))
        left.insert(entry.path().filename().string());
    // Only the directory with a link, the one holding more and the live process's remain; the
    // stale directory and this run's own are gone.
    EXPECT_EQ(left, (std::set<std::string>{"naprawa-firebird-lock-" + dead + "-Ln5Ln5",
                                              "naprawa-firebird-lock-" + dead + "-Qq7Ww6",
                                              "naprawa-firebird-lock-" + std::to_string(::getpid()) + "-Zz9Yy8"}));
}

TEST_F(EngineChoiceTest, AFileNoInstalledEngineReadsIsRefusedNamingTheReleaseAndItsPackage)
{
    struct Case {
        std::string content;
        const char *says;
    };
    // Each header comes with part of the Polish refusal it must produce: an old release, a release
    // to be reached through a server, and a structure no Firebird writes.
    const Case cases[] = {
        {header(1, 0x800B, 2), "w formacie Firebirda 2.5 (wersja formatu 11.2)"},
        {header(1, 0x800D, 1), "serwer Firebird 5.0: podaj go opcją --server albo kluczem server= w pliku mevix.ini"},
        {header(1, 0x000A, 0), "żadna znana wersja Firebirda"},
    };
    for (const Case &c : cases) {
        writeFile(path("old.gdb"), c.content);
        try {
            (void)prepareEngineFor(q(path("old.gdb")), RunKind::Repack);
            ADD_FAILURE() << c.says << ": no error";
        } catch (const EIBClientError &e) {
            EXPECT_EQ(e.number(), ClientError::NoEngine);
            EXPECT_TRUE(e.message().contains(QString::fromUtf8(c.says))) << e.message().toStdString();
            EXPECT_TRUE(e.message().endsWith(QStringLiteral("Baza danych nie została zmieniona.")));
        }
        // The refused file is left byte for byte as it was.
        EXPECT_EQ(readBytes(path("old.gdb")), c.content);
    }
    // The install hint can be checked only where no Firebird 4 engine is installed.
    if (!installedRoot(*releaseFor({13, 0}), defaultEnginesDirectory())) {
        writeFile(path("fb4.fdb"), header(1, 0x800D, 0));
        try {
            (void)prepareEngineFor(q(path("fb4.fdb")), RunKind::Validation);
            ADD_FAILURE() << "no error";
        } catch (const EIBClientError &e) {
            EXPECT_TRUE(
                e.message().contains(QStringLiteral("Zainstaluj pakiet firebird4.0-server-core (Firebird 4.0")))
                << e.message().toStdString();
        }
    }
    // A recovery puts the files back whatever engine there is.
    EXPECT_TRUE(prepareEngineFor(q(path("old.gdb")), RunKind::Recovery)->logLine().isEmpty());
    // Through a server, the server decides; a file it cannot read is its to refuse.
    EXPECT_TRUE(prepareEngineFor(q(path("old.gdb")), RunKind::Repack, QStringLiteral("localhost"))
                    ->logLine()
                    .isEmpty());
    // None of these calls may leave FIREBIRD set in this process.
    EXPECT_FALSE(qEnvironmentVariableIsSet("FIREBIRD"));
}

// The child's sides, each in a process of its own: the client library reads
// its root once, at its first use.
// "buffers DB ROOT": the page buffers an attachment of DB gets from a private
// root of ROOT that sets a cache of its own.
int childBuffers(const char *database, const char *installed)
{
    // 3001 differs from both Firebird's default and the 2500 in the test's installed
    // firebird.conf, so the printed number shows which setting won.
    const PrivateRoot root(QString::fromUtf8(installed), EngineSettings{3001, 0}, QDir::tempPath());
    // Exit status 2 tells the parent that no private root could be made.
    if (root.path().isEmpty())
        return 2;
    ::setenv("FIREBIRD", QFile::encodeName(root.path()).constData(), 1);
    ISC_STATUS_ARRAY status{};
    isc_db_handle db = 0;
    // The DPB is the version byte, the user-name tag, the length 6, and then the six bytes of the
    // name.
    const char dpb[] = {isc_dpb_version1, isc_dpb_user_name, 6, 'S', 'Y', 'S', 'D', 'B', 'A'};
    if (isc_attach_database(status, 0, database, &db, sizeof dpb, dpb) != 0) {
        isc_print_status(status);
        return 1;
    }
    const char items[] = {isc_info_num_buffers, isc_info_end};
    char buffer[32] = {};
    isc_database_info(status, &db, sizeof items, items, sizeof buffer, buffer);
    // The reply is the item tag, a two-byte length, and then the value at offset 3;
    // isc_vax_integer reads both fields as little-endian integers.
    const short length = static_cast<short>(isc_vax_integer(buffer + 1, 2));
    std::cout << isc_vax_integer(buffer + 3, length) << '\n';
    isc_detach_database(status, &db);
    // The engine is shut down before the private root is destroyed at return.
    testdb::shutdownEngine();
    return 0;
}

// "charsets DB": on the engine prepared for a repack of DB, a table with a column in each
// character set of the installed fbintl.conf; prints those the engine
// refused, then how many it took.
int childCharsets(const char *database)
{
    // Kept alive until the function returns, so the prepared engine is still in place for the
    // attach below.
    const auto engine = prepareEngineFor(QString::fromUtf8(database), RunKind::Repack);
    const auto root = installedRoot(*releaseFor(*readOnDiskStructure(QString::fromUtf8(database))),
                                    defaultEnginesDirectory());
    std::vector<std::string> names;
    std::istringstream conf(readBytes(root->toStdString() + "/intl/fbintl.conf"));
    for (std::string line; std::getline(conf, line);) {
        std::istringstream words(line);
        std::string key, equals, name;
        // Only lines of the form 'charset = NAME', with spaces around '=', are counted.
        // 'charset=NAME' is read as a single word and skipped.
        if (words >> key >> equals >> name && key == "charset" && equals == "=")
            names.push_back(name);
    }
    ISC_STATUS_ARRAY status{};
    isc_db_handle db = 0;
    isc_tr_handle tr = 0;
    const char dpb[] = {isc_dpb_version1, isc_dpb_user_name, 6, 'S', 'Y', 'S', 'D', 'B', 'A'};
    if (isc_attach_database(status, 0, database, &db, sizeof dpb, dpb) != 0 ||
        isc_start_transaction(status, &tr, 1, &db, 0, nullptr) != 0) {
        isc_print_status(status);
        return 1;
    }
    int taken = 0;
    // Each character set gets its own table T0, T1 and so on. A refused set is printed and the
    // loop goes on to the next.
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string sql =
            "CREATE TABLE T" + std::to_string(i) + " (S VARCHAR(10) CHARACTER SET " + names[i] + ")";
        // DDL takes effect, and loads the character set, at the commit.
        if (isc_dsql_execute_immediate(status, &db, &tr, 0, sql.c_str(), SQL_DIALECT_V6, nullptr) == 0 &&
            isc_commit_retaining(status, &tr) == 0)
            ++taken;
        else
            std::cout << names[i] << ' ';
    }
    std::cout << taken << '\n';
    // The rollback discards nothing that was already committed.
    isc_rollback_transaction(status, &tr);
    isc_detach_database(status, &db);
    testdb::shutdownEngine();
    return 0;
}

RunKind kindNamed(const char *kind)
{
    // Any word other than repack or recovery, a misspelling included, is taken as Validation.
    return std::strcmp(kind, "repack") == 0     ? RunKind::Repack
           : std::strcmp(kind, "recovery") == 0 ? RunKind::Recovery
                                                : RunKind::Validation;
}

// "prepare DB repack|validation|recovery": the log line, FIREBIRD, and its firebird.conf.
int childPrepare(const char *database, const char *kind)
{
    // The engine object stays alive while its FIREBIRD root and firebird.conf are printed.
    const auto engine = prepareEngineFor(QString::fromUtf8(database), kindNamed(kind));
    const char *root = std::getenv("FIREBIRD");
    std::cout << engine->logLine().toStdString() << '\n' << (root ? root : "") << '\n';
    // The file is printed whole, so the parent finds its settings from the third line of the
    // output onwards.
    std::cout << readBytes(std::string(root ? root : "") + "/firebird.conf");
    return 0;
}

// Reads the database on the engine prepared for a validation; prints the
// engine's lock directory and what the engine made in it.
int childUseEngine(const char *database)
{
    // The lock directory before preparation, compared at the end to see whether it was restored.
    const std::string shared = firebirdLockDirectory().toStdString();
    {
        const auto engine = prepareEngineFor(QString::fromUtf8(database), RunKind::Validation);
        const std::string locks = firebirdLockDirectory().toStdString();
        // The rows are read while the run's own lock directory is in effect.
        std::cout << locks << '\n' << testdb::read(database).rows << '\n';
        for (const auto &entry : fs::directory_iterator(locks))
            std::cout << entry.path().filename().string() << ' ';
        std::cout << '\n';
        // The engine is shut down inside the scope, while the lock directory still exists.
        testdb::shutdownEngine();
    }
    // Prints whether the lock directory is back to its earlier value once the engine object is
    // gone.
    std::cout << (firebirdLockDirectory().toStdString() == shared ? "given back" : "kept") << '\n';
    return 0;
}

// argv[0] of the test run, set in main; child() starts this same file again.
const char *self = nullptr;

class EngineChildTest : public EngineChoiceTest {
protected:
    // Runs this program as a child with `arguments` and TMPDIR at tmp/; its standard output.
    std::string child(std::vector<std::string> arguments, const std::string &lockDirectory = {})
    {
        fs::create_directories(path("tmp"));
        const std::string output = path("child.out");
        std::vector<std::string> env;
        // Drops the inherited TMPDIR and FIREBIRD, and FIREBIRD_LOCK when one is given, so the
        // child places its roots in tmp and finds no root left set by this process.
        for (char **e = environ; *e; ++e)
            if (std::strncmp(*e, "TMPDIR=", 7) != 0 && std::strncmp(*e, "FIREBIRD=", 9) != 0 &&
                (lockDirectory.empty() || std::strncmp(*e, "FIREBIRD_LOCK=", 14) != 0))
                env.emplace_back(*e);
        env.push_back("TMPDIR=" + path("tmp"));
        if (!lockDirectory.empty())
            env.push_back("FIREBIRD_LOCK=" + lockDirectory);
        std::vector<char *> envp;
        for (std::string &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        // The child verb follows --child, which main matches before gtest sees the arguments.
        arguments.insert(arguments.begin(), {self, "--child"});
        std::vector<char *> argv;
        for (std::string &a : arguments)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard output goes to a file rather than a pipe, so nothing has to read it
        // while the parent waits.
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, self, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        // A failure is only recorded, and the output is still returned, so the test's own checks
        // can show what the child printed.
        if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
            ADD_FAILURE() << "the child failed: " << readBytes(output);
        return readBytes(output);
    }
};

TEST_F(EngineChildTest, TheEngineTakesThePrivateRootsSettingsBeforeTheInstalledOnes)
{
    const std::string db = path("analizy.gdb");
    testdb::create(db, 10, 4096);
    const auto root = installedRoot(*releaseFor(*readOnDiskStructure(q(db))), defaultEnginesDirectory());
    ASSERT_TRUE(root);
    // The installed root as it is, but for a firebird.conf that sets a cache of its own.
    const std::string installed = path("installed");
    fs::create_directories(installed);
    // Every entry of the installed root is linked except firebird.conf, which is replaced by one
    // that sets its own cache.
    for (const auto &entry : fs::directory_iterator(root->toStdString())) {
        if (entry.path().filename() != "firebird.conf")
            fs::create_symlink(entry.path(), installed / entry.path().filename());
    }
    writeFile(installed + "/firebird.conf", "DefaultDbCachePages = 2500\n");
    // Firebird's default is 2048; ours comes first and wins over the included 2500.
    EXPECT_EQ(child({"buffers", db, installed}), "3001\n");
    // The child's private root was removed when it exited.
    EXPECT_TRUE(fs::is_empty(path("tmp")));
}

TEST_F(EngineChildTest, EachRunGetsAPrivateRootWithItsOwnSettings)
{
    // A real header on a file that looks 300 MB large (sparse): a repack's sort memory is raised.
    const std::string db = path("duza.gdb");
    testdb::create(db, 10, 4096);
    // Growing the file with resize_file leaves the real header in place while the size reads as
    // 300 MB.
    fs::resize_file(db, 300LL << 20);
    const auto ods = readOnDiskStructure(q(db));
    const auto root = installedRoot(*releaseFor(*ods), defaultEnginesDirectory());
    ASSERT_TRUE(root);
    // A Firebird 3 file, as most users have: its engine is not worth a line in the log.
    ASSERT_EQ(releaseFor(*ods)->version, QStringLiteral("3.0"));
    const std::string engine;
    // The expected TempCacheLimit holds only when this machine's free memory lets a sort take the
    // whole 300 MB.
    if (settingsFor(RunKind::Repack, 300LL << 20, memAvailable()).sortMemory != 300LL << 20)
        GTEST_SKIP() << "too little free memory here for a sort of the whole database";

    std::istringstream repack(child({"prepare", db, "repack"}));
    std::string line, firebird;
    std::getline(repack, line);
    EXPECT_EQ(line, engine);
    std::getline(repack, firebird);
    EXPECT_EQ(fs::path(firebird).parent_path(), fs::path(path("tmp")));
    // Skips the generated comment line at the top of firebird.conf.
    std::getline(repack, line);
    std::getline(repack, line);
    EXPECT_EQ(line, "ServerMode = Super");
    std::getline(repack, line);
    EXPECT_EQ(line, "TempCacheLimit = " + std::to_string(300LL << 20));
    // The private root went with the run.
    EXPECT_TRUE(fs::is_empty(path("tmp")));

    // A validation: a root of its own too, with the small page cache.
    std::istringstream validation(child({"prepare", db, "validation"}));
    std::getline(validation, line);
    EXPECT_EQ(line, engine);
    std::getline(validation, firebird);
    EXPECT_EQ(fs::path(firebird).parent_path(), fs::path(path("tmp")));
    // A validation also gets a private root rather than the installed one.
    EXPECT_NE(q(firebird), *root);
    std::getline(validation, line);
    std::getline(validation, line);
    EXPECT_EQ(line, "ServerMode = Super");
    std::getline(validation, line);
    EXPECT_EQ(line, "DefaultDbCachePages = 256");
    EXPECT_TRUE(fs::is_empty(path("tmp")));

    // A recovery has no settings of its own, but the server mode.
    std::istringstream recovery(child({"prepare", db, "recovery"}));
    std::getline(recovery, line);
    EXPECT_EQ(line, engine);
    std::getline(recovery, firebird);
    EXPECT_EQ(fs::path(firebird).parent_path(), fs::path(path("tmp")));
    std::getline(recovery, line);
    std::getline(recovery, line);
    EXPECT_EQ(line, "ServerMode = Super");
    std::getline(recovery, line);
    // A recovery's file goes straight from the server mode to the include, with no sizing lines in
    // between.
    EXPECT_EQ(line.rfind("include ", 0), 0u) << line;
    EXPECT_TRUE(fs::is_empty(path("tmp")));
}

// Every character set the installed Firebird has (WIN1250, ISO8859_2,
// DOS852 among them) is there for the run's engine, whose root is its own.
TEST_F(EngineChildTest, TheRunsEngineHasEveryInstalledCharacterSet)
{
    const std::string db = path("analizy.gdb");
    testdb::create(db, 1, 4096);
    const auto root = installedRoot(*releaseFor(*readOnDiskStructure(q(db))), defaultEnginesDirectory());
    ASSERT_TRUE(root);
    const std::string conf = readBytes(root->toStdString() + "/intl/fbintl.conf");
    if (conf.empty())
        GTEST_SKIP() << "the installed Firebird has no fbintl.conf in " << root->toStdString() << "/intl";
    int expected = 0;
    // Counts lines that start with charset. A match on the file's very first line has no newline
    // before it and is not counted.
    for (std::size_t at = conf.find("\ncharset"); at != std::string::npos; at = conf.find("\ncharset", at + 1))
        ++expected;
    ASSERT_GT(expected, 40);
    ASSERT_NE(conf.find("charset = WIN1250"), std::string::npos);
    ASSERT_NE(conf.find("charset = ISO8859_2"), std::string::npos);
    ASSERT_NE(conf.find("charset = DOS852"), std::string::npos);
    // The child prints refused names before the count, so output that is only the count means
    // every set was taken.
    EXPECT_EQ(child({"charsets", db}), std::to_string(expected) + "\n");
    EXPECT_TRUE(fs::is_empty(path("tmp")));
}

// The engine of a run keeps its lock table and the rest of its shared memory
// in the run's own directory: the one the machine's engines share never
// gets anything a killed run could leave locked.
TEST_F(EngineChildTest, TheEngineKeepsItsLocksInTheRunsOwnDirectory)
{
    const std::string db = path("analizy.gdb");
    testdb::create(db, 25, 4096);
    const std::string shared = path("shared-locks");
    fs::create_directories(shared);

    // The empty shared-locks directory is passed as FIREBIRD_LOCK, so anything the engine left
    // there would show.
    std::istringstream out(child({"use", db}, shared));
    std::string locks, rows, made, end;
    std::getline(out, locks);
    std::getline(out, rows);
    std::getline(out, made);
    std::getline(out, end);
    EXPECT_EQ(fs::path(locks).parent_path(), fs::path(path("tmp")));
    EXPECT_EQ(rows, "25");
    // fb_init in the run's own directory shows the engine really kept its files there.
    EXPECT_NE(made.find("fb_init"), std::string::npos) << made;
    EXPECT_TRUE(fs::is_empty(shared));
    // The lock directory was restored once the engine object was gone.
    EXPECT_EQ(end, "given back");
    EXPECT_TRUE(fs::is_empty(path("tmp")));
}

} // namespace

int main(int argc, char **argv)
{
    // Child verbs are matched by exact argument count before gtest sees the arguments, so a child
    // never runs the test suite; anything else falls through to the tests.
    if (argc == 5 && std::strcmp(argv[1], "--child") == 0 && std::strcmp(argv[2], "buffers") == 0)
        return childBuffers(argv[3], argv[4]);
    if (argc == 5 && std::strcmp(argv[1], "--child") == 0 && std::strcmp(argv[2], "prepare") == 0)
        return childPrepare(argv[3], argv[4]);
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0 && std::strcmp(argv[2], "use") == 0)
        return childUseEngine(argv[3]);
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0 && std::strcmp(argv[2], "charsets") == 0)
        return childCharsets(argv[3]);
    // self is set only on the test path, where child() needs it to start this binary again.
    self = argv[0];
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // The engine is shut down only after every test has run.
    testdb::shutdownEngine();
    return result;
}
