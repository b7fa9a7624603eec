#pragma once

#include <cstdint>
#include <string>

// Real Firebird databases for tests, made through the client library on the
// embedded engine: created with rows, read back, and damaged on request.
namespace testdb {

struct Contents {
    std::int64_t rows = 0;
    std::int64_t checksum = 0; // over every column of every row
    bool operator==(const Contents &) const = default;
};

// Creates a database at `path` holding table T with `rows` rows of ~`payload` bytes each.
// Without forced writes a big one is made many times faster on a busy disk.
void create(const std::string &path, int rows, int pageSize = 8192, int payload = 100,
            bool forcedWrites = true);
Contents read(const std::string &path);
int pageSize(const std::string &path);
// Overwrites `count` pages from page `first` on with garbage, so that reading them fails.
void damagePages(const std::string &path, int first, int count);
// Runs `sql` (DDL or DML) in a transaction of its own and commits it.
void execute(const std::string &path, const std::string &sql);
// Overwrites the record area of the first data page of table `table` with
// garbage, leaving its page header: a validation reports that table's
// records as bad, and only that table's. Returns the page's number.
int damageTableData(const std::string &path, const std::string &table);
// An access ACL as the kernel keeps it in the attribute `system.posix_acl_access`,
// written from the kernel's layout: the owner rw, user `uid` rw, the group r,
// the mask rw, others nothing.
std::string accessListGranting(unsigned uid);
// A fresh directory under the system's temporary directory, removed by the caller.
std::string makeTempDir(const std::string &prefix);
// The SYSDBA password sent with every attachment from now on, for paths of
// the form "host/port:/path" that reach a server (and with a database made
// there); empty: none.
void setServerPassword(const std::string &password);
// Bounded clean-up of the embedded engine before the test process exits.
void shutdownEngine();

// Points TMPDIR at `dir` for its lifetime, then puts the old value back.
class TmpdirOverride final {
public:
    explicit TmpdirOverride(const std::string &dir);
    ~TmpdirOverride();
    TmpdirOverride(const TmpdirOverride &) = delete;
    TmpdirOverride &operator=(const TmpdirOverride &) = delete;

private:
    bool m_had = false;
    std::string m_old;
};

// An attachment held open, as another program's would be, that can add rows
// of its own (committed at once).
class Attachment final {
public:
    explicit Attachment(const std::string &path);
    ~Attachment();
    Attachment(const Attachment &) = delete;
    Attachment &operator=(const Attachment &) = delete;
    // Rows with ids from `firstId` on.
    void insertRows(int firstId, int count);

    // Starts a transaction that reserves `table` for protected write (a
    // relation lock others' readers of the whole table wait for), held until
    // the attachment ends.
    void reserveTable(const std::string &table);

private:
    struct Impl;
    Impl *m_impl;
};

} // namespace testdb
