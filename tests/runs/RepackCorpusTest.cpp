// The databases users have, each made through the engine as their programs
// make them, through a full validation and a repack of the program itself
// (its worker, its engine and the engine's own root, as cron runs it).

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestCorpus.h"
#include "TestDatabase.h"
#include "TestText.h"

namespace fs = std::filesystem;

namespace {

using testtext::readBytes;

struct CorpusRow {
    const char *name;
    // Makes the database at the path (and any files beside it).
    std::function<void(const std::string &)> make;
    // Empty: repacked, with metadata and data identical, 4096-byte pages,
    // the owner and the header's attributes kept. Otherwise: refused before
    // anything is touched (status 2), and the message says this.
    std::string refusal;
    // What the log must say beside the usual lines (empty: nothing more).
    std::string note;
};

testcorpus::Spec spec(const std::string &charset, const std::string &columnCharset = {},
                      const std::string &collation = {})
{
    testcorpus::Spec s;
    s.charset = charset;
    s.columnCharset = columnCharset;
    s.collation = collation;
    return s;
}

void make(const std::string &path, const testcorpus::Spec &s)
{
    testcorpus::create(path, s);
}

const std::vector<CorpusRow> &corpus()
{
    static const std::vector<CorpusRow> rows = {
        {"WIN1250, as Polish Windows programs make it",
         [](const std::string &p) { make(p, spec("WIN1250", {}, "PXW_PLK")); }, {}, {}},
        {"an ISO8859_2 column in a NONE database",
         [](const std::string &p) { make(p, spec("NONE", "ISO8859_2", "ISO_PLK")); }, {}, {}},
        {"DOS852", [](const std::string &p) { make(p, spec("DOS852", {}, "DB_PLK")); }, {}, {}},
        {"UTF8", [](const std::string &p) { make(p, spec("UTF8", {}, "UNICODE")); }, {}, {}},
        {"NONE", [](const std::string &p) { make(p, spec("NONE")); }, {}, {}},
        {"owned by JANEK",
         [](const std::string &p) {
             testcorpus::Spec s = spec("WIN1250", {}, "PXW_PLK");
             s.owner = "JANEK";
             make(p, s);
         },
         {}, {}},
        {"dialect 1",
         [](const std::string &p) {
             testcorpus::Spec s = spec("WIN1250");
             s.dialect = 1;
             make(p, s);
         },
         {}, {}},
        {"read-only, without forced writes, its own sweep interval and page buffers",
         [](const std::string &p) {
             make(p, spec("WIN1250", {}, "PXW_PLK"));
             testcorpus::tool({"gfix", "-user", "SYSDBA", "-write", "async", p});
             testcorpus::tool({"gfix", "-user", "SYSDBA", "-housekeeping", "5000", p});
             testcorpus::tool({"gfix", "-user", "SYSDBA", "-buffers", "1000", p});
             testcorpus::tool({"gfix", "-user", "SYSDBA", "-mode", "read_only", p});
         },
         {}, "bez rezerwy miejsca"},
        {"16 KB pages",
         [](const std::string &p) {
             testcorpus::Spec s = spec("UTF8");
             s.pageSize = 16384;
             make(p, s);
         },
         {}, {}},
        {"Firebird's example database employee", [](const std::string &p) { testcorpus::createEmployee(p); },
         {}, {}},
    };
    return rows;
}

// Every file under `dir` with its bytes.
std::map<std::string, std::string> snapshot(const fs::path &dir)
{
    std::map<std::string, std::string> files;
    for (const auto &entry : fs::recursive_directory_iterator(dir))
        files[entry.path().string()] = entry.is_regular_file() ? readBytes(entry.path()) : std::string();
    return files;
}

// The program as cron runs it: ISC_USER=SYSDBA, no password, this test's temporary directory.
testcorpus::Ran naprawa(const std::vector<std::string> &arguments, const fs::path &tmp)
{
    std::vector<std::string> environment;
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "ISC_", 4) != 0 && std::strncmp(*e, "TMPDIR=", 7) != 0 &&
            std::strncmp(*e, "FIREBIRD=", 9) != 0)
            environment.emplace_back(*e);
    environment.push_back("ISC_USER=SYSDBA");
    environment.push_back("TMPDIR=" + tmp.string());
    std::vector<std::string> command{NAPRAWA_EXECUTABLE};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return testcorpus::run(command, {}, environment);
}

class RepackCorpusTest : public ::testing::TestWithParam<std::size_t> {
protected:
    void SetUp() override { m_root = testdb::makeTempDir("naprawa-corpus-"); }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }
    fs::path m_root;
};

TEST_P(RepackCorpusTest, IsValidatedAndRepackedWholeOrRefusedUntouched)
{
    const CorpusRow &row = corpus()[GetParam()];
    SCOPED_TRACE(row.name);
    const fs::path dir = m_root / "bazy";
    const fs::path tmp = m_root / "tmp";
    fs::create_directories(dir);
    fs::create_directories(tmp);
    const std::string db = (dir / "baza.fdb").string();
    try {
        row.make(db);
    } catch (const testcorpus::Missing &missing) {
        GTEST_SKIP() << missing.reason;
    }

    if (!row.refusal.empty()) {
        const auto before = snapshot(dir);
        const testcorpus::Ran repack = naprawa({"--repack", db}, tmp);
        EXPECT_EQ(repack.status, 2) << repack.output;
        EXPECT_NE(repack.output.find(row.refusal), std::string::npos) << repack.output;
        EXPECT_EQ(snapshot(dir), before);
        EXPECT_TRUE(fs::is_empty(tmp));
        return;
    }

    const testcorpus::Attributes attributes = testcorpus::attributes(db);
    const std::string metadata = testcorpus::metadata(db);
    const auto sums = testcorpus::tableSums(db);
    const bool hasTexts = sums.count("TEKSTY") != 0;
    if (hasTexts) {
        ASSERT_EQ(testcorpus::firstText(db), testcorpus::pangram);
    }

    const testcorpus::Ran validation = naprawa({"--repair", "--validate", "--full", db}, tmp);
    EXPECT_EQ(validation.status, 0) << validation.output;

    const testcorpus::Ran repack = naprawa({"--repack", db}, tmp);
    ASSERT_EQ(repack.status, 0) << repack.output;
    if (!row.note.empty()) {
        EXPECT_NE(repack.output.find(row.note), std::string::npos) << repack.output;
    }

    // Only the database is left beside it; the run's backup is gone.
    EXPECT_EQ(snapshot(dir).size(), 1u);
    EXPECT_TRUE(fs::is_empty(tmp));
    testcorpus::Attributes expected = attributes;
    expected.pageSize = 4096;
    // Firebird's restore gives a read-only database "no reserve".
    if (attributes.readOnly)
        expected.reserveSpace = false;
    EXPECT_EQ(testcorpus::attributes(db), expected);
    EXPECT_EQ(testcorpus::metadata(db), metadata);
    EXPECT_EQ(testcorpus::tableSums(db), sums);
    if (hasTexts) {
        EXPECT_EQ(testcorpus::firstText(db), testcorpus::pangram);
    }
    // The owner still has the owner's rights.
    if (!attributes.readOnly) {
        EXPECT_EQ(testcorpus::executeAs(db, attributes.owner, "CREATE TABLE PO_PRZEPAKOWANIU (I INTEGER)"), "");
    }
}

std::string rowName(const ::testing::TestParamInfo<std::size_t> &info)
{
    std::string name;
    for (const char c : std::string(corpus()[info.param].name))
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return std::to_string(info.param) + "_" + name.substr(0, 40);
}

// The engine in this process is shut down once, at the end: it takes no attachment after.
class EngineShutdown : public ::testing::Environment {
public:
    void TearDown() override { testdb::shutdownEngine(); }
};
const auto *const engineShutdown = ::testing::AddGlobalTestEnvironment(new EngineShutdown);

INSTANTIATE_TEST_SUITE_P(Corpus, RepackCorpusTest, ::testing::Range<std::size_t>(0, corpus().size()), rowName);

} // namespace
