/*
 * Builds user-style databases by running Firebird's command-line tools and a helper program as
 * child processes, and compares files by their bytes. runTool is the one path to a child: it feeds
 * input from one temporary file and collects output and errors in another. runOrThrow adds the
 * rule for what counts as failure, and isql, createInTwoFiles and lockWithNbackup all go through
 * it. writeFirstHalf and digestOf work on files directly through Qt.
 */
#include "UserDatabases.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include <QCryptographicHash>
#include <QFile>

#include "TestChild.h"

namespace userdb {
namespace {

// Runs `arguments`, its output and errors into a file; gives the status and the output.
std::pair<int, std::string> runTool(const std::vector<std::string> &arguments, const std::string &input = {})
{
    char outName[] = "/tmp/naprawa-tool-XXXXXX";
    const int out = ::mkstemp(outName);
    char inName[] = "/tmp/naprawa-tool-in-XXXXXX";
    const int in = ::mkstemp(inName);
    if (out < 0 || in < 0)
        throw std::runtime_error("no temporary file for " + arguments.front());
    if (!input.empty() && ::write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        throw std::runtime_error("cannot write the input of " + arguments.front());
    ::lseek(in, 0, SEEK_SET);
    const pid_t pid = testchild::spawn(arguments, {.in = in, .out = out, .err = out, .group = std::nullopt, .environment = std::nullopt});
    int status = 0;
    // The temporary files are closed and removed before a failed spawn or wait is reported. A
    // child that did not exit normally gives status -1.
    const bool waited = pid > 0 && ::waitpid(pid, &status, 0) == pid;
    ::close(in);
    ::close(out);
    std::ifstream file(outName);
    std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    ::unlink(outName);
    ::unlink(inName);
    if (!waited)
        throw std::runtime_error("cannot run " + arguments.front());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

void runOrThrow(const std::vector<std::string> &arguments, const std::string &input = {})
{
    // Failure is a nonzero status or either marker in the combined output, and the thrown message
    // carries all of that output.
    const auto [status, text] = runTool(arguments, input);
    // isql-fb ends with 0 after a failed statement of a script; its errors name the statement.
    if (status != 0 || text.find("Statement failed") != std::string::npos ||
        text.find("SQLSTATE") != std::string::npos)
        throw std::runtime_error(arguments.front() + " failed: " + text);
}

} // namespace

void isql(const std::string &script)
{
    // -bail stops the script at its first failed statement.
    runOrThrow({"isql-fb", "-q", "-bail", "-user", "SYSDBA"}, script);
}

void createInTwoFiles(const std::string &path, const std::string &secondary, int startPage, int rounds,
                      int pageSize, bool wideIndex)
{
    // T starts with one row per entry of RDB$RELATIONS, and each round doubles it: with R
    // relations and 3 rounds, 8R rows of 900 characters. Even ids are then rewritten and multiples
    // of three deleted, each in its own commit, leaving old record versions behind.
    std::string script = "create database '" + path + "' user 'SYSDBA' page_size " + std::to_string(pageSize) +
                         " file '" + secondary + "' starting at page " + std::to_string(startPage) +
                         ";\n"
                         "create table T (ID integer, S varchar(1000));\ncommit;\n";
    if (wideIndex)
        script += "create table W (S varchar(253) character set UTF8 collate UNICODE);\n"
                  "create index IX_WIDE on W (S);\n"
                  "commit;\ninsert into W values ('szeroki klucz');\ncommit;\n";
    script += "insert into T select rdb$relation_id, rpad('x', 900, 'y') from rdb$relations;\n";
    for (int i = 0; i < rounds; ++i)
        script += "insert into T select ID, S from T;\n";
    script += "commit;\nupdate T set S = rpad('z', 900, 'q') where mod(ID, 2) = 0;\ncommit;\n"
              "delete from T where mod(ID, 3) = 0;\ncommit;\n";
    isql(script);
}

void lockWithNbackup(const std::string &path)
{
    // After -L the main file is frozen, so the insert that follows lands in the difference file.
    // It writes T's NAME column, so T must have one, as testdb::create makes it.
    runOrThrow({"nbackup", "-L", path, "-U", "SYSDBA"});
    isql("connect '" + path + "' user 'SYSDBA';\ninsert into T (ID, NAME) values (-7, 'po blokadzie');\ncommit;\n");
}

void writeFirstHalf(const std::string &from, const std::string &to)
{
    QFile in(QString::fromStdString(from));
    QFile out(QString::fromStdString(to));
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot copy " + from);
    // The whole file is read into memory. Half the byte count is kept, rounded down: ten 8192-byte
    // pages give five, while an odd page count cuts one page in the middle.
    const QByteArray bytes = in.readAll();
    out.write(bytes.left(bytes.size() / 2));
}

void leaveInLimbo(const std::string &first, const std::string &second)
{
    // Runs the helper program named by NAPRAWA_LIMBO_MAKER with both paths; any nonzero status
    // throws with its output.
    const auto [status, text] = runTool({NAPRAWA_LIMBO_MAKER, first, second});
    if (status != 0)
        throw std::runtime_error("no transaction in limbo: " + text);
}

std::string digestOf(const std::string &path)
{
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // The digest is SHA-256 in lowercase hex, 64 characters long, so the empty string returned for
    // an unreadable file never matches a real digest.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result().toHex().toStdString();
}

} // namespace userdb
