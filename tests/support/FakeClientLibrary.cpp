/*
 * Stands in for the InterBase/Firebird client library in tests: it records every services call,
 * fails chosen calls with scripted errors, and feeds scripted answers to queries. When constructed
 * with another ClientLibrary it forwards unrefused calls to it and otherwise fakes handles and
 * replies. All state is guarded by one mutex, which is released around every forwarded call and
 * while a start is held. A refused call leaves its status array registered, so later sqlcode and
 * interpret calls on that same array report the scripted SQL code and message pieces.
 */
#include "FakeClientLibrary.h"

#include <algorithm>
#include <cstring>

#include "Errors.h"

// The status vector puts the code right after isc_arg_gds, so it lands in status[1], which fail
// returns as the call's result.
FakeClientLibrary::Refusal FakeClientLibrary::refusal(std::vector<QByteArray> pieces, ISC_STATUS code,
                                                      ISC_LONG sqlCode)
{
    return Refusal{{isc_arg_gds, code, isc_arg_end}, std::move(pieces), sqlCode};
}

// The file name is copied once here; later changes in the forwarded library are not seen, but
// setFileName can override it.
FakeClientLibrary::FakeClientLibrary(std::shared_ptr<ClientLibrary> forwardTo)
    : m_forward(std::move(forwardTo))
{
    if (m_forward)
        m_fileName = m_forward->fileName();
}

void FakeClientLibrary::setFileName(const QString &fileName)
{
    std::lock_guard lock(m_mutex);
    m_fileName = fileName;
}

void FakeClientLibrary::setLoadable(bool loadable)
{
    std::lock_guard lock(m_mutex);
    m_loadable = loadable;
}

void FakeClientLibrary::setServicesApi(bool present)
{
    std::lock_guard lock(m_mutex);
    m_servicesApi = present;
}

void FakeClientLibrary::refuse(Kind kind, Refusal refusal, int nth)
{
    std::lock_guard lock(m_mutex);
    // nth counts calls of this kind from now on, and values below 1 are treated as 1, so
    // refuse(kind, r, 0) and refuse(kind, r, 1) both fail the very next call.
    m_refusals[kind].push_back(Pending{std::max(nth, 1), std::move(refusal)});
}

void FakeClientLibrary::answerQuery(const QByteArray &answer)
{
    std::lock_guard lock(m_mutex);
    m_queryAnswers.push_back(answer);
}

// Returns one of two fixed query replies chosen by the flag; serviceQuery writes the false form
// when nothing is scripted and nothing is forwarded.
QByteArray FakeClientLibrary::runningAnswer(bool running)
{
    return QByteArray::fromHex(running ? "4301000000" : "4300000000");
}

void FakeClientLibrary::holdStarts()
{
    std::lock_guard lock(m_mutex);
    m_holdStarts = true;
}

void FakeClientLibrary::releaseStarts()
{
    std::lock_guard lock(m_mutex);
    m_holdStarts = false;
    // Wakes every serviceStart blocked in its wait; each then rechecks the flag before going on to
    // its refusal check.
    m_startsReleased.notify_all();
}

// Returns a copy, so the caller can inspect it while other threads keep recording calls.
std::vector<FakeClientLibrary::Call> FakeClientLibrary::calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

std::vector<FakeClientLibrary::Call> FakeClientLibrary::callsOf(Kind kind) const
{
    std::lock_guard lock(m_mutex);
    std::vector<Call> result;
    std::copy_if(m_calls.begin(), m_calls.end(), std::back_inserter(result),
                 [kind](const Call &call) { return call.kind == kind; });
    return result;
}

void FakeClientLibrary::clearCalls()
{
    std::lock_guard lock(m_mutex);
    m_calls.clear();
}

int FakeClientLibrary::loadAttempts() const
{
    std::lock_guard lock(m_mutex);
    return m_loadAttempts;
}

std::vector<isc_svc_handle> FakeClientLibrary::openHandles() const
{
    std::lock_guard lock(m_mutex);
    return m_open;
}

QString FakeClientLibrary::fileName() const
{
    std::lock_guard lock(m_mutex);
    return m_fileName;
}

// Every attempt is counted, even a refused one. The mutex is dropped before forwarding, and with
// no forwarded library loading always succeeds.
bool FakeClientLibrary::load()
{
    std::unique_lock lock(m_mutex);
    ++m_loadAttempts;
    if (!m_loadable)
        return false;
    lock.unlock();
    return !m_forward || m_forward->load();
}

// Called with the mutex held; the thrown error unwinds the caller's lock, and the call is not
// recorded.
void FakeClientLibrary::requireServicesApi(const char *call) const
{
    if (!m_servicesApi)
        throw EIBClientError(ClientError::NotInterBase6, QString::fromLatin1(call));
}

// Caller must hold the mutex. Each call of a kind counts down every pending refusal of that kind,
// and the first to reach zero is taken. For example, refuse(Start, a, 2) then refuse(Start, b, 1):
// the first start takes b, a drops to 1, and the second start takes a.
bool FakeClientLibrary::takeRefusal(Kind kind, Refusal &out)
{
    auto &pending = m_refusals[kind];
    bool due = false;
    for (auto it = pending.begin(); it != pending.end();) {
        if (--it->countdown == 0 && !due) {
            out = std::move(it->refusal);
            due = true;
            it = pending.erase(it);
        } else {
            if (it->countdown <= 0)
                it->countdown = 1; // two refusals scripted for the same call: the later one waits
            ++it;
        }
    }
    return due;
}

ISC_STATUS FakeClientLibrary::fail(ISC_STATUS *status, Refusal refusal)
{
    std::fill(status, status + ISC_STATUS_LENGTH, ISC_STATUS(0));
    // At most ISC_STATUS_LENGTH - 1 entries are copied, so the array's last slot stays zero after
    // the fill.
    const size_t n = std::min<size_t>(refusal.status.size(), ISC_STATUS_LENGTH - 1);
    std::copy_n(refusal.status.begin(), n, status);
    // Only the pointer is kept: sqlcode and interpret recognise the refusal by the address of the
    // array, not by its contents.
    m_refusedStatus = status;
    m_lastRefusal = std::move(refusal);
    // Like the real library: the call's result is the error code, positive when it failed.
    return status[1] != 0 ? status[1] : 1;
}

void FakeClientLibrary::forget(isc_svc_handle handle)
{
    m_open.erase(std::remove(m_open.begin(), m_open.end(), handle), m_open.end());
}

// A refused detach still drops the handle and detaches it from the forwarded library with a
// throwaway status, so the real service handle is released. The caller's *handle is left as it
// was.
void FakeClientLibrary::detachForwarded(std::unique_lock<std::mutex> &lock, isc_svc_handle handle)
{
    forget(handle);
    if (!m_forward)
        return;
    lock.unlock();
    ISC_STATUS_ARRAY ignored = {};
    m_forward->serviceDetach(ignored, &handle);
    lock.lock();
}

namespace {

// The whole buffer is zeroed first, so an answer shorter than the buffer ends in zeros and a
// longer one is cut to bufferLength bytes.
void writeAnswer(const QByteArray &answer, char *buffer, unsigned short bufferLength)
{
    std::memset(buffer, 0, bufferLength);
    std::memcpy(buffer, answer.constData(), std::min<size_t>(size_t(answer.size()), bufferLength));
}

} // namespace

ISC_STATUS FakeClientLibrary::serviceAttach(ISC_STATUS *status, unsigned short nameLength, const char *name,
                                            isc_svc_handle *handle, unsigned short spbLength, const char *spb)
{
    std::unique_lock lock(m_mutex);
    requireServicesApi("isc_service_attach");
    Call call;
    call.kind = Kind::Attach;
    call.serviceName = QByteArray(name, nameLength);
    call.bytes = QByteArray(spb, spbLength);
    Refusal refusal;
    if (takeRefusal(Kind::Attach, refusal)) {
        call.refused = true;
        m_calls.push_back(call);
        *handle = 0;
        return fail(status, std::move(refusal));
    }
    if (m_forward) {
        lock.unlock();
        // A nonzero result from the forwarded library counts as refused in the record, and only a
        // successful attach is added to the open handles.
        const ISC_STATUS result = m_forward->serviceAttach(status, nameLength, name, handle, spbLength, spb);
        lock.lock();
        call.refused = result != 0;
        call.handle = result != 0 ? 0 : *handle;
        if (!call.refused)
            m_open.push_back(*handle);
        m_calls.push_back(call);
        return result;
    }
    *handle = m_nextHandle++;
    call.handle = *handle;
    m_open.push_back(*handle);
    m_calls.push_back(call);
    return 0;
}

ISC_STATUS FakeClientLibrary::serviceStart(ISC_STATUS *status, isc_svc_handle *handle,
                                           isc_resv_handle *reserved, unsigned short length,
                                           const char *request)
{
    std::unique_lock lock(m_mutex);
    requireServicesApi("isc_service_start");
    Call call;
    call.kind = Kind::Start;
    call.handle = *handle;
    call.bytes = QByteArray(request, length);
    call.reservedNull = reserved == nullptr;
    // The call is recorded before the wait, so a test can see that a start arrived while starts
    // are held. The index is kept because other threads may push calls while the wait has the
    // mutex released.
    const size_t index = m_calls.size();
    m_calls.push_back(call);
    // Refusals are checked only after release, so a held start can still be scripted to fail.
    m_startsReleased.wait(lock, [this] { return !m_holdStarts; });
    Refusal refusal;
    if (takeRefusal(Kind::Start, refusal)) {
        m_calls[index].refused = true;
        return fail(status, std::move(refusal));
    }
    if (m_forward) {
        lock.unlock();
        return m_forward->serviceStart(status, handle, reserved, length, request);
    }
    return 0;
}

ISC_STATUS FakeClientLibrary::serviceQuery(ISC_STATUS *status, isc_svc_handle *handle,
                                           isc_resv_handle *reserved, unsigned short sendLength,
                                           const char *sendItems, unsigned short requestLength,
                                           const char *requestItems, unsigned short bufferLength,
                                           char *buffer)
{
    std::unique_lock lock(m_mutex);
    requireServicesApi("isc_service_query");
    Call call;
    call.kind = Kind::Query;
    call.handle = *handle;
    // A null send list is recorded as empty rather than read.
    call.sendItems = sendItems ? QByteArray(sendItems, sendLength) : QByteArray();
    call.bytes = QByteArray(requestItems, requestLength);
    call.bufferLength = bufferLength;
    call.reservedNull = reserved == nullptr;
    Refusal refusal;
    // A refusal wins over scripted answers and leaves the queued answer for the next query.
    if (takeRefusal(Kind::Query, refusal)) {
        call.refused = true;
        m_calls.push_back(call);
        return fail(status, std::move(refusal));
    }
    m_calls.push_back(call);
    // Scripted answers are used first in first out, before any forwarding.
    if (!m_queryAnswers.empty()) {
        writeAnswer(m_queryAnswers.front(), buffer, bufferLength);
        m_queryAnswers.pop_front();
        return 0;
    }
    if (m_forward) {
        lock.unlock();
        return m_forward->serviceQuery(status, handle, reserved, sendLength, sendItems, requestLength,
                                       requestItems, bufferLength, buffer);
    }
    writeAnswer(runningAnswer(false), buffer, bufferLength);
    return 0;
}

ISC_STATUS FakeClientLibrary::serviceDetach(ISC_STATUS *status, isc_svc_handle *handle)
{
    std::unique_lock lock(m_mutex);
    requireServicesApi("isc_service_detach");
    Call call;
    call.kind = Kind::Detach;
    call.handle = *handle;
    Refusal refusal;
    if (takeRefusal(Kind::Detach, refusal)) {
        call.refused = true;
        m_calls.push_back(call);
        detachForwarded(lock, *handle);
        return fail(status, std::move(refusal));
    }
    // The handle is forgotten before forwarding, so it leaves the open handles even if the
    // forwarded detach fails.
    forget(*handle);
    m_calls.push_back(call);
    if (m_forward) {
        lock.unlock();
        return m_forward->serviceDetach(status, handle);
    }
    *handle = 0;
    return 0;
}

ISC_STATUS FakeClientLibrary::databaseAttach(ISC_STATUS *status, short nameLength, const char *name,
                                             isc_db_handle *handle, short dpbLength, const char *dpb)
{
    // These database calls are never recorded or refused; they go to the forwarded library or to
    // the base class behaviour.
    return m_forward ? m_forward->databaseAttach(status, nameLength, name, handle, dpbLength, dpb)
                     : ClientLibrary::databaseAttach(status, nameLength, name, handle, dpbLength, dpb);
}

ISC_STATUS FakeClientLibrary::databaseDetach(ISC_STATUS *status, isc_db_handle *handle)
{
    return m_forward ? m_forward->databaseDetach(status, handle) : ClientLibrary::databaseDetach(status, handle);
}

ISC_STATUS FakeClientLibrary::startReadTransaction(ISC_STATUS *status, isc_tr_handle *transaction,
                                                   isc_db_handle *database)
{
    return m_forward ? m_forward->startReadTransaction(status, transaction, database)
                     : ClientLibrary::startReadTransaction(status, transaction, database);
}

ISC_STATUS FakeClientLibrary::rollbackTransaction(ISC_STATUS *status, isc_tr_handle *transaction)
{
    return m_forward ? m_forward->rollbackTransaction(status, transaction)
                     : ClientLibrary::rollbackTransaction(status, transaction);
}

ISC_STATUS FakeClientLibrary::executeImmediate(ISC_STATUS *status, isc_db_handle *database,
                                               isc_tr_handle *transaction, const char *sql, XSQLDA *out)
{
    return m_forward ? m_forward->executeImmediate(status, database, transaction, sql, out)
                     : ClientLibrary::executeImmediate(status, database, transaction, sql, out);
}

ISC_LONG FakeClientLibrary::sqlcode(const ISC_STATUS *status)
{
    std::unique_lock lock(m_mutex);
    // Matches by address only: a refusal's sqlCode is reported until another refusal replaces the
    // registered array.
    if (status == m_refusedStatus)
        return m_lastRefusal.sqlCode;
    if (m_forward) {
        lock.unlock();
        return m_forward->sqlcode(status);
    }
    // With nothing refused and nothing forwarded, every other status array reports -999.
    return -999;
}

ISC_LONG FakeClientLibrary::interpret(char *buffer, unsigned int size, const ISC_STATUS **cursor)
{
    std::unique_lock lock(m_mutex);
    if (m_refusedStatus && *cursor >= m_refusedStatus && *cursor < m_refusedStatus + ISC_STATUS_LENGTH) {
        // One step of the cursor per message, so a caller that restarts it gets them all again.
        const auto index = static_cast<size_t>(*cursor - m_refusedStatus);
        // With pieces {"a", "b"} and the cursor at the array start, successive calls yield "a",
        // then "b", then 0 once the index passes the last piece.
        if (index >= m_lastRefusal.pieces.size() || size == 0)
            return 0;
        const QByteArray &piece = m_lastRefusal.pieces[index];
        // The text is cut to size - 1 bytes so the terminating NUL always fits, and the returned
        // length excludes it.
        const size_t n = std::min<size_t>(size_t(piece.size()), size - 1);
        std::memcpy(buffer, piece.constData(), n);
        buffer[n] = '\0';
        ++*cursor;
        return static_cast<ISC_LONG>(n);
    }
    if (m_forward) {
        lock.unlock();
        return m_forward->interpret(buffer, size, cursor);
    }
    return 0;
}

void FakeClientLibrary::shutdown(unsigned int timeoutMs)
{
    std::unique_lock lock(m_mutex);
    // Shutdown counts each call and forgets every open handle, whether or not they were detached,
    // before passing the timeout on to the forwarded library.
    ++m_shutdowns;
    m_open.clear();
    if (m_forward) {
        lock.unlock();
        m_forward->shutdown(timeoutMs);
    }
}

int FakeClientLibrary::shutdowns() const
{
    std::lock_guard lock(m_mutex);
    return m_shutdowns;
}

// Installs the given library for "IBServer" for the lifetime of this object.
ClientLibraryOverride::ClientLibraryOverride(std::shared_ptr<ClientLibrary> library)
{
    setClientLibraryFor(QStringLiteral("IBServer"), std::move(library));
}

ClientLibraryOverride::~ClientLibraryOverride()
{
    // On destruction "IBServer" gets a new client library built from the default file, not
    // whatever was installed before this override.
    setClientLibraryFor(QStringLiteral("IBServer"), makeFbClientLibrary(defaultClientLibraryFile()));
}
