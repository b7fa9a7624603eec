#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

// Databases as users' programs make them, through the engine: the client
// library on the embedded engine, and Firebird's own tools (isql-fb, gfix)
// where a user's administrator would use them. Each maker throws
// std::runtime_error when the engine refuses, and testcorpus::Missing when
// something the machine lacks (a package) keeps it from being made.
namespace testcorpus {

// The Polish pangram every text column holds, in UTF-8.
inline const std::string pangram = "Zażółć gęślą jaźń";

struct Missing {
    std::string reason;
};

// How a database is made.
struct Spec {
    std::string charset = "UTF8"; // the database's default character set
    // The character set and collation of the text columns; empty: the default's.
    std::string columnCharset;
    std::string collation;
    int pageSize = 8192;
    int dialect = 3;
    std::string owner = "SYSDBA"; // who creates the database and its table
};

// Creates `path` as `spec` says, with table TEKSTY (texts in the column
// character set, among them the pangram, a text blob, numbers and dates, an
// index on the text), a view, a generator and a procedure.
void create(const std::string &path, const Spec &spec);
// Firebird's example database `employee`, from Debian's firebird3.0-examples
// (its SQL script, run by isql-fb); Missing without it.
void createEmployee(const std::string &path);

// A program run to its end: its exit status (-1: it did not end normally)
// and its standard output and error together.
struct Ran {
    int status = -1;
    std::string output;
};
// `environment`: the whole environment; none: the test's.
Ran run(const std::vector<std::string> &arguments, const std::string &input = {},
        const std::optional<std::vector<std::string>> &environment = std::nullopt);

// Runs one of Firebird's tools (isql-fb, gfix) with `arguments`; throws with
// its output when it fails. Its output.
std::string tool(const std::vector<std::string> &arguments, const std::string &input = {});

// The header's attributes as the engine reports them (MON$DATABASE).
struct Attributes {
    std::string owner;
    int pageSize = 0;
    int dialect = 0;
    bool forcedWrites = false;
    bool readOnly = false;
    bool reserveSpace = false;
    std::int64_t sweepInterval = 0;
    std::int64_t pageBuffers = 0;
    bool operator==(const Attributes &) const = default;
};
Attributes attributes(const std::string &path);
std::ostream &operator<<(std::ostream &out, const Attributes &a);

// Each user table's rows and a checksum over the stored bytes of every column.
struct TableSum {
    std::int64_t rows = 0;
    std::int64_t checksum = 0;
    bool operator==(const TableSum &) const = default;
};
std::map<std::string, TableSum> tableSums(const std::string &path);
// Column S of table TEKSTY at ID 1, read as UTF-8.
std::string firstText(const std::string &path);
// The metadata as `isql-fb -x` extracts it, without the page size (a repack
// changes it) and the file's path.
std::string metadata(const std::string &path);
// Runs `sql` (DDL, committed) attached as `user`; the engine's refusal as text, empty when it worked.
std::string executeAs(const std::string &path, const std::string &user, const std::string &sql);

} // namespace testcorpus
