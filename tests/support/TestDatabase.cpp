/*
 * Makes and inspects test databases through the Firebird client API. A file-local Connection
 * attaches as SYSDBA and starts a transaction at once; each public helper opens one, runs its SQL
 * or query, and lets the destructor roll back whatever was not committed. The damage helpers first
 * read the page size through such an attachment, then overwrite bytes of the closed file directly.
 * The password given to setServerPassword is shared state read by dpb and create, so it must be
 * set before the attachments it is meant for. Attachment keeps one Connection alive across calls,
 * so its transaction state carries over between insertRows and reserveTable.
 */
#include "TestDatabase.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <ibase.h>

namespace testdb {
namespace {

// Throws when the status vector holds an error (first element 1, second nonzero). fb_interpret
// walks the vector through the cursor, one message per call, so every message is appended, each
// followed by " / ".
void check(const ISC_STATUS *status, const std::string &what)
{
    if (status[0] == 1 && status[1] != 0) {
        std::string text = what + ": ";
        char buffer[1024];
        const ISC_STATUS *cursor = status;
        while (fb_interpret(buffer, sizeof buffer, &cursor) > 0)
            text += std::string(buffer) + " / ";
        throw std::runtime_error(text);
    }
}

// The embedded engine takes the user name alone; a server needs the password too.
std::string g_password;

// Builds a version-1 parameter buffer of tag, one-byte length and bytes, so the user name and
// password must each be shorter than 256 bytes. With forcedWritesOff, the force-write cluster
// carries the one-byte value 0, which turns synchronous writes off for the file.
std::string dpb(bool forcedWritesOff = false)
{
    const char *user = "SYSDBA";
    std::string b;
    b += char(isc_dpb_version1);
    b += char(isc_dpb_user_name);
    b += char(std::strlen(user));
    b += user;
    if (!g_password.empty()) {
        b += char(isc_dpb_password);
        b += char(g_password.size());
        b += g_password;
    }
    if (forcedWritesOff) {
        b += char(isc_dpb_force_write);
        b += char(1);
        b += char(0);
    }
    return b;
}

// One attachment with one transaction started at construction. The destructor rolls back a
// transaction still open and detaches, so anything executed but not committed is lost, also when
// check throws part-way.
struct Connection {
    ISC_STATUS_ARRAY status = {};
    isc_db_handle db = 0;
    isc_tr_handle tr = 0;

    explicit Connection(const std::string &path, bool forcedWritesOff = false)
    {
        const std::string params = dpb(forcedWritesOff);
        isc_attach_database(status, 0, path.c_str(), &db, static_cast<short>(params.size()), params.data());
        check(status, "attach " + path);
        isc_start_transaction(status, &tr, 1, &db, 0, nullptr);
        check(status, "start transaction");
    }
    ~Connection()
    {
        if (tr)
            isc_rollback_transaction(status, &tr);
        if (db)
            isc_detach_database(status, &db);
    }
    void execute(const std::string &sql)
    {
        isc_dsql_execute_immediate(status, &db, &tr, 0, sql.c_str(), SQL_DIALECT_V6, nullptr);
        check(status, sql.substr(0, 60));
    }
    void commit()
    {
        isc_commit_transaction(status, &tr);
        check(status, "commit");
        // Zeroing the handle tells the destructor and insertRows that no transaction is open;
        // execute needs a new one started before it runs again.
        tr = 0;
    }
    // First row of a query whose columns are all BIGINT.
    std::vector<std::int64_t> queryRow(const std::string &sql, int columns)
    {
        isc_stmt_handle stmt = 0;
        isc_dsql_allocate_statement(status, &db, &stmt);
        check(status, "allocate");
        // XSQLDA_LENGTH sizes the descriptor for `columns` variables, and sqln tells prepare how
        // many it may describe.
        std::vector<char> sqldaMemory(XSQLDA_LENGTH(columns));
        auto *out = reinterpret_cast<XSQLDA *>(sqldaMemory.data());
        out->version = SQLDA_VERSION1;
        out->sqln = static_cast<short>(columns);
        isc_dsql_prepare(status, &tr, &stmt, 0, sql.c_str(), SQL_DIALECT_V6, out);
        check(status, "prepare " + sql);
        std::vector<std::int64_t> values(columns);
        std::vector<short> nulls(columns);
        for (int i = 0; i < columns; ++i) {
            // Each output is declared a nullable 64-bit integer of scale 0 that points into
            // `values`, so the client converts whatever the query returns into it.
            out->sqlvar[i].sqltype = SQL_INT64 + 1;
            out->sqlvar[i].sqlscale = 0;
            out->sqlvar[i].sqllen = sizeof(std::int64_t);
            out->sqlvar[i].sqldata = reinterpret_cast<char *>(&values[i]);
            out->sqlvar[i].sqlind = &nulls[i];
        }
        isc_dsql_execute(status, &tr, &stmt, SQL_DIALECT_V6, nullptr);
        check(status, "execute " + sql);
        // 100 means no row; `values` then keep their zero start, so an empty result reads as all
        // zeros, just like a NULL below.
        const ISC_STATUS fetched = isc_dsql_fetch(status, &stmt, SQL_DIALECT_V6, out);
        if (fetched != 0 && fetched != 100)
            check(status, "fetch");
        isc_dsql_free_statement(status, &stmt, DSQL_drop);
        for (int i = 0; i < columns; ++i)
            if (nulls[i])
                values[i] = 0;
        return values;
    }
};

} // namespace

// CREATE DATABASE through execute_immediate on an empty handle leaves the new database attached.
// It is detached and attached again because forced writes can only be switched off through the
// attachment's parameters.
void create(const std::string &path, int rows, int pageSize, int payload, bool forcedWrites)
{
    ISC_STATUS_ARRAY status = {};
    isc_db_handle db = 0;
    isc_tr_handle tr = 0;
    const std::string password = g_password.empty() ? std::string() : " PASSWORD '" + g_password + "'";
    const std::string sql = "CREATE DATABASE '" + path + "' USER 'SYSDBA'" + password + " PAGE_SIZE " +
                            std::to_string(pageSize) + " DEFAULT CHARACTER SET UTF8";
    isc_dsql_execute_immediate(status, &db, &tr, 0, sql.c_str(), SQL_DIALECT_V6, nullptr);
    check(status, "create " + path);
    isc_detach_database(status, &db);
    check(status, "detach");

    Connection c(path, !forcedWrites);
    c.execute("CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(40), PAYLOAD VARCHAR(8000))");
    c.commit();
    // The commit above ended the first transaction, so a new one is started for the inserts, which
    // are all committed together at the end.
    isc_start_transaction(c.status, &c.tr, 1, &c.db, 0, nullptr);
    check(c.status, "start transaction");
    // One block per batch keeps the request small and the engine busy.
    constexpr int batch = 20000;
    // Example: 50000 rows run three blocks, ids 0 to 19999, 20000 to 39999 and 40000 to 49999.
    // Zero rows run none and leave T empty. Each PAYLOAD is a UUID's text repeated by LPAD up to
    // `payload` characters.
    for (int from = 0; from < rows; from += batch) {
        const int to = std::min(rows, from + batch);
        c.execute("EXECUTE BLOCK AS DECLARE I INTEGER = " + std::to_string(from) + "; BEGIN WHILE (I < " +
                  std::to_string(to) +
                  ") DO BEGIN INSERT INTO T VALUES (:I, 'wiersz ' || :I, "
                  "LPAD('', " +
                  std::to_string(payload) + ", UUID_TO_CHAR(GEN_UUID()))); I = I + 1; END END");
    }
    c.commit();
}

// Count and checksum come from one query. COALESCE makes an empty table read 0, and a row with any
// NULL column is counted but adds nothing, since its concatenation is NULL.
Contents read(const std::string &path)
{
    Connection c(path);
    const auto row = c.queryRow(
        // HASH gives up to 63 bits: reduced per row, so the sum cannot overflow.
        "SELECT CAST(COUNT(*) AS BIGINT), CAST(COALESCE(SUM(MOD(HASH(ID || '|' || NAME || '|' || PAYLOAD), "
        "1000000007)), 0) AS BIGINT) FROM T",
        2);
    return Contents{row[0], row[1]};
}

// Opens an attachment of its own, which is detached before the value is returned.
int pageSize(const std::string &path)
{
    Connection c(path);
    return static_cast<int>(c.queryRow("SELECT CAST(MON$PAGE_SIZE AS BIGINT) FROM MON$DATABASE", 1)[0]);
}

void damagePages(const std::string &path, int first, int count)
{
    // The page size is read through an attachment that is gone before the file is opened for raw
    // writes. Page n begins at byte n times the size: with 8192-byte pages, first 3 and count 2
    // overwrite bytes 24576 to 40959, each page with the same deterministic pattern.
    const int size = pageSize(path);
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot open " + path);
    std::vector<char> garbage(static_cast<size_t>(size));
    for (size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = static_cast<char>((i * 7919u + 13u) & 0xFF);
    for (int page = first; page < first + count; ++page) {
        file.seekp(static_cast<std::streamoff>(page) * size);
        file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    // A failed earlier write leaves the stream failed, so this one test also catches it.
    if (!file.flush())
        throw std::runtime_error("cannot write " + path);
}

// Either commits or throws; on a throw, the destructor rolls the statement back.
void execute(const std::string &path, const std::string &sql)
{
    Connection c(path);
    c.execute(sql);
    c.commit();
}

int damageTableData(const std::string &path, const std::string &table)
{
    // The relation id is looked up through an attachment that closes at the end of the block,
    // before raw access. A missing table yields no row, which queryRow reads as 0.
    std::int64_t relation = 0;
    {
        Connection c(path);
        relation = c.queryRow("SELECT CAST(RDB$RELATION_ID AS BIGINT) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = '" +
                                  table + "'",
                              1)[0];
    }
    if (relation == 0)
        throw std::runtime_error("no table " + table);
    const int size = pageSize(path);
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot open " + path);
    std::vector<char> page(static_cast<size_t>(size));
    // Scans pages from 0 in order until the first one of type 5 owned by the relation; reaching
    // the end of the file without one throws.
    for (int number = 0;; ++number) {
        file.seekg(static_cast<std::streamoff>(number) * size);
        if (!file.read(page.data(), size))
            throw std::runtime_error("no data page of " + table);
        // A data page (type 5) names its table at offset 20 (dpg_relation).
        const auto owner = static_cast<unsigned char>(page[20]) | static_cast<unsigned char>(page[21]) << 8;
        if (page[0] != 5 || owner != relation)
            continue;
        // Past the header and the first slots: the records themselves.
        const std::vector<char> garbage(200, static_cast<char>(0xAB));
        // Bytes 40 to 239 of that page become 0xAB, and the first 40 bytes stay as they were.
        file.seekp(static_cast<std::streamoff>(number) * size + 40);
        file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
        if (!file.flush())
            throw std::runtime_error("cannot write " + path);
        return number;
    }
}

// Serialises little-endian: a 4-byte version, then five entries of 2-byte tag, 2-byte permission
// and 4-byte id, 44 bytes in all. In the header's order they are owner, user `uid`, group, mask
// and others. Permission 6 is read and write, 4 is read, and 0 is nothing; every entry but the
// named user's carries the all-ones id.
std::string accessListGranting(unsigned uid)
{
    std::string bytes;
    const auto u16 = [&](unsigned v) { bytes += char(v & 0xff), bytes += char(v >> 8); };
    const auto u32 = [&](unsigned v) { u16(v & 0xffff), u16(v >> 16); };
    struct Entry {
        unsigned tag, perm, id;
    };
    constexpr unsigned anyone = ~0u;
    u32(2); // the layout's version
    for (const Entry &e : {Entry{0x01, 6, anyone}, Entry{0x02, 6, uid}, Entry{0x04, 4, anyone},
                           Entry{0x10, 6, anyone}, Entry{0x20, 0, anyone}}) {
        u16(e.tag);
        u16(e.perm);
        u32(e.id);
    }
    return bytes;
}

std::string makeTempDir(const std::string &prefix)
{
    const char *base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp needs a writable, NUL-terminated
    // pattern and replaces its trailing six X's in place, hence the copy.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        throw std::runtime_error("mkdtemp failed");
    return buffer.data();
}

void setServerPassword(const std::string &password)
{
    // Read by dpb at each later attachment and by create's CREATE DATABASE statement.
    g_password = password;
}

void shutdownEngine()
{
    // Waits up to 10000 milliseconds for the engine to stop.
    fb_shutdown(10000, fb_shutrsn_app_stopped);
}

TmpdirOverride::TmpdirOverride(const std::string &dir)
{
    // m_had tells an unset TMPDIR from an empty one, so the destructor can unset it rather than
    // leave it empty.
    if (const char *old = std::getenv("TMPDIR")) {
        m_had = true;
        m_old = old;
    }
    ::setenv("TMPDIR", dir.c_str(), 1);
}

TmpdirOverride::~TmpdirOverride()
{
    if (m_had)
        ::setenv("TMPDIR", m_old.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

// Holds the Connection, so the attachment and its first transaction begin when Attachment is
// constructed. They end when it is deleted, rolled back if uncommitted.
struct Attachment::Impl {
    Connection connection;
    explicit Impl(const std::string &path)
        : connection(path)
    {
    }
};

Attachment::Attachment(const std::string &path)
    : m_impl(new Impl(path))
{
}

Attachment::~Attachment()
{
    delete m_impl;
}

// Starts a transaction if a previous commit left none, and commits after the block, so each call's
// rows are visible to others at once and the attachment is left without a transaction. If
// reserveTable's transaction is still open, the rows go into it and the commit ends the
// reservation.
void Attachment::insertRows(int firstId, int count)
{
    Connection &c = m_impl->connection;
    if (!c.tr) {
        isc_start_transaction(c.status, &c.tr, 1, &c.db, 0, nullptr);
        check(c.status, "start transaction");
    }
    c.execute("EXECUTE BLOCK AS DECLARE I INTEGER = " + std::to_string(firstId) + "; BEGIN WHILE (I < " +
              std::to_string(firstId + count) +
              ") DO BEGIN INSERT INTO T VALUES (:I, 'dopisany ' || :I, 'x'); I = I + 1; END END");
    c.commit();
}

// Any open transaction is committed first so the handle can take the new one. The buffer asks for
// a concurrency write transaction that waits on conflicts and reserves `table` for protected
// write. The table is named by a one-byte length, so its name must be shorter than 256 bytes.
void Attachment::reserveTable(const std::string &table)
{
    Connection &c = m_impl->connection;
    if (c.tr) {
        isc_commit_transaction(c.status, &c.tr);
        check(c.status, "commit");
        c.tr = 0;
    }
    std::string tpb;
    tpb += char(isc_tpb_version3);
    tpb += char(isc_tpb_write);
    tpb += char(isc_tpb_concurrency);
    tpb += char(isc_tpb_wait);
    tpb += char(isc_tpb_lock_write);
    tpb += char(table.size());
    tpb += table;
    tpb += char(isc_tpb_protected);
    isc_start_transaction(c.status, &c.tr, 1, &c.db, static_cast<unsigned short>(tpb.size()), tpb.data());
    check(c.status, "reserve " + table);
}

} // namespace testdb
