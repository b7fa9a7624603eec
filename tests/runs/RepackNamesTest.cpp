/*
 * Table tests for the repack's text helpers. formatFileSize lays a byte count out in groups of
 * three, and sizeLine wraps that in the log line. repackNamesFor derives the database, backup and
 * safety-copy names from a path and a temporary directory. directoryPart cuts a path to its
 * directory.
 */
#include "RepackNames.h"

#include <gtest/gtest.h>

namespace {

struct SizeCase {
    std::int64_t size;
    const char *text;
};

class FormatFileSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FormatFileSizeTest, FillsNineDigitPlacesInGroupsOfThree)
{
    EXPECT_EQ(formatFileSize(GetParam().size), QString::fromUtf8(GetParam().text));
}

// Three groups of three digit places, joined by spaces. Empty leading groups leave only their
// spaces, groups below the highest nonzero one are zero-padded, and the top group takes every
// digit above six. 4096 gives " 4 096", 12 gives "  12", and 2147483647 gives "2147 483 647".
INSTANTIATE_TEST_SUITE_P(Sizes, FormatFileSizeTest,
                         ::testing::Values(SizeCase{0, "  0"}, SizeCase{12, "  12"}, SizeCase{999, "  999"},
                                           SizeCase{1000, " 1 000"}, SizeCase{4096, " 4 096"},
                                           SizeCase{32000, " 32 000"}, SizeCase{999999, " 999 999"},
                                           SizeCase{1048576, "1 048 576"}, SizeCase{100000000, "100 000 000"},
                                           SizeCase{2147483647, "2147 483 647"},
                                           SizeCase{4294967296, "4294 967 296"},
                                           SizeCase{12345678901234, "12345678 901 234"}));

TEST(SizeLineTest, WrapsTheNumberInTheLogText)
{
    // The formatted number, leading spaces included, sits between fixed text, so 12 shows three
    // spaces before it.
    EXPECT_EQ(sizeLine(12), QStringLiteral("Rozmiar pliku   12 bajtów"));
    EXPECT_EQ(sizeLine(4096), QStringLiteral("Rozmiar pliku  4 096 bajtów"));
}

struct NamesCase {
    const char *path;
    const char *database;
    const char *backupFile;
    const char *safetyCopy;
};

class RepackNamesTest : public ::testing::TestWithParam<NamesCase> {};

TEST_P(RepackNamesTest, FormsTheThreeNamesFromTheDatabasePath)
{
    const RepackNames names = repackNamesFor(QString::fromUtf8(GetParam().path), QStringLiteral("/tmp/"));
    EXPECT_EQ(names.database, QString::fromUtf8(GetParam().database));
    EXPECT_EQ(names.backupFile, QString::fromUtf8(GetParam().backupFile));
    EXPECT_EQ(names.safetyCopy, QString::fromUtf8(GetParam().safetyCopy));
}

// The backup is the temporary directory plus the file name with its last suffix turned into
// ".fbk"; a leading dot is no suffix. The safety copy is the whole path plus ".kopia".
// "/dane/analizy." gives "/tmp/analizy.fbk" and "/dane/analizy..kopia". Dots in directories and
// backslashes are ordinary characters.
INSTANTIATE_TEST_SUITE_P(
    Names, RepackNamesTest,
    ::testing::Values(
        NamesCase{"/dane/analizy.gdb", "/dane/analizy.gdb", "/tmp/analizy.fbk", "/dane/analizy.gdb.kopia"},
        NamesCase{"/dane/analizy", "/dane/analizy", "/tmp/analizy.fbk", "/dane/analizy.kopia"},
        NamesCase{"/dane/.analizy", "/dane/.analizy", "/tmp/.analizy.fbk", "/dane/.analizy.kopia"},
        NamesCase{"/dane/kopia.stara.gdb", "/dane/kopia.stara.gdb", "/tmp/kopia.stara.fbk",
                  "/dane/kopia.stara.gdb.kopia"},
        NamesCase{"/dane/rok.2024/analizy", "/dane/rok.2024/analizy", "/tmp/analizy.fbk",
                  "/dane/rok.2024/analizy.kopia"},
        NamesCase{"/dane/analizy.", "/dane/analizy.", "/tmp/analizy.fbk", "/dane/analizy..kopia"},
        NamesCase{"/dane/moje bazy/Księgowość.fdb", "/dane/moje bazy/Księgowość.fdb", "/tmp/Księgowość.fbk",
                  "/dane/moje bazy/Księgowość.fdb.kopia"},
        // Quotes are the window's business; a path keeps every character.
        NamesCase{"/dane/\"a\"b.gdb", "/dane/\"a\"b.gdb", "/tmp/\"a\"b.fbk", "/dane/\"a\"b.gdb.kopia"},
        NamesCase{"/dane/c:\\baza\\analizy.gdb", "/dane/c:\\baza\\analizy.gdb", "/tmp/c:\\baza\\analizy.fbk",
                  "/dane/c:\\baza\\analizy.gdb.kopia"},
        NamesCase{"analizy.gdb", "analizy.gdb", "/tmp/analizy.fbk", "analizy.gdb.kopia"},
        NamesCase{" /dane/analizy.gdb ", " /dane/analizy.gdb ", "/tmp/analizy.fbk",
                  " /dane/analizy.gdb .kopia"},
        NamesCase{"", "", "/tmp/.fbk", ".kopia"}));

TEST(DirectoryPartTest, KeepsTheTextUpToTheLastSlash)
{
    // The trailing slash is kept. A path without '/' gives an empty QString, since a backslash is
    // no separator.
    EXPECT_EQ(directoryPart(QStringLiteral("/dane/bazy/analizy.gdb.kopia")), QStringLiteral("/dane/bazy/"));
    EXPECT_EQ(directoryPart(QStringLiteral("/analizy.gdb.kopia")), QStringLiteral("/"));
    EXPECT_EQ(directoryPart(QStringLiteral("analizy.gdb.kopia")), QString());
    EXPECT_EQ(directoryPart(QStringLiteral("c:\\analizy.gdb.kopia")), QString());
}

} // namespace
