/*
 * Checks that EInOutError::fromSystem keeps the errno and chooses its text: name errors append the
 * path, access errors share one text, and the rest give "I/O error" and the number. The path has
 * non-ASCII letters, and what() must match the UTF-8 text byte for byte.
 */
#include "InOutError.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace {

// An errno and the exact text that message() and what() must both give for it.
struct ErrnoCase {
    int error;
    const char *text;
};

class InOutErrorTextTest : public ::testing::TestWithParam<ErrnoCase> {};

TEST_P(InOutErrorTextTest, MapsTheSystemErrorOntoItsText)
{
    const EInOutError e = EInOutError::fromSystem(GetParam().error, QStringLiteral("/dane/żółw.gdb"));
    EXPECT_EQ(e.ErrorCode(), GetParam().error);
    EXPECT_EQ(e.message(), QString::fromUtf8(GetParam().text));
    EXPECT_STREQ(e.what(), GetParam().text);
}

// On Linux EIO, EBUSY and ENOSPC are 5, 16 and 28, the numbers shown in their texts.
INSTANTIATE_TEST_SUITE_P(
    Errors, InOutErrorTextTest,
    ::testing::Values(ErrnoCase{ENOENT, "The specified file was not found"},
                      ErrnoCase{ENOTDIR, "Invalid file name - /dane/żółw.gdb"},
                      ErrnoCase{ENAMETOOLONG, "Invalid file name - /dane/żółw.gdb"},
                      ErrnoCase{ELOOP, "Invalid file name - /dane/żółw.gdb"},
                      ErrnoCase{EMFILE, "Too many open files"}, ErrnoCase{ENFILE, "Too many open files"},
                      ErrnoCase{EACCES, "File access denied"}, ErrnoCase{EPERM, "File access denied"},
                      ErrnoCase{EROFS, "File access denied"}, ErrnoCase{EISDIR, "File access denied"},
                      ErrnoCase{ETXTBSY, "File access denied"}, ErrnoCase{EIO, "I/O error 5"},
                      ErrnoCase{EBUSY, "I/O error 16"}, ErrnoCase{ENOSPC, "I/O error 28"}));

} // namespace
