/*
 * Checks that databasePathFromEdit removes every double quote, wherever it stands in the edit
 * text, and keeps every other character as it is, including blanks and non-ASCII letters.
 */
#include "DatabasePath.h"

#include <gtest/gtest.h>

namespace {

struct PathCase {
    const char *editText;
    const char *path;
};

class DatabasePathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(DatabasePathTest, RemovesEveryDoubleQuoteAndNothingElse)
{
    EXPECT_EQ(databasePathFromEdit(QString::fromUtf8(GetParam().editText)),
              QString::fromUtf8(GetParam().path));
}

// The blank-padded case shows that no trimming happens. A lone pair of quotes and an empty text
// both give an empty path.
INSTANTIATE_TEST_SUITE_P(Paths, DatabasePathTest,
                         ::testing::Values(PathCase{"/dane/analizy.gdb", "/dane/analizy.gdb"},
                                           PathCase{"\"/dane/moje bazy/Księgowość.fdb\"",
                                                    "/dane/moje bazy/Księgowość.fdb"},
                                           PathCase{"/dane/\"a\"b.gdb", "/dane/ab.gdb"},
                                           PathCase{" /dane/analizy.gdb ", " /dane/analizy.gdb "},
                                           PathCase{"\"\"", ""}, PathCase{"", ""}));

} // namespace
