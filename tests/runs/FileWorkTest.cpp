/*
 * Tests the file helpers: measuring a database file and turning each failure into an EInOutError
 * text, finding the temporary directory, checking that a path names a file, copying a file into
 * place through a DatabaseDirectory without following links or replacing anything, carrying owner,
 * mode, extended attributes and the access list between descriptors, and reading the shutdown mode
 * from a header page. Each test works in a directory of its own under /tmp, which the fixture
 * creates before the test and deletes after it. Tests that change process-wide state, such as
 * resource limits, TMPDIR or the user of a forked child, put it back before they return.
 */
#include "FileWork.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "DatabaseDirectory.h"
#include "DatabaseFile.h"
#include "InOutError.h"
#include "RepackNames.h"
#include "TestDatabase.h"
#include "TestText.h"

namespace fs = std::filesystem;

namespace {

using testtext::q;
using testtext::readBytes;

void writeBytes(const fs::path &path, const std::string &bytes)
{
    // Binary mode keeps every byte as given, and an existing file is truncated first; the
    // temporary stream closes, and so flushes, at the end of the statement.
    std::ofstream(path, std::ios::binary) << bytes;
}

// A varied pattern, larger than one read/write buffer.
std::string pattern(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    return bytes;
}

// Fixture giving every test a fresh directory of its own; SetUp must succeed before any test body
// touches m_dir.
class FileWorkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X's in place with a unique suffix and creates the directory.
        char name[] = "/tmp/filework-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        m_dir = name;
    }
    void TearDown() override
    {
        std::error_code ignored;
        // Errors are ignored, so an entry that cannot be removed does not also fail the teardown.
        fs::remove_all(m_dir, ignored);
    }
    size_t entries() const
    {
        // Counts only the direct entries of the directory; the copy tests use it to show that no
        // temporary name is left behind.
        return static_cast<size_t>(std::distance(fs::directory_iterator(m_dir), fs::directory_iterator()));
    }

    fs::path m_dir;
};

TEST_F(FileWorkTest, SparseFileOfFourGibibytesIsMeasuredAndWrittenWithItsFullSize)
{
    const fs::path file = m_dir / "duza.gdb";
    {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        // The new length of 2^32 allocates no data, yet the size is one more than the largest
        // 32-bit unsigned value, so a 32-bit size would wrap it to zero.
        ASSERT_EQ(::ftruncate(fd, 4294967296), 0);
        ::close(fd);
    }
    const std::int64_t size = FileSizeInBytes(q(file));
    EXPECT_EQ(size, 4294967296);
    EXPECT_EQ(sizeLine(size), QStringLiteral("Rozmiar pliku 4294 967 296 bajtów"));
}

TEST_F(FileWorkTest, SizeOfAnOrdinaryFile)
{
    writeBytes(m_dir / "a.gdb", std::string(12, 'x'));
    EXPECT_EQ(FileSizeInBytes(q(m_dir / "a.gdb")), 12);
    EXPECT_EQ(sizeLine(FileSizeInBytes(q(m_dir / "a.gdb"))), QStringLiteral("Rozmiar pliku   12 bajtów"));
}

TEST_F(FileWorkTest, SizeFailuresCarryTheirTexts)
{
    writeBytes(m_dir / "plik", "x");
    fs::create_directories(m_dir / "katalog");
    // A 300-character component exceeds the 255-byte name limit of common Linux file systems,
    // which gives ENAMETOOLONG.
    const QString tooLong = q(m_dir / std::string(300, 'a'));
    const QString missingDir = q(m_dir / "brak" / "analizy.gdb");
    // A name placed under a regular file makes the kernel report ENOTDIR.
    const QString underFile = q(m_dir / "plik" / "analizy.gdb");

    // One row per failure: the path asked about, the errno the exception must carry, and its exact
    // message.
    const struct {
        QString path;
        int error;
        QString text;
    } cases[] = {
        {q(m_dir / "analizy.gdb"), ENOENT, QStringLiteral("The specified file was not found")},
        {missingDir, ENOENT, QStringLiteral("Invalid file name - ") + missingDir},
        {underFile, ENOTDIR, QStringLiteral("Invalid file name - ") + underFile},
        {tooLong, ENAMETOOLONG, QStringLiteral("Invalid file name - ") + tooLong},
        {q(m_dir / "katalog"), EISDIR, QStringLiteral("File access denied")},
        {QString(), ENOENT, QStringLiteral("Invalid file name - ")},
    };
    // A missing file in an existing directory and a missing directory both give ENOENT but
    // different texts; the empty path gets the invalid-name text with nothing after it.
    for (const auto &c : cases) {
        try {
            FileSizeInBytes(c.path);
            // Reached only when no exception was thrown; any other exception type escapes and
            // fails the test.
            ADD_FAILURE() << "no error for " << c.path.toStdString();
        } catch (const EInOutError &e) {
            EXPECT_EQ(e.ErrorCode(), c.error) << c.path.toStdString();
            EXPECT_EQ(e.message(), c.text) << c.path.toStdString();
        }
    }
}

// Root may write any file whatever its mode, but not an immutable one.
TEST_F(FileWorkTest, SizeOfAFileThatMayNotBeWrittenIsRefused)
{
    const fs::path file = m_dir / "a.gdb";
    writeBytes(file, "x");
    // The mode alone stops only users other than root; for root, the immutable flag below is what
    // forbids writing.
    fs::permissions(file, fs::perms::owner_read);
    const int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    // For root, this reads the inode flags, adds the immutable bit and writes them back, with the
    // comma operator doing the OR before the second ioctl; any failure leaves immutable false.
    const bool immutable = ::geteuid() == 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                           (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    // Root without the immutable flag may write the file, so the refusal cannot be tested.
    if (::geteuid() == 0 && !immutable) {
        ::close(fd);
        GTEST_SKIP() << "root may write this file";
    }
    std::optional<QString> text;
    try {
        FileSizeInBytes(q(file));
    } catch (const EInOutError &e) {
        text = e.message();
    }
    // The flag is cleared through the descriptor before it is closed, otherwise TearDown could not
    // delete the file.
    if (immutable) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    ::close(fd);
    // When no exception came, the optional stays empty and compares unequal to the text.
    EXPECT_EQ(text, QStringLiteral("File access denied"));
}

TEST_F(FileWorkTest, SizeWithoutAFreeFileHandle)
{
    writeBytes(m_dir / "a.gdb", "x");
    // open returns the lowest free descriptor number, and closing it leaves that number free
    // again.
    const int lowest = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit tight = old;
    // With the soft limit equal to that number, any new descriptor would need a number at or above
    // the limit: if 0 to 2 are open, lowest is 3, the limit becomes 3, and the next open fails
    // with EMFILE.
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::optional<QString> text;
    try {
        FileSizeInBytes(q(m_dir / "a.gdb"));
    } catch (const EInOutError &e) {
        text = e.message();
    }
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(text, QStringLiteral("Too many open files"));
}

TEST_F(FileWorkTest, TempDirectoryComesFromTmpdirAndEndsInASlash)
{
    // TMPDIR is saved here and restored after the loop, so later tests see the environment
    // unchanged.
    const char *old = std::getenv("TMPDIR");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    const struct {
        const char *tmpdir;
        const char *expected;
    } cases[] = {{"/var/tmp", "/var/tmp/"}, {"/var/tmp/", "/var/tmp/"}, {"", "/tmp/"}, {nullptr, "/tmp/"}};
    for (const auto &c : cases) {
        if (c.tmpdir)
            ::setenv("TMPDIR", c.tmpdir, 1);
        else
            ::unsetenv("TMPDIR");
        EXPECT_EQ(TempDirectory(), QString::fromUtf8(c.expected)) << (c.tmpdir ? c.tmpdir : "(unset)");
    }
    if (saved)
        ::setenv("TMPDIR", saved->c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

TEST_F(FileWorkTest, ExistenceMeansAFileThatIsNotADirectoryFollowingLinks)
{
    writeBytes(m_dir / "plik", "x");
    fs::create_directories(m_dir / "katalog");
    fs::create_symlink(m_dir / "plik", m_dir / "dowiazanie");
    // One link points at the file, the other at a name that does not exist.
    fs::create_symlink(m_dir / "brak", m_dir / "zerwane");
    EXPECT_TRUE(fileExists(q(m_dir / "plik")));
    EXPECT_TRUE(fileExists(q(m_dir / "dowiazanie")));
    // Links are followed, so a broken one counts as missing, and a directory is not a file.
    EXPECT_FALSE(fileExists(q(m_dir / "zerwane")));
    EXPECT_FALSE(fileExists(q(m_dir / "katalog")));
    EXPECT_FALSE(fileExists(q(m_dir / "brak")));
    EXPECT_FALSE(fileExists(QString()));
}

// Opens m_dir as a DatabaseDirectory and prints the system error if that fails.
DatabaseDirectory openDirectory(const fs::path &dir)
{
    std::error_code error;
    auto opened = DatabaseDirectory::open(q(dir), error);
    EXPECT_TRUE(opened) << error.message();
    return std::move(*opened);
}

Fd openRead(const fs::path &path)
{
    // O_CLOEXEC keeps the descriptor out of any program a child executes.
    return Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

TEST_F(FileWorkTest, CopyIntoPlaceHasEveryByteAndLeavesNoOtherName)
{
    // A little over 3 MiB and odd in length, so it is no multiple of a power-of-two buffer and the
    // last chunk is partial.
    const std::string bytes = pattern(3 * 1024 * 1024 + 17);
    writeBytes(m_dir / "a.gdb.kopia", bytes);
    const DatabaseDirectory dir = openDirectory(m_dir);
    const Fd from = openRead(m_dir / "a.gdb.kopia");
    Fd made;

    // A falsy error code means success; made receives a descriptor of the new file, and
    // ".a.gdb.tmp" is the name passed for building it.
    ASSERT_FALSE(copyIntoPlace(dir, from.get(), QStringLiteral("a.gdb"), QStringLiteral(".a.gdb.tmp"), made));
    EXPECT_TRUE(made.valid());
    EXPECT_TRUE(readBytes(m_dir / "a.gdb") == bytes);
    EXPECT_TRUE(readBytes(m_dir / "a.gdb.kopia") == bytes);
    // Two entries, the source and the copy, show that the temporary name is gone.
    EXPECT_EQ(entries(), 2u);
    struct stat st {};
    ASSERT_EQ(::stat((m_dir / "a.gdb").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(FileWorkTest, CopyIntoPlaceNeverReplacesAFileStandingThere)
{
    writeBytes(m_dir / "a.gdb.kopia", pattern(1000));
    writeBytes(m_dir / "a.gdb", "bez zmian");
    const DatabaseDirectory dir = openDirectory(m_dir);
    const Fd from = openRead(m_dir / "a.gdb.kopia");
    Fd made;

    // The file already standing there makes the call fail with file_exists; made stays invalid,
    // its contents stay untouched and no temporary name remains.
    EXPECT_EQ(copyIntoPlace(dir, from.get(), QStringLiteral("a.gdb"), QStringLiteral(".a.gdb.tmp"), made),
              std::errc::file_exists);
    EXPECT_FALSE(made.valid());
    EXPECT_EQ(readBytes(m_dir / "a.gdb"), "bez zmian");
    EXPECT_EQ(entries(), 2u);
}

// Across file systems the kernel's copy is refused and plain reads and writes take over.
TEST_F(FileWorkTest, CopyAcrossFileSystems)
{
    struct stat shm {
    }, here{};
    // The test needs /dev/shm on a device other than the test directory's, as st_dev shows;
    // otherwise it skips.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(m_dir.c_str(), &here) != 0 || shm.st_dev == here.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    const std::string bytes = pattern(2 * 1024 * 1024 + 5);
    writeBytes(m_dir / "a.gdb", bytes);
    // The process id keeps concurrent runs apart, and O_EXCL below refuses a leftover file of the
    // same name.
    const fs::path target = fs::path("/dev/shm") / ("filework-" + std::to_string(::getpid()));
    const Fd from = openRead(m_dir / "a.gdb");
    const Fd to(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(to.valid());
    const std::error_code error = copyContents(from.get(), to.get());
    const std::string copy = readBytes(target);
    // The target is read and removed before any check, so /dev/shm is cleaned whatever the
    // outcome.
    fs::remove(target);
    EXPECT_FALSE(error) << error.message();
    EXPECT_TRUE(copy == bytes);
}

TEST_F(FileWorkTest, NothingIsOpenedOrRemovedThroughASymbolicLink)
{
    writeBytes(m_dir / "cel", "cudzy plik");
    fs::create_symlink(m_dir / "cel", m_dir / "a.gdb");
    const DatabaseDirectory dir = openDirectory(m_dir);

    // openFile does not follow a link in the name it is given and fails with ELOOP.
    EXPECT_FALSE(dir.openFile(QStringLiteral("a.gdb"), O_RDONLY).valid());
    EXPECT_EQ(errno, ELOOP);
    const auto target = dir.identityOf(QStringLiteral("cel"));
    ASSERT_TRUE(target);
    // The link's name is not the file it points to.
    EXPECT_EQ(dir.removeIf(QStringLiteral("a.gdb"), *target), std::errc::file_exists);
    // Neither the target's contents nor the link itself changed.
    EXPECT_EQ(readBytes(m_dir / "cel"), "cudzy plik");
    EXPECT_TRUE(fs::is_symlink(m_dir / "a.gdb"));
}

TEST_F(FileWorkTest, RightsAttributesAndTheAccessListTravelByDescriptor)
{
    writeBytes(m_dir / "a.gdb", pattern(1000));
    writeBytes(m_dir / "b.gdb", pattern(10));
    const Fd from = openRead(m_dir / "a.gdb");
    const std::string acl = testdb::accessListGranting(65534);
    // Both a user attribute and the access list must be settable on this file system, or the test
    // skips.
    if (::fsetxattr(from.get(), "user.naprawa", "x1", 2, 0) != 0 ||
        ::fsetxattr(from.get(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
        GTEST_SKIP() << "no extended attributes or ACLs here: " << std::strerror(errno);
    // metadataOf reads everything from the source descriptor and applyMetadata writes it to
    // another, never through a path.
    const auto metadata = metadataOf(from.get());
    ASSERT_TRUE(metadata);
    const Fd to = openRead(m_dir / "b.gdb");

    applyMetadata(to.get(), *metadata);

    char value[256] = {};
    // The returned length of 2 shows the attribute value arrived whole.
    ASSERT_EQ(::fgetxattr(to.get(), "user.naprawa", value, sizeof value), 2);
    EXPECT_EQ(std::string(value, 2), "x1");
    const ssize_t got = ::fgetxattr(to.get(), "system.posix_acl_access", value, sizeof value);
    ASSERT_GT(got, 0) << std::strerror(errno);
    EXPECT_EQ(std::string(value, static_cast<size_t>(got)), acl);
    struct stat st {};
    ASSERT_EQ(::fstat(to.get(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u); // the group bits show the ACL's mask
}

// Rights meant for another owner and group: a user who cannot give the
// file to them (root acting as `nobody` here) gives it none of them.
TEST_F(FileWorkTest, RightsMeantForAnOwnerTheFileCouldNotGetAreNotGiven)
{
    writeBytes(m_dir / "a.gdb", pattern(1000));
    writeBytes(m_dir / "b.gdb", pattern(10));
    const Fd from = openRead(m_dir / "a.gdb");
    const std::string acl = testdb::accessListGranting(4322);
    if (::fsetxattr(from.get(), "user.naprawa", "x1", 2, 0) != 0 ||
        ::fsetxattr(from.get(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
        GTEST_SKIP() << "no extended attributes or ACLs here: " << std::strerror(errno);
    auto metadata = metadataOf(from.get());
    ASSERT_TRUE(metadata);
    // The owner and group become ids that the user applying the metadata cannot give the file.
    metadata->owner = 4321;
    metadata->group = 5432;
    // Starting from 0600 means any group bit found afterwards came from the metadata.
    ASSERT_EQ(::chmod((m_dir / "b.gdb").c_str(), 0600), 0);
    const Fd to = openRead(m_dir / "b.gdb");

    if (::geteuid() == 0) {
        ASSERT_EQ(::chmod(m_dir.c_str(), 0755), 0);
        // The file is first handed to the unprivileged user, so that user owns the file it applies
        // metadata to.
        ASSERT_EQ(::fchown(to.get(), 65534, 65534), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Supplementary groups, group and user are dropped in this order, because after setuid
            // the process could no longer change its groups; exit code 2 marks a failed drop.
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(2);
            applyMetadata(to.get(), *metadata);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The child must have exited normally with 0, neither killed nor stopped by a failed drop.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
        // Without root this process already lacks the right to chown, so the call runs here.
        applyMetadata(to.get(), *metadata);
    }

    char value[256] = {};
    // Neither the attribute nor the access list arrived, and the owner did not change.
    EXPECT_LT(::fgetxattr(to.get(), "user.naprawa", value, sizeof value), 0);
    EXPECT_LT(::fgetxattr(to.get(), "system.posix_acl_access", value, sizeof value), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(to.get(), &st), 0);
    EXPECT_NE(st.st_uid, 4321u);
    EXPECT_EQ(st.st_mode & 07777, 0600u); // no group rights
}

TEST_F(FileWorkTest, CopiesAreReadableByNoOneOutsideTheSourcesGroup)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving files another owner needs root";
    writeBytes(m_dir / "a.gdb", pattern(1000));
    writeBytes(m_dir / "a.gdb.kopia", pattern(1000));
    // The database's owner, group and mode, with the last member left empty.
    const FileMetadata database{4321, 5432, 0660, {}};
    const Fd copy = openRead(m_dir / "a.gdb.kopia");

    // restrictToOwner gives the copy that owner, group and mode, which the checks below read back.
    restrictToOwner(copy.get(), database);

    struct stat st {};
    ASSERT_EQ(::fstat(copy.get(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 5432u);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
}

// Header pages written from the engine's layout, not by the product's reader:
// the page type at 0, the page size at 16, the ODS version at 18 (its high bit
// marks Firebird), the flags at 42.
struct HeaderCase {
    // The instance name, the raw flags word written at offset 42, and the shutdown mode expected
    // from it.
    const char *name;
    std::uint16_t flags;
    DatabaseHeader::Shutdown shutdown;
};

class HeaderTest : public FileWorkTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderTest, ShutdownModeIsReadFromTheFlags)
{
    std::string page(4096, '\0');
    page[0] = 1;
    page[16] = 0x00, page[17] = 0x10; // 4096
    // The version goes in low byte first, and the top bit of its high byte is the Firebird mark.
    page[18] = 0x0C, page[19] = char(0x80);
    // Flags are stored low byte first: for 0x1080, byte 42 gets 0x80 and byte 43 gets 0x10.
    page[42] = char(GetParam().flags & 0xff), page[43] = char(GetParam().flags >> 8);
    // The file holds two copies of the 4096-byte page just built.
    writeBytes(m_dir / "a.gdb", page + page);

    const auto header = readDatabaseHeader(q(m_dir / "a.gdb"));

    ASSERT_TRUE(header);
    EXPECT_TRUE(header->firebird);
    EXPECT_EQ(header->pageSize, 4096);
    EXPECT_EQ(header->shutdown(), GetParam().shutdown);
    // shutDown() must be true exactly when shutdown() is not None.
    EXPECT_EQ(header->shutDown(), GetParam().shutdown != DatabaseHeader::Shutdown::None);
}

// Single's flags are Multi's bit and Full's bit together; the last argument names each instance
// after its row.
INSTANTIATE_TEST_SUITE_P(
    Modes, HeaderTest,
    ::testing::Values(HeaderCase{"Online", 0x0000, DatabaseHeader::Shutdown::None},
                      // Other flags (forced writes, read-only) are not a shutdown.
                      HeaderCase{"OnlineWithOtherFlags", 0x0002 | 0x0200, DatabaseHeader::Shutdown::None},
                      HeaderCase{"Multi", 0x0080, DatabaseHeader::Shutdown::Multi},
                      HeaderCase{"Full", 0x1000, DatabaseHeader::Shutdown::Full},
                      HeaderCase{"Single", 0x1080, DatabaseHeader::Shutdown::Single}),
    [](const ::testing::TestParamInfo<HeaderCase> &c) { return std::string(c.param.name); });

} // namespace
