/*
 * Tests how the program keeps a database password from leaking: guardProcessSecrets turns off core
 * files and dumpability and removes ISC_PASSWORD from the environment, privateFileRefusal rejects
 * a password file that is not private, serviceSettingsFor warns about a settings file with a
 * password others may read, and the built program is checked through /proc and by its answer to a
 * readable password file. The in-process guard runs in a forked child, since its changes to the
 * process cannot be undone.
 */
#include "Secrets.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "ServerSettings.h"
#include "ServiceSetup.h"
#include "TestText.h"

namespace fs = std::filesystem;

namespace {

using testtext::readBytes;

// In a child, since it changes the process for good: no core file, not
// dumpable, and ISC_PASSWORD gone from the environment and wiped from its
// bytes, while the credentials still have it.
TEST(SecretsTest, GuardingTheProcessLeavesNoCoreAndNoPasswordInTheEnvironment)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The limit is raised first, so a zero afterwards can only come from the guard.
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        ::setrlimit(RLIMIT_CORE, &unlimited);
        ::setenv("ISC_PASSWORD", "tajne-haslo", 1);
        // Kept before the guard, so that the check below sees whether the environment's own bytes
        // were overwritten, not only unset.
        const char *bytes = std::getenv("ISC_PASSWORD");
        guardProcessSecrets();
        rlimit core{};
        ::getrlimit(RLIMIT_CORE, &core);
        // Each check sets its own bit, so the single exit status tells which of them failed, as
        // the parent's message lists.
        int failures = 0;
        failures |= core.rlim_cur != 0 || core.rlim_max != 0 ? 1 : 0;
        failures |= ::prctl(PR_GET_DUMPABLE) != 0 ? 2 : 0;
        failures |= std::getenv("ISC_PASSWORD") ? 4 : 0;
        failures |= std::strlen(bytes) != 0 ? 8 : 0;
        failures |= credentialsFromEnvironment().password != QStringLiteral("tajne-haslo") ? 16 : 0;
        ::_exit(failures);
    }
    int status = 0;
    // The child must have exited normally; a crash there shows as WIFEXITED being false.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1 core limit, 2 dumpable, 4 environment, 8 bytes, 16 credentials";
}

// The program itself: a window started with ISC_PASSWORD shows it in
// neither its environment nor a core file when it crashes.
TEST(SecretsTest, TheProgramKeepsThePasswordOutOfItsEnvironmentAndOutOfACore)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // offscreen lets the window start without a display.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("ISC_PASSWORD"), QStringLiteral("tajne-haslo-okna"));
    program.setProcessEnvironment(env);
    program.setWorkingDirectory(dir.path());
    // A core file would be allowed but for the program's own guard.
    program.setChildProcessModifier([] {
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        ::setrlimit(RLIMIT_CORE, &unlimited);
    });
    program.start(QStringLiteral(NAPRAWA_EXECUTABLE), {});
    ASSERT_TRUE(program.waitForStarted());
    const std::string proc = "/proc/" + std::to_string(program.processId());
    // Its window is up once the process has more than one thread.
    for (int i = 0; i < 100 && readBytes(proc + "/status").find("Threads:\t1\n") != std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // The program's environment as the kernel shows it must not contain the password.
    EXPECT_EQ(readBytes(proc + "/environ").find("tajne-haslo-okna"), std::string::npos);
    // Both the soft and the hard core size in /proc limits must be 0.
    EXPECT_NE(readBytes(proc + "/limits").find("Max core file size        0                    0"),
              std::string::npos)
        << readBytes(proc + "/limits");
    ::kill(static_cast<pid_t>(program.processId()), SIGSEGV);
    // Under AddressSanitizer its own handler ends the program instead of the signal.
    ASSERT_TRUE(program.waitForFinished(10000));
    // rfind with position 0 tests whether a name starts with core.
    for (const auto &entry : fs::directory_iterator(dir.path().toStdString()))
        EXPECT_EQ(entry.path().filename().string().rfind("core", 0), std::string::npos) << entry.path();
}

TEST(SecretsTest, APasswordFileMustBeTheUsersOrRootsAndPrivate)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const struct {
        const char *name;
        mode_t mode;
        bool nobodys;
        const char *says; // nullptr: accepted
    } cases[] = {
        {"0600, own", 0600, false, nullptr},
        {"0400, own", 0400, false, nullptr},
        {"0644, own", 0644, false, "chmod 600"},
        {"0640, own", 0640, false, "prawa 0640"},
        {"0602, own: others may write it", 0602, false, "chmod 600"},
        {"0666, nobody's", 0666, true, "należy do użytkownika nobody"},
        {"0600, nobody's", 0600, true, "należy do użytkownika nobody"},
    };
    // Numbers only the cases that run, so each of them gets a fresh file.
    int i = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The two nobody cases need chown, which only root may do; other users print a note and go
        // on.
        if (c.nobodys && ::geteuid() != 0) {
            std::cout << "skipped: giving a file to nobody needs root\n";
            continue;
        }
        const QString path = dir.filePath(QStringLiteral("haslo%1").arg(i++));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("tajne\n");
        file.close();
        // The mode is set after the write, so the case's mode holds even when it forbids writing,
        // as 0400 does.
        ASSERT_EQ(::chmod(path.toLocal8Bit().constData(), c.mode), 0);
        if (c.nobodys) {
            ASSERT_EQ(::chown(path.toLocal8Bit().constData(), 65534, 65534), 0);
        }
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // The check gets the open descriptor along with the path.
        const QString refusal = privateFileRefusal(path, file.handle());
        if (!c.says) {
            EXPECT_TRUE(refusal.isEmpty()) << refusal.toStdString();
        } else {
            EXPECT_TRUE(refusal.contains(QString::fromUtf8(c.says))) << refusal.toStdString();
            EXPECT_TRUE(refusal.contains(path)) << refusal.toStdString();
            // No refusal may carry the file's contents.
            EXPECT_FALSE(refusal.contains(QStringLiteral("tajne")));
        }
    }
}

TEST(SecretsTest, ASettingsFileWithAPasswordOthersMayReadGetsAWarning)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // serviceSettingsFor gets the directory with its trailing slash, and mevix.ini is written
    // there.
    const QString exeDir = dir.path() + QLatin1Char('/');
    const QString ini = exeDir + QStringLiteral("mevix.ini");
    const struct {
        const char *name;
        QByteArray text;
        mode_t mode;
        bool warned;
    } cases[] = {
        {"a password, 0644", "[database]\npassword=tajne\n", 0644, true},
        {"a password, 0640", "[database]\npassword=tajne\n", 0640, true},
        {"a password, 0600", "[database]\npassword=tajne\n", 0600, false},
        {"no password, 0644", "[database]\nserver=localhost\n", 0644, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QFile file(ini);
        // Truncate makes each case overwrite the one file the cases share.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(c.text);
        file.close();
        ASSERT_EQ(::chmod(ini.toLocal8Bit().constData(), c.mode), 0);
        const QString warning = serviceSettingsFor(exeDir).warning;
        // A password readable by group or others, 0640 as much as 0644, is warned about; without a
        // password the mode does not matter.
        EXPECT_EQ(!warning.isEmpty(), c.warned) << warning.toStdString();
        if (c.warned) {
            EXPECT_TRUE(warning.contains(ini)) << warning.toStdString();
            EXPECT_FALSE(warning.contains(QStringLiteral("tajne")));
        }
    }
}

// The command line refuses a password file others may read before it logs in anywhere.
TEST(SecretsTest, TheCommandLineRefusesAPasswordFileOthersMayRead)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString passwordFile = dir.filePath(QStringLiteral("haslo"));
    QFile file(passwordFile);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("tajne-z-pliku\n");
    file.close();
    ASSERT_EQ(::chmod(passwordFile.toLocal8Bit().constData(), 0644), 0);

    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(NAPRAWA_EXECUTABLE),
                  {QStringLiteral("--repair"), QStringLiteral("--password-file"), passwordFile,
                   dir.filePath(QStringLiteral("baza.fdb"))});
    ASSERT_TRUE(program.waitForFinished(60000));
    const QString err = QString::fromLocal8Bit(program.readAllStandardError());
    EXPECT_EQ(program.exitCode(), 1) << err.toStdString(); // as a password file that cannot be read
    EXPECT_TRUE(err.contains(QStringLiteral("chmod 600 ") + passwordFile)) << err.toStdString();
    EXPECT_FALSE(err.contains(QStringLiteral("tajne-z-pliku")));
    EXPECT_TRUE(program.readAllStandardOutput().isEmpty());
}

} // namespace
