/*
 * Tests databaseFileSetting, which takes a program directory and returns the database path from
 * the settings file there, or a default path under that directory. A parameter table of file
 * contents covers missing files, sections and keys, letter case, blanks, quotes, repeated keys,
 * several encodings and an over-long value. Each case is compared with its expected text or with
 * the default. Two more tests compare every high byte of code page 1250 with Qt's own decoder, and
 * check a directory standing in place of the file.
 */
#include "ProfileReader.h"

#include <optional>

#include <QFile>
#include <QStringDecoder>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "TestText.h"

namespace {

struct Case {
    const char *name;
    // Optional, so that a missing file and an empty file are distinct cases.
    std::optional<QByteArray> content; // nullopt: no settings file
    QString expected;                  // "<default>" stands for the default
};

const QString defaultMarker = QStringLiteral("<default>");

// Lets googletest print a case by its name rather than by its raw bytes.
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

class ProfileReaderTest : public ::testing::TestWithParam<Case> {};

TEST_P(ProfileReaderTest, ReadsTheDatabaseFileAsWindowsWould)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString exeDir = dir.path() + QLatin1Char('/');
    // Without content no file is written, which gives the missing-file case.
    if (GetParam().content) {
        QFile file(exeDir + QStringLiteral("mevix.ini"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(*GetParam().content);
    }
    // The default marker resolves to baza/analizy.gdb under the directory being tested.
    const QString expected = GetParam().expected == defaultMarker
                                 ? exeDir + QStringLiteral("baza/analizy.gdb")
                                 : GetParam().expected;
    EXPECT_EQ(databaseFileSetting(exeDir), expected);
}

// 3000 characters, well past the 2047 that the last case expects to be kept.
const QByteArray longValue(3000, 'x');

// `text` in UTF-16 with its byte-order mark, packed by hand.
QByteArray utf16(const QString &text, bool bigEndian)
{
    // The byte-order mark comes first, in the chosen order.
    QByteArray bytes = bigEndian ? QByteArray("\xFE\xFF") : QByteArray("\xFF\xFE");
    for (QChar ch : text) {
        // Each QChar is one UTF-16 code unit, written as two bytes. For example, 'ś' (U+015B)
        // gives 01 5B big-endian and 5B 01 little-endian.
        const auto high = static_cast<char>(ch.unicode() >> 8);
        const auto low = static_cast<char>(ch.unicode() & 0xFF);
        bytes.append(bigEndian ? high : low);
        bytes.append(bigEndian ? low : high);
    }
    return bytes;
}

// Uses CRLF line ends, backslashes and Polish letters, and is encoded in both byte orders below.
const QString windowsFile = QStringLiteral("[database]\r\nfile=C:\\Dane\\księgowość\\płace.fdb\r\n");

// An empty value yields an empty string, not the default. Of two equal keys the first wins. Blanks
// around names and values are trimmed, but inner blanks are kept. Section and key names match
// without regard to case. Each instance is named by the case's name field, so names must be unique
// and valid as identifiers.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, ProfileReaderTest,
    ::testing::Values(
        Case{"missing_file", std::nullopt, defaultMarker},
        Case{"missing_section", "[other]\nfile=/a.gdb\n", defaultMarker},
        Case{"missing_key", "[database]\nname=/a.gdb\n", defaultMarker},
        Case{"key_only_in_another_section", "[other]\nfile=/b.gdb\n[database]\nx=1\n", defaultMarker},
        Case{"empty_value", "[database]\nfile=\n", QString()},
        Case{"value_with_blanks", "[database]\n  file  =   /srv/moje bazy/analizy.gdb  \n",
             QStringLiteral("/srv/moje bazy/analizy.gdb")},
        Case{"windows_path_keeps_backslashes", "[database]\r\nfile=C:\\Program Files\\new\\test.gdb\r\n",
             QStringLiteral("C:\\Program Files\\new\\test.gdb")},
        Case{"names_without_regard_to_case", "[ DataBase ]\nFILE=/x.gdb\n", QStringLiteral("/x.gdb")},
        Case{"first_of_two_keys", "[database]\nfile=/first.gdb\nfile=/second.gdb\n",
             QStringLiteral("/first.gdb")},
        Case{"enclosing_quotes_removed", "[database]\nfile=\"/a b/c.gdb\"\n", QStringLiteral("/a b/c.gdb")},
        Case{"comma_and_semicolon_kept", "[database]\nfile=/a,b;c.gdb\n", QStringLiteral("/a,b;c.gdb")},
        Case{"utf8_with_bom", "\xEF\xBB\xBF[database]\nfile=/bazy/zażółć.gdb\n",
             QStringLiteral("/bazy/zażółć.gdb")},
        Case{"utf8_without_bom", "[database]\nfile=/bazy/księgowość/płace.fdb\n",
             QStringLiteral("/bazy/księgowość/płace.fdb")},
        // Written by a Polish Windows installation: code page 1250.
        Case{"cp1250",
             "[database]\r\nfile=ksi\xEAgowo\x9C\xE6/p\xB3"
             "ace.fdb\r\n",
             QStringLiteral("księgowość/płace.fdb")},
        Case{"cp1250_every_polish_letter",
             "[database]\r\nfile=D:"
             "\\\xB9\xE6\xEA\xB3\xF1\xF3\x9C\x9F\xBF\xA5\xC6\xCA\xA3\xD1\xD3\x8C\x8F\xAF.gdb\r\n",
             QStringLiteral("D:\\ąćęłńóśźżĄĆĘŁŃÓŚŹŻ.gdb")},
        // One CP1250 letter makes the whole file CP1250, even after UTF-8-looking bytes.
        Case{"cp1250_after_ascii_lines",
             "; ustawienia\r\n[inne]\r\nx=1\r\n[database]\r\nfile=/dane/\xBF\xF3\xB3w.gdb\r\n",
             QStringLiteral("/dane/żółw.gdb")},
        Case{"utf16le_with_bom", utf16(windowsFile, false),
             QStringLiteral("C:\\Dane\\księgowość\\płace.fdb")},
        Case{"utf16be_with_bom", utf16(windowsFile, true), QStringLiteral("C:\\Dane\\księgowość\\płace.fdb")},
        Case{"value_cut_to_2047", QByteArray("[database]\nfile=") + longValue + "\n",
             QString(2047, QLatin1Char('x'))}),
    [](const ::testing::TestParamInfo<Case> &param) { return std::string(param.param.name); });

// Every byte above ASCII of a code-page-1250 file reads as Qt's own codec
// for the code page (ICU's) reads it, undefined bytes included.
TEST(ProfileReader, EveryByteOfCodePage1250ReadsAsQtsCodecReadsIt)
{
    // Writes all 128 bytes from 0x80 to 0xFF as one value.
    QByteArray high;
    for (int byte = 0x80; byte <= 0xFF; ++byte)
        high.append(static_cast<char>(byte));
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString exeDir = dir.path() + QLatin1Char('/');
    QFile file(exeDir + QStringLiteral("mevix.ini"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[database]\r\nfile=" + high + "\r\n");
    file.close();
    // A stateless decoder reads the bytes on their own. The size assertion confirms that each byte
    // gives exactly one character, so the comparison covers every byte.
    const QString expected = QStringDecoder("windows-1250", QStringConverter::Flag::Stateless)(high);
    ASSERT_EQ(expected.size(), 128);
    EXPECT_EQ(databaseFileSetting(exeDir), expected);
}

TEST(ProfileReader, DirectoryInPlaceOfTheFileGivesTheDefault)
{
    QTemporaryDir dir;
    // Creates a directory under the settings file's name. Reading it must fail quietly and fall
    // back to the default path.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("mevix.ini")));
    const QString exeDir = dir.path() + QLatin1Char('/');
    EXPECT_EQ(databaseFileSetting(exeDir), exeDir + QStringLiteral("baza/analizy.gdb"));
}

} // namespace
