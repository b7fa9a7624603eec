#include "FileWork.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "InOutError.h"
#include "RepackNames.h"

namespace fs = std::filesystem;

namespace {

QString q(const fs::path &path)
{
    return QString::fromStdString(path.string());
}

std::string readBytes(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const fs::path &path, const std::string &bytes)
{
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

class FileWorkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/filework-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        m_dir = name;
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }
    size_t entries() const
    {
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
    const QString tooLong = q(m_dir / std::string(300, 'a'));
    const QString missingDir = q(m_dir / "brak" / "analizy.gdb");
    const QString underFile = q(m_dir / "plik" / "analizy.gdb");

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
    for (const auto &c : cases) {
        try {
            FileSizeInBytes(c.path);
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
    fs::permissions(file, fs::perms::owner_read);
    const int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    const bool immutable = ::geteuid() == 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                           (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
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
    if (immutable) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    ::close(fd);
    EXPECT_EQ(text, QStringLiteral("File access denied"));
}

TEST_F(FileWorkTest, SizeWithoutAFreeFileHandle)
{
    writeBytes(m_dir / "a.gdb", "x");
    const int lowest = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit tight = old;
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
    fs::create_symlink(m_dir / "brak", m_dir / "zerwane");
    EXPECT_TRUE(fileExists(q(m_dir / "plik")));
    EXPECT_TRUE(fileExists(q(m_dir / "dowiazanie")));
    EXPECT_FALSE(fileExists(q(m_dir / "zerwane")));
    EXPECT_FALSE(fileExists(q(m_dir / "katalog")));
    EXPECT_FALSE(fileExists(q(m_dir / "brak")));
    EXPECT_FALSE(fileExists(QString()));
}

TEST_F(FileWorkTest, ExclusiveCopyNeverOverwrites)
{
    writeBytes(m_dir / "a.gdb", pattern(100));
    writeBytes(m_dir / "a.gdb.kopia", "stara kopia");
    const auto access = fileAccessOf(q(m_dir / "a.gdb"));
    ASSERT_TRUE(access);

    EXPECT_EQ(copyFileExclusive(q(m_dir / "a.gdb"), q(m_dir / "a.gdb.kopia"), *access),
              std::errc::file_exists);
    EXPECT_EQ(readBytes(m_dir / "a.gdb.kopia"), "stara kopia");
}

TEST_F(FileWorkTest, ExclusiveCopyHasEveryByteAndTheSourcesRights)
{
    const std::string bytes = pattern(3 * 1024 * 1024 + 17);
    writeBytes(m_dir / "a.gdb", bytes);
    ASSERT_EQ(::chmod((m_dir / "a.gdb").c_str(), 0640), 0);
    const auto access = fileAccessOf(q(m_dir / "a.gdb"));
    ASSERT_TRUE(access);

    ASSERT_FALSE(copyFileExclusive(q(m_dir / "a.gdb"), q(m_dir / "a.gdb.kopia"), *access));
    EXPECT_FALSE(syncToDisk(q(m_dir / "a.gdb.kopia")));
    EXPECT_EQ(syncToDisk(q(m_dir / "brak.kopia")), std::errc::no_such_file_or_directory);
    EXPECT_TRUE(readBytes(m_dir / "a.gdb.kopia") == bytes);
    struct stat st {};
    ASSERT_EQ(::stat((m_dir / "a.gdb.kopia").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Across file systems the kernel's copy is refused and plain reads and writes take over.
TEST_F(FileWorkTest, ExclusiveCopyAcrossFileSystems)
{
    struct stat shm {
    }, here{};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(m_dir.c_str(), &here) != 0 || shm.st_dev == here.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    const std::string bytes = pattern(2 * 1024 * 1024 + 5);
    writeBytes(m_dir / "a.gdb", bytes);
    const fs::path target = fs::path("/dev/shm") / ("filework-" + std::to_string(::getpid()));
    const auto access = fileAccessOf(q(m_dir / "a.gdb"));
    ASSERT_TRUE(access);
    const std::error_code error = copyFileExclusive(q(m_dir / "a.gdb"), q(target), *access);
    const std::string copy = readBytes(target);
    fs::remove(target);
    EXPECT_FALSE(error) << error.message();
    EXPECT_TRUE(copy == bytes);
}

TEST_F(FileWorkTest, FailedExclusiveCopyLeavesNoTarget)
{
    const FileAccess access{::geteuid(), ::getegid(), 0600};
    EXPECT_EQ(copyFileExclusive(q(m_dir / "brak.gdb"), q(m_dir / "brak.gdb.kopia"), access),
              std::errc::no_such_file_or_directory);
    EXPECT_EQ(entries(), 0u);
}

TEST_F(FileWorkTest, ReplacingCopyPutsTheWholeFileOverWhatStoodThere)
{
    const std::string bytes = pattern(1024 * 1024 + 3);
    writeBytes(m_dir / "a.gdb.kopia", bytes);
    writeBytes(m_dir / "a.gdb", "czesciowo odtworzona baza");
    const FileAccess access{::geteuid(), ::getegid(), 0640};

    ASSERT_FALSE(copyFileReplacing(q(m_dir / "a.gdb.kopia"), q(m_dir / "a.gdb"), access));
    EXPECT_TRUE(readBytes(m_dir / "a.gdb") == bytes);
    EXPECT_TRUE(readBytes(m_dir / "a.gdb.kopia") == bytes);
    EXPECT_EQ(entries(), 2u);
    struct stat st {};
    ASSERT_EQ(::stat((m_dir / "a.gdb").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(FileWorkTest, FailedReplacingCopyLeavesTheTargetAndNoTemporaryFile)
{
    writeBytes(m_dir / "a.gdb", "bez zmian");
    const FileAccess access{::geteuid(), ::getegid(), 0600};
    EXPECT_EQ(copyFileReplacing(q(m_dir / "brak.kopia"), q(m_dir / "a.gdb"), access),
              std::errc::no_such_file_or_directory);
    EXPECT_EQ(readBytes(m_dir / "a.gdb"), "bez zmian");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(FileWorkTest, CopiesAreReadableByNoOneOutsideTheSourcesGroup)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving files another owner needs root";
    writeBytes(m_dir / "a.gdb", pattern(1000));
    ASSERT_EQ(::chown((m_dir / "a.gdb").c_str(), 4321, 5432), 0);
    ASSERT_EQ(::chmod((m_dir / "a.gdb").c_str(), 0660), 0);
    const auto access = fileAccessOf(q(m_dir / "a.gdb"));
    ASSERT_TRUE(access);

    ASSERT_FALSE(copyFileExclusive(q(m_dir / "a.gdb"), q(m_dir / "a.gdb.kopia"), *access));
    ASSERT_FALSE(createFileExclusive(q(m_dir / "a.fbk"), *access));
    EXPECT_EQ(createFileExclusive(q(m_dir / "a.fbk"), *access), std::errc::file_exists);
    for (const char *name : {"a.gdb.kopia", "a.fbk"}) {
        struct stat st {};
        ASSERT_EQ(::stat((m_dir / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 4321u) << name;
        EXPECT_EQ(st.st_gid, 5432u) << name;
        EXPECT_EQ(st.st_mode & 07777, 0660u) << name;
    }
}

} // namespace
