/*
 * Tests RepackJournal and parseRepackJournal, each in a fresh temporary directory. A journal first
 * claims a database's record file through its directory; the test then writes RepackRecord values
 * through it and parses the file's bytes back. The tests check that the newest write is the one
 * parsed, and that a torn newest slot falls back to the whole record before it. They check that a
 * claim reports New, Busy, Stale or Untrusted for a first holder, a living one, a dead one or a
 * tampered file. They also check that finish removes the file, while destroying a journal without
 * finish leaves it.
 */
#include "RepackJournal.h"
#include "TestText.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

using testtext::q;
using testtext::readBytes;

// Replaces the whole file with `bytes`; it puts a deliberately damaged journal back on disk, and
// write errors are not checked.
void writeBytes(const fs::path &path, const std::string &bytes)
{
    // The temporary stream is flushed and closed at the end of this statement, before the next
    // line reads the file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Claims the record of `database` through its directory, as a run does.
std::error_code claimAt(RepackJournal &journal, const QString &database, RepackJournal::Claim &claim,
                        std::optional<RepackRecord> &earlier)
{
    std::error_code error;
    // The directory is the text before the last '/', and the claimed name is the text after it:
    // ".../journal-ab12cd/analizy.gdb" opens ".../journal-ab12cd" and claims "analizy.gdb". A
    // failed open returns its error and claims nothing.
    const auto dir = DatabaseDirectory::open(database.left(database.lastIndexOf(QLatin1Char('/'))), error);
    if (!dir)
        return error;
    return journal.claim(*dir, database.mid(database.lastIndexOf(QLatin1Char('/')) + 1), database, claim,
                         earlier);
}

// For tests that hold the journal in a unique_ptr, so that it can be destroyed mid-test as a run
// that died.
std::error_code claimAt(const std::unique_ptr<RepackJournal> &journal, const QString &database,
                        RepackJournal::Claim &claim, std::optional<RepackRecord> &earlier)
{
    return claimAt(*journal, database, claim, earlier);
}

// Each test gets its own directory, which is removed with everything in it afterwards.
class RepackJournalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "journal-XXXXXX").string();
        // mkdtemp overwrites the XXXXXX in the buffer, so `pattern` names the directory it made; a
        // failed ASSERT in SetUp stops the test.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override
    {
        // A failed cleanup is ignored rather than failing a test that already passed.
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    // A record with every field set, and names a line-based format could misread.
    RepackRecord fullRecord() const
    {
        RepackRecord record;
        record.state = RepackRecord::State::Restoring;
        record.database = q(m_dir / "Księgowość=2024\nsum=1/żółta baza.gdb");
        record.safetyCopy = record.database + QStringLiteral(".kopia");
        record.backupFile = QStringLiteral("/tmp/żółta baza-2.fbk");
        // Above 4 294 967 296, so a size cut to 32 bits would not survive the round trip.
        record.originalSize = 5'000'000'123;
        record.safetyCopyComplete = true;
        record.shutDownByUs = true;
        // Set here so that the third record's reset of it is a real change that must round-trip.
        record.backupIdentity = FileIdentity{0xFD01, 0x1234'5678'9ABCULL};
        return record;
    }

    fs::path m_dir;
};

TEST_F(RepackJournalTest, EveryFieldComesBackAndTheNewestRecordWins)
{
    const QString database = q(m_dir / "analizy.gdb");
    RepackJournal journal;
    RepackJournal::Claim claim{};
    std::optional<RepackRecord> earlier;
    // A journal writes only after a successful claim; a false error_code means no error.
    ASSERT_FALSE(claimAt(journal, database, claim, earlier));
    RepackRecord first;
    first.database = database;
    first.safetyCopy = database + QStringLiteral(".kopia");
    first.originalSize = 8192;
    ASSERT_FALSE(journal.write(first));
    const RepackRecord second = fullRecord();
    ASSERT_FALSE(journal.write(second));
    const fs::path path = (m_dir / "analizy.gdb.naprawa");
    // The record lives beside the database, at its name plus ".naprawa".
    EXPECT_EQ(journal.path(), q(path));

    const auto parsed = parseRepackJournal(QByteArray::fromStdString(readBytes(path)));

    ASSERT_TRUE(parsed);
    EXPECT_TRUE(*parsed == second);
    // Field checks after the whole-record comparison print the differing values when they fail.
    EXPECT_EQ(parsed->database, second.database);
    EXPECT_EQ(parsed->originalSize, 5'000'000'123);

    // A third one goes where the first was and is again the one read.
    RepackRecord third = second;
    third.state = RepackRecord::State::Restored;
    // The absent optional must also come back absent.
    third.backupIdentity.reset();
    ASSERT_FALSE(journal.write(third));
    const auto newest = parseRepackJournal(QByteArray::fromStdString(readBytes(path)));
    ASSERT_TRUE(newest);
    EXPECT_TRUE(*newest == third);
}

// A crash in the middle of a write spoils the slot being written: its end
// never reached the disk, one of its bytes did not, or the file ends in it.
struct Tear {
    const char *name;
    // Spoils the file's bytes in memory, given the offset where the newest slot starts.
    void (*apply)(std::string &bytes, size_t slotStart);
};

// gtest prints the parameter by its name instead of its raw bytes.
void PrintTo(const Tear &tear, std::ostream *out)
{
    *out << tear.name;
}

class TornRecordTest : public RepackJournalTest, public ::testing::WithParamInterface<Tear> {};

TEST_P(TornRecordTest, FallsBackToTheWholeRecordBeforeIt)
{
    const QString database = q(m_dir / "analizy.gdb");
    auto journal = std::make_unique<RepackJournal>();
    RepackJournal::Claim claim{};
    std::optional<RepackRecord> earlier;
    ASSERT_FALSE(claimAt(journal, database, claim, earlier));
    RepackRecord record = fullRecord();
    record.database = database;
    record.safetyCopy = database + QStringLiteral(".kopia");
    // Three writes take sequence numbers 1 to 3, so the slot with seq=3 holds Restored and the
    // whole record before it is the Restoring one.
    for (const auto state :
         {RepackRecord::State::Original, RepackRecord::State::Restoring, RepackRecord::State::Restored}) {
        record.state = state;
        ASSERT_FALSE(journal->write(record));
    }
    RepackRecord previous = record;
    previous.state = RepackRecord::State::Restoring;
    // Taken while the journal still exists, since it is destroyed next.
    const fs::path path = journal->path().toStdString();
    // Gone without finishing, as a run that died.
    journal.reset();
    std::string bytes = readBytes(path);
    // The untouched file parses to the newest record, so any later difference comes from the tear.
    ASSERT_TRUE(parseRepackJournal(QByteArray::fromStdString(bytes)) == record);
    // The newest slot is the one whose record says so.
    const size_t newest = bytes.find("seq=3\n");
    ASSERT_NE(newest, std::string::npos);
    // The slot's start is the nearest marker text "naprawa-przepakowanie" before its sequence
    // line.
    const size_t slotStart = bytes.rfind("naprawa-przepakowanie", newest);
    ASSERT_NE(slotStart, std::string::npos);

    GetParam().apply(bytes, slotStart);
    writeBytes(path, bytes);

    const auto parsed = parseRepackJournal(QByteArray::fromStdString(readBytes(path)));
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(*parsed == previous);
    // A later start gets the same through its claim.
    RepackJournal later;
    ASSERT_FALSE(claimAt(later, database, claim, earlier));
    EXPECT_EQ(claim, RepackJournal::Claim::Stale);
    ASSERT_TRUE(earlier);
    EXPECT_TRUE(*earlier == previous);
    later.finish();
}

INSTANTIATE_TEST_SUITE_P(
    Tears, TornRecordTest,
    ::testing::Values(Tear{"EndNeverWritten",
                           [](std::string &bytes, size_t slotStart) {
                               // The slot's first NUL byte after its start is taken as its end;
                               // its second half is zeroed. For a slot from 100 to 300, bytes 200
                               // to 299 become NUL.
                               const size_t end = bytes.find('\0', slotStart);
                               const size_t middle = slotStart + (end - slotStart) / 2;
                               std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(middle),
                                         bytes.begin() + static_cast<std::ptrdiff_t>(end), '\0');
                           }},
                      Tear{"OneByteOfThePathWrong",
                           [](std::string &bytes, size_t slotStart) {
                               // Still a well-formed record: only the checksum tells.
                               const size_t at = bytes.find("analizy.gdb", slotStart);
                               // One byte changed in place keeps every length and offset in the
                               // file as it was.
                               bytes[at] = 'A';
                           }},
                      Tear{"FileEndsInIt",
                           [](std::string &bytes, size_t slotStart) {
                               // The file ends just before the slot's "state=" field, so nothing
                               // from that field on is left.
                               bytes.resize(bytes.find("state=", slotStart));
                           }}),
    [](const ::testing::TestParamInfo<Tear> &tear) { return std::string(tear.param.name); });

// One record file through a claim's whole life: New, Busy while its holder lives, Stale once it
// dies, Busy again while the recoverer holds it, New after finish.
TEST_F(RepackJournalTest, ClaimTellsALiveRunFromADeadOneAndFinishRemovesTheRecord)
{
    const QString database = q(m_dir / "analizy.gdb");
    const fs::path path = m_dir / "analizy.gdb.naprawa";
    RepackJournal::Claim claim{};
    std::optional<RepackRecord> earlier;
    RepackRecord record = fullRecord();
    record.database = database;
    record.safetyCopy = database + QStringLiteral(".kopia");

    auto holder = std::make_unique<RepackJournal>();
    ASSERT_FALSE(claimAt(holder, database, claim, earlier));
    EXPECT_EQ(claim, RepackJournal::Claim::New);
    EXPECT_FALSE(earlier);
    ASSERT_FALSE(holder->write(record));

    RepackJournal second;
    // Given a value beforehand, so that the check below proves a Busy claim clears it.
    earlier = RepackRecord{};
    ASSERT_FALSE(claimAt(second, database, claim, earlier));
    EXPECT_EQ(claim, RepackJournal::Claim::Busy);
    EXPECT_FALSE(earlier);
    // A Busy claim leaves this journal holding nothing.
    EXPECT_FALSE(second.claimed());
    // A busy claim must not spoil the holder's record.
    EXPECT_TRUE(parseRepackJournal(QByteArray::fromStdString(readBytes(path))) == record);

    // Gone without finishing, as a run that died.
    holder.reset();
    // Destruction ends the claim but keeps the file for the next start to find.
    EXPECT_TRUE(fs::exists(path));

    RepackJournal third;
    ASSERT_FALSE(claimAt(third, database, claim, earlier));
    EXPECT_EQ(claim, RepackJournal::Claim::Stale);
    ASSERT_TRUE(earlier);
    EXPECT_TRUE(*earlier == record);
    EXPECT_TRUE(third.claimed());
    // While the recovering one holds it, it is busy for everyone else.
    ASSERT_FALSE(claimAt(second, database, claim, earlier));
    EXPECT_EQ(claim, RepackJournal::Claim::Busy);

    // finish both removes the file and releases the claim.
    ASSERT_FALSE(third.finish());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(third.claimed());

    ASSERT_FALSE(claimAt(second, database, claim, earlier));
    EXPECT_EQ(claim, RepackJournal::Claim::New);
    EXPECT_FALSE(earlier);
    second.finish();
    // A finish with no record written still removes the file its claim made.
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(RepackJournalTest, ARunThatDiedBeforeItsFirstRecordLeavesAStaleClaimWithoutOne)
{
    const QString database = q(m_dir / "analizy.gdb");
    RepackJournal::Claim claim{};
    std::optional<RepackRecord> earlier;
    {
        RepackJournal died;
        ASSERT_FALSE(claimAt(died, database, claim, earlier));
        ASSERT_EQ(claim, RepackJournal::Claim::New);
    }
    RepackJournal later;
    // Given a value beforehand: a Stale claim with no record written must clear it.
    earlier = RepackRecord{};
    ASSERT_FALSE(claimAt(later, database, claim, earlier));
    EXPECT_EQ(claim, RepackJournal::Claim::Stale);
    EXPECT_FALSE(earlier);
    later.finish();
}

// A file at the record's name that this user's run did not write, the way a
// local user who owns the database's directory could put it there.
struct Planted {
    const char *name;
    std::function<void(const fs::path &record, const fs::path &dir)> plant;
    const char *reason; // in the refusal
    // Rows that change a file's owner run only as root; the test skips them otherwise.
    bool needsRoot = false;
};

void PrintTo(const Planted &row, std::ostream *out)
{
    *out << row.name;
}

class PlantedRecordTest : public RepackJournalTest, public ::testing::WithParamInterface<Planted> {};

// A real record of a dead run is tampered with by the row. The next claim must report it
// Untrusted, hand back nothing and hold nothing, and name the row's reason. The file must be left
// as it was.
TEST_P(PlantedRecordTest, IsRefusedWithItsOwnerAndLeftAsItIs)
{
    const Planted &row = GetParam();
    if (row.needsRoot && ::geteuid() != 0)
        GTEST_SKIP() << "a record of another user needs root to make";
    const QString database = q(m_dir / "analizy.gdb");
    const fs::path path = m_dir / "analizy.gdb.naprawa";
    {
        // A real record of a run that died, then tampered with.
        RepackJournal died;
        RepackJournal::Claim claim{};
        std::optional<RepackRecord> earlier;
        ASSERT_FALSE(claimAt(died, database, claim, earlier));
        RepackRecord record = fullRecord();
        record.database = database;
        ASSERT_FALSE(died.write(record));
    }
    row.plant(path, m_dir);
    // Taken after the tampering, so the comparison proves the refused claim changed nothing.
    const std::string before = readBytes(path);

    RepackJournal journal;
    RepackJournal::Claim claim{};
    std::optional<RepackRecord> earlier;
    ASSERT_FALSE(claimAt(journal, database, claim, earlier));

    EXPECT_EQ(claim, RepackJournal::Claim::Untrusted);
    EXPECT_FALSE(earlier);
    EXPECT_FALSE(journal.claimed());
    EXPECT_TRUE(journal.untrusted().reason.contains(QString::fromUtf8(row.reason)))
        << journal.untrusted().reason.toStdString();
    // symlink_status looks at the name itself, so a link planted there counts as the entry
    // checked.
    EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
    EXPECT_EQ(readBytes(path), before);
}

INSTANTIATE_TEST_SUITE_P(
    Records, PlantedRecordTest,
    ::testing::Values(
        Planted{"OfAnotherUser",
                [](const fs::path &record, const fs::path &) {
                    // Gives the record to another user and group.
                    ASSERT_EQ(::chown(record.c_str(), 65534, 65534), 0);
                },
                "należy do użytkownika", true},
        Planted{"ReadableByOthers",
                [](const fs::path &record, const fs::path &) { ASSERT_EQ(::chmod(record.c_str(), 0644), 0); },
                "ma prawa 644"},
        Planted{
            "WithASecondName",
            [](const fs::path &record, const fs::path &dir) { fs::create_hard_link(record, dir / "inny"); },
            "ma 2 nazwy"},
        Planted{"ASymbolicLink",
                [](const fs::path &record, const fs::path &dir) {
                    // The real record moves away, and a symbolic link to it takes its name; the
                    // bytes read through the name are unchanged.
                    fs::rename(record, dir / "cel");
                    fs::create_symlink(dir / "cel", record);
                },
                "nie jest zwykłym plikiem"},
        Planted{"NamingAnotherDatabase",
                [](const fs::path &record, const fs::path &dir) {
                    // A well-formed record, made by a genuine claim on another database and
                    // renamed into place. Only the database it names is wrong.
                    const fs::path other = dir / "inna.gdb";
                    RepackJournal journal;
                    RepackJournal::Claim claim{};
                    std::optional<RepackRecord> earlier;
                    ASSERT_FALSE(claimAt(journal, QString::fromStdString(other.string()), claim, earlier));
                    RepackRecord planted;
                    planted.state = RepackRecord::State::Restored;
                    planted.database = QString::fromStdString(other.string());
                    ASSERT_FALSE(journal.write(planted));
                    fs::rename(dir / "inna.gdb.naprawa", record);
                },
                "opisuje inną bazę"}),
    [](const ::testing::TestParamInfo<Planted> &row) { return std::string(row.param.name); });

} // namespace
