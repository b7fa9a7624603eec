/*
 * Loads Firebird's client library at run time with dlopen and exposes its calls through
 * ClientLibrary, with a registry that shares one library object per server type. load() must
 * succeed before any call is made. A symbol the library lacks does not stop the load; it surfaces
 * as EIBClientError NotInterBase6 only when that call is made. Calls that may wait on a server
 * record their start time in one process-wide slot, which clientCallUnderway reads. shutdown pins
 * every loaded module before fb_shutdown, for the program's end.
 */
#include "ClientLibrary.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <link.h>

#include <QFile>

#include "Errors.h"
#include "LocalTrust.h"

// Default for a library made for services alone: throws at once with the call's name, without
// touching the status vector or the handle.
ISC_STATUS ClientLibrary::databaseAttach(ISC_STATUS *, short, const char *, isc_db_handle *, short, const char *)
{
    throw EIBClientError(ClientError::NotInterBase6, QStringLiteral("isc_attach_database"));
}

ISC_STATUS ClientLibrary::databaseDetach(ISC_STATUS *, isc_db_handle *)
{
    throw EIBClientError(ClientError::NotInterBase6, QStringLiteral("isc_detach_database"));
}

ISC_STATUS ClientLibrary::startReadTransaction(ISC_STATUS *, isc_tr_handle *, isc_db_handle *)
{
    throw EIBClientError(ClientError::NotInterBase6, QStringLiteral("isc_start_multiple"));
}

ISC_STATUS ClientLibrary::rollbackTransaction(ISC_STATUS *, isc_tr_handle *)
{
    throw EIBClientError(ClientError::NotInterBase6, QStringLiteral("isc_rollback_transaction"));
}

ISC_STATUS ClientLibrary::executeImmediate(ISC_STATUS *, isc_db_handle *, isc_tr_handle *, const char *, XSQLDA *)
{
    throw EIBClientError(ClientError::NotInterBase6, QStringLiteral("isc_dsql_exec_immed2"));
}

namespace {

// When the call into the client library under way began (steady clock, in
// nanoseconds); 0 while none is.
std::atomic<std::int64_t> g_callBegan{0};

// Steady clock, so a measured interval never jumps with changes to the wall clock.
std::int64_t steadyNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Marks a call that may wait on a server for as long as it lasts.
struct CallClock {
    // A single slot for the whole process: a second clock alive at the same time overwrites the
    // start time, and whichever ends first sets it back to 0.
    CallClock() { g_callBegan.store(steadyNow()); }
    ~CallClock() { g_callBegan.store(0); }
    CallClock(const CallClock &) = delete;
    CallClock &operator=(const CallClock &) = delete;
};

// Firebird 3's fb_shutdown unloads the engine's module while one of the
// engine's own threads can still be on its way out of it; that thread then
// runs into unmapped code. Every module loaded so far stays mapped until the
// process ends, which is at most a moment later: the shutdown is its last work.
void pinLoadedModules()
{
    // Only modules named by an absolute path are kept; the main program, whose name is empty, and
    // any unnamed mapping are skipped.
    std::vector<std::string> names;
    ::dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            if (info->dlpi_name && info->dlpi_name[0] == '/')
                static_cast<std::vector<std::string> *>(data)->emplace_back(info->dlpi_name);
            return 0;
        },
        &names);
    // RTLD_NODELETE on a module that is already loaded marks it as never to be unmapped, even
    // after a later dlclose.
    for (const std::string &name : names)
        // RTLD_NOLOAD: nothing new is loaded; the reference taken is never given back.
        ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

class FbClientLibrary final : public ClientLibrary {
public:
    explicit FbClientLibrary(const QString &fileName)
        : m_fileName(fileName)
    {
    }

    QString fileName() const override { return m_fileName; }

    QString loadError() const override
    {
        // load, loadError and shutdown take this mutex; the call wrappers do not, and read
        // pointers that load sets once.
        std::lock_guard lock(m_mutex);
        return m_loadError;
    }

    bool load() override
    {
        std::lock_guard lock(m_mutex);
        // Once loaded, later calls return true without checking the lock directory again.
        if (m_loaded)
            return true;
        // The embedded engine of a root process would change whatever file
        // another user's links in its lock directory point to.
        if (const QString refusal = lockDirectoryRefusal(firebirdLockDirectory()); !refusal.isEmpty())
            throw EIBClientError(ClientError::UnsafeLockDirectory, refusal);
        // RTLD_LOCAL: the engine's symbols stay out of the program's namespace.
        m_handle = ::dlopen(QFile::encodeName(m_fileName).constData(), RTLD_LAZY | RTLD_LOCAL);
        // m_loaded stays false, so the next load() tries dlopen again; with no text from dlerror,
        // loadError becomes empty.
        if (!m_handle) {
            const char *reason = ::dlerror();
            m_loadError = reason ? QString::fromLocal8Bit(reason) : QString();
            return false;
        }
        m_loadError.clear();
        // resolve never throws: a missing symbol leaves its pointer null, and need() throws only
        // when that call is made.
        m_attach = resolve<Attach>("isc_service_attach");
        m_start = resolve<Start>("isc_service_start");
        m_query = resolve<Query>("isc_service_query");
        m_detach = resolve<Detach>("isc_service_detach");
        m_sqlcode = resolve<SqlCode>("isc_sqlcode");
        m_interpret = resolve<Interpret>("fb_interpret");
        m_shutdown = resolve<Shutdown>("fb_shutdown");
        m_dbAttach = resolve<DbAttach>("isc_attach_database");
        m_dbDetach = resolve<DbDetach>("isc_detach_database");
        m_startMultiple = resolve<StartMultiple>("isc_start_multiple");
        m_rollback = resolve<Rollback>("isc_rollback_transaction");
        m_execImmed2 = resolve<ExecImmed2>("isc_dsql_exec_immed2");
        m_loaded = true;
        return true;
    }

    ISC_STATUS serviceAttach(ISC_STATUS *status, unsigned short nameLength, const char *name,
                             isc_svc_handle *handle, unsigned short spbLength, const char *spb) override
    {
        // Scoped to the call: the start time is set before entering the library and reset to 0 on
        // return or on an exception.
        const CallClock clock;
        return need(m_attach, "isc_service_attach")(status, nameLength, name, handle, spbLength, spb);
    }

    ISC_STATUS serviceStart(ISC_STATUS *status, isc_svc_handle *handle, isc_resv_handle *reserved,
                            unsigned short length, const char *request) override
    {
        const CallClock clock;
        return need(m_start, "isc_service_start")(status, handle, reserved, length, request);
    }

    ISC_STATUS serviceQuery(ISC_STATUS *status, isc_svc_handle *handle, isc_resv_handle *reserved,
                            unsigned short sendLength, const char *sendItems, unsigned short requestLength,
                            const char *requestItems, unsigned short bufferLength, char *buffer) override
    {
        const CallClock clock;
        return need(m_query, "isc_service_query")(status, handle, reserved, sendLength, sendItems,
                                                  requestLength, requestItems, bufferLength, buffer);
    }

    ISC_STATUS serviceDetach(ISC_STATUS *status, isc_svc_handle *handle) override
    {
        const CallClock clock;
        return need(m_detach, "isc_service_detach")(status, handle);
    }

    // Not timed: sqlcode and interpret take no CallClock.
    ISC_LONG sqlcode(const ISC_STATUS *status) override { return need(m_sqlcode, "isc_sqlcode")(status); }

    ISC_LONG interpret(char *buffer, unsigned int size, const ISC_STATUS **cursor) override
    {
        return need(m_interpret, "fb_interpret")(buffer, size, cursor);
    }

    ISC_STATUS databaseAttach(ISC_STATUS *status, short nameLength, const char *name, isc_db_handle *handle,
                              short dpbLength, const char *dpb) override
    {
        const CallClock clock;
        return need(m_dbAttach, "isc_attach_database")(status, nameLength, name, handle, dpbLength, dpb);
    }

    ISC_STATUS databaseDetach(ISC_STATUS *status, isc_db_handle *handle) override
    {
        const CallClock clock;
        return need(m_dbDetach, "isc_detach_database")(status, handle);
    }

    ISC_STATUS startReadTransaction(ISC_STATUS *status, isc_tr_handle *transaction,
                                    isc_db_handle *database) override
    {
        // Transaction parameters: version 3, read-only, read committed with record versions, and
        // nowait, so a lock conflict returns an error at once instead of waiting.
        static const char tpb[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_read_committed,
                                   isc_tpb_rec_version, isc_tpb_nowait};
        // Firebird's transaction existence block: a pointer, the length (an int, padded), a pointer.
        struct {
            isc_db_handle *database;
            long tpbLength;
            const char *tpb;
        } teb{database, sizeof tpb, tpb};
        const CallClock clock;
        // Count 1: a single database in the existence block.
        return need(m_startMultiple, "isc_start_multiple")(status, transaction, 1, &teb);
    }

    ISC_STATUS rollbackTransaction(ISC_STATUS *status, isc_tr_handle *transaction) override
    {
        const CallClock clock;
        return need(m_rollback, "isc_rollback_transaction")(status, transaction);
    }

    ISC_STATUS executeImmediate(ISC_STATUS *status, isc_db_handle *database, isc_tr_handle *transaction,
                                const char *sql, XSQLDA *out) override
    {
        const CallClock clock;
        // Length 0 means the statement text is null-terminated; no input descriptor is passed; the
        // statement runs in SQL dialect 3.
        return need(m_execImmed2, "isc_dsql_exec_immed2")(status, database, transaction, 0, sql,
                                                          SQL_DIALECT_V6, nullptr, out);
    }

    void shutdown(unsigned int timeoutMs) override
    {
        std::lock_guard lock(m_mutex);
        // A library that was never loaded, or that lacks fb_shutdown, has nothing to shut down.
        if (!m_loaded || !m_shutdown)
            return;
        // Must come before fb_shutdown: once a module is pinned, the engine's unload cannot unmap
        // code that a thread still runs.
        pinLoadedModules();
        m_shutdown(timeoutMs, fb_shutrsn_app_stopped);
    }

private:
    using Attach = ISC_STATUS (*)(ISC_STATUS *, unsigned short, const char *, isc_svc_handle *,
                                  unsigned short, const char *);
    using Start = ISC_STATUS (*)(ISC_STATUS *, isc_svc_handle *, isc_resv_handle *, unsigned short,
                                 const char *);
    using Query = ISC_STATUS (*)(ISC_STATUS *, isc_svc_handle *, isc_resv_handle *, unsigned short,
                                 const char *, unsigned short, const char *, unsigned short, char *);
    using Detach = ISC_STATUS (*)(ISC_STATUS *, isc_svc_handle *);
    using SqlCode = ISC_LONG (*)(const ISC_STATUS *);
    using Interpret = ISC_LONG (*)(char *, unsigned int, const ISC_STATUS **);
    using Shutdown = int (*)(unsigned int, int);
    using DbAttach = ISC_STATUS (*)(ISC_STATUS *, short, const char *, isc_db_handle *, short, const char *);
    using DbDetach = ISC_STATUS (*)(ISC_STATUS *, isc_db_handle *);
    using StartMultiple = ISC_STATUS (*)(ISC_STATUS *, isc_tr_handle *, short, void *);
    using Rollback = ISC_STATUS (*)(ISC_STATUS *, isc_tr_handle *);
    using ExecImmed2 = ISC_STATUS (*)(ISC_STATUS *, isc_db_handle *, isc_tr_handle *, unsigned short,
                                      const char *, unsigned short, const XSQLDA *, const XSQLDA *);

    // Used only after dlopen has succeeded, so m_handle is never null here.
    template <typename F> F resolve(const char *name) { return reinterpret_cast<F>(::dlsym(m_handle, name)); }

    // Returns the function itself, so a call reads as need(f, name)(arguments).
    template <typename F> static F need(F function, const char *name)
    {
        if (!function)
            throw EIBClientError(ClientError::NotInterBase6, QString::fromLatin1(name));
        return function;
    }

    const QString m_fileName;
    mutable std::mutex m_mutex;
    void *m_handle = nullptr; // never closed: the engine's threads may outlive any owner
    QString m_loadError;
    bool m_loaded = false;
    Attach m_attach = nullptr;
    Start m_start = nullptr;
    Query m_query = nullptr;
    Detach m_detach = nullptr;
    SqlCode m_sqlcode = nullptr;
    Interpret m_interpret = nullptr;
    Shutdown m_shutdown = nullptr;
    DbAttach m_dbAttach = nullptr;
    DbDetach m_dbDetach = nullptr;
    StartMultiple m_startMultiple = nullptr;
    Rollback m_rollback = nullptr;
    ExecImmed2 m_execImmed2 = nullptr;
};

// Keyed by server type; entries come from clientLibraryFor's first "IBServer" use or from
// setClientLibraryFor. Each entry is shared with every component using it.
struct Registry {
    std::mutex mutex;
    std::map<QString, std::shared_ptr<ClientLibrary>> libraries;
};

Registry &registry()
{
    static Registry instance;
    return instance;
}

} // namespace

QString defaultClientLibraryFile()
{
#ifdef Q_OS_WIN
    return QStringLiteral("gds32.dll");
#else
    return QStringLiteral("libfbclient.so.2");
#endif
}

std::shared_ptr<ClientLibrary> makeFbClientLibrary(const QString &fileName)
{
    return std::make_shared<FbClientLibrary>(fileName);
}

// The cached entry is checked first, so a library set for any type is returned. Without an entry,
// only "IBServer" gets a library made: on a non-Windows system, the first call stores one for
// libfbclient.so.2, and later calls return that same object. Any other type gives null.
std::shared_ptr<ClientLibrary> clientLibraryFor(const QString &serverType)
{
    auto &r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.libraries.find(serverType);
    if (it != r.libraries.end())
        return it->second;
    if (serverType != QLatin1String("IBServer"))
        return nullptr;
    auto library = makeFbClientLibrary(defaultClientLibraryFile());
    r.libraries.emplace(serverType, library);
    return library;
}

void shutdownClientLibraries(unsigned int timeoutMs)
{
    // The shared pointers are copied and the registry lock is released before shutting down, so a
    // shutdown that waits up to timeoutMs does not block clientLibraryFor or setClientLibraryFor.
    std::vector<std::shared_ptr<ClientLibrary>> libraries;
    {
        auto &r = registry();
        std::lock_guard lock(r.mutex);
        for (const auto &entry : r.libraries)
            libraries.push_back(entry.second);
    }
    for (const auto &library : libraries)
        library->shutdown(timeoutMs);
}

void setClientLibraryFor(const QString &serverType, std::shared_ptr<ClientLibrary> library)
{
    auto &r = registry();
    std::lock_guard lock(r.mutex);
    // Null erases the entry, so the next clientLibraryFor("IBServer") makes a fresh default
    // library; other types then get null.
    if (library)
        r.libraries[serverType] = std::move(library);
    else
        r.libraries.erase(serverType);
}

std::chrono::nanoseconds clientCallUnderway()
{
    // Example: a call that began at 5,000,000,000 ns, read at 5,300,000,000 ns, has lasted 300 ms.
    // A stored 0 means no call is under way and gives zero.
    const std::int64_t began = g_callBegan.load();
    return std::chrono::nanoseconds(began == 0 ? 0 : steadyNow() - began);
}
