#pragma once

#include <chrono>
#include <memory>

#include <QString>

#include <ibase.h>

// The calls the service layer makes into the Firebird client library.
// The real implementation loads the library on first use; tests put a
// recording fake in its place.
class ClientLibrary {
public:
    virtual ~ClientLibrary() = default;

    // The file that the "library not found" error names.
    virtual QString fileName() const = 0;
    // Loads the library unless it is loaded already; false when it cannot be.
    // Called before every operation that needs it, so a later call tries again.
    // As root, throws EIBClientError UnsafeLockDirectory instead of loading
    // when the engine's lock directory is not safe (lockDirectoryRefusal).
    virtual bool load() = 0;
    // Why the last load() failed, in the system loader's own words (dlerror).
    virtual QString loadError() const { return {}; }

    // Each throws EIBClientError 3 when the loaded library lacks the call.
    virtual ISC_STATUS serviceAttach(ISC_STATUS *status, unsigned short nameLength, const char *name,
                                     isc_svc_handle *handle, unsigned short spbLength, const char *spb) = 0;
    virtual ISC_STATUS serviceStart(ISC_STATUS *status, isc_svc_handle *handle, isc_resv_handle *reserved,
                                    unsigned short length, const char *request) = 0;
    virtual ISC_STATUS serviceQuery(ISC_STATUS *status, isc_svc_handle *handle, isc_resv_handle *reserved,
                                    unsigned short sendLength, const char *sendItems,
                                    unsigned short requestLength, const char *requestItems,
                                    unsigned short bufferLength, char *buffer) = 0;
    virtual ISC_STATUS serviceDetach(ISC_STATUS *status, isc_svc_handle *handle) = 0;
    virtual ISC_LONG sqlcode(const ISC_STATUS *status) = 0;
    // A database's own attachment, for the one question the service manager
    // does not answer (its owner). Each throws EIBClientError 3 where the
    // library lacks the call, and by default (a library made for services alone).
    virtual ISC_STATUS databaseAttach(ISC_STATUS *status, short nameLength, const char *name,
                                      isc_db_handle *handle, short dpbLength, const char *dpb);
    virtual ISC_STATUS databaseDetach(ISC_STATUS *status, isc_db_handle *handle);
    // A read-only transaction of its own on `database`.
    virtual ISC_STATUS startReadTransaction(ISC_STATUS *status, isc_tr_handle *transaction,
                                            isc_db_handle *database);
    virtual ISC_STATUS rollbackTransaction(ISC_STATUS *status, isc_tr_handle *transaction);
    // isc_dsql_exec_immed2: a statement of one row at most, its row into `out`.
    virtual ISC_STATUS executeImmediate(ISC_STATUS *status, isc_db_handle *database,
                                        isc_tr_handle *transaction, const char *sql, XSQLDA *out);
    // fb_interpret: the next message of the status vector into a bounded buffer.
    virtual ISC_LONG interpret(char *buffer, unsigned int size, const ISC_STATUS **cursor) = 0;
    // fb_shutdown: ends every attachment and, for the embedded engine, shuts it
    // down cleanly. Does nothing when the library was never loaded.
    virtual void shutdown(unsigned int timeoutMs) = 0;
};

// The client library of a server type, shared by every component of that type.
// "IBServer" is Firebird's client library of this platform.
std::shared_ptr<ClientLibrary> clientLibraryFor(const QString &serverType);
// Replaces the library of a server type (tests, or another client library file);
// null puts the default back, to be made again at the next use.
void setClientLibraryFor(const QString &serverType, std::shared_ptr<ClientLibrary> library);
// The real client library, loaded from `fileName` at first use.
std::shared_ptr<ClientLibrary> makeFbClientLibrary(const QString &fileName);
// The file name of the platform's client library.
QString defaultClientLibraryFile();
// Shuts down every client library in use; for the program's end.
void shutdownClientLibraries(unsigned int timeoutMs);
// How long the call into Firebird's client library under way has lasted (a
// server's answer awaited, say); zero while none is. For a process whose
// calls come from one thread at a time, as a worker's run does.
std::chrono::nanoseconds clientCallUnderway();
