#pragma once

#include <string>

// Databases of the kinds users have, made the way their programs and admins
// make them: with the engine's own tools (isql-fb, nbackup) on the embedded
// engine, or through the client library where no tool does it.
namespace userdb {

// Runs `script` through isql-fb; throws with isql's output when it fails.
void isql(const std::string &script);
// A database at `path` whose table T (ID, S) spreads over a second file
// `secondary` from page `startPage` on; `rounds` doublings of its rows, then
// updates and deletes that leave garbage behind. `wideIndex`: with an index
// IX_WIDE on a UTF8 VARCHAR(253) in the UNICODE collation, whose keys fit
// larger pages than 4096 bytes, though the column's 1012 bytes would.
void createInTwoFiles(const std::string &path, const std::string &secondary, int startPage, int rounds,
                      int pageSize = 4096, bool wideIndex = false);
// `nbackup -L`, then a row written into the difference file.
void lockWithNbackup(const std::string &path);
// The first half of `from`'s pages, at `to`.
void writeFirstHalf(const std::string &from, const std::string &to);
// A transaction in limbo in both databases (each made by testdb::create):
// prepared by a two-phase commit whose program died before the commit.
void leaveInLimbo(const std::string &first, const std::string &second);
// A digest of the file's bytes; empty when it cannot be read.
std::string digestOf(const std::string &path);

} // namespace userdb
