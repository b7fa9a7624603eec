#include "RepackRun.h"

#include <signal.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/xattr.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>
#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include <QRegularExpression>
#include <QFile>
#include <QStringList>

#include <gtest/gtest.h>

#include "ClientLibrary.h"
#include "DatabaseDirectory.h"
#include "DatabaseFile.h"
#include "Errors.h"
#include "FakeClientLibrary.h"
#include "InOutError.h"
#include "RepackJournal.h"
#include "RepackNames.h"
#include "ServerRoute.h"
#include "ServiceAction.h"
#include "ServiceSetup.h"
#include "TestDatabase.h"
#include "Text.h"
#include "TestChild.h"
#include "TestText.h"
#include "ThreadAffinity.h"

namespace fs = std::filesystem;

// A spy on fsync: this executable's definition comes before the C library's
// for the run and the engine alike. It notes the path of every file synced.
namespace syncSpy {
std::mutex mutex;
std::vector<std::string> synced;
} // namespace syncSpy

extern "C" int fsync(int fd)
{
    {
        std::error_code error;
        const auto path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
        const std::lock_guard<std::mutex> lock(syncSpy::mutex);
        syncSpy::synced.push_back(path.string());
    }
    static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    return real(fd);
}

namespace {

using testtext::q;
using testtext::readBytes;

using Kind = FakeClientLibrary::Kind;

// Compares whole files without printing their bytes.
::testing::AssertionResult sameBytes(const std::string &actual, const std::string &expected)
{
    if (actual == expected)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "contents differ: " << actual.size() << " bytes, expected " << expected.size();
}

std::int64_t sizeOf(const fs::path &path)
{
    return static_cast<std::int64_t>(fs::file_size(path));
}

struct stat statOf(const fs::path &path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

// Every file under `dir` with its bytes.
std::map<std::string, std::string> snapshot(const fs::path &dir)
{
    std::map<std::string, std::string> files;
    for (const auto &entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file())
            files[entry.path().string()] = readBytes(entry.path());
    return files;
}

// The components as every front end sets them up, a directory for the databases,
// and another one as the temporary directory of this test alone.
class RepackRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root = testdb::makeTempDir("repack-");
        m_dbDir = m_root / "bazy";
        m_tmpDir = m_root / "tmp";
        fs::create_directories(m_dbDir);
        fs::create_directories(m_tmpDir);
        m_tmpdirOverride.emplace(m_tmpDir.string());
        setUpService(m_backup);
        setUpService(m_restore);
        setUpService(m_config);
        // These are the embedded engine's runs: a server the machine may run
        // (Debian's, on localhost) is not theirs to take a held file to.
        setLocalServerCheck([] { return false; });
    }
    void TearDown() override
    {
        setLocalServerCheck(nullptr);
        m_tmpdirOverride.reset();
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    void run(const QString &databasePath)
    {
        runRepack({m_backup, m_restore, m_config}, databasePath,
                  [this](const QString &line) { m_log << line; });
    }
    std::string logText() const { return m_log.join(QLatin1Char('\n')).toStdString(); }
    // The backup goes to a directory of the run's own under the temporary directory.
    bool backupPath(const QString &path, const QString &name) const
    {
        return QRegularExpression(QRegularExpression::anchoredPattern(
                                      QRegularExpression::escape(q(m_tmpDir) + QStringLiteral("/naprawa-")) +
                                      QStringLiteral("[A-Za-z0-9]{6}/") + QRegularExpression::escape(name)))
            .match(path)
            .hasMatch();
    }
    bool backupLine(const QString &line, const QString &name) const
    {
        return line.startsWith(QStringLiteral("Pakowanie do: ")) && backupPath(line.mid(14), name);
    }

    // A fake client library that passes every call on to the real one.
    std::shared_ptr<FakeClientLibrary> recordingLibrary()
    {
        return std::make_shared<FakeClientLibrary>(makeFbClientLibrary(defaultClientLibraryFile()));
    }

    fs::path m_root, m_dbDir, m_tmpDir;
    std::optional<testdb::TmpdirOverride> m_tmpdirOverride;
    TIBBackupService m_backup;
    TIBRestoreService m_restore;
    TIBConfigService m_config;
    QStringList m_log;
};

bool online(const fs::path &db)
{
    const auto header = readDatabaseHeader(q(db));
    return header && !header->shutDown();
}

// Every byte after the header page, which the run's shutdown and return to use rewrite.
std::string afterHeader(const fs::path &db, int pageSize)
{
    return readBytes(db).substr(static_cast<size_t>(pageSize));
}

template <typename F> ERepackError repackError(F &&f)
{
    try {
        f();
    } catch (const ERepackError &e) {
        return e;
    }
    ADD_FAILURE() << "no ERepackError";
    return ERepackError(RepackOutcome::NeedsUser, QString());
}

TEST_F(RepackRunTest, SuccessfulRunKeepsEveryRowAndWritesTheDesignedLinesInOrder)
{
    const fs::path db = m_dbDir / "analizy.gdb";
    testdb::create(db.string(), 3000, 8192);
    const testdb::Contents before = testdb::read(db.string());
    const std::int64_t sizeBefore = sizeOf(db);
    // Another run's backup, or the only backup a user has: never ours to replace.
    std::ofstream(m_tmpDir / "analizy.fbk") << "stara kopia";

    run(q(db));

    EXPECT_EQ(before.rows, 3000);
    EXPECT_EQ(testdb::read(db.string()), before);
    EXPECT_EQ(testdb::pageSize(db.string()), 4096);
    EXPECT_TRUE(online(db));
    EXPECT_EQ(readBytes(m_tmpDir / "analizy.fbk"), "stara kopia");
    // Our own backup goes, with its directory, once the restored database is whole.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_tmpDir), fs::directory_iterator()), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dbDir), fs::directory_iterator()), 1);
    ASSERT_EQ(m_log.size(), 8) << logText();
    EXPECT_TRUE(backupLine(m_log[2], QStringLiteral("analizy.fbk"))) << logText();
    // The seven designed lines, and before the end the word that the backup named above is gone.
    const QStringList expected{
        sizeLine(sizeBefore),
        QStringLiteral("Tworzenie kopii bazy danych."),
        m_log[2],
        QStringLiteral("Rozpakowywanie..."),
        QStringLiteral("Usuwanie kopii"),
        sizeLine(sizeOf(db)),
        QStringLiteral("Usunięto plik pakowania: ") + m_log[2].mid(14),
        QStringLiteral("Koniec."),
    };
    EXPECT_EQ(m_log, expected) << logText();
}

// Root's file of another group: root works on no other user's database, so
// the owner kept through a server is the server tests' to show.
TEST_F(RepackRunTest, RestoredDatabaseGetsTheOriginalOwnerAndMode)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving files another group needs root";
    const fs::path db = m_dbDir / "analizy.gdb";
    testdb::create(db.string(), 200);
    ASSERT_EQ(::chown(db.c_str(), 0, 5432), 0);
    ASSERT_EQ(::chmod(db.c_str(), 0640), 0);

    run(q(db));

    ASSERT_EQ(m_log.size(), 8) << logText();
    const struct stat st = statOf(db);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 5432u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(RepackRunTest, SafetyCopyAlreadyThereStopsBeforeAnyServiceIsAttached)
{
    const fs::path db = m_dbDir / "analizy.gdb";
    testdb::create(db.string(), 100);
    std::ofstream(m_dbDir / "analizy.gdb.kopia") << "kopia z poprzedniego uruchomienia";
    const auto before = snapshot(m_root);
    auto library = recordingLibrary();
    ClientLibraryOverride installed(library);

    const ERepackError e = repackError([&] { run(q(db)); });

    EXPECT_EQ(e.outcome(), RepackOutcome::NeedsUser);
    EXPECT_TRUE(e.message().contains(q(m_dbDir / "analizy.gdb.kopia"))) << e.what();
    // Whose file stands in the way.
    EXPECT_TRUE(e.message().contains(
        QStringLiteral("(właściciel: %1)").arg(QString::fromLocal8Bit(::getpwuid(::geteuid())->pw_name))))
        << e.what();
    const QStringList expected{
        sizeLine(sizeOf(db)),
        QStringLiteral("Tworzenie kopii bazy danych."),
        QStringLiteral("Nie można utworzyć kopii w katalogu: ") + q(m_dbDir) + QLatin1Char('/'),
    };
    EXPECT_EQ(m_log, expected) << logText();
    EXPECT_TRUE(snapshot(m_root) == before);
    EXPECT_TRUE(library->calls().empty());
}

TEST_F(RepackRunTest, MissingDatabaseFileIsReportedAndNothingElseChanges)
{
    std::ofstream(m_dbDir / "inna.gdb") << "inny plik";
    std::ofstream(m_tmpDir / "analizy.fbk") << "jedyna kopia zapasowa";
    const auto before = snapshot(m_root);
    auto library = recordingLibrary();
    ClientLibraryOverride installed(library);

    try {
        run(q(m_dbDir / "analizy.gdb"));
        FAIL() << "the run went on without a database file";
    } catch (const EInOutError &e) {
        EXPECT_STREQ(e.what(), "The specified file was not found");
    }
    EXPECT_TRUE(m_log.isEmpty()) << logText();
    EXPECT_TRUE(snapshot(m_root) == before);
    EXPECT_TRUE(library->calls().empty());
}

TEST_F(RepackRunTest, FailedBackupLeavesTheDatabaseAsItWasAndNothingBehind)
{
    const fs::path db = m_dbDir / "analizy.gdb";
    testdb::create(db.string(), 20000, 4096);
    testdb::damagePages(db.string(), 40, 60);
    const std::string bytes = afterHeader(db, 4096);

    const ERepackError e = repackError([&] { run(q(db)); });

    EXPECT_EQ(e.outcome(), RepackOutcome::Untouched);
    EXPECT_TRUE(e.summary().contains(q(db))) << e.what();
    EXPECT_FALSE(e.cause().isEmpty());
    EXPECT_TRUE(sameBytes(afterHeader(db, 4096), bytes));
    EXPECT_TRUE(online(db));
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dbDir), fs::directory_iterator()), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(m_tmpDir), fs::directory_iterator()), 0);
    // The damage stops the run when the database is taken out of use, or at the latest in the backup.
    ASSERT_GE(m_log.size(), 2) << logText();
    EXPECT_EQ(m_log[0], sizeLine(static_cast<std::int64_t>(bytes.size()) + 4096));
    EXPECT_EQ(m_log[1], QStringLiteral("Tworzenie kopii bazy danych."));
    EXPECT_LE(m_log.size(), 3) << logText();
}

// The restore's attach or start refused by the server, after the database file was deleted.
class RefusedRestoreTest : public RepackRunTest, public ::testing::WithParamInterface<Kind> {};

TEST_P(RefusedRestoreTest, BringsTheOriginalBackAndLeavesNothingInTheNextRunsWay)
{
    const fs::path db = m_dbDir / "analizy.gdb";
    testdb::create(db.string(), 2000);
    const testdb::Contents before = testdb::read(db.string());
    auto library = recordingLibrary();
    // The shutdown's is the first call of its kind, the backup's the second, the restore's the third.
    library->refuse(GetParam(),
                    FakeClientLibrary::refusal({"I/O error during \"open\" operation", "brak miejsca."}), 3);
    ClientLibraryOverride installed(library);

    const ERepackError e = repackError([&] { run(q(db)); });

    EXPECT_EQ(e.outcome(), RepackOutcome::Recovered);
    // Firebird's own words, labelled as its.
    EXPECT_EQ(e.cause(), QStringLiteral("Komunikat serwera Firebird:\nI/O error during \"open\" operation\r\nbrak miejsca"));
    EXPECT_TRUE(e.summary().contains(q(m_dbDir / "analizy.gdb.kopia"))) << e.what();
    EXPECT_EQ(testdb::read(db.string()), before);
    EXPECT_TRUE(online(db));
    // Put back byte for byte, the safety copy is one copy too many, and would stop the next repack.
    EXPECT_TRUE(e.summary().contains(QStringLiteral("została usunięta"))) << e.what();
    EXPECT_FALSE(fs::exists(m_dbDir / "analizy.gdb.kopia"));
    EXPECT_FALSE(fs::exists(m_dbDir / "analizy.gdb.naprawa"));
    ASSERT_EQ(m_log.size(), 7) << logText();
    EXPECT_EQ(m_log[3], QStringLiteral("Rozpakowywanie..."));
    EXPECT_EQ(m_log[4], QStringLiteral("Błąd rozpakowywania - odzyskiwanie z kopii."));
    EXPECT_EQ(m_log[6], QStringLiteral("Koniec."));
    // Nothing is in the way of the next repack, which goes through.
    m_log.clear();
    run(q(db));
    EXPECT_EQ(m_log.last(), QStringLiteral("Koniec.")) << logText();
    EXPECT_EQ(testdb::read(db.string()), before);
    EXPECT_EQ(testdb::pageSize(db.string()), 4096);
}

INSTANTIATE_TEST_SUITE_P(AttachOrStart, RefusedRestoreTest, ::testing::Values(Kind::Attach, Kind::Start));

// A backup the database must not be deleted on the word of: a service that
// reports it done without having written it, or a file put in its place
// during the backup step (another inode, not empty).
struct UnprovenBackup {
    const char *name;
    bool replaced;
};

void PrintTo(const UnprovenBackup &row, std::ostream *out)
{
    *out << row.name;
}

class UnprovenBackupTest : public RepackRunTest, public ::testing::WithParamInterface<UnprovenBackup> {};

TEST_P(UnprovenBackupTest, KeepsTheDatabase)
{
    const UnprovenBackup &row = GetParam();
    const fs::path db = m_dbDir / "analizy.gdb";
    testdb::create(db.string(), 100);
    const std::string bytes = readBytes(db);
    auto library = std::make_shared<FakeClientLibrary>();
    library->answerQuery(FakeClientLibrary::runningAnswer(false));
    ClientLibraryOverride installed(library);
    std::string planted;

    const ERepackError e = repackError([&] {
        runRepack({m_backup, m_restore, m_config}, q(db), [&](const QString &line) {
            m_log << line;
            if (row.replaced && line.startsWith(QStringLiteral("Pakowanie do: "))) {
                planted = line.mid(14).toStdString();
                // Made while the run's file still is: another inode.
                std::ofstream(planted + ".inna") << "nie ta kopia";
                fs::rename(planted + ".inna", planted);
            }
        });
    });

    EXPECT_EQ(e.outcome(), RepackOutcome::Untouched);
    const QString prefix = QStringLiteral("Plik .fbk z pakowania nie został zapisany: ");
    ASSERT_TRUE(e.summary().startsWith(prefix)) << e.what();
    EXPECT_TRUE(backupPath(e.summary().mid(prefix.size()).section(QLatin1Char(' '), 0, 0).chopped(1),
                           QStringLiteral("analizy.fbk")))
        << e.what();
    if (row.replaced) {
        // Not the run's file: left where it is.
        EXPECT_EQ(readBytes(planted), "nie ta kopia");
    } else {
        EXPECT_EQ(std::distance(fs::directory_iterator(m_tmpDir), fs::directory_iterator()), 0);
    }
    EXPECT_TRUE(sameBytes(readBytes(db), bytes));
    EXPECT_FALSE(fs::exists(m_dbDir / "analizy.gdb.kopia"));
    EXPECT_FALSE(fs::exists(m_tmpDir / "analizy.fbk"));
    EXPECT_EQ(m_log.size(), 3) << logText();
    // The shutdown and the backup; nothing was restored.
    EXPECT_EQ(library->callsOf(Kind::Start).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Backups, UnprovenBackupTest,
                         ::testing::Values(UnprovenBackup{"ReportedDoneWithoutAFile", false},
                                           UnprovenBackup{"ReplacedDuringTheBackup", true}),
                         [](const ::testing::TestParamInfo<UnprovenBackup> &row) {
                             return std::string(row.param.name);
                         });

TEST_F(RepackRunTest, DatabaseHeldOpenByAnotherAttachmentIsLeftAloneWithEveryCommittedRow)
{
    const fs::path db = m_dbDir / "analizy.gdb";
    testdb::create(db.string(), 1000);
    const auto before = snapshot(m_root);
    const auto namesOf = [](const std::map<std::string, std::string> &files) {
        std::vector<std::string> names;
        for (const auto &[name, bytes] : files)
            names.push_back(name);
        return names;
    };
    {
        testdb::Attachment other(db.string());
        other.insertRows(100000, 10);

        const ERepackError e = repackError([&] { run(q(db)); });

        EXPECT_EQ(e.outcome(), RepackOutcome::Refused);
        EXPECT_TRUE(e.summary().contains(q(db))) << e.what();
        EXPECT_TRUE(e.summary().contains(QStringLiteral("otwarta"))) << e.what();
        EXPECT_TRUE(m_log.isEmpty()) << logText();
        // Nothing made and nothing left that would stop the next run; the
        // database's bytes are the other program's business.
        EXPECT_EQ(namesOf(snapshot(m_root)), namesOf(before));
        EXPECT_EQ(std::distance(fs::directory_iterator(m_dbDir), fs::directory_iterator()), 1);
        EXPECT_EQ(std::distance(fs::directory_iterator(m_tmpDir), fs::directory_iterator()), 0);
        other.insertRows(200000, 5);
    }
    EXPECT_EQ(testdb::read(db.string()).rows, 1015);

    m_log.clear();
    run(q(db));
    EXPECT_EQ(testdb::read(db.string()).rows, 1015);
    EXPECT_EQ(m_log.last(), QStringLiteral("Koniec.")) << logText();
}

TEST_F(RepackRunTest, ADatabaseNamedLikeItsBackupIsRepackedNotDeleted)
{
    // The default name of one firm's database is another's backup name.
    const fs::path db = m_tmpDir / "analizy.fbk";
    testdb::create(db.string(), 500);
    const testdb::Contents before = testdb::read(db.string());

    run(q(db));

    EXPECT_EQ(testdb::read(db.string()), before);
    EXPECT_TRUE(backupLine(m_log[2], QStringLiteral("analizy.fbk"))) << logText();
    EXPECT_EQ(m_log.last(), QStringLiteral("Koniec."));
}

TEST_F(RepackRunTest, ASymbolicLinkStaysAndItsTargetIsRepackedInPlace)
{
    const fs::path target = m_dbDir / "prawdziwa.gdb";
    testdb::create(target.string(), 500, 8192);
    const testdb::Contents before = testdb::read(target.string());
    const fs::path link = m_root / "analizy.gdb";
    fs::create_symlink(target, link);

    run(q(link));

    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), target);
    EXPECT_EQ(testdb::read(target.string()), before);
    EXPECT_EQ(testdb::pageSize(target.string()), 4096);
    EXPECT_EQ(m_log.last(), QStringLiteral("Koniec.")) << logText();
}

// What stands at the database's name when it is no single Firebird file: the
// run says what it is and leaves everything as it was, without blocking.
struct OddFile {
    const char *name;
    // Makes the odd file in `dir` from the database `db` there; gives the path the user names.
    std::function<QString(const fs::path &dir, const fs::path &db)> make;
    const char *said; // in the refusal
};

void PrintTo(const OddFile &row, std::ostream *out)
{
    *out << row.name;
}

// Every name under `dir` with the bytes of the regular files, without following links.
std::map<std::string, std::string> entriesUnder(const fs::path &dir)
{
    std::map<std::string, std::string> found;
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        const auto status = entry.symlink_status();
        found[entry.path().string()] = fs::is_regular_file(status) ? readBytes(entry.path())
                                       : fs::is_symlink(status)
                                           ? "-> " + fs::read_symlink(entry.path()).string()
                                           : "other";
    }
    return found;
}

class OddFileTest : public RepackRunTest, public ::testing::WithParamInterface<OddFile> {};

TEST_P(OddFileTest, IsRefusedBeforeAnythingIsMadeBesideIt)
{
    const OddFile &row = GetParam();
    const fs::path db = m_dbDir / "analizy.gdb";
    testdb::create(db.string(), 100);
    const QString path = row.make(m_dbDir, db);
    const auto before = entriesUnder(m_root);
    auto library = recordingLibrary();
    ClientLibraryOverride installed(library);

    const ERepackError e = repackError([&] { run(path); });

    EXPECT_EQ(e.outcome(), RepackOutcome::Refused);
    EXPECT_TRUE(e.summary().contains(QString::fromUtf8(row.said))) << e.what();
    EXPECT_TRUE(e.summary().contains(QStringLiteral("nie została zmieniona"))) << e.what();
    EXPECT_TRUE(entriesUnder(m_root) == before);
    EXPECT_TRUE(library->calls().empty());
    EXPECT_TRUE(m_log.isEmpty()) << logText();
}

INSTANTIATE_TEST_SUITE_P(
    Files, OddFileTest,
    ::testing::Values(
        OddFile{"Fifo",
                [](const fs::path &dir, const fs::path &) {
                    EXPECT_EQ(::mkfifo((dir / "potok.gdb").c_str(), 0600), 0);
                    return q(dir / "potok.gdb");
                },
                "potokiem (FIFO)"},
        OddFile{"Directory",
                [](const fs::path &dir, const fs::path &) {
                    fs::create_directory(dir / "katalog.gdb");
                    return q(dir / "katalog.gdb");
                },
                "katalogiem"},
        OddFile{"Device", [](const fs::path &, const fs::path &) { return QStringLiteral("/dev/zero"); },
                "urządzeniem"},
        OddFile{"SymbolicLinkLoop",
                [](const fs::path &dir, const fs::path &) {
                    fs::create_symlink(dir / "b.gdb", dir / "a.gdb");
                    fs::create_symlink(dir / "a.gdb", dir / "b.gdb");
                    return q(dir / "a.gdb");
                },
                "pętlę dowiązań"},
        OddFile{"Empty",
                [](const fs::path &dir, const fs::path &) {
                    std::ofstream(dir / "pusty.gdb");
                    return q(dir / "pusty.gdb");
                },
                "nie jest bazą danych Firebird"},
        OddFile{"Text",
                [](const fs::path &dir, const fs::path &) {
                    std::ofstream(dir / "tekst.gdb") << std::string(20000, 'x');
                    return q(dir / "tekst.gdb");
                },
                "nie jest bazą danych Firebird"},
        OddFile{"Truncated",
                [](const fs::path &, const fs::path &db) {
                    fs::resize_file(db, fs::file_size(db) / 2 + 100);
                    return q(db);
                },
                "niepełny (obcięty)"},
        OddFile{"HardLinked",
                [](const fs::path &dir, const fs::path &db) {
                    fs::create_hard_link(db, dir / "druga-nazwa.gdb");
                    return q(db);
                },
                "ma 2 nazwy"},
        OddFile{"NulInTheName",
                [](const fs::path &, const fs::path &db) { return q(db) + QChar(0) + QStringLiteral(".x"); },
                "znak sterujący"},
        OddFile{"NameNotInUtf8",
                [](const fs::path &dir, const fs::path &db) {
                    const fs::path odd = dir / "ba\xff"
                                               "za.gdb";
                    fs::copy_file(db, odd);
                    return QFile::decodeName(QByteArray::fromStdString(odd.string()));
                },
                "UTF-8"}),
    [](const ::testing::TestParamInfo<OddFile> &row) { return std::string(row.param.name); });

// An administrator's shutdown (gfix -shut ...) before the run.
struct AdminShutdown {
    const char *name;
    TShutdownMode mode;
    DatabaseHeader::Shutdown inHeader;
    bool stopped;        // the run is asked to stop after its own shutdown
    const char *refusal; // how the run ends; empty: it goes to its end
};

void PrintTo(const AdminShutdown &row, std::ostream *out)
{
    *out << row.name;
}

class AdminShutdownTest : public RepackRunTest, public ::testing::WithParamInterface<AdminShutdown> {};

// Read independently of the product's reader: the header's flags at byte 42.
std::uint16_t headerFlags(const fs::path &db)
{
    const std::string bytes = readBytes(db);
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes.at(42)) |
                                      static_cast<unsigned char>(bytes.at(43)) << 8);
}

TEST_P(AdminShutdownTest, IsGivenBackAsItWas)
{
    const AdminShutdown &row = GetParam();
    const fs::path db = m_dbDir / "analizy.gdb";
    testdb::create(db.string(), 500);
    const testdb::Contents before = testdb::read(db.string());
    m_config.DatabaseName = q(db);
    runToEnd(m_config, [&] { m_config.ShutdownDatabase(row.mode, 0); });
    ASSERT_EQ(headerFlags(db) & 0x1080, static_cast<int>(row.inHeader));
    std::stop_source stop;

    QString outcome = QStringLiteral("done");
    try {
        runRepack({m_backup, m_restore, m_config}, q(db),
                  [&](const QString &line) {
                      m_log << line;
                      if (row.stopped && line.startsWith(QStringLiteral("Pakowanie do: ")))
                          stop.request_stop();
                  },
                  {{}, stop.get_token()});
    } catch (const ERepackError &e) {
        outcome = e.message();
    }

    if (*row.refusal)
        EXPECT_TRUE(outcome.contains(QString::fromUtf8(row.refusal))) << outcome.toStdString();
    else
        EXPECT_EQ(outcome.toStdString(), "done");
    EXPECT_EQ(headerFlags(db) & 0x1080, static_cast<int>(row.inHeader)) << logText();
    // Back online for the check of its rows.
    m_config.DatabaseName = q(db);
    runToEnd(m_config, [&] { m_config.BringDatabaseOnline(); });
    EXPECT_EQ(testdb::read(db.string()), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dbDir), fs::directory_iterator()), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, AdminShutdownTest,
    ::testing::Values(
        AdminShutdown{"MultiRepacked", TShutdownMode::Multi, DatabaseHeader::Shutdown::Multi, false, ""},
        AdminShutdown{"MultiStopped", TShutdownMode::Multi, DatabaseHeader::Shutdown::Multi, true,
                      "Przepakowanie przerwano"},
        AdminShutdown{"SingleRepacked", TShutdownMode::Single, DatabaseHeader::Shutdown::Single, false, ""},
        AdminShutdown{"SingleStopped", TShutdownMode::Single, DatabaseHeader::Shutdown::Single, true,
                      "Przepakowanie przerwano"},
        AdminShutdown{"FullRefused", TShutdownMode::Full, DatabaseHeader::Shutdown::Full, false,
                      "wyłączona przez administratora (full shutdown)"}),
    [](const ::testing::TestParamInfo<AdminShutdown> &row) { return std::string(row.param.name); });

TEST_F(RepackRunTest, TheAccessListAndAttributesStayAndTheBackupIsPrivate)
{
    const fs::path db = m_dbDir / "analizy.gdb";
    testdb::create(db.string(), 500);
    const testdb::Contents before = testdb::read(db.string());
    const std::string acl = testdb::accessListGranting(65534);
    if (::setxattr(db.c_str(), "user.naprawa", "x1", 2, 0) != 0 ||
        ::setxattr(db.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
        GTEST_SKIP() << "no extended attributes or ACLs here: " << std::strerror(errno);
    const mode_t mode = statOf(db).st_mode & 07777;
    struct stat backupDir {};
    QString backup;

    runRepack({m_backup, m_restore, m_config}, q(db), [&](const QString &line) {
        m_log << line;
        // The backup is being written now, in a directory of the run's own.
        if (line.startsWith(QStringLiteral("Pakowanie do: "))) {
            backup = line.mid(14);
            EXPECT_EQ(
                ::stat(QFile::encodeName(backup.section(QLatin1Char('/'), 0, -2)).constData(), &backupDir),
                0);
        }
    });

    EXPECT_EQ(testdb::read(db.string()), before);
    EXPECT_EQ(m_log.last(), QStringLiteral("Koniec.")) << logText();
    char value[256] = {};
    ASSERT_EQ(::getxattr(db.c_str(), "user.naprawa", value, sizeof value), 2);
    EXPECT_EQ(std::string(value, 2), "x1");
    const ssize_t got = ::getxattr(db.c_str(), "system.posix_acl_access", value, sizeof value);
    ASSERT_GT(got, 0) << std::strerror(errno);
    EXPECT_EQ(std::string(value, static_cast<size_t>(got)), acl);
    EXPECT_EQ(statOf(db).st_mode & 07777, mode);
    ASSERT_TRUE(backupPath(backup, QStringLiteral("analizy.fbk"))) << backup.toStdString();
    EXPECT_EQ(backupDir.st_mode & 07777, 0700u);
    EXPECT_EQ(backupDir.st_uid, ::geteuid());
}

// An engine that opens the database after the backup ended, before the
// delete, must keep it: the run takes the lock again and sees it.
TEST_F(RepackRunTest, ASecondOpenerBetweenTheBackupAndTheDeleteKeepsTheDatabase)
{
    const fs::path db = m_dbDir / "analizy.gdb";
    testdb::create(db.string(), 500);
    const testdb::Contents before = testdb::read(db.string());
    auto library = recordingLibrary();
    ClientLibraryOverride installed(library);
    Fd opener;

    const ERepackError e = repackError([&] {
        runRepack({m_backup, m_restore, m_config}, q(db),
                  [&](const QString &line) {
                      m_log << line;
                      // The backup is said to run a while longer: long enough to be looked at.
                      if (line.startsWith(QStringLiteral("Pakowanie do: ")))
                          for (int i = 0; i < 100; ++i)
                              library->answerQuery(FakeClientLibrary::runningAnswer(true));
                  },
                  {[&](const RunProgress &progress) {
                       if (progress.step != RunProgress::Step::Backup || opener.valid())
                           return;
                       // As an engine does: a lock on the file, had once the backup's engine let go.
                       Fd fd(::open(db.c_str(), O_RDONLY | O_CLOEXEC));
                       if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0)
                           opener = std::move(fd);
                   },
                   {}});
    });

    ASSERT_TRUE(opener.valid()) << "the backup never let go of the database";
    // Its lock keeps the engine from giving the database back now: the record stays for the next start.
    EXPECT_EQ(e.outcome(), RepackOutcome::NeedsUser) << e.what();
    EXPECT_TRUE(e.summary().contains(QStringLiteral("otwarta"))) << e.what();
    // Not deleted: the original is still at its name, with its safety copy beside it.
    EXPECT_TRUE(fs::exists(db));
    EXPECT_TRUE(fs::exists(m_dbDir / "analizy.gdb.kopia"));
    opener.reset();
    const auto recovery = recoverInterruptedRepack(m_config, q(db), [](const QString &) {});
    ASSERT_TRUE(recovery);
    EXPECT_TRUE(recovery->databaseWhole) << recovery->message.toStdString();
    EXPECT_EQ(testdb::read(db.string()), before);
    EXPECT_TRUE(online(db));
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dbDir), fs::directory_iterator()), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(m_tmpDir), fs::directory_iterator()), 0);
}

// A restore that reports success over a file still shut down did not finish:
// the safety copy is put back.
TEST_F(RepackRunTest, ARestoreReportedDoneOverAShutDownFileIsUndone)
{
    const fs::path db = m_dbDir / "analizy.gdb";
    testdb::create(db.string(), 500);
    const testdb::Contents before = testdb::read(db.string());
    auto library = recordingLibrary();
    ClientLibraryOverride installed(library);
    bool shutDownAgain = false;

    const ERepackError e = repackError([&] {
        runRepack({m_backup, m_restore, m_config}, q(db),
                  [&](const QString &line) {
                      m_log << line;
                      if (line == QStringLiteral("Rozpakowywanie..."))
                          for (int i = 0; i < 100; ++i)
                              library->answerQuery(FakeClientLibrary::runningAnswer(true));
                  },
                  {[&](const RunProgress &progress) {
                       if (progress.step != RunProgress::Step::Restore || shutDownAgain || !online(db))
                           return;
                       // The restore has ended once its engine has let go of the file: a
                       // header written before that would be written over by the engine's own.
                       DatabaseLock released;
                       if (released.lock(q(db)))
                           return;
                       // Its file is made to read as shut down (single).
                       std::fstream file(db, std::ios::in | std::ios::out | std::ios::binary);
                       file.seekp(42);
                       file.write("\x80\x10", 2);
                       shutDownAgain = file.good();
                   },
                   {}});
    });

    ASSERT_TRUE(shutDownAgain);
    EXPECT_EQ(e.outcome(), RepackOutcome::Recovered) << e.what();
    EXPECT_EQ(testdb::read(db.string()), before);
    EXPECT_TRUE(online(db));
    EXPECT_FALSE(fs::exists(m_dbDir / "analizy.gdb.kopia"));
}

// A write of the record that fails (a full or broken disk) after the data
// reached the disk's cache: the record may say the new state or the old one.
struct FailedRecordWrite {
    const char *name;
    RepackRecord::State failing;
    const char *lastLine;                 // of the log; the run goes on or is undone
    std::optional<RepackOutcome> outcome; // nothing: the run ends well
};

void PrintTo(const FailedRecordWrite &row, std::ostream *out)
{
    *out << row.name;
}

class FailedRecordWriteTest : public RepackRunTest,
                              public ::testing::WithParamInterface<FailedRecordWrite> {};

TEST_P(FailedRecordWriteTest, LeavesNoRecordThatContradictsTheDatabaseInUse)
{
    const FailedRecordWrite &row = GetParam();
    const fs::path db = m_dbDir / "analizy.gdb";
    testdb::create(db.string(), 500);
    const testdb::Contents before = testdb::read(db.string());
    RunHooks hooks;
    hooks.recordWritten = [&](RepackRecord::State state) {
        return state == row.failing ? std::make_error_code(std::errc::io_error) : std::error_code();
    };

    std::optional<RepackOutcome> outcome;
    try {
        runRepack(
            {m_backup, m_restore, m_config}, q(db), [this](const QString &line) { m_log << line; }, hooks);
    } catch (const ERepackError &e) {
        outcome = e.outcome();
    }

    EXPECT_EQ(outcome, row.outcome);
    EXPECT_TRUE(m_log.last().startsWith(QString::fromUtf8(row.lastLine))) << logText();
    // In use again, with nothing beside it: rows committed now are kept by every later start.
    EXPECT_TRUE(online(db));
    EXPECT_FALSE(fs::exists(m_dbDir / "analizy.gdb.naprawa"));
    EXPECT_FALSE(fs::exists(m_dbDir / "analizy.gdb.kopia"));
    {
        testdb::Attachment user(db.string());
        user.insertRows(100000, 7);
    }
    EXPECT_FALSE(interruptedRepackFound(q(db)));
    EXPECT_FALSE(recoverInterruptedRepack(m_config, q(db), [](const QString &) {}));
    m_log.clear();
    run(q(db));
    EXPECT_EQ(testdb::read(db.string()).rows, before.rows + 7);
}

INSTANTIATE_TEST_SUITE_P(
    States, FailedRecordWriteTest,
    ::testing::Values(FailedRecordWrite{"Original", RepackRecord::State::Original,
                                        "Tworzenie kopii bazy danych.", RepackOutcome::Untouched},
                      FailedRecordWrite{"Restoring", RepackRecord::State::Restoring,
                                        "Pakowanie do: ", RepackOutcome::Untouched},
                      FailedRecordWrite{"Restored", RepackRecord::State::Restored, "Koniec.", std::nullopt}),
    [](const ::testing::TestParamInfo<FailedRecordWrite> &row) { return std::string(row.param.name); });

// A run as root on a database whose directory belongs to a local user
// (`nobody` here), as an application's user's often does; that user plants
// files beside it.
class LocalUserTest : public RepackRunTest {
protected:
    static constexpr uid_t user = 65534;

    void SetUp() override
    {
        RepackRunTest::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "a run as root against another local user needs root";
        // Root's embedded runs refuse such a database; these are the defences of a run through a server.
        setForeignDatabaseCheck(false);
        m_db = m_dbDir / "analizy.gdb";
        testdb::create(m_db.string(), 300);
        m_before = testdb::read(m_db.string());
        ASSERT_EQ(::chown(m_dbDir.c_str(), user, user), 0);
        ASSERT_EQ(::chown(m_db.c_str(), user, user), 0);
        // A file only root may read, which the user would like to have.
        m_secret = m_root / "tylko-root";
        std::ofstream(m_secret) << "tajne";
        ASSERT_EQ(::chmod(m_secret.c_str(), 0600), 0);
    }

    void TearDown() override
    {
        setForeignDatabaseCheck(true);
        RepackRunTest::TearDown();
    }

    void expectSecretUntouched()
    {
        EXPECT_EQ(readBytes(m_secret), "tajne");
        EXPECT_EQ(statOf(m_secret).st_uid, 0u);
        EXPECT_EQ(statOf(m_secret).st_mode & 07777, 0600u);
    }

    fs::path m_db, m_secret;
    testdb::Contents m_before;
};

struct PlantedState {
    const char *name;
    RepackRecord::State state;
    bool byRun; // met by a repack, or by a start's recovery
};

void PrintTo(const PlantedState &row, std::ostream *out)
{
    *out << row.name;
}

class PlantedRecordRunTest : public LocalUserTest, public ::testing::WithParamInterface<PlantedState> {};

TEST_P(PlantedRecordRunTest, IsRefusedNamingItsOwnerAndNothingIsTouched)
{
    const PlantedState &row = GetParam();
    // The record a run that died would leave, naming the root-only file, made by the user.
    {
        std::error_code error;
        const auto dir = DatabaseDirectory::open(q(m_dbDir), error);
        ASSERT_TRUE(dir);
        RepackJournal planted;
        RepackJournal::Claim claim{};
        std::optional<RepackRecord> earlier;
        ASSERT_FALSE(planted.claim(*dir, QStringLiteral("analizy.gdb"), q(m_db), claim, earlier));
        RepackRecord record;
        record.state = row.state;
        record.database = q(m_db);
        record.safetyCopy = q(m_secret);
        record.backupFile = q(m_secret);
        record.backupIdentity = fileIdentityOf(q(m_secret));
        record.safetyCopyComplete = true;
        record.originalSize = 5;
        ASSERT_FALSE(planted.write(record));
    }
    ASSERT_EQ(::chown((m_dbDir / "analizy.gdb.naprawa").c_str(), user, user), 0);
    const auto before = entriesUnder(m_root);

    QString message;
    if (row.byRun) {
        const ERepackError e = repackError([&] { run(q(m_db)); });
        EXPECT_EQ(e.outcome(), RepackOutcome::NeedsUser);
        message = e.message();
        // The designed lines of a safety copy that could not be made.
        const QStringList expected{sizeLine(static_cast<std::int64_t>(fs::file_size(m_db))),
                                   QStringLiteral("Tworzenie kopii bazy danych."),
                                   QStringLiteral("Nie można utworzyć kopii w katalogu: ") + q(m_dbDir) +
                                       QLatin1Char('/')};
        EXPECT_EQ(m_log, expected) << logText();
    } else {
        const auto recovery = recoverInterruptedRepack(m_config, q(m_db), [](const QString &) {});
        ASSERT_TRUE(recovery);
        EXPECT_EQ(recovery->outcome, RepackOutcome::NeedsUser);
        message = recovery->message;
    }

    EXPECT_TRUE(message.contains(QStringLiteral("należy do użytkownika nobody"))) << message.toStdString();
    EXPECT_TRUE(message.contains(q(m_dbDir / "analizy.gdb.naprawa"))) << message.toStdString();
    EXPECT_TRUE(entriesUnder(m_root) == before);
    expectSecretUntouched();
    EXPECT_EQ(testdb::read(m_db.string()), m_before);
}

INSTANTIATE_TEST_SUITE_P(
    States, PlantedRecordRunTest,
    ::testing::Values(PlantedState{"RestoringMetByARepack", RepackRecord::State::Restoring, true},
                      PlantedState{"RestoringMetAtStart", RepackRecord::State::Restoring, false},
                      PlantedState{"RestoredMetByARepack", RepackRecord::State::Restored, true},
                      PlantedState{"RestoredMetAtStart", RepackRecord::State::Restored, false}),
    [](const ::testing::TestParamInfo<PlantedState> &row) { return std::string(row.param.name); });

// A safety copy planted as a hard link to root's own file: the message says
// what it is (its link count) and who may write the directory, not only its
// owner, which would name root; nothing is touched.
TEST_F(LocalUserTest, AHardLinkAtTheSafetyCopysNameIsNamedForWhatItIs)
{
    fs::create_hard_link(m_secret, m_dbDir / "analizy.gdb.kopia");
    const auto before = entriesUnder(m_root);

    const ERepackError e = repackError([&] { run(q(m_db)); });

    EXPECT_EQ(e.outcome(), RepackOutcome::NeedsUser);
    EXPECT_TRUE(e.message().contains(QStringLiteral("dowiązań twardych: 2"))) << e.what();
    EXPECT_TRUE(e.message().contains(QStringLiteral("może pisać użytkownik nobody"))) << e.what();
    EXPECT_TRUE(entriesUnder(m_root) == before);
    expectSecretUntouched();
    EXPECT_EQ(testdb::read(m_db.string()), m_before);
}

// The database's name swapped for a link to a root-only file while the
// restore is about to create it: nothing is written, owned or given through it.
TEST_F(LocalUserTest, ALinkSwappedInForTheDatabaseIsNeverFollowed)
{
    const ERepackError e = repackError([&] {
        runRepack({m_backup, m_restore, m_config}, q(m_db), [&](const QString &line) {
            m_log << line;
            if (line == QStringLiteral("Rozpakowywanie..."))
                fs::create_symlink(m_secret, m_db);
        });
    });

    EXPECT_EQ(e.outcome(), RepackOutcome::Recovered) << e.what();
    expectSecretUntouched();
    ASSERT_FALSE(fs::is_symlink(m_db));
    EXPECT_EQ(statOf(m_db).st_uid, user);
    EXPECT_EQ(testdb::read(m_db.string()), m_before);
    EXPECT_TRUE(online(m_db));
}

// A "restoring" record whose safety copy the user removed (as a message said
// to, or by mistake), beside a database that is there: the next start says
// what it found and removes the record when the database is in use; one shut
// down may be a restore cut short and stays as it is until it is brought online.
struct CopyGone {
    const char *name;
    bool shutDown;
    bool byRun; // met by a repack, or by a start's recovery
};

void PrintTo(const CopyGone &row, std::ostream *out)
{
    *out << row.name;
}

class CopyGoneTest : public RepackRunTest, public ::testing::WithParamInterface<CopyGone> {};

TEST_P(CopyGoneTest, TheStaleRecordOfAWholeDatabaseInUseGoes)
{
    const CopyGone &row = GetParam();
    const fs::path db = m_dbDir / "analizy.gdb";
    testdb::create(db.string(), 500);
    const testdb::Contents before = testdb::read(db.string());
    // The backup the dead run kept, which the message must name and leave.
    const fs::path backup = m_tmpDir / "naprawa-AbCdEf" / "analizy.fbk";
    fs::create_directories(backup.parent_path());
    std::ofstream(backup) << "kopia zapasowa";
    {
        std::error_code error;
        const auto dir = DatabaseDirectory::open(q(m_dbDir), error);
        ASSERT_TRUE(dir);
        RepackJournal journal;
        RepackJournal::Claim claim{};
        std::optional<RepackRecord> earlier;
        ASSERT_FALSE(journal.claim(*dir, QStringLiteral("analizy.gdb"), q(db), claim, earlier));
        RepackRecord record;
        record.state = RepackRecord::State::Restoring;
        record.database = q(db);
        record.safetyCopy = q(m_dbDir / "analizy.gdb.kopia");
        record.backupFile = q(backup);
        record.backupIdentity = fileIdentityOf(q(backup));
        record.safetyCopyComplete = true;
        record.shutDownByUs = true;
        record.originalSize = static_cast<std::int64_t>(fs::file_size(db));
        ASSERT_FALSE(journal.write(record));
    }
    if (row.shutDown) {
        m_config.DatabaseName = q(db);
        runToEnd(m_config, [&] { m_config.ShutdownDatabase(TShutdownMode::Single, 0); });
    }
    const std::string bytesBefore = readBytes(db);
    const auto recover = [&] {
        if (row.byRun) {
            const ERepackError e = repackError([&] { run(q(db)); });
            return RepackRecovery{e.outcome(), false, e.message()};
        }
        const auto recovery = recoverInterruptedRepack(m_config, q(db), [](const QString &) {});
        EXPECT_TRUE(recovery);
        return recovery.value_or(RepackRecovery{});
    };

    const RepackRecovery first = recover();

    const std::string message = first.message.toStdString();
    EXPECT_NE(
        message.find("kopii bezpieczeństwa " + (m_dbDir / "analizy.gdb.kopia").string() + " już nie ma"),
        std::string::npos)
        << message;
    EXPECT_NE(message.find("Plik .fbk z pakowania pozostał w " + backup.string()), std::string::npos) << message;
    EXPECT_TRUE(fs::exists(backup));
    EXPECT_EQ(readBytes(db), bytesBefore);
    if (row.shutDown) {
        EXPECT_EQ(first.outcome, RepackOutcome::NeedsUser) << message;
        EXPECT_NE(message.find("„gfix -online”"), std::string::npos) << message;
        EXPECT_TRUE(fs::exists(m_dbDir / "analizy.gdb.naprawa"));
        // Brought online by whoever checked it: the next start lets the record go.
        m_config.DatabaseName = q(db);
        runToEnd(m_config, [&] { m_config.BringDatabaseOnline(); });
        const auto second = recoverInterruptedRepack(m_config, q(db), [](const QString &) {});
        ASSERT_TRUE(second);
        EXPECT_EQ(second->outcome, RepackOutcome::Untouched) << second->message.toStdString();
    } else {
        EXPECT_EQ(first.outcome, RepackOutcome::Untouched) << message;
        EXPECT_NE(message.find("usunął nieaktualny plik stanu " + db.string() + ".naprawa"),
                  std::string::npos)
            << message;
    }
    EXPECT_FALSE(interruptedRepackFound(q(db)));
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dbDir), fs::directory_iterator()), 1);
    EXPECT_TRUE(online(db));
    EXPECT_EQ(testdb::read(db.string()), before);
    // And the repack the user asked for goes through.
    m_log.clear();
    run(q(db));
    EXPECT_EQ(m_log.last(), QStringLiteral("Koniec.")) << logText();
    EXPECT_EQ(testdb::read(db.string()), before);
}

INSTANTIATE_TEST_SUITE_P(States, CopyGoneTest,
                         ::testing::Values(CopyGone{"InUseMetAtStart", false, false},
                                           CopyGone{"InUseMetByARepack", false, true},
                                           CopyGone{"ShutDownMetAtStart", true, false}),
                         [](const ::testing::TestParamInfo<CopyGone> &row) {
                             return std::string(row.param.name);
                         });

// The restore reads the backup by name: a file put at that name after the
// backup was checked (here a whole backup of another database) is never
// restored; the database comes back from the safety copy.
TEST_F(RepackRunTest, ABackupReplacedBeforeTheRestoreIsNeverRestored)
{
    const fs::path db = m_dbDir / "analizy.gdb";
    testdb::create(db.string(), 300);
    const testdb::Contents before = testdb::read(db.string());
    const fs::path other = m_root / "inna.gdb";
    testdb::create(other.string(), 7);
    const fs::path otherBackup = m_root / "inna.fbk";
    m_backup.DatabaseName = q(other);
    m_backup.BackupFile = QStringList{q(otherBackup)};
    runToEnd(m_backup, [&] { m_backup.ServiceStart(); });
    m_backup.setActive(false);
    ASSERT_GT(fs::file_size(otherBackup), 0u);
    QString backupFile;

    const ERepackError e = repackError([&] {
        runRepack({m_backup, m_restore, m_config}, q(db), [&](const QString &line) {
            m_log << line;
            if (line.startsWith(QStringLiteral("Pakowanie do: ")))
                backupFile = line.mid(14);
            if (line == QStringLiteral("Rozpakowywanie..."))
                fs::rename(otherBackup, backupFile.toStdString());
        });
    });

    EXPECT_EQ(e.outcome(), RepackOutcome::Recovered) << e.what();
    EXPECT_EQ(testdb::read(db.string()), before);
    EXPECT_TRUE(online(db));
}

// A dead run's "original" record: the recovery removes what the run made,
// and only that. The backup's name now holds another file (the record knows
// its file by inode), and, as root, a copy back's name beside the database
// holds a file of another user's: both stay.
TEST_F(RepackRunTest, ARecoveryRemovesOnlyTheFilesTheRunMade)
{
    const fs::path db = m_dbDir / "analizy.gdb";
    testdb::create(db.string(), 100);
    const testdb::Contents before = testdb::read(db.string());
    const fs::path backup = m_tmpDir / "naprawa-AbCdEf" / "analizy.fbk";
    fs::create_directories(backup.parent_path());
    std::ofstream(backup) << "kopia zapasowa przebiegu";
    const auto runsBackup = fileIdentityOf(q(backup));
    // Replaced: the name holds another file, made while the first still is.
    std::ofstream(m_tmpDir / "inny.fbk") << "plik kogoś innego";
    fs::rename(m_tmpDir / "inny.fbk", backup);
    const fs::path leftover = m_dbDir / ".analizy.gdb.naprawa-tmp";
    if (::geteuid() == 0) {
        std::ofstream(leftover) << "plik użytkownika nobody";
        ASSERT_EQ(::chown(leftover.c_str(), 65534, 65534), 0);
    }
    {
        std::error_code error;
        const auto dir = DatabaseDirectory::open(q(m_dbDir), error);
        ASSERT_TRUE(dir);
        RepackJournal journal;
        RepackJournal::Claim claim{};
        std::optional<RepackRecord> earlier;
        ASSERT_FALSE(journal.claim(*dir, QStringLiteral("analizy.gdb"), q(db), claim, earlier));
        RepackRecord record;
        record.state = RepackRecord::State::Original;
        record.database = q(db);
        record.safetyCopy = q(m_dbDir / "analizy.gdb.kopia");
        record.backupFile = q(backup);
        record.backupIdentity = runsBackup;
        record.originalSize = static_cast<std::int64_t>(fs::file_size(db));
        ASSERT_FALSE(journal.write(record));
    }

    const auto recovery = recoverInterruptedRepack(m_config, q(db), [](const QString &) {});

    ASSERT_TRUE(recovery);
    EXPECT_EQ(recovery->outcome, RepackOutcome::Untouched) << recovery->message.toStdString();
    EXPECT_FALSE(interruptedRepackFound(q(db)));
    EXPECT_EQ(readBytes(backup), "plik kogoś innego");
    if (::geteuid() == 0) {
        EXPECT_EQ(readBytes(leftover), "plik użytkownika nobody");
        EXPECT_EQ(statOf(leftover).st_uid, 65534u);
    }
    EXPECT_EQ(testdb::read(db.string()), before);
}

// The user swaps the database's name for a link to a root-only file while
// the run has the database: after the lock, before the safety copy and the
// shutdown; after the safety copy, before the backup; or after the restore,
// before the final owner and mode. Root never
// opens, reads or gives away the link's target (inotify hears every open).
struct SwapMoment {
    const char *name;
    const char *atLine; // the log line it is swapped at; null: after the restore
};

void PrintTo(const SwapMoment &row, std::ostream *out)
{
    *out << row.name;
}

class LinkSwapTest : public LocalUserTest, public ::testing::WithParamInterface<SwapMoment> {};

TEST_P(LinkSwapTest, TheLinksTargetIsNeverOpenedNorGivenAway)
{
    const SwapMoment &row = GetParam();
    const fs::path moved = m_dbDir / "przeniesiona.gdb";
    const auto swap = [&] {
        fs::rename(m_db, moved);
        fs::create_symlink(m_secret, m_db);
    };
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, m_secret.c_str(), IN_OPEN | IN_ACCESS | IN_ATTRIB | IN_MODIFY), 0);
    const bool afterRestore = row.atLine == nullptr;
    RunHooks hooks;
    if (afterRestore)
        hooks.restoredOpened = swap;

    QString outcome = QStringLiteral("done");
    try {
        runRepack(
            {m_backup, m_restore, m_config}, q(m_db),
            [&](const QString &line) {
                m_log << line;
                if (!afterRestore && line.startsWith(QString::fromUtf8(row.atLine)))
                    swap();
            },
            hooks);
    } catch (const ERepackError &e) {
        outcome = e.message();
    }

    alignas(inotify_event) char events[4096];
    const ssize_t heard = ::read(watch, events, sizeof events);
    ::close(watch);
    EXPECT_LT(heard, 0) << "the link's target was opened or changed";
    expectSecretUntouched();
    ASSERT_TRUE(fs::is_symlink(m_db));
    // Nothing beside the database holds the target's bytes.
    for (const auto &entry : fs::recursive_directory_iterator(m_root)) {
        if (fs::is_regular_file(entry.symlink_status()) && entry.path() != m_secret) {
            EXPECT_EQ(readBytes(entry.path()).find("tajne"), std::string::npos) << entry.path();
        }
    }
    // The file the user moved away is the database, whole, theirs.
    EXPECT_EQ(statOf(moved).st_uid, user);
    EXPECT_EQ(testdb::read(moved.string()), m_before);
    if (afterRestore) {
        EXPECT_TRUE(online(moved));
        EXPECT_EQ(outcome.toStdString(), "done");
        EXPECT_EQ(testdb::pageSize(moved.string()), 4096);
    } else {
        EXPECT_TRUE(outcome.contains(QStringLiteral("został podmieniony w trakcie przepakowania")))
            << outcome.toStdString();
        EXPECT_EQ(std::distance(fs::directory_iterator(m_dbDir), fs::directory_iterator()), 2);
        // Taken out of use by the run, it cannot be given back where it now is: the message says where.
        if (std::string_view(row.atLine) == "Pakowanie do: ") {
            EXPECT_TRUE(readDatabaseHeader(q(moved))->shutDown());
            EXPECT_TRUE(outcome.contains(QStringLiteral("(teraz: %1)").arg(q(moved)))) << outcome.toStdString();
            EXPECT_TRUE(outcome.contains(QStringLiteral("gfix -online"))) << outcome.toStdString();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Moments, LinkSwapTest,
                         ::testing::Values(SwapMoment{"AfterTheLock", "Tworzenie kopii bazy danych."},
                                           SwapMoment{"BeforeTheBackup", "Pakowanie do: "},
                                           SwapMoment{"AfterTheRestore", nullptr}),
                         [](const ::testing::TestParamInfo<SwapMoment> &row) {
                             return std::string(row.param.name);
                         });

// The safety copy is on disk before the database goes: a power cut after the
// delete finds the data there.
TEST_F(RepackRunTest, TheSafetyCopyIsSyncedBeforeTheDatabaseIsDeleted)
{
    const fs::path db = m_dbDir / "analizy.gdb";
    testdb::create(db.string(), 300);
    const std::string copy = (m_dbDir / "analizy.gdb.kopia").string();
    std::vector<std::string> syncedBeforeDelete;

    runRepack({m_backup, m_restore, m_config}, q(db), [&](const QString &line) {
        m_log << line;
        if (line.startsWith(QStringLiteral("Pakowanie do: "))) {
            const std::lock_guard<std::mutex> lock(syncSpy::mutex);
            syncSpy::synced.clear();
        }
        // Logged once the database file is gone.
        if (line == QStringLiteral("Rozpakowywanie...")) {
            const std::lock_guard<std::mutex> lock(syncSpy::mutex);
            syncedBeforeDelete = syncSpy::synced;
        }
    });

    EXPECT_EQ(m_log.last(), QStringLiteral("Koniec.")) << logText();
    EXPECT_NE(std::find(syncedBeforeDelete.begin(), syncedBeforeDelete.end(), copy), syncedBeforeDelete.end())
        << "synced: " << ::testing::PrintToString(syncedBeforeDelete);
}

TEST_F(RepackRunTest, APathTheBackupCannotKeepIsRefusedBeforeAnyFileIsTouched)
{
    fs::path dir = m_dbDir;
    while (dir.string().size() < 260)
        dir /= "katalog-o-dlugiej-nazwie";
    fs::create_directories(dir);
    const fs::path db = dir / "analizy.gdb";
    testdb::create(db.string(), 100);
    const auto before = snapshot(m_root);
    auto library = recordingLibrary();
    ClientLibraryOverride installed(library);

    const ERepackError e = repackError([&] { run(q(db)); });

    EXPECT_EQ(e.outcome(), RepackOutcome::Refused);
    EXPECT_TRUE(e.summary().contains(QStringLiteral("255"))) << e.what();
    EXPECT_TRUE(snapshot(m_root) == before);
    EXPECT_TRUE(library->calls().empty());
    EXPECT_TRUE(m_log.isEmpty());
}

TEST_F(RepackRunTest, ARunInProgressElsewhereRefusesASecondOne)
{
    const fs::path db = m_dbDir / "analizy.gdb";
    testdb::create(db.string(), 100);
    RepackJournal other;
    RepackJournal::Claim claim{};
    std::optional<RepackRecord> earlier;
    std::error_code error;
    const auto dir = DatabaseDirectory::open(q(m_dbDir), error);
    ASSERT_TRUE(dir);
    ASSERT_FALSE(other.claim(*dir, QStringLiteral("analizy.gdb"), q(db), claim, earlier));
    ASSERT_EQ(claim, RepackJournal::Claim::New);
    const auto before = snapshot(m_root);

    const ERepackError e = repackError([&] { run(q(db)); });

    EXPECT_EQ(e.outcome(), RepackOutcome::Refused);
    EXPECT_TRUE(snapshot(m_root) == before);
    EXPECT_TRUE(online(db));
    other.finish();
}

struct StopCase {
    const char *atLine;
    int linesLogged;
};

class StopTest : public RepackRunTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, AStopRequestAtASafePointLeavesTheDatabaseAsItWas)
{
    const fs::path db = m_dbDir / "analizy.gdb";
    testdb::create(db.string(), 1000);
    const testdb::Contents before = testdb::read(db.string());
    std::stop_source stop;

    const ERepackError e = repackError([&] {
        runRepack({m_backup, m_restore, m_config}, q(db),
                  [&](const QString &line) {
                      m_log << line;
                      if (line.startsWith(QString::fromUtf8(GetParam().atLine)))
                          stop.request_stop();
                  },
                  {{}, stop.get_token()});
    });

    EXPECT_EQ(e.outcome(), RepackOutcome::Untouched);
    EXPECT_EQ(m_log.size(), GetParam().linesLogged) << logText();
    EXPECT_EQ(testdb::read(db.string()), before);
    EXPECT_TRUE(online(db));
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dbDir), fs::directory_iterator()), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(m_tmpDir), fs::directory_iterator()), 0);
}

INSTANTIATE_TEST_SUITE_P(SafePoints, StopTest,
                         ::testing::Values(StopCase{"Tworzenie kopii", 2}, StopCase{"Pakowanie do", 3}));

TEST_F(RepackRunTest, ProgressFollowsTheCopyTheBackupAndTheRestore)
{
    const fs::path db = m_dbDir / "analizy.gdb";
    testdb::create(db.string(), 40000, 8192, 400);
    const std::int64_t size = sizeOf(db);
    std::vector<RunProgress> reports;

    runRepack({m_backup, m_restore, m_config}, q(db), [this](const QString &line) { m_log << line; },
              {[&](const RunProgress &p) { reports.push_back(p); }, {}});

    ASSERT_EQ(m_log.last(), QStringLiteral("Koniec.")) << logText();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().step, RunProgress::Step::Copy);
    std::vector<RunProgress::Step> steps;
    for (const RunProgress &p : reports) {
        EXPECT_EQ(p.total, size);
        EXPECT_GE(p.done, 0);
        if (steps.empty() || steps.back() != p.step)
            steps.push_back(p.step);
    }
    // In order, each step once; the restore is measured in the growing database.
    EXPECT_EQ(steps.front(), RunProgress::Step::Copy);
    EXPECT_TRUE(std::is_sorted(steps.begin(), steps.end()));
    EXPECT_EQ(std::adjacent_find(steps.begin(), steps.end()), steps.end());
    EXPECT_EQ(steps.back(), RunProgress::Step::Restore);
}

// The restore's threads hand work to each other for every page; it runs on
// one processor, and the process has all of them again afterwards.
TEST_F(RepackRunTest, TheRestoreAloneRunsOnOneProcessor)
{
    const cpu_set_t before = testaffinity::allowedOf(::gettid());
    if (CPU_COUNT(&before) < 2)
        GTEST_SKIP() << "this process may run on one processor only";
    const fs::path db = m_dbDir / "analizy.gdb";
    testdb::create(db.string(), 20000, 8192, 400);
    // Per step: how many processors each thread of the process may use, at every report.
    std::map<RunProgress::Step, std::set<int>> counts;
    std::set<int> restoreProcessors;
    runRepack({m_backup, m_restore, m_config}, q(db), [this](const QString &line) { m_log << line; },
              {[&](const RunProgress &p) {
                   for (const pid_t tid : testaffinity::threads()) {
                       const cpu_set_t allowed = testaffinity::allowedOf(tid);
                       if (CPU_COUNT(&allowed) == 0)
                           continue; // ended meanwhile
                       counts[p.step].insert(CPU_COUNT(&allowed));
                       if (p.step == RunProgress::Step::Restore)
                           for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
                               if (CPU_ISSET(cpu, &allowed))
                                   restoreProcessors.insert(cpu);
                   }
               },
               {}});

    ASSERT_EQ(m_log.last(), QStringLiteral("Koniec.")) << logText();
    ASSERT_TRUE(counts.contains(RunProgress::Step::Restore));
    EXPECT_EQ(counts[RunProgress::Step::Restore], std::set<int>{1});
    EXPECT_EQ(restoreProcessors.size(), 1u);
    EXPECT_EQ(counts[RunProgress::Step::Copy], std::set<int>{CPU_COUNT(&before)});
    for (const pid_t tid : testaffinity::threads()) {
        const cpu_set_t after = testaffinity::allowedOf(tid);
        EXPECT_TRUE(CPU_COUNT(&after) == 0 || CPU_EQUAL(&after, &before)) << "thread " << tid;
    }
}

// A file-size limit makes the engine's writes fail half way through the
// restore; the child process that runs it prints its log and error.
const char *const childFlag = "--repack-with-restore-size-limit";
// Above what the engine's shared memory files need (it maps them and would
// fault on a short one), below the restored database.
constexpr rlim_t restoreSizeLimit = 3 * 1024 * 1024;

int runChild(const char *dbPath)
{
    const fs::path db = dbPath;
    ::signal(SIGXFSZ, SIG_IGN);
    TIBBackupService backup;
    TIBRestoreService restore;
    TIBConfigService config;
    setUpService(backup);
    setUpService(restore);
    setUpService(config);
    const auto limit = [](rlim_t bytes) {
        rlimit r{};
        ::getrlimit(RLIMIT_FSIZE, &r);
        r.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &r);
    };
    const LogSink log = [&](const QString &line) {
        std::cout << "LOG " << line.toStdString() << std::endl;
        if (line == QStringLiteral("Rozpakowywanie...")) {
            // What the recovery must put back, beside the databases' directory.
            std::error_code error;
            fs::copy_file(db.string() + ".kopia", db.parent_path().parent_path() / "kopia-przed-rozpakowaniem",
                          error);
            limit(restoreSizeLimit);
        }
        if (line == QStringLiteral("Błąd rozpakowywania - odzyskiwanie z kopii.")) {
            limit(RLIM_INFINITY);
            std::error_code error;
            std::cout << "PARTIAL " << fs::file_size(db, error) << std::endl;
        }
    };
    try {
        runRepack({backup, restore, config}, QString::fromUtf8(dbPath), log);
        std::cout << "DONE" << std::endl;
    } catch (const std::exception &e) {
        std::cout << "ERROR " << e.what() << std::endl;
    }
    testdb::shutdownEngine();
    return 0;
}

std::string runSelf(const std::vector<std::string> &args)
{
    return testchild::outputOf(testchild::self(args));
}

TEST_F(RepackRunTest, RestoreFailingHalfWayBringsTheOriginalBackOverThePartialFile)
{
    const fs::path db = m_dbDir / "analizy.gdb";
    testdb::create(db.string(), 30000, 8192, 200);
    const testdb::Contents before = testdb::read(db.string());
    const std::string bytes = readBytes(db);
    ASSERT_GT(bytes.size(), 2 * restoreSizeLimit);

    const std::string out = runSelf({childFlag, db.string()});

    EXPECT_NE(out.find("LOG Rozpakowywanie...\nLOG Błąd rozpakowywania - odzyskiwanie z kopii.\nPARTIAL "),
              std::string::npos)
        << out;
    // The log ends as designed, with the closing line after the recovery.
    EXPECT_NE(out.find("LOG Przywrócono bazę z kopii bezpieczeństwa.\nLOG Koniec.\nERROR "),
              std::string::npos)
        << out;
    // The restore had begun to write the database when it failed.
    const auto partial = out.find("PARTIAL ");
    ASSERT_NE(partial, std::string::npos) << out;
    EXPECT_GT(std::stoll(out.substr(partial + 8)), 0) << out;
    EXPECT_NE(out.find("\nERROR "), std::string::npos) << out;
    EXPECT_NE(out.find("File too large"), std::string::npos) << out;
    // The safety copy put back byte for byte (its header aside, which taking
    // the database out of use and back rewrites), then removed.
    EXPECT_TRUE(sameBytes(afterHeader(db, 8192), afterHeader(m_root / "kopia-przed-rozpakowaniem", 8192)));
    EXPECT_EQ(testdb::read(db.string()), before);
    EXPECT_TRUE(online(db));
    // Nothing of the copy back, nor the safety copy, is left beside the database.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dbDir), fs::directory_iterator()), 1);
}

TEST_F(RepackRunTest, PathWithBlanksAndPolishLettersWorksInEveryStep)
{
    const fs::path dir = m_dbDir / "Księgowość 2024";
    fs::create_directories(dir);
    const fs::path db = dir / "żółta baza.gdb";
    // CREATE DATABASE takes no such name through SQL; the file does not care where it lies.
    testdb::create((m_dbDir / "nowa.gdb").string(), 500);
    fs::rename(m_dbDir / "nowa.gdb", db);
    const testdb::Contents before = testdb::read(db.string());
    auto library = recordingLibrary();
    ClientLibraryOverride installed(library);

    run(q(db));

    ASSERT_EQ(m_log.size(), 8) << logText();
    EXPECT_TRUE(backupLine(m_log[2], QStringLiteral("żółta baza.fbk"))) << logText();
    EXPECT_EQ(testdb::read(db.string()), before);
    EXPECT_EQ(testdb::pageSize(db.string()), 4096);
    EXPECT_FALSE(fs::exists(dir / "żółta baza.gdb.kopia"));
    // The shutdown, the backup and the restore.
    const auto starts = library->callsOf(Kind::Start);
    ASSERT_EQ(starts.size(), 3u);
    for (const auto &start : starts) {
        EXPECT_TRUE(start.bytes.contains(QByteArray(db.c_str()))) << start.bytes.toHex().toStdString();
        EXPECT_FALSE(start.bytes.contains('"'));
    }
}

} // namespace

int main(int argc, char **argv)
{
    // As the program does: file names in one encoding for Qt and Firebird alike.
    ServerText::adoptProcessLocale();
    if (argc == 3 && std::strcmp(argv[1], childFlag) == 0)
        return runChild(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    testdb::shutdownEngine();
    return result;
}
