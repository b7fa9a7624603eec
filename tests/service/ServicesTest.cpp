/*
 * Tests the service components against a recording fake client library, byte for byte: the attach
 * buffer, the start requests each component builds, the running-state query and the limbo listing.
 * ProbeService lets a test script the start request and reach the item encoders. Parameterized
 * suites cover how a server refusal becomes an exception with its text, codes, arguments and
 * system error, and a state table of what each call does to an attached or detached component.
 * Each fixture sets ISC_PASSWORD so attach buffers carry a known password, and installs the fake
 * for its own lifetime; the last tests cover loading and sharing the library.
 */
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

#include "Errors.h"
#include "FakeClientLibrary.h"
#include "ServiceSetup.h"
#include "Services.h"

namespace {

using Kind = FakeClientLibrary::Kind;

// A service whose start request a test controls, and which exposes the item encoders.
class ProbeService final : public TIBCustomService {
public:
    // Request sets the repair action and runs items; Fails sets the action and then throws; Empty
    // sets nothing, leaving a request with no action.
    enum class Build { Request, Fails, Empty };
    Build build = Build::Request;
    // Counts BuildStartRequest calls, so the state table can tell whether a start got as far as
    // building.
    int builds = 0;
    // When set, adds start items after the action; ItemEncoders uses it to encode one value per
    // case.
    std::function<void(ProbeService &)> items;

    using TIBCustomService::AddStartInteger;
    using TIBCustomService::AddStartText;
    using TIBCustomService::SetStartAction;

protected:
    void BuildStartRequest() override
    {
        ++builds;
        switch (build) {
        case Build::Request:
            SetStartAction(isc_action_svc_repair);
            if (items)
                items(*this);
            break;
        case Build::Fails:
            SetStartAction(isc_action_svc_repair);
            // The throw comes after the action is set, so a partly built request is there; the
            // state table row shows it is still not sent.
            throw EIBClientError(ClientError::UnknownParameter, QStringLiteral("probe"));
        case Build::Empty:
            break;
        }
    }
};

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// Every attach allows only the SRP plugins.
QByteArray attachBuffer(const QByteArray &password)
{
    // "SYSDBA" is six bytes (0x06), the password's length byte is its size, and 0x0A is the 10
    // characters of "Srp256,Srp".
    return hex("0202") +
           "\x1C\x06"
           "SYSDBA" +
           '\x1D' + char(password.size()) + password + hex("750A") + "Srp256,Srp";
}

// Reduces recorded calls to their kinds so a test can compare the order of calls.
std::vector<Kind> kinds(const std::vector<FakeClientLibrary::Call> &calls)
{
    std::vector<Kind> result;
    for (const auto &call : calls)
        result.push_back(call.kind);
    return result;
}

class ServicesTest : public ::testing::Test {
protected:
    // Every attach in these tests carries this password unless a test removes it or sets its own
    // params.
    ServicesTest() { qputenv("ISC_PASSWORD", "tajne-haslo"); }
    // Removed so the password does not reach tests of other suites.
    ~ServicesTest() override { qunsetenv("ISC_PASSWORD"); }

    // Any count of starts other than one gives a marker no expected request equals, so the
    // mismatch shows in the failure.
    QByteArray onlyStart() const
    {
        const auto starts = fake->callsOf(Kind::Start);
        return starts.size() == 1 ? starts.front().bytes : QByteArray("<not one start>");
    }

    std::shared_ptr<FakeClientLibrary> fake = std::make_shared<FakeClientLibrary>();
    // Built after fake by declaration order, and installed for the fixture's lifetime.
    ClientLibraryOverride installed{fake};
};

TEST_F(ServicesTest, AttachSendsServiceNameAndParameterBufferAgainOnReattach)
{
    TIBValidationService service;
    setUpService(service);

    // A detach and a second attach: the buffer is sent in full again, not only at the first
    // attach.
    service.Attach();
    service.Detach();
    service.Attach();

    const auto attaches = fake->callsOf(Kind::Attach);
    ASSERT_EQ(attaches.size(), 2u);
    for (const auto &call : attaches) {
        EXPECT_EQ(call.serviceName, QByteArray("service_mgr"));
        // 11 is the length of "service_mgr", so no terminating zero is counted.
        EXPECT_EQ(call.serviceName.size(), 11);
        EXPECT_EQ(call.bytes, attachBuffer("tajne-haslo"));
    }
    // Each attach gets a new handle.
    EXPECT_NE(attaches[0].handle, attaches[1].handle);
    EXPECT_EQ(service.attachParameterBuffer(), attachBuffer("tajne-haslo"));
}

TEST_F(ServicesTest, ChangedParamsRebuildTheBufferAtTheNextAttach)
{
    TIBBackupService service;
    setUpService(service);
    service.Attach();
    service.Detach();
    // setParams replaces the parameters; the buffer built from them is used from the next attach
    // on.
    service.setParams({QStringLiteral("USER_NAME=SYSDBA"), QStringLiteral("Password=inne=haslo")});
    service.Attach();

    const auto attaches = fake->callsOf(Kind::Attach);
    ASSERT_EQ(attaches.size(), 2u);
    EXPECT_EQ(attaches[0].bytes, attachBuffer("tajne-haslo"));
    // Names are matched without regard to case; the value is all after the first "=".
    EXPECT_EQ(attaches[1].bytes, attachBuffer("inne=haslo"));
}

// Only SRP may carry the login, over the network and locally alike (where
// the embedded engine cannot serve, the client library falls back to a
// loopback connection): a listener that asks for Legacy_Auth gets no
// password hash.
TEST_F(ServicesTest, EveryAttachAllowsOnlyTheSrpPlugins)
{
    const QByteArray srpOnly = hex("750A") + "Srp256,Srp";
    TIBValidationService service;
    setUpService(service);
    service.Attach();
    service.Detach();
    // The default attach, then a TCP one to localhost, then an explicit local one.
    service.setProtocol(TProtocol::TCP);
    service.setServerName(QStringLiteral("localhost"));
    service.Attach();
    service.Detach();
    service.setProtocol(TProtocol::Local);
    service.Attach();

    const auto attaches = fake->callsOf(Kind::Attach);
    ASSERT_EQ(attaches.size(), 3u);
    EXPECT_EQ(attaches[1].serviceName, QByteArray("localhost:service_mgr"));
    for (const auto &attach : attaches) {
        EXPECT_TRUE(attach.bytes.endsWith(srpOnly)) << attach.bytes.toHex().toStdString();
        EXPECT_FALSE(attach.bytes.contains("Legacy_Auth"));
    }
    // The whole buffer of the first attach: 0x0B is the 11 characters of "tajne-haslo".
    EXPECT_EQ(attaches[0].bytes, hex("0202") + "\x1C\x06SYSDBA\x1D\x0Btajne-haslo" + srpOnly);
}

// The program holds no password of its own: the window's default comes from its settings.
TEST_F(ServicesTest, CredentialsDefaultWhenTheEnvironmentHasNone)
{
    qunsetenv("ISC_PASSWORD");
    qunsetenv("ISC_USER");
    TIBRestoreService service;
    setUpService(service);
    service.Attach();
    // With no variable set the password is empty: its length byte is 0 and no bytes follow.
    EXPECT_EQ(fake->callsOf(Kind::Attach).at(0).bytes, attachBuffer(""));
}

TEST_F(ServicesTest, AttachTwiceKeepsTheFirstAttachmentUsable)
{
    ProbeService service;
    setUpService(service);
    service.Attach();
    // The handle of the only attachment; every later call must use it.
    const isc_svc_handle first = fake->callsOf(Kind::Attach).at(0).handle;

    // The second attach is refused by the component itself and sends nothing.
    EXPECT_THROW(service.Attach(), EIBClientError);
    service.ServiceStart();
    service.Detach();

    ASSERT_EQ(fake->callsOf(Kind::Attach).size(), 1u);
    EXPECT_EQ(fake->callsOf(Kind::Start).at(0).handle, first);
    EXPECT_EQ(fake->callsOf(Kind::Detach).at(0).handle, first);
    EXPECT_TRUE(fake->openHandles().empty());
}

TEST_F(ServicesTest, AfterARefusedStartTheComponentAttachesAnew)
{
    ProbeService service;
    setUpService(service);
    service.Attach();
    fake->refuse(Kind::Start, FakeClientLibrary::refusal({"refused."}));
    // A refused start makes the component detach, so Active turns false.
    EXPECT_THROW(service.ServiceStart(), EIBInterBaseError);

    EXPECT_FALSE(service.Active());
    try {
        service.Detach();
        ADD_FAILURE() << "Detach after a refused start did not fail";
    } catch (const EIBClientError &e) {
        // Detaching again is a client error, since the component already let the attachment go.
        EXPECT_EQ(e.message(), QStringLiteral("Cannot perform operation -- service is not attached"));
    }
    service.Attach();
    EXPECT_TRUE(service.Active());
    // The refused attachment was ended, so the engine does not keep the database open.
    EXPECT_EQ(kinds(fake->calls()),
              (std::vector<Kind>{Kind::Attach, Kind::Start, Kind::Detach, Kind::Attach}));
    // Only the new attachment is open.
    EXPECT_EQ(fake->openHandles().size(), 1u);
}

TEST_F(ServicesTest, StartAndQueryCarryTheExactArguments)
{
    ProbeService service;
    setUpService(service);
    service.Attach();
    service.ServiceStart();
    fake->answerQuery(FakeClientLibrary::runningAnswer(true));
    EXPECT_TRUE(service.IsServiceRunning());

    const auto start = fake->callsOf(Kind::Start).at(0);
    // The reserved argument of both start and query is a null pointer.
    EXPECT_TRUE(start.reservedNull);
    // With no items the request is only the repair action's byte, 0x03.
    EXPECT_EQ(start.bytes, hex("03"));
    const auto query = fake->callsOf(Kind::Query).at(0);
    EXPECT_TRUE(query.reservedNull);
    // The query sends no items, asks for the one item 0x43 and offers a 32000-byte result buffer.
    EXPECT_TRUE(query.sendItems.isEmpty());
    EXPECT_EQ(query.bytes, hex("43"));
    EXPECT_EQ(query.bufferLength, 32000);
}

TEST_F(ServicesTest, RunningStateFollowsTheAnswer)
{
    ProbeService service;
    setUpService(service);
    service.Attach();
    // Each answer is the item byte 0x43 and a four-byte little-endian value; only the value 1
    // counts as running, and 4301000001 holds 0x01000001, not 1.
    const std::vector<std::pair<QByteArray, bool>> answers = {
        {hex("4301000000"), true},
        {hex("4300000000"), false},
        {hex("4302000000"), false},
        {hex("4301000001"), false},
    };
    for (const auto &[answer, running] : answers) {
        fake->answerQuery(answer);
        EXPECT_EQ(service.IsServiceRunning(), running) << answer.toHex().constData();
    }
}

TEST_F(ServicesTest, ItemEncoders)
{
    // Text items are a tag, a two-byte little-endian length and the bytes, 14 giving 0E00 and 256
    // giving 0001; integers are a tag and four little-endian bytes, -2 giving FEFFFFFF; empty text
    // adds no item.
    const struct {
        const char *name;
        std::function<void(ProbeService &)> items;
        QByteArray request;
    } cases[] = {
        {"empty text appends nothing", [](ProbeService &s) { s.AddStartText(QString(), isc_spb_dbname); },
         hex("03")},
        {"14-character text", [](ProbeService &s) { s.AddStartText(QStringLiteral("/dane/ab12.fdb"), 5); },
         hex("03 05 0E00") + "/dane/ab12.fdb"},
        {"integer 0x24", [](ProbeService &s) { s.AddStartInteger(0x24, isc_spb_options); },
         hex("03 6C 24000000")},
        {"negative integer", [](ProbeService &s) { s.AddStartInteger(-2, 0x0A); }, hex("03 0A FEFFFFFF")},
        {"text of 256 bytes", [](ProbeService &s) { s.AddStartText(QString(256, QLatin1Char('x')), 5); },
         hex("03 05 0001") + QByteArray(256, 'x')},
        {"Polish letters travel as the locale's bytes",
         [](ProbeService &s) { s.AddStartText(QStringLiteral("/baza/żółć.fdb"), isc_spb_dbname); },
         hex("03 6A 1200") + QStringLiteral("/baza/żółć.fdb").toLocal8Bit()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case so onlyStart sees only this case's start.
        fake->clearCalls();
        ProbeService service;
        setUpService(service);
        service.items = c.items;
        service.Attach();
        service.ServiceStart();
        // The Polish path has 14 characters, but its length 0x12 counts the 18 bytes the expected
        // value takes them to have in the locale's encoding.
        EXPECT_EQ(onlyStart().toHex(' '), c.request.toHex(' '));
    }
}

TEST_F(ServicesTest, RepairRequestFollowsTheBoxes)
{
    const QString path = QStringLiteral("/dane/ab12.fdb");
    ASSERT_EQ(path.size(), 14);
    // The path has 14 characters, so its length goes as 0E00; every request starts with the repair
    // action and the database item.
    const QByteArray head = hex("03 6A 0E00") + path.toLatin1();
    using O = TValidateOption;
    // ValidateDB goes as its own options item ahead of the rest, the other boxes go together in
    // one item, and no box at all gives no options item.
    const struct {
        const char *boxes;
        TValidateOptions options;
        QByteArray tail;
    } cases[] = {
        {"ig, m", O::IgnoreChecksum | O::MendDB, hex("6C 24000000")},
        {"none", {}, {}},
        {"v", O::ValidateDB, hex("6C 01000000")},
        {"m, v", O::MendDB | O::ValidateDB, hex("6C 01000000 6C 04000000")},
        {"f", O::ValidateFull, hex("6C 81000000")},
        {"f, m", O::ValidateFull | O::MendDB, hex("6C 84000000")},
        {"v, f", O::ValidateDB | O::ValidateFull, hex("6C 01000000 6C 81000000")},
        {"all six",
         O::IgnoreChecksum | O::CheckDB | O::MendDB | O::LimboTransactions | O::ValidateDB | O::ValidateFull,
         hex("6C 01000000 6C BC000000")},
        {"c", O::CheckDB, hex("6C 10000000")},
        {"l", O::LimboTransactions, hex("6C 08000000")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.boxes);
        fake->clearCalls();
        TIBValidationService service;
        setUpService(service);
        service.DatabaseName = path;
        service.Options = c.options;
        // setActive(true) attaches, so the start needs no Attach call.
        service.setActive(true);
        service.ServiceStart();
        EXPECT_EQ(onlyStart().toHex(' '), (head + c.tail).toHex(' '));
        EXPECT_TRUE(service.Active());
    }
}

TEST_F(ServicesTest, RepairRequestWithAnEmptyPathIsNotSent)
{
    TIBValidationService service;
    setUpService(service);
    service.Options = TValidateOption::IgnoreChecksum | TValidateOption::MendDB;
    service.setActive(true);
    // Without a database path the component refuses the start and sends nothing, yet stays
    // attached.
    try {
        service.ServiceStart();
        ADD_FAILURE() << "no error";
    } catch (const EIBClientError &e) {
        EXPECT_STREQ(e.what(), "start Parameters missing or incorrect");
    }
    EXPECT_TRUE(fake->callsOf(Kind::Start).empty());
    EXPECT_TRUE(service.Active());

    service.DatabaseName = QStringLiteral("/dane/a.fdb");
    service.ServiceStart();
    // 0B00 is the 11 characters of "/dane/a.fdb".
    EXPECT_EQ(onlyStart(), hex("03 6A 0B00") + "/dane/a.fdb" + hex("6C 24000000"));
}

TEST_F(ServicesTest, BackupAndRestoreRequests)
{
    const QString database = QStringLiteral("/dane/analizy.gdb");
    const QString backupFile = QStringLiteral("/tmp/analizy.fbk");
    const QByteArray d = database.toLocal8Bit();
    const QByteArray b = backupFile.toLocal8Bit();

    TIBBackupService backup;
    setUpService(backup);
    backup.DatabaseName = database;
    backup.BackupFile = QStringList{backupFile};
    backup.Attach();
    backup.ServiceStart();
    // Backup: action 01, the database (17 characters, 0x11), a zero options item, then the backup
    // file (16 characters, 0x10).
    EXPECT_EQ(onlyStart().toHex(' '), (hex("01 6A 1100") + d + hex("6C 00000000 05 1000") + b).toHex(' '));

    fake->clearCalls();
    TIBRestoreService restore;
    setUpService(restore);
    restore.DatabaseName = QStringList{database};
    restore.BackupFile = QStringList{backupFile};
    restore.Attach();
    restore.ServiceStart();
    // The restore starts with action 02 and two integer items, then names the backup file before
    // the database, the reverse of the backup's order.
    EXPECT_EQ(onlyStart().toHex(' '),
              (hex("02 6C 00200000 0A 00100000 05 1000") + b + hex("6A 1100") + d).toHex(' '));
}

TEST_F(ServicesTest, ShutdownAndOnlineRequests)
{
    const QByteArray d = QByteArrayLiteral("/dane/analizy.gdb");
    TIBConfigService config;
    setUpService(config);
    config.DatabaseName = QString::fromLatin1(d);
    config.Attach();

    // Mode Single gives 02 and Full gives 03 in the item after the database; the next four-byte
    // value carries the seconds, 0 and then 5.
    config.ShutdownDatabase(TShutdownMode::Single, 0);
    EXPECT_EQ(onlyStart().toHex(' '), (hex("08 6A 1100") + d + hex("2C 02 29 00000000")).toHex(' '));
    fake->clearCalls();
    config.ShutdownDatabase(TShutdownMode::Full, 5);
    EXPECT_EQ(onlyStart().toHex(' '), (hex("08 6A 1100") + d + hex("2C 03 29 05000000")).toHex(' '));
    fake->clearCalls();
    config.BringDatabaseOnline();
    // Bringing the database online sends the same action and path with a different item.
    EXPECT_EQ(onlyStart().toHex(' '), (hex("08 6A 1100") + d + hex("2D 00")).toHex(' '));

    // A start without a chosen action sends nothing.
    fake->clearCalls();
    EXPECT_THROW(config.ServiceStart(), EIBClientError);
    EXPECT_TRUE(fake->callsOf(Kind::Start).empty());
}

TEST_F(ServicesTest, TheRequestIsBuiltAfreshForEveryStart)
{
    TIBBackupService backup;
    setUpService(backup);
    backup.DatabaseName = QStringLiteral("/a.fdb");
    backup.BackupFile = QStringList{QStringLiteral("/a.fbk")};
    backup.Attach();
    backup.ServiceStart();
    backup.BackupFile = QStringList{QStringLiteral("/b.fbk")};
    // The second start carries the changed backup file and nothing of the first request.
    backup.ServiceStart();

    const auto starts = fake->callsOf(Kind::Start);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].bytes, hex("01 6A 0600") + "/a.fdb" + hex("6C 00000000 05 0600") + "/a.fbk");
    EXPECT_EQ(starts[1].bytes, hex("01 6A 0600") + "/a.fdb" + hex("6C 00000000 05 0600") + "/b.fbk");
}

// Values that do not fit their length fields are refused before anything is sent.
TEST_F(ServicesTest, LengthGuards)
{
    {
        // 255 bytes is the most a one-byte length can hold.
        SCOPED_TRACE("attach item of 255 bytes fits");
        TIBValidationService service;
        service.setParams({QStringLiteral("user_name=SYSDBA"),
                           QStringLiteral("password=") + QString(255, QLatin1Char('p'))});
        service.Attach();
        EXPECT_EQ(fake->callsOf(Kind::Attach).at(0).bytes, attachBuffer(QByteArray(255, 'p')));
    }
    fake->clearCalls();
    {
        SCOPED_TRACE("attach item of 256 bytes");
        // A 256-byte password cannot be encoded, so the attach fails before any library call, and
        // the error names the parameter but not its value.
        const QString password(256, QLatin1Char('q'));
        TIBValidationService service;
        service.setParams({QStringLiteral("user_name=SYSDBA"), QStringLiteral("password=") + password});
        try {
            service.Attach();
            ADD_FAILURE() << "no error";
        } catch (const EIBClientError &e) {
            EXPECT_EQ(e.number(), ClientError::ValueTooLong);
            EXPECT_FALSE(e.message().contains(password.left(20))) << "the password must not be shown";
            EXPECT_TRUE(e.message().contains(QStringLiteral("password")));
        }
        EXPECT_FALSE(service.Active());
        EXPECT_TRUE(fake->calls().empty());
    }

    // Before the path the request holds the action byte, the tag byte and a two-byte length, 4
    // bytes in all: a 65531-byte path makes exactly 65535 and 65532 makes 65536, one too many. A
    // 65535-byte path fits its length field but not the request; 65536 overflows the field itself.
    const struct {
        const char *name;
        int pathBytes;
        std::optional<ClientError> error;
    } cases[] = {
        {"request of exactly 65535 bytes", 65531, std::nullopt},
        {"request of 65536 bytes", 65532, ClientError::RequestTooLong},
        {"text of 65535 bytes in a request too long", 65535, ClientError::RequestTooLong},
        {"text of 65536 bytes", 65536, ClientError::ValueTooLong},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake->clearCalls();
        TIBValidationService service;
        setUpService(service);
        service.DatabaseName = QString(c.pathBytes, QLatin1Char('d'));
        service.Attach();
        if (c.error) {
            try {
                service.ServiceStart();
                ADD_FAILURE() << "no error";
            } catch (const EIBClientError &e) {
                EXPECT_EQ(e.number(), *c.error);
                EXPECT_FALSE(e.message().isEmpty());
            }
            EXPECT_TRUE(fake->callsOf(Kind::Start).empty());
            // A refused request leaves the attachment as it was.
            EXPECT_TRUE(service.Active());
        } else {
            service.ServiceStart();
            ASSERT_EQ(fake->callsOf(Kind::Start).size(), 1u);
            EXPECT_EQ(fake->callsOf(Kind::Start)[0].bytes.size(), 65535);
        }
    }
}

// --- Server error texts ---------------------------------------------------

struct ComposeCase {
    const char *name;
    std::vector<QByteArray> pieces;
    QString message;
};

// Makes gtest print a case by its name instead of its bytes.
void PrintTo(const ComposeCase &row, std::ostream *out)
{
    *out << row.name;
}

// Uses the ServicesTest fixture, so each case has the fake installed and the environment's
// password set.
class ServerErrorTest : public ServicesTest, public ::testing::WithParamInterface<ComposeCase> {};

TEST_P(ServerErrorTest, ComposesThePieces)
{
    const ComposeCase &c = GetParam();
    TIBValidationService service;
    setUpService(service);
    // The refusal carries the case's text pieces, the error code and SQL code -902.
    fake->refuse(Kind::Attach, FakeClientLibrary::refusal(c.pieces, 335544344L, -902));
    try {
        service.Attach();
        ADD_FAILURE() << "no error";
    } catch (const EIBInterBaseError &e) {
        EXPECT_EQ(e.message(), c.message);
        EXPECT_EQ(QString::fromUtf8(e.what()), c.message);
        EXPECT_EQ(e.SQLCode(), -902);
        EXPECT_EQ(e.IBErrorCode(), 335544344L);
        // This code is not a permission error, so the plain error type is thrown.
        EXPECT_EQ(dynamic_cast<const EIBInterBaseRoleError *>(&e), nullptr);
    }
    EXPECT_FALSE(service.Active());
}

// Pieces are joined with CR LF, except after a piece ending in a line feed; one closing period of
// the last piece is removed; each piece is read up to its first zero byte and decoded from the
// locale's encoding; no pieces give an empty message.
INSTANTIATE_TEST_SUITE_P(
    Pieces, ServerErrorTest,
    ::testing::Values(
        ComposeCase{"TwoPiecesSecondWithPeriod",
                    {"I/O error during \"open\"", "Error while trying to open file."},
                    QStringLiteral("I/O error during \"open\"\r\nError while trying to open file")},
        ComposeCase{"PieceEndingInLineFeed", {"first\n", "second"}, QStringLiteral("first\nsecond")},
        ComposeCase{"ThreePieces", {"a", "b", "c"}, QStringLiteral("a\r\nb\r\nc")},
        ComposeCase{"OnlyOnePeriodRemoved", {"ends in two.."}, QStringLiteral("ends in two.")},
        ComposeCase{"PeriodOfAnEarlierPieceStays", {"one.", "two"}, QStringLiteral("one.\r\ntwo")},
        ComposeCase{"NoPieces", {}, QString()},
        ComposeCase{"ReadUpToTheFirstZeroByte", {QByteArray("abc\0def", 7), "x"}, QStringLiteral("abc\r\nx")},
        ComposeCase{"ServerTextInTheLocaleEncoding",
                    {QStringLiteral("Błąd żółć.").toLocal8Bit()},
                    QStringLiteral("Błąd żółć")}),
    [](const ::testing::TestParamInfo<ComposeCase> &row) { return std::string(row.param.name); });

// What the window explains a refusal by: the codes, their arguments and the
// system's error number, as the status vector holds them.
struct StatusCase {
    const char *name;
    std::vector<ISC_STATUS> status;
    QList<long> codes;
    // The code whose arguments the case checks; the arguments that follow a code in the vector
    // belong to it.
    long argumentsOf;
    QStringList arguments;
    // The expected osErrorNumber, 0 when the errors hold no Unix error number.
    int osError;
};

void PrintTo(const StatusCase &row, std::ostream *out)
{
    *out << row.name;
}

// Puts a text's address into the status vector, where string arguments travel as pointers.
ISC_STATUS textArgument(const char *text)
{
    return reinterpret_cast<ISC_STATUS>(text);
}

// Kept alive for the whole run because the status vector holds only its address.
const QByteArray polishPath = QStringLiteral("/dane/księgowość.fdb").toLocal8Bit();

class StatusPartsTest : public ServicesTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusPartsTest, KeepsTheCodesArgumentsAndSystemError)
{
    const StatusCase &c = GetParam();
    TIBValidationService service;
    setUpService(service);
    service.Attach();
    service.DatabaseName = QStringLiteral("/a.fdb");
    // The text pieces are the same in every case, so only the vector's parts differ.
    fake->refuse(Kind::Start, FakeClientLibrary::Refusal{c.status, {"pierwszy.", "drugi."}, -902});
    try {
        service.ServiceStart();
        ADD_FAILURE() << "no error";
    } catch (const EIBInterBaseError &e) {
        EXPECT_EQ(e.gdsCodes(), c.codes);
        EXPECT_EQ(e.argumentsOf(c.argumentsOf), c.arguments);
        EXPECT_EQ(e.osErrorNumber(), c.osError);
        // The text and the first code are what they were.
        EXPECT_EQ(e.message(), QStringLiteral("pierwszy.\r\ndrugi"));
        // IBErrorCode is the vector's first code.
        EXPECT_EQ(e.IBErrorCode(), c.codes.value(0));
        EXPECT_EQ(e.hasCode(isc_io_open_err), c.codes.contains(isc_io_open_err));
    }
}

// isc_arg_number gives its value as text (1234); a counted string is cut to its count, 3 of
// "abcdef" giving "abc"; everything after isc_arg_warning is left out, its Unix number 13 too; a
// win32 number is not taken as the OS error.
INSTANTIATE_TEST_SUITE_P(
    Vectors, StatusPartsTest,
    ::testing::Values(StatusCase{"MissingFile",
                                 {isc_arg_gds, isc_io_error, isc_arg_string, textArgument("open"),
                                  isc_arg_string, textArgument(polishPath.constData()), isc_arg_gds,
                                  isc_io_open_err, isc_arg_unix, 2, isc_arg_end},
                                 {isc_io_error, isc_io_open_err},
                                 isc_io_error,
                                 {QStringLiteral("open"), QStringLiteral("/dane/księgowość.fdb")},
                                 2},
                      StatusCase{"NumberAndCountedString",
                                 {isc_arg_gds, isc_badpage, isc_arg_number, 1234, isc_arg_gds, isc_random,
                                  isc_arg_cstring, 3, textArgument("abcdef"), isc_arg_end},
                                 {isc_badpage, isc_random},
                                 isc_badpage,
                                 {QStringLiteral("1234")},
                                 0},
                      StatusCase{
                          "CountedStringIsCut",
                          {isc_arg_gds, isc_random, isc_arg_cstring, 3, textArgument("abcdef"), isc_arg_end},
                          {isc_random},
                          isc_random,
                          {QStringLiteral("abc")},
                          0},
                      StatusCase{"WarningsAfterTheErrorsAreLeftOut",
                                 {isc_arg_gds, isc_already_opened, isc_arg_warning, isc_random,
                                  isc_arg_string, textArgument("ostrzeżenie"), isc_arg_unix, 13, isc_arg_end},
                                 {isc_already_opened},
                                 isc_random,
                                 {},
                                 0},
                      StatusCase{"OtherSystemsNumbersAreNotTheOsError",
                                 {isc_arg_gds, isc_io_error, isc_arg_win32, 32, isc_arg_string,
                                  textArgument("lock"), isc_arg_end},
                                 {isc_io_error},
                                 isc_io_error,
                                 {QStringLiteral("lock")},
                                 0}),
    [](const ::testing::TestParamInfo<StatusCase> &row) { return std::string(row.param.name); });

TEST_F(ServicesTest, NoPermissionIsARoleErrorWithTheSameMessage)
{
    TIBValidationService service;
    setUpService(service);
    service.Attach();
    service.DatabaseName = QStringLiteral("/a.fdb");
    // Code 335544352L with SQL code -551 is thrown as the role error type, its message built as
    // for any other error.
    fake->refuse(Kind::Start, FakeClientLibrary::refusal({"no permission for", "access."}, 335544352L, -551));
    try {
        service.ServiceStart();
        ADD_FAILURE() << "no error";
    } catch (const EIBInterBaseRoleError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("no permission for\r\naccess"));
        EXPECT_EQ(e.SQLCode(), -551);
        EXPECT_EQ(e.IBErrorCode(), 335544352L);
    }
    EXPECT_FALSE(service.Active());
    // The refused start detaches, as other refused starts do.
    EXPECT_EQ(fake->callsOf(Kind::Detach).size(), 1u);
    EXPECT_TRUE(fake->openHandles().empty());
}

// --- The state table ------------------------------------------------------

enum class Outcome { None, Server, Client };

struct StateRow {
    const char *name;
    // Whether the component is attached before prepare and the event run.
    bool attached;
    // Runs after the recorded calls are cleared, to script the fake or the probe.
    std::function<void(FakeClientLibrary &, ProbeService &)> prepare;
    // A null event means the component is destroyed instead.
    std::function<void(ProbeService &)> event;
    // The kinds of calls the event makes, in order.
    std::vector<Kind> sent;
    Outcome outcome;
    QString message; // for client errors
    // Whether Active is true after the event.
    bool attachedAfter;
    int onAttach = 0; // OnAttach raised during the event
    // Whether BuildStartRequest ran at least once.
    bool buildRan = false;
};

void PrintTo(const StateRow &row, std::ostream *out)
{
    *out << row.name;
}

class ServiceStateTest : public ServicesTest, public ::testing::WithParamInterface<StateRow> {};

TEST_P(ServiceStateTest, Row)
{
    const StateRow &row = GetParam();
    int onAttach = 0;
    std::optional<ProbeService> service;
    service.emplace();
    setUpService(*service);
    service->OnAttach = [&onAttach](TIBCustomService &) { ++onAttach; };
    if (row.attached)
        service->Attach();
    // The handles open before the event: every non-attach call must use exactly this handle, so in
    // a detached row, where none is open, any such call fails the check.
    const std::vector<isc_svc_handle> open = fake->openHandles();
    fake->clearCalls();
    // Reset so only OnAttach calls raised by the event count.
    onAttach = 0;
    if (row.prepare)
        row.prepare(*fake, *service);

    Outcome outcome = Outcome::None;
    QString message;
    try {
        if (row.event)
            row.event(*service);
        else
            service.reset(); // the component is destroyed
    } catch (const EIBInterBaseError &) {
        outcome = Outcome::Server;
    } catch (const EIBClientError &e) {
        outcome = Outcome::Client;
        message = e.message();
    }

    EXPECT_EQ(kinds(fake->calls()), row.sent);
    for (const auto &call : fake->calls()) {
        if (call.kind != Kind::Attach) {
            EXPECT_EQ(std::vector<isc_svc_handle>{call.handle}, open) << "a call on another handle";
        }
    }
    EXPECT_EQ(outcome, row.outcome);
    EXPECT_EQ(message, row.message);
    EXPECT_EQ(onAttach, row.onAttach);
    // A destroyed component leaves nothing more to check.
    if (!service)
        return;
    EXPECT_EQ(service->builds > 0, row.buildRan);
    EXPECT_EQ(service->Active(), row.attachedAfter);

    // Whatever happened, the component can be used again.
    service->build = ProbeService::Build::Request;
    // A row may have made the library unloadable or without the services API; both are restored.
    fake->setLoadable(true);
    fake->setServicesApi(true);
    fake->clearCalls();
    if (!service->Active())
        service->Attach();
    service->ServiceStart();
    // A component that is still attached starts at once; one left detached attaches first.
    EXPECT_EQ(kinds(fake->calls()), (row.attachedAfter ? std::vector<Kind>{Kind::Start}
                                                       : std::vector<Kind>{Kind::Attach, Kind::Start}));
}

// Builders of prepare steps and events: refuse scripts a refusal of one call kind, answer queues
// one query answer, expectRunning checks IsServiceRunning as the event.
const auto refuse = [](Kind kind) {
    return [kind](FakeClientLibrary &fake, ProbeService &) {
        fake.refuse(kind, FakeClientLibrary::refusal({"refused"}));
    };
};
const auto answer = [](const char *bytes) {
    return [bytes](FakeClientLibrary &fake, ProbeService &) { fake.answerQuery(QByteArray::fromHex(bytes)); };
};
const auto expectRunning = [](bool running) {
    return [running](ProbeService &s) { EXPECT_EQ(s.IsServiceRunning(), running); };
};
const QString notAttached = QStringLiteral("Cannot perform operation -- service is not attached");
// In the table a refused start, query or detach ends the attachment, a server refusal of the
// attach leaves the component detached, and destroying an attached component detaches it and
// raises nothing, even when the detach is refused.
const QString isAttached = QStringLiteral("Cannot perform operation -- service is attached");

// One row per line of the state table: it reads as the table does.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, ServiceStateTest,
    ::testing::Values(
        StateRow{"DetachedAttach", false, nullptr, [](ProbeService &s) { s.Attach(); }, {Kind::Attach},
                 Outcome::None, {}, true, 1},
        StateRow{"DetachedActiveTrue", false, nullptr, [](ProbeService &s) { s.setActive(true); },
                 {Kind::Attach}, Outcome::None, {}, true, 1},
        StateRow{"DetachedAttachRefused", false, refuse(Kind::Attach), [](ProbeService &s) { s.Attach(); },
                 {Kind::Attach}, Outcome::Server, {}, false},
        StateRow{"DetachedActiveTrueRefused", false, refuse(Kind::Attach),
                 [](ProbeService &s) { s.setActive(true); }, {Kind::Attach}, Outcome::Server, {}, false},
        StateRow{"DetachedAttachLibraryMissing", false,
                 [](FakeClientLibrary &f, ProbeService &) { f.setLoadable(false); },
                 [](ProbeService &s) { s.Attach(); }, {}, Outcome::Client,
                 QStringLiteral("InterBase library libfbclient.so.2 not found in the path. Please install "
                                "InterBase to use this functionality"),
                 false},
        StateRow{"DetachedAttachNoServicesApi", false,
                 [](FakeClientLibrary &f, ProbeService &) { f.setServicesApi(false); },
                 [](ProbeService &s) { s.Attach(); }, {}, Outcome::Client,
                 QStringLiteral("isc_service_attach is an InterBase 6 function. Please upgrade to InterBase 6 "
                                "to use this functonality"),
                 false},
        StateRow{"DetachedDetach", false, nullptr, [](ProbeService &s) { s.Detach(); }, {}, Outcome::Client,
                 notAttached, false},
        StateRow{"DetachedServiceStart", false, nullptr, [](ProbeService &s) { s.ServiceStart(); }, {},
                 Outcome::Client, notAttached, false},
        StateRow{"DetachedActiveFalse", false, nullptr, [](ProbeService &s) { s.setActive(false); }, {},
                 Outcome::None, {}, false},
        StateRow{"DetachedIsServiceRunning", false, nullptr, [](ProbeService &s) { s.IsServiceRunning(); }, {},
                 Outcome::Client, notAttached, false},
        StateRow{"AttachedAttach", true, nullptr, [](ProbeService &s) { s.Attach(); }, {}, Outcome::Client,
                 isAttached, true},
        StateRow{"AttachedActiveTrue", true, nullptr, [](ProbeService &s) { s.setActive(true); }, {},
                 Outcome::None, {}, true},
        StateRow{"AttachedServiceStart", true, nullptr, [](ProbeService &s) { s.ServiceStart(); },
                 {Kind::Start}, Outcome::None, {}, true, 0, true},
        StateRow{"AttachedServiceStartBuildFails", true,
                 [](FakeClientLibrary &, ProbeService &s) { s.build = ProbeService::Build::Fails; },
                 [](ProbeService &s) { s.ServiceStart(); },
                 {}, Outcome::Client, QStringLiteral("Nieznany parametr usługi: probe"), true, 0, true},
        StateRow{"AttachedServiceStartEmptyRequest", true,
                 [](FakeClientLibrary &, ProbeService &s) { s.build = ProbeService::Build::Empty; },
                 [](ProbeService &s) { s.ServiceStart(); },
                 {}, Outcome::Client, QStringLiteral("start Parameters missing or incorrect"), true, 0, true},
        StateRow{"AttachedServiceStartRefused", true, refuse(Kind::Start),
                 [](ProbeService &s) { s.ServiceStart(); }, {Kind::Start, Kind::Detach}, Outcome::Server, {}, false, 0,
                 true},
        StateRow{"AttachedRunning", true, answer("4301000000"), expectRunning(true), {Kind::Query},
                 Outcome::None, {}, true},
        StateRow{"AttachedNotRunning", true, answer("4300000000"), expectRunning(false), {Kind::Query},
                 Outcome::None, {}, true},
        StateRow{"AttachedUnexpectedAnswer", true, answer("3E01000000"),
                 [](ProbeService &s) { s.IsServiceRunning(); }, {Kind::Query}, Outcome::Client,
                 QStringLiteral("Unexpected Output buffer value"), true},
        StateRow{"AttachedQueryRefused", true, refuse(Kind::Query), [](ProbeService &s) { s.IsServiceRunning(); },
                 {Kind::Query, Kind::Detach}, Outcome::Server, {}, false},
        StateRow{"AttachedDetach", true, nullptr, [](ProbeService &s) { s.Detach(); }, {Kind::Detach},
                 Outcome::None, {}, false},
        StateRow{"AttachedActiveFalse", true, nullptr, [](ProbeService &s) { s.setActive(false); },
                 {Kind::Detach}, Outcome::None, {}, false},
        StateRow{"AttachedDetachRefused", true, refuse(Kind::Detach), [](ProbeService &s) { s.Detach(); },
                 {Kind::Detach}, Outcome::Server, {}, false},
        StateRow{"AttachedActiveFalseRefused", true, refuse(Kind::Detach),
                 [](ProbeService &s) { s.setActive(false); }, {Kind::Detach}, Outcome::Server, {}, false},
        StateRow{"AttachedDestroyed", true, nullptr, nullptr, {Kind::Detach}, Outcome::None, {}, false},
        StateRow{"AttachedDestroyedDetachRefused", true, refuse(Kind::Detach), nullptr, {Kind::Detach},
                 Outcome::None, {}, false},
        StateRow{"DetachedDestroyed", false, nullptr, nullptr, {}, Outcome::None, {}, false}),
    [](const ::testing::TestParamInfo<StateRow> &row) { return std::string(row.param.name); });
// clang-format on

// --- The client library ---------------------------------------------------

TEST_F(ServicesTest, AMissingLibraryIsTriedAgainAtEveryAttach)
{
    // The fake refuses to load, as if libfbclient.so.2 could not be found.
    fake->setLoadable(false);
    TIBValidationService service;
    setUpService(service);
    for (int attempt = 1; attempt <= 2; ++attempt) {
        try {
            service.Attach();
            ADD_FAILURE() << "no error";
        } catch (const EIBClientError &e) {
            EXPECT_EQ(e.number(), ClientError::LibraryNotFound);
            // A library that cannot be found gives SQL code 1.
            EXPECT_EQ(e.SQLCode(), 1);
            EXPECT_TRUE(e.message().contains(QStringLiteral("libfbclient.so.2")));
        }
        // Each attach tries to load again, so the count rises with every attempt.
        EXPECT_EQ(fake->loadAttempts(), attempt);
    }
    fake->setLoadable(true);
    service.Attach();
    EXPECT_TRUE(service.Active());
    // Once the library loads the attach succeeds; the failed tries recorded no attach.
    EXPECT_EQ(fake->callsOf(Kind::Attach).size(), 1u);
}

TEST_F(ServicesTest, ComponentsOfOneServerTypeShareTheLibrary)
{
    TIBValidationService validation;
    TIBBackupService backup;
    setUpService(validation);
    setUpService(backup);
    validation.Attach();
    backup.Attach();
    EXPECT_EQ(fake->callsOf(Kind::Attach).size(), 2u);
    // Both components got the fake from the one library registered for IBServer.
    EXPECT_EQ(clientLibraryFor(QStringLiteral("IBServer")), fake);
}

TEST_F(ServicesTest, AnUnknownServerTypeHasNoLibrary)
{
    TIBValidationService service;
    setUpService(service);
    service.setServerType(QStringLiteral("NoSuchServer"));
    EXPECT_THROW(service.Attach(), EIBClientError);
    // That type has no library, so nothing is called.
    EXPECT_TRUE(fake->calls().empty());
}

} // namespace

namespace {

// One answer to a query for the limbo listing: its item, length, bytes and end.
QByteArray limboAnswer(const QByteArray &bytes, bool truncated)
{
    QByteArray bytesOut;
    bytesOut += char(isc_info_svc_limbo_trans);
    // The two-byte length goes little-endian, low byte first.
    bytesOut += char(bytes.size() & 0xFF);
    bytesOut += char(bytes.size() >> 8);
    bytesOut += bytes;
    // A truncated marker tells the reader more follows in the next answer; the end marker closes
    // the listing.
    bytesOut += char(truncated ? isc_info_truncated : isc_info_end);
    return bytesOut;
}

QByteArray limboText(char tag, const QByteArray &text)
{
    // A text item: tag, two-byte little-endian length, text.
    return QByteArray(1, tag) + char(text.size() & 0xFF) + char(text.size() >> 8) + text;
}

} // namespace

// The listing as the service gives it: one transaction's items per database
// it spans, answers cut anywhere (here inside a path), a 64-bit number.
TEST_F(ServicesTest, LimboTransactionsAreReadAcrossAnswersToTheEnd)
{
    TIBValidationService service;
    setUpService(service);
    service.Attach();
    // Transaction 5 spans two databases: after its multi-database id, each database repeats the id
    // with its state and path; the second transaction has a 64-bit id.
    const QByteArray listing = QByteArray(1, isc_spb_multi_tra_id) + hex("05000000") +
                               limboText(isc_spb_tra_host_site, "vm") + char(isc_spb_tra_id) + hex("05000000") +
                               char(isc_spb_tra_state) + char(isc_spb_tra_state_limbo) +
                               limboText(isc_spb_tra_db_path, "/bazy/magazyn.fdb") + char(isc_spb_tra_id) +
                               hex("05000000") + char(isc_spb_tra_state) + char(isc_spb_tra_state_limbo) +
                               limboText(isc_spb_tra_db_path, "/bazy/sklep.fdb") + char(isc_spb_tra_advise) +
                               char(isc_spb_tra_advise_rollback) + char(isc_spb_single_tra_id_64) +
                               hex("0700000001000000") + char(isc_spb_tra_state) + char(isc_spb_tra_state_commit);
    // The cut falls inside the second path, so that text item spans the two answers.
    const qsizetype cut = listing.indexOf("sklep");
    fake->answerQuery(limboAnswer(listing.left(cut), true));
    fake->answerQuery(limboAnswer(listing.mid(cut), false));
    // An empty answer shows the service has no more.
    fake->answerQuery(limboAnswer({}, false));

    const QList<TLimboTransaction> transactions = service.FetchLimboTransactions();
    ASSERT_EQ(transactions.size(), 2);
    EXPECT_EQ(transactions[0].id, 5u);
    EXPECT_TRUE(transactions[0].multiDatabase);
    EXPECT_EQ(transactions[0].state, TLimboTransaction::State::Limbo);
    EXPECT_EQ(transactions[0].advice, TLimboTransaction::Advice::Rollback);
    EXPECT_EQ(transactions[0].hostSite, QStringLiteral("vm"));
    // The two per-database entries of id 5 are merged into one transaction holding both paths.
    EXPECT_EQ(transactions[0].databasePaths,
              (QStringList{QStringLiteral("/bazy/magazyn.fdb"), QStringLiteral("/bazy/sklep.fdb")}));
    // 0700000001000000 read little-endian is 0x100000007: low word 7, high word 1.
    EXPECT_EQ(transactions[1].id, 0x100000007u);
    EXPECT_FALSE(transactions[1].multiDatabase);
    EXPECT_EQ(transactions[1].state, TLimboTransaction::State::Committed);
    // Asked until the service had no more.
    EXPECT_EQ(fake->callsOf(Kind::Query).size(), 3u);
}
