#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <QByteArray>
#include <QString>

#include "ClientLibrary.h"

// An in-process stand-in for the Firebird client library. It records every
// call with its exact bytes, hands out service handles, and refuses, answers
// or fails to load as a test tells it. Given a real library to forward to, it
// passes every call it was not told to refuse on to that library, so a run on
// the embedded engine can meet one scripted failure among real actions.
//
// Install it with setClientLibraryFor(QStringLiteral("IBServer"), fake) and put
// the real library back afterwards (ClientLibraryOverride does both).
class FakeClientLibrary final : public ClientLibrary {
public:
    enum class Kind { Attach, Start, Query, Detach };

    struct Call {
        Kind kind = Kind::Attach;
        isc_svc_handle handle = 0; // the handle passed in (for Attach: the one handed out, 0 if refused)
        QByteArray serviceName;    // Attach
        QByteArray bytes;          // Attach: parameter buffer; Start: request; Query: request items
        QByteArray sendItems;      // Query
        unsigned short bufferLength = 0; // Query
        bool reservedNull = true;        // Start, Query: the reserved handle pointer was null
        bool refused = false;
    };

    // What a refused call leaves: its status vector, the messages that
    // interpret() then yields one by one, and the SQL code sqlcode() gives.
    struct Refusal {
        std::vector<ISC_STATUS> status;
        std::vector<QByteArray> pieces;
        ISC_LONG sqlCode = -901;
    };
    // A refusal with the error code `code` whose messages are `pieces`.
    static Refusal refusal(std::vector<QByteArray> pieces, ISC_STATUS code = 335544344L /* isc_io_error */,
                           ISC_LONG sqlCode = -901);

    explicit FakeClientLibrary(std::shared_ptr<ClientLibrary> forwardTo = nullptr);

    // Scripting.
    void setFileName(const QString &fileName);
    void setLoadable(bool loadable);
    // false: the library loads but lacks the Services API (every service call raises client error 3).
    void setServicesApi(bool present);
    // Refuses the `nth` next call of `kind` (1: the very next one).
    void refuse(Kind kind, Refusal refusal, int nth = 1);
    // Answers to the coming running-state queries, in order. Without one, a
    // fake that forwards asks the real library; one that does not answers "not running".
    void answerQuery(const QByteArray &answer);
    static QByteArray runningAnswer(bool running);
    // Holds every coming start call until releaseStarts(), so a test can look
    // at a run while its start is in progress.
    void holdStarts();
    void releaseStarts();

    // Inspection.
    std::vector<Call> calls() const;
    std::vector<Call> callsOf(Kind kind) const;
    void clearCalls();
    int loadAttempts() const;
    // Handles handed out and neither detached nor dropped by a refusal.
    std::vector<isc_svc_handle> openHandles() const;

    // ClientLibrary
    QString fileName() const override;
    bool load() override;
    ISC_STATUS serviceAttach(ISC_STATUS *status, unsigned short nameLength, const char *name,
                             isc_svc_handle *handle, unsigned short spbLength, const char *spb) override;
    ISC_STATUS serviceStart(ISC_STATUS *status, isc_svc_handle *handle, isc_resv_handle *reserved,
                            unsigned short length, const char *request) override;
    ISC_STATUS serviceQuery(ISC_STATUS *status, isc_svc_handle *handle, isc_resv_handle *reserved,
                            unsigned short sendLength, const char *sendItems, unsigned short requestLength,
                            const char *requestItems, unsigned short bufferLength, char *buffer) override;
    ISC_STATUS serviceDetach(ISC_STATUS *status, isc_svc_handle *handle) override;
    ISC_LONG sqlcode(const ISC_STATUS *status) override;
    // A database's own attachment: passed on, unrecorded, to the library
    // forwarded to; without one, the default (no such call).
    ISC_STATUS databaseAttach(ISC_STATUS *status, short nameLength, const char *name, isc_db_handle *handle,
                              short dpbLength, const char *dpb) override;
    ISC_STATUS databaseDetach(ISC_STATUS *status, isc_db_handle *handle) override;
    ISC_STATUS startReadTransaction(ISC_STATUS *status, isc_tr_handle *transaction,
                                    isc_db_handle *database) override;
    ISC_STATUS rollbackTransaction(ISC_STATUS *status, isc_tr_handle *transaction) override;
    ISC_STATUS executeImmediate(ISC_STATUS *status, isc_db_handle *database, isc_tr_handle *transaction,
                                const char *sql, XSQLDA *out) override;
    ISC_LONG interpret(char *buffer, unsigned int size, const ISC_STATUS **cursor) override;
    void shutdown(unsigned int timeoutMs) override;
    int shutdowns() const;

private:
    struct Pending {
        int countdown;
        Refusal refusal;
    };

    void requireServicesApi(const char *call) const;
    // Takes the scripted refusal due for this call of `kind`, if any.
    bool takeRefusal(Kind kind, Refusal &out);
    ISC_STATUS fail(ISC_STATUS *status, Refusal refusal);
    void forget(isc_svc_handle handle);
    // The attachment is gone on the server's side too; `lock` is released for the forwarded call.
    void detachForwarded(std::unique_lock<std::mutex> &lock, isc_svc_handle handle);

    mutable std::mutex m_mutex;
    std::shared_ptr<ClientLibrary> m_forward;
    QString m_fileName = QStringLiteral("libfbclient.so.2");
    bool m_loadable = true;
    bool m_servicesApi = true;
    int m_loadAttempts = 0;
    std::map<Kind, std::vector<Pending>> m_refusals;
    std::deque<QByteArray> m_queryAnswers;
    std::vector<Call> m_calls;
    std::vector<isc_svc_handle> m_open;
    isc_svc_handle m_nextHandle = 1;
    bool m_holdStarts = false;
    int m_shutdowns = 0;
    std::condition_variable m_startsReleased;

    // The last refusal and the status vector it was written into.
    const ISC_STATUS *m_refusedStatus = nullptr;
    Refusal m_lastRefusal;
};

// Installs a library for "IBServer" for the scope's lifetime, then puts the
// real client library back.
class ClientLibraryOverride final {
public:
    explicit ClientLibraryOverride(std::shared_ptr<ClientLibrary> library);
    ~ClientLibraryOverride();
    ClientLibraryOverride(const ClientLibraryOverride &) = delete;
    ClientLibraryOverride &operator=(const ClientLibraryOverride &) = delete;
};
