// Root's command-line run on a database of another user's, as cron or a
// systemd service without User= would start it.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// The user and group id given to the file and the directory that root does not own in the cases
// below.
constexpr uid_t nobodyId = 65534;

// In a network namespace of its own with no listener at all: no server can
// take the run, whatever listens on this machine.
TEST(RootRunTest, RootsRunOnAnotherUsersDatabaseIsRefusedWithTheWayToRunIt)
{
    // chown to another user and unshare -n both need root, so the test is skipped otherwise.
    if (::geteuid() != 0)
        GTEST_SKIP() << "a database of another user's and a network namespace need root";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const fs::path base(dir.path().toStdString());
    ::chmod(base.c_str(), 0755);
    const struct {
        const char *name;
        fs::path db;
        const char *says;
        const char *owner;
    } cases[] = {
        {"nobody's file", base / "bazy" / "analizy.gdb", "należy do użytkownika nobody", "nobody"},
        {"root's file in nobody's directory", base / "nobodego" / "analizy.gdb", "może pisać użytkownik nobody",
         "nobody"},
    };
    fs::create_directory(base / "bazy");
    fs::create_directory(base / "nobodego");
    ASSERT_EQ(::chown((base / "nobodego").c_str(), nobodyId, nobodyId), 0);
    // Each temporary stream writes and closes at the end of its statement; the contents are no
    // real database, and the expected answer is the refusal, not a read error.
    std::ofstream(cases[0].db) << "baza";
    ASSERT_EQ(::chown(cases[0].db.c_str(), nobodyId, nobodyId), 0);
    std::ofstream(cases[1].db) << "baza";

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = fs::last_write_time(c.db);
        for (const char *action : {"--repair", "--repack"}) {
            SCOPED_TRACE(action);
            QProcess program;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            // A configuration directory inside the temporary one keeps the user's own settings out
            // of the run.
            env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
            program.setProcessEnvironment(env);
            program.start(QStringLiteral("unshare"),
                          {QStringLiteral("-n"), QStringLiteral("--"), QStringLiteral(NAPRAWA_EXECUTABLE),
                           QString::fromLatin1(action), QString::fromStdString(c.db.string())});
            ASSERT_TRUE(program.waitForFinished(60000));
            const QString err = QString::fromLocal8Bit(program.readAllStandardError());
            // Exit code 2 for the refusal, and every hint below must be in its standard error.
            EXPECT_EQ(program.exitCode(), 2) << err.toStdString();
            const QString owner = QString::fromLatin1(c.owner);
            for (const QString &part : {QString::fromUtf8(c.says), QStringLiteral("runuser -u ") + owner,
                                        QStringLiteral("User=") + owner, QStringLiteral("--server localhost")})
                EXPECT_TRUE(err.contains(part)) << err.toStdString();
        }
        // After both actions the file is untouched and its directory holds nothing but it: no
        // backup or work file was left behind.
        EXPECT_EQ(fs::last_write_time(c.db), before);
        EXPECT_EQ(std::distance(fs::directory_iterator(c.db.parent_path()), fs::directory_iterator()), 1);
    }
}

} // namespace
