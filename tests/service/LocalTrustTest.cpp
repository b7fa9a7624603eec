/*
 * Checks which local users and groups root trusts with the engine's lock directory, and that root
 * refuses any other directory. The fixture skips unless run as root and gives each test a fresh
 * temporary directory. A table of cases builds directories with different owners, modes and link
 * types and checks what lockDirectoryRefusal says about each. Another test points FIREBIRD_LOCK at
 * a directory of nobody's and checks that Attach refuses it before touching a linked file. The
 * last test adds nobody as trusted, so it must run after the tests that expect nobody to be
 * refused.
 */
#include "LocalTrust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "ClientLibrary.h"
#include "Errors.h"
#include "FakeClientLibrary.h"
#include "Services.h"
#include "TestText.h"

namespace fs = std::filesystem;

namespace {

// The tests use this as the uid of the user "nobody"; the last test relies on that account having
// this id.
constexpr uid_t nobodyId = 65534;

using testtext::q;

class LockDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Giving files to another user with chown or lchown needs root.
        if (::geteuid() != 0)
            GTEST_SKIP() << "a directory of another user's needs root to set up, and only root's runs check it";
        ASSERT_TRUE(m_tmp.isValid());
        m_root = fs::path(m_tmp.path().toStdString());
    }

    QTemporaryDir m_tmp;
    fs::path m_root;
};

TEST_F(LockDirectoryTest, RootUsesOnlyARealDirectoryOfAServerUserThatNoOneElseMayWrite)
{
    const struct {
        const char *name;
        std::function<void(const fs::path &)> make;
        const char *says; // nullptr: accepted
    } cases[] = {
        {"root's, 0755", [](const fs::path &d) { fs::create_directory(d); }, nullptr},
        {"missing: made as root's", [](const fs::path &) {}, nullptr},
        {"root's, group root may write",
         [](const fs::path &d) {
             fs::create_directory(d);
             ::chmod(d.c_str(), 0770);
         },
         nullptr},
        {"nobody's",
         [](const fs::path &d) {
             fs::create_directory(d);
             // A directory of nobody's must be refused because nobody is not yet a trusted server
             // user.
             ASSERT_EQ(::chown(d.c_str(), nobodyId, nobodyId), 0);
         },
         "należy do użytkownika nobody"},
        {"root's, but anyone may write",
         [](const fs::path &d) {
             fs::create_directory(d);
             ::chmod(d.c_str(), 01777);
         },
         "mogą w nim pisać także inni"},
        {"root's, but nobody's group may write",
         [](const fs::path &d) {
             fs::create_directory(d);
             // The owner is root, but the group is nobody's and may write, so a group that isn't
             // trusted can write here.
             ASSERT_EQ(::chown(d.c_str(), 0, nobodyId), 0);
             ::chmod(d.c_str(), 0770);
         },
         "mogą w nim pisać także inni"},
        {"a link of nobody's to root's directory",
         [this](const fs::path &d) {
             fs::create_directory(m_root / "real");
             fs::create_directory_symlink(m_root / "real", d);
             // lchown changes the link itself, not its target, so only the link belongs to nobody.
             ASSERT_EQ(::lchown(d.c_str(), nobodyId, nobodyId), 0);
         },
         "jest dowiązaniem symbolicznym użytkownika nobody"},
    };
    int i = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own name (lock0, lock1, …), so no case sees another's leftovers.
        const fs::path dir = m_root / ("lock" + std::to_string(i++));
        c.make(dir);
        const QString refusal = lockDirectoryRefusal(q(dir));
        // Accepted cases include the missing directory, which the check is expected to create as a
        // real directory of root's.
        if (!c.says) {
            EXPECT_TRUE(refusal.isEmpty()) << refusal.toStdString();
            struct stat st {};
            ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_uid, 0u);
        } else {
            // A refusal must give its reason, the path and the FIREBIRD_LOCK variable.
            EXPECT_TRUE(refusal.contains(QString::fromUtf8(c.says))) << refusal.toStdString();
            EXPECT_TRUE(refusal.contains(q(dir))) << refusal.toStdString();
            EXPECT_TRUE(refusal.contains(QStringLiteral("FIREBIRD_LOCK"))) << refusal.toStdString();
        }
    }
}

// Another user's lock directory with a link to a file only root may read:
// root's engine never loads, so the file keeps its owner and mode.
TEST_F(LockDirectoryTest, RootsEngineNeverStartsInAnotherUsersLockDirectory)
{
    const fs::path lock = m_root / "lock";
    const fs::path secret = m_root / "secret";
    std::ofstream(secret) << "root only";
    ::chmod(secret.c_str(), 0600);
    fs::create_directory(lock);
    fs::create_symlink(secret, lock / "fb_init");
    ASSERT_EQ(::lchown((lock / "fb_init").c_str(), nobodyId, nobodyId), 0);
    // Both the link fb_init and its directory belong to nobody, while the link's target is root's
    // file.
    ASSERT_EQ(::chown(lock.c_str(), nobodyId, nobodyId), 0);
    const QByteArray oldLock = qgetenv("FIREBIRD_LOCK");
    qputenv("FIREBIRD_LOCK", QByteArray(lock.c_str()));
    // Uses the real client library rather than the fake one, so Attach goes through the actual
    // engine start.
    ClientLibraryOverride real{makeFbClientLibrary(defaultClientLibraryFile())};

    TIBValidationService service;
    service.setParams({QStringLiteral("user_name=SYSDBA"), QStringLiteral("password=x")});
    try {
        service.Attach();
        ADD_FAILURE() << "the engine attached";
    } catch (const EIBClientError &e) {
        EXPECT_EQ(e.number(), ClientError::UnsafeLockDirectory);
        EXPECT_TRUE(e.message().contains(QStringLiteral("należy do użytkownika nobody"))) << e.what();
    }
    // Restores the variable so that later tests see the old lock directory.
    qputenv("FIREBIRD_LOCK", oldLock);

    struct stat st {};
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    // Masking with 07777 keeps the permission and special bits; an unchanged 0600 owned by root
    // shows nothing followed the link.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(LocalTrustTest, RootAndTheAddedServerUsersAreTrustedAndNoOneElse)
{
    EXPECT_TRUE(isServerUser(0));
    EXPECT_TRUE(isServerGroup(0));
    EXPECT_FALSE(isServerUser(nobodyId));
    trustServerUser(QStringLiteral("nobody"));
    EXPECT_TRUE(isServerUser(nobodyId));
    EXPECT_EQ(userName(0), QStringLiteral("root"));
    // A uid that is expected to have no account falls back to its decimal digits.
    EXPECT_EQ(userName(54321), QStringLiteral("54321"));
}

} // namespace
