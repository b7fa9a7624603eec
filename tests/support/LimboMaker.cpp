// Leaves a transaction in limbo in each of two databases, as a program that
// died between the two phases of a commit across them leaves it: inserts a
// row into table T of both, prepares, and ends without committing.
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

#include <ibase.h>

namespace {

bool failed(const ISC_STATUS *status, const char *what)
{
    if (status[0] == 1 && status[1] != 0) {
        std::fprintf(stderr, "%s: ", what);
        isc_print_status(status);
        return true;
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s first.fdb second.fdb\n", argv[0]);
        return 2;
    }
    ISC_STATUS_ARRAY status = {};
    const std::string dpb = std::string(1, char(isc_dpb_version1)) + char(isc_dpb_user_name) + char(6) + "SYSDBA";
    isc_db_handle db[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        isc_attach_database(status, 0, argv[1 + i], &db[i], short(dpb.size()), dpb.data());
        if (failed(status, "attach"))
            return 1;
    }
    isc_tr_handle tr = 0;
    isc_start_transaction(status, &tr, 2, &db[0], 0, nullptr, &db[1], 0, nullptr);
    if (failed(status, "start"))
        return 1;
    for (int i = 0; i < 2; ++i) {
        isc_dsql_execute_immediate(status, &db[i], &tr, 0, "insert into T (ID) values (-1)", SQL_DIALECT_V6,
                                   nullptr);
        if (failed(status, "insert"))
            return 1;
    }
    isc_prepare_transaction(status, &tr);
    if (failed(status, "prepare"))
        return 1;
    // The coordinator dies here: neither commit nor rollback reaches the databases.
    std::fflush(nullptr);
    ::_exit(0);
}
