/*
 * Creates, fills and inspects Firebird databases for the tests, and runs external tools to
 * completion. Connection is the shared helper: it attaches with a user name and UTF8, always keeps
 * one transaction open, and routes every status vector through check, which turns an error into a
 * std::runtime_error carrying the interpreted messages. create and createEmployee build databases.
 * attributes, tableSums, firstText and metadata read them back in forms that are easy to compare.
 * run and tool spawn a program through testchild::spawn and collect its output through an unlinked
 * temporary file.
 */
#include "TestCorpus.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <stdexcept>

#include <ibase.h>

#include "TestChild.h"

namespace testcorpus {
namespace {

// fb_interpret advances the cursor one message at a time and returns 0 after the last one, so
// every message ends up in the text followed by " / ". A vector with no messages gives an empty
// string.
std::string statusText(const ISC_STATUS *status)
{
    std::string text;
    char buffer[1024];
    const ISC_STATUS *cursor = status;
    while (fb_interpret(buffer, sizeof buffer, &cursor) > 0)
        text += std::string(buffer) + " / ";
    return text;
}

// Only an error vector (first element 1, second non-zero) throws; a clean vector passes.
void check(const ISC_STATUS *status, const std::string &what)
{
    if (status[0] == 1 && status[1] != 0)
        throw std::runtime_error(what + ": " + statusText(status));
}

using Row = std::vector<std::optional<std::string>>;

// One attachment as a user's program makes it: a user name, UTF8 as the
// connection's character set, and the database's dialect.
struct Connection {
    // One status vector shared by every call of this connection, so each call's result must be
    // checked before the next call overwrites it.
    ISC_STATUS_ARRAY status = {};
    isc_db_handle db = 0;
    // Non-zero while a transaction is open; the destructor relies on this.
    isc_tr_handle tr = 0;
    unsigned short dialect = SQL_DIALECT_V6;

    Connection(const std::string &path, const std::string &user, int sqlDialect = 3)
        : dialect(static_cast<unsigned short>(sqlDialect))
    {
        // Parameter buffer layout: the version byte, then for each item a tag, a one-byte length
        // and the value. For example, user SYSDBA adds isc_dpb_user_name, 6 and "SYSDBA".
        std::string dpb;
        dpb += char(isc_dpb_version1);
        dpb += char(isc_dpb_user_name);
        dpb += char(user.size());
        dpb += user;
        dpb += char(isc_dpb_lc_ctype);
        dpb += char(4);
        dpb += "UTF8";
        isc_attach_database(status, 0, path.c_str(), &db, static_cast<short>(dpb.size()), dpb.data());
        check(status, "attach " + path);
        // A transaction is started at once, so execute and query work right after construction.
        begin();
    }
    ~Connection()
    {
        // Whatever was not committed is rolled back; errors during teardown are not checked.
        if (tr)
            isc_rollback_transaction(status, &tr);
        if (db)
            isc_detach_database(status, &db);
    }
    void begin()
    {
        isc_start_transaction(status, &tr, 1, &db, 0, nullptr);
        check(status, "start transaction");
    }
    void execute(const std::string &sql)
    {
        isc_dsql_execute_immediate(status, &db, &tr, 0, sql.c_str(), dialect, nullptr);
        check(status, sql.substr(0, 80));
    }
    void commit()
    {
        // On failure check throws before tr is reset, so the destructor still rolls the open
        // transaction back.
        isc_commit_transaction(status, &tr);
        check(status, "commit");
        tr = 0;
        // Starts the next transaction, so the connection is never left without one.
        begin();
    }
    // Every row of `sql`, each column as text (NULL: nothing).
    std::vector<Row> query(const std::string &sql)
    {
        // Prepares with a one-slot descriptor only to learn the column count from sqld. It then
        // reallocates the descriptor for all columns and describes the statement again.
        isc_stmt_handle stmt = 0;
        isc_dsql_allocate_statement(status, &db, &stmt);
        check(status, "allocate");
        std::vector<char> memory(XSQLDA_LENGTH(1));
        auto *out = reinterpret_cast<XSQLDA *>(memory.data());
        out->version = SQLDA_VERSION1;
        out->sqln = 1;
        isc_dsql_prepare(status, &tr, &stmt, 0, sql.c_str(), dialect, out);
        check(status, "prepare " + sql);
        const int columns = out->sqld;
        memory.assign(XSQLDA_LENGTH(columns), 0);
        // assign may move the storage, so the pointer has to be taken again.
        out = reinterpret_cast<XSQLDA *>(memory.data());
        out->version = SQLDA_VERSION1;
        out->sqln = static_cast<short>(columns);
        isc_dsql_describe(status, &stmt, dialect, out);
        check(status, "describe " + sql);
        constexpr int width = 8000;
        // Each buffer has 2 extra bytes for the length prefix that a varying value starts with.
        std::vector<std::vector<char>> buffers(columns, std::vector<char>(width + 2));
        std::vector<short> nulls(columns);
        for (int i = 0; i < columns; ++i) {
            // Every column is requested as nullable VARCHAR(8000), so the server converts each
            // value to text and fills the null indicator.
            out->sqlvar[i].sqltype = SQL_VARYING + 1;
            out->sqlvar[i].sqlscale = 0;
            out->sqlvar[i].sqlsubtype = 0;
            out->sqlvar[i].sqllen = width;
            out->sqlvar[i].sqldata = buffers[i].data();
            out->sqlvar[i].sqlind = &nulls[i];
        }
        isc_dsql_execute(status, &tr, &stmt, dialect, nullptr);
        check(status, "execute " + sql);
        std::vector<Row> rows;
        for (;;) {
            const ISC_STATUS fetched = isc_dsql_fetch(status, &stmt, dialect, out);
            // 100 signals the end of the cursor; any other status goes to check.
            if (fetched == 100)
                break;
            check(status, "fetch " + sql);
            Row row;
            for (int i = 0; i < columns; ++i) {
                if (nulls[i]) {
                    row.emplace_back();
                    continue;
                }
                unsigned short length = 0;
                // The first two bytes hold the byte length. For example, "Ćma" in UTF-8 gives 4
                // bytes starting at offset 2.
                std::memcpy(&length, buffers[i].data(), sizeof length);
                row.emplace_back(std::string(buffers[i].data() + 2, length));
            }
            rows.push_back(std::move(row));
        }
        isc_dsql_free_statement(status, &stmt, DSQL_drop);
        return rows;
    }
};

std::string trimmed(std::string text)
{
    // Removes only the trailing spaces that CHAR columns are padded with.
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

std::int64_t number(const std::optional<std::string> &text)
{
    // NULL counts as 0; text that is not a number makes std::stoll throw.
    return text ? std::stoll(*text) : 0;
}

} // namespace

void create(const std::string &path, const Spec &spec)
{
    ISC_STATUS_ARRAY status = {};
    isc_db_handle db = 0;
    isc_tr_handle tr = 0;
    // CREATE DATABASE runs through execute_immediate on zero handles and fills db. The database is
    // detached right away and reopened through Connection with the owner's name and the chosen
    // dialect.
    const std::string sql = "CREATE DATABASE '" + path + "' USER '" + spec.owner + "' PAGE_SIZE " +
                            std::to_string(spec.pageSize) + " DEFAULT CHARACTER SET " + spec.charset;
    isc_dsql_execute_immediate(status, &db, &tr, 0, sql.c_str(), static_cast<unsigned short>(spec.dialect),
                               nullptr);
    check(status, "create " + path);
    isc_detach_database(status, &db);
    check(status, "detach");

    Connection c(path, spec.owner, spec.dialect);
    // An empty column charset or collation leaves its clause out of the table definition.
    const std::string text = spec.columnCharset.empty() ? std::string() : " CHARACTER SET " + spec.columnCharset;
    const std::string collate = spec.collation.empty() ? std::string() : " COLLATE " + spec.collation;
    c.execute("CREATE GENERATOR G_TEKSTY");
    c.execute("CREATE TABLE TEKSTY (ID INTEGER NOT NULL PRIMARY KEY, S VARCHAR(60)" + text + collate +
              ", OPIS BLOB SUB_TYPE TEXT" + text + ", KWOTA NUMERIC(15,2), DZIEN DATE)");
    c.execute("CREATE INDEX IX_TEKSTY_S ON TEKSTY (S)");
    c.execute("CREATE VIEW V_TEKSTY (ID, S) AS SELECT ID, S FROM TEKSTY WHERE ID < 10");
    c.execute("CREATE PROCEDURE P_ILE RETURNS (N INTEGER) AS BEGIN SELECT COUNT(*) FROM TEKSTY INTO :N; "
              "SUSPEND; END");
    // The DDL is committed before the inserts, because the new table must be committed before rows
    // go into it.
    c.commit();
    // Rows as a program inserts them, one statement each, texts sent in UTF-8.
    const std::string words[] = {pangram, "Łódź", "Źdźbło", "Ćma", "Śnieg", "żółw", "ĄĘÓŁŃŚŹŻĆ"};
    // The 70 rows cycle through the 7 words. Row 1 gets the bare pangram, and later rows add their
    // ID, e.g. row 9 gets "Łódź 9". KWOTA is i*1234 plus .56 (row 2: 2468.56). The day is i%28+1
    // padded to two digits: row 8 gives 2024-01-09, row 28 gives 2024-01-01.
    for (int i = 1; i <= 70; ++i) {
        const std::string &word = words[static_cast<std::size_t>(i - 1) % std::size(words)];
        const std::string value = i == 1 ? word : word + " " + std::to_string(i);
        c.execute("INSERT INTO TEKSTY VALUES (" + std::to_string(i) + ", '" + value + "', '" + pangram +
                  " - opis " + std::to_string(i) + "', " + std::to_string(i * 1234) + ".56, '2024-01-" +
                  (i % 28 < 9 ? "0" : "") + std::to_string(i % 28 + 1) + "')");
    }
    // Sets the generator to the highest ID inserted.
    c.execute("SET GENERATOR G_TEKSTY TO 70");
    c.commit();
}

Ran run(const std::vector<std::string> &arguments, const std::string &input,
        const std::optional<std::vector<std::string>> &environment)
{
    // Standard output and error share this file. It is unlinked at once, so it vanishes when
    // closed.
    char name[] = "/tmp/naprawa-corpus-XXXXXX";
    const int out = ::mkstemp(name);
    if (out < 0)
        throw std::runtime_error("mkstemp failed");
    ::unlink(name);
    int in = -1;
    // With empty input the child keeps the test's own standard input. Otherwise the input is
    // written to a second unlinked file and rewound, so the child reads it from the start.
    if (!input.empty()) {
        char inName[] = "/tmp/naprawa-corpus-in-XXXXXX";
        in = ::mkstemp(inName);
        if (in < 0 || ::write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
            throw std::runtime_error("cannot write the tool's input");
        ::unlink(inName);
        ::lseek(in, 0, SEEK_SET);
    }
    testchild::Options options;
    options.out = out;
    options.err = out;
    options.in = in;
    options.environment = environment;
    const pid_t pid = testchild::spawn(arguments, options);
    int status = 0;
    if (pid > 0)
        ::waitpid(pid, &status, 0);
    if (in >= 0)
        ::close(in);
    Ran ran;
    ::lseek(out, 0, SEEK_SET);
    char buffer[65536];
    for (ssize_t n; (n = ::read(out, buffer, sizeof buffer)) > 0;)
        ran.output.append(buffer, static_cast<std::size_t>(n));
    ::close(out);
    // -1 when the spawn failed or the child did not exit normally, e.g. it was killed by a signal.
    ran.status = pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

std::string tool(const std::vector<std::string> &arguments, const std::string &input)
{
    const Ran ran = run(arguments, input);
    // A non-zero exit throws with the tool's combined output, so the failure shows up in the test
    // log.
    if (ran.status != 0)
        throw std::runtime_error(arguments[0] + " failed (" + std::to_string(ran.status) + "): " + ran.output);
    return ran.output;
}

void createEmployee(const std::string &path)
{
    const std::string script = "/usr/share/doc/firebird3.0-common-doc/examples/employee.sql.gz";
    // Missing is thrown only when the example script is absent.
    if (!std::filesystem::exists(script))
        throw Missing{"Firebird's example database needs Debian's firebird3.0-examples (" + script + ")"};
    std::string sql = tool({"gzip", "-dc", script});
    // The script creates employee.fdb in the working directory, with forced
    // writes, in 14 s here: the database is made first without them, and
    // given them back after.
    const std::string create = "create database 'employee.fdb';";
    // Only the first occurrence of the create statement is replaced with a connect to the database
    // made below.
    const auto at = sql.find(create);
    if (at == std::string::npos)
        throw std::runtime_error("the employee script creates no employee.fdb");
    sql.replace(at, create.size(), "connect '" + path + "' user 'SYSDBA';");
    {
        ISC_STATUS_ARRAY status = {};
        isc_db_handle db = 0;
        isc_tr_handle tr = 0;
        const std::string make = "CREATE DATABASE '" + path + "' USER 'SYSDBA'";
        isc_dsql_execute_immediate(status, &db, &tr, 0, make.c_str(), SQL_DIALECT_V6, nullptr);
        check(status, "create " + path);
        isc_detach_database(status, &db);
    }
    // Writes are made asynchronous for the load and made synchronous again afterwards.
    tool({"gfix", "-user", "SYSDBA", "-write", "async", path});
    // isql-fb reads the script from its standard input and stops at the first error (-bail).
    tool({"isql-fb", "-q", "-bail", "-user", "SYSDBA"}, sql);
    tool({"gfix", "-user", "SYSDBA", "-write", "sync", path});
}

Attributes attributes(const std::string &path)
{
    Connection c(path, "SYSDBA");
    const auto rows = c.query("SELECT MON$OWNER, MON$PAGE_SIZE, MON$SQL_DIALECT, MON$FORCED_WRITES, MON$READ_ONLY, "
                              "MON$RESERVE_SPACE, MON$SWEEP_INTERVAL, MON$PAGE_BUFFERS FROM MON$DATABASE");
    // MON$DATABASE describes the attached database in a single row.
    if (rows.size() != 1)
        throw std::runtime_error("MON$DATABASE has no row");
    const Row &r = rows[0];
    Attributes a;
    a.owner = trimmed(r[0].value_or(""));
    a.pageSize = static_cast<int>(number(r[1]));
    a.dialect = static_cast<int>(number(r[2]));
    a.forcedWrites = number(r[3]) != 0;
    a.readOnly = number(r[4]) != 0;
    a.reserveSpace = number(r[5]) != 0;
    a.sweepInterval = number(r[6]);
    a.pageBuffers = number(r[7]);
    return a;
}

std::ostream &operator<<(std::ostream &out, const Attributes &a)
{
    return out << "owner " << a.owner << ", pages " << a.pageSize << ", dialect " << a.dialect
               << ", forced writes " << a.forcedWrites << ", read-only " << a.readOnly << ", reserve "
               << a.reserveSpace << ", sweep " << a.sweepInterval << ", buffers " << a.pageBuffers;
}

std::map<std::string, TableSum> tableSums(const std::string &path)
{
    Connection c(path, "SYSDBA");
    std::map<std::string, TableSum> sums;
    // User tables only: system relations and views are left out. TRIM removes the CHAR padding
    // from the names.
    const auto tables = c.query("SELECT TRIM(RDB$RELATION_NAME) FROM RDB$RELATIONS WHERE RDB$SYSTEM_FLAG = 0 "
                                "AND RDB$VIEW_BLR IS NULL ORDER BY 1");
    for (const Row &table : tables) {
        const std::string name = *table[0];
        const auto columns =
            c.query("SELECT TRIM(RDB$FIELD_NAME) FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = '" + name +
                    "' ORDER BY RDB$FIELD_POSITION");
        // Each column's stored bytes hashed, weighted by its place; reduced so the sums cannot overflow.
        std::string row = "0";
        // For two columns A and B the expression is 0 + 1*COALESCE(MOD(HASH("A"),1000000007),7) +
        // 2*COALESCE(MOD(HASH("B"),1000000007),7), so a NULL column counts as 7 times its
        // position.
        for (std::size_t i = 0; i < columns.size(); ++i)
            row += " + " + std::to_string(i + 1) + " * COALESCE(MOD(HASH(\"" + *columns[i][0] +
                   "\"), 1000000007), 7)";
        const auto result = c.query("SELECT COUNT(*), SUM(MOD(" + row + ", 1000000007)) FROM \"" + name + "\"");
        // For an empty table SUM gives NULL, which number turns into 0.
        sums[name] = TableSum{number(result[0][0]), number(result[0][1])};
    }
    return sums;
}

std::string firstText(const std::string &path)
{
    Connection c(path, "SYSDBA");
    const auto rows = c.query("SELECT S FROM TEKSTY WHERE ID = 1");
    // Empty when row 1 is missing or its S is NULL.
    return rows.empty() ? std::string() : trimmed(rows[0][0].value_or(""));
}

std::string metadata(const std::string &path)
{
    std::string text = tool({"isql-fb", "-x", "-ch", "UTF8", "-user", "SYSDBA", path});
    // Page sizes and the database path are masked, so extracts of databases at different paths or
    // with different page sizes can compare equal.
    text = std::regex_replace(text, std::regex(" PAGE_SIZE [0-9]+"), "");
    std::string::size_type at;
    while ((at = text.find(path)) != std::string::npos)
        text.replace(at, path.size(), "<database>");
    return text;
}

std::string executeAs(const std::string &path, const std::string &user, const std::string &sql)
{
    // Returns an empty string on success, otherwise the error text. The Connection destructor
    // rolls back whatever a failed statement left open.
    try {
        Connection c(path, user);
        c.execute(sql);
        c.commit();
        return {};
    } catch (const std::runtime_error &e) {
        return e.what();
    }
}

} // namespace testcorpus
