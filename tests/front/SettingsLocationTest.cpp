/*
 * Tests how `settingsFile` and `databaseFileSetting` choose a settings file, using real files in a
 * temporary directory. Each test points `XDG_CONFIG_HOME` or `HOME` at places inside that
 * directory through `EnvironmentVariable` and writes `mevix.ini` files with `writeFile`. It then
 * calls `settingsFile` with the executable's directory and an explicit system directory and
 * compares the path it returns. Parameterized suites cover the search order (beside the
 * executable, then the user's config home, then the system directory), how the variable is read,
 * and, as root, which owners and modes make a user's file be passed over. An empty path means no
 * file was found.
 */
#include "SettingsLocation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "TestText.h"
#include "ProfileReader.h"

namespace {

// Sets an environment variable (or removes it for nullopt) and puts the old
// value back on destruction.
class EnvironmentVariable final {
public:
    EnvironmentVariable(const char *name, const std::optional<QString> &value)
        : m_name(name)
        , m_old(qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt)
    {
        // An engaged but empty `QString` sets the variable to an empty value rather than removing
        // it; the "empty" `ConfigHomeCase` relies on this to differ from "unset".
        if (value)
            qputenv(name, value->toLocal8Bit());
        else
            qunsetenv(name);
    }
    ~EnvironmentVariable()
    {
        if (m_old)
            qputenv(m_name, *m_old);
        else
            qunsetenv(m_name);
    }
    // A copy would restore the old value a second time when it is destroyed.
    EnvironmentVariable(const EnvironmentVariable &) = delete;
    EnvironmentVariable &operator=(const EnvironmentVariable &) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; every caller here passes a
    // string literal.
    const char *m_name;
    std::optional<QByteArray> m_old;
};

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    // Parent directories are made first, and `&&` stops at the first failing step; a short write
    // also counts as failure. For example, `.../config/naprawa/mevix.ini` creates `config/naprawa`
    // before the file is opened.
    return QDir().mkpath(QFileInfo(path).path()) && file.open(QIODevice::WriteOnly) &&
           file.write(content) == content.size();
}

// Three places in one temporary directory: the executable's directory, the
// user's configuration home and the system directory.
class SettingsLocationTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_root.isValid()); }

    // Ends with a slash, so callers append `mevix.ini` directly; the other directories have none
    // and callers add `/mevix.ini`.
    QString exeDir() const { return m_root.path() + QStringLiteral("/bin/"); }
    QString configHome() const { return m_root.path() + QStringLiteral("/config"); }
    QString userFile() const { return configHome() + QStringLiteral("/naprawa/mevix.ini"); }
    QString systemDir() const { return m_root.path() + QStringLiteral("/etc/naprawa"); }

    // Each test gets a fresh tree, which is removed when the fixture is destroyed.
    QTemporaryDir m_root;
};

// Indexes the expected-path array in the test, so the order of these values must match that array.
enum Place { Beside, User, System, None };

struct OrderCase {
    const char *name;
    bool beside;            // a file beside the executable
    bool besideIsDirectory; // a directory named mevix.ini there instead
    bool user;
    bool system;
    Place expected;
};

void PrintTo(const OrderCase &c, std::ostream *os)
{
    *os << c.name;
}

class SettingsOrderTest : public SettingsLocationTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(SettingsOrderTest, GivesTheFirstPlaceThatHoldsTheFile)
{
    const OrderCase &c = GetParam();
    const EnvironmentVariable xdg("XDG_CONFIG_HOME", configHome());
    if (c.beside) {
        ASSERT_TRUE(writeFile(exeDir() + QStringLiteral("mevix.ini"), "[database]\n"));
    }
    if (c.besideIsDirectory) {
        ASSERT_TRUE(QDir().mkpath(exeDir() + QStringLiteral("mevix.ini")));
    }
    // Makes sure the executable's directory exists even in cases that put nothing beside it.
    ASSERT_TRUE(QDir().mkpath(exeDir()));
    if (c.user) {
        ASSERT_TRUE(writeFile(userFile(), "[database]\n"));
    }
    if (c.system) {
        ASSERT_TRUE(writeFile(systemDir() + QStringLiteral("/mevix.ini"), "[database]\n"));
    }

    // Built in `Place` order. For example, "nowhere" expects `None`, which is index 3, an empty
    // `QString`.
    const QString expected[] = {exeDir() + QStringLiteral("mevix.ini"), userFile(),
                                systemDir() + QStringLiteral("/mevix.ini"), QString()};
    // Passing `systemDir()` keeps the lookup out of the machine's real system directory.
    EXPECT_EQ(settingsFile(exeDir(), systemDir()), expected[c.expected]);
}

// Test names come from each case's name, so the names must be unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(
    Places, SettingsOrderTest,
    ::testing::Values(OrderCase{"nowhere", false, false, false, false, None},
                      OrderCase{"system_only", false, false, false, true, System},
                      OrderCase{"user_only", false, false, true, false, User},
                      OrderCase{"user_before_system", false, false, true, true, User},
                      OrderCase{"beside_before_system", true, false, false, true, Beside},
                      OrderCase{"beside_before_all", true, false, true, true, Beside},
                      OrderCase{"directory_beside_is_passed_over", false, true, true, true, User},
                      OrderCase{"only_a_directory_beside", false, true, false, false, None}),
    [](const ::testing::TestParamInfo<OrderCase> &param) { return std::string(param.param.name); });

struct ConfigHomeCase {
    const char *name;
    std::optional<QString> xdgConfigHome; // nullopt: not set
    bool underHome;                       // the file is found under $HOME/.config, else under the variable
};

void PrintTo(const ConfigHomeCase &c, std::ostream *os)
{
    *os << c.name;
}

class ConfigHomeTest : public SettingsLocationTest, public ::testing::WithParamInterface<ConfigHomeCase> {};

// Both $HOME/.config/naprawa and the variable's directory (taken relative to
// the current directory when relative) hold a file; which one counts shows
// how the variable was read.
TEST_P(ConfigHomeTest, UserDirectoryFollowsXdgConfigHome)
{
    const ConfigHomeCase &c = GetParam();
    const QString home = m_root.path() + QStringLiteral("/home");
    const QString work = m_root.path() + QStringLiteral("/work");
    ASSERT_TRUE(writeFile(home + QStringLiteral("/.config/naprawa/mevix.ini"), "[database]\n"));
    ASSERT_TRUE(writeFile(work + QStringLiteral("/xdg/naprawa/mevix.ini"), "[database]\n"));
    ASSERT_TRUE(QDir().mkpath(exeDir()));
    const QString previousDir = QDir::currentPath();
    // With the current directory at `work`, a relative value `xdg` would resolve to `work/xdg`,
    // which holds a file. Getting the `HOME` file back therefore shows the relative value was not
    // used.
    ASSERT_TRUE(QDir::setCurrent(work));

    const EnvironmentVariable homeVariable("HOME", home);
    std::optional<QString> value = c.xdgConfigHome;
    if (value)
        value->replace(QStringLiteral("<work>"), work);
    const EnvironmentVariable xdg("XDG_CONFIG_HOME", value);
    const QString found = settingsFile(exeDir(), systemDir());
    // The current directory is restored before the expectation, so later tests start from where
    // this one began.
    QDir::setCurrent(previousDir);

    EXPECT_EQ(found, c.underHome ? home + QStringLiteral("/.config/naprawa/mevix.ini")
                                 : work + QStringLiteral("/xdg/naprawa/mevix.ini"));
}

INSTANTIATE_TEST_SUITE_P(Variable, ConfigHomeTest,
                         ::testing::Values(ConfigHomeCase{"unset", std::nullopt, true},
                                           ConfigHomeCase{"empty", QString(), true},
                                           ConfigHomeCase{"relative_is_ignored", QStringLiteral("xdg"), true},
                                           ConfigHomeCase{"absolute", QStringLiteral("<work>/xdg"), false}),
                         [](const ::testing::TestParamInfo<ConfigHomeCase> &param) {
                             return std::string(param.param.name);
                         });

// As root (su or sudo keeping HOME or XDG_CONFIG_HOME): a user's file that
// another user could change, through it or any directory above it, is
// passed over with a warning, and the system's file counts; the database
// setting and the server settings read the same one. A directory others may
// write that is sticky (as /tmp) and root's is no way in.
struct RootCase {
    const char *name;
    uid_t dirOwner;
    mode_t dirMode;
    uid_t fileOwner;
    mode_t fileMode;
    bool passedOver;
};

void PrintTo(const RootCase &c, std::ostream *os)
{
    *os << c.name;
}

class RootSettingsTest : public SettingsLocationTest, public ::testing::WithParamInterface<RootCase> {};

TEST_P(RootSettingsTest, AFileAnotherUserCouldChangeIsPassedOver)
{
    // Changing a file's owner to another user needs root, so the whole suite is skipped otherwise.
    if (::geteuid() != 0)
        GTEST_SKIP() << "files of another user's need root to make, and only root's runs check them";
    const RootCase &c = GetParam();
    // Any nonzero owner in a case is mapped to this uid.
    constexpr uid_t nobody = 65534;
    const EnvironmentVariable xdg("XDG_CONFIG_HOME", configHome());
    ASSERT_TRUE(QDir().mkpath(exeDir()));
    ASSERT_TRUE(writeFile(userFile(), "[database]\nfile=/srv/bazy/cudza.gdb\nserver=localhost/3051\n"));
    ASSERT_TRUE(writeFile(systemDir() + QStringLiteral("/mevix.ini"), "[database]\nfile=/srv/bazy/systemu.gdb\n"));
    const QByteArray dir = QFile::encodeName(configHome() + QStringLiteral("/naprawa"));
    const QByteArray file = QFile::encodeName(userFile());
    // Only the directory directly holding the file is changed; the directories above it stay as
    // created by root.
    ASSERT_EQ(::chown(dir.constData(), c.dirOwner == 0 ? 0 : nobody, c.dirOwner == 0 ? 0 : nobody), 0);
    ASSERT_EQ(::chmod(dir.constData(), c.dirMode), 0);
    ASSERT_EQ(::chown(file.constData(), c.fileOwner == 0 ? 0 : nobody, c.fileOwner == 0 ? 0 : nobody), 0);
    ASSERT_EQ(::chmod(file.constData(), c.fileMode), 0);

    QString warning;
    const QString found = settingsFile(exeDir(), systemDir(), &warning);

    if (c.passedOver) {
        EXPECT_EQ(found, systemDir() + QStringLiteral("/mevix.ini"));
        // The warning must name the exact user file that was passed over.
        EXPECT_TRUE(warning.contains(QStringLiteral("pominął plik ustawień ") + userFile())) << warning.toStdString();
    } else {
        EXPECT_EQ(found, userFile());
        // An accepted file must leave the warning untouched.
        EXPECT_TRUE(warning.isEmpty()) << warning.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Owners, RootSettingsTest,
    ::testing::Values(RootCase{"AnotherUsersDirectory", 1, 0755, 0, 0644, true},
                      RootCase{"AnotherUsersFile", 0, 0755, 1, 0644, true},
                      RootCase{"AFileOthersMayWrite", 0, 0755, 0, 0666, true},
                      RootCase{"ADirectoryOthersMayWrite", 0, 0777, 0, 0644, true},
                      RootCase{"RootsAlone", 0, 0755, 0, 0644, false},
                      RootCase{"RootsInAStickyDirectory", 0, 01777, 0, 0644, false}),
    [](const ::testing::TestParamInfo<RootCase> &param) { return std::string(param.param.name); });

// The start-up setting reads the file that the lookup finds; the default
// path stays relative to the executable.
TEST_F(SettingsLocationTest, DatabaseFileSettingReadsTheUserFile)
{
    const EnvironmentVariable xdg("XDG_CONFIG_HOME", configHome());
    ASSERT_TRUE(QDir().mkpath(exeDir()));
    // With no file anywhere, the default is relative to the executable's directory: `exeDir()`
    // plus `baza/analizy.gdb`.
    EXPECT_EQ(databaseFileSetting(exeDir()), exeDir() + QStringLiteral("baza/analizy.gdb"));

    ASSERT_TRUE(writeFile(userFile(), "[database]\nfile=/srv/bazy/użytkownika.gdb\n"));
    EXPECT_EQ(databaseFileSetting(exeDir()), QStringLiteral("/srv/bazy/użytkownika.gdb"));

    ASSERT_TRUE(writeFile(exeDir() + QStringLiteral("mevix.ini"), "[database]\nfile=/srv/bazy/obok.gdb\n"));
    // A file beside the executable now exists alongside the user's file and takes precedence, as
    // in the search order above.
    EXPECT_EQ(databaseFileSetting(exeDir()), QStringLiteral("/srv/bazy/obok.gdb"));
}

} // namespace
