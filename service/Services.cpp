/*
 * Drives a Firebird service manager through a client library loaded at run time. Each component
 * turns its Params into an attach buffer and attaches, retrying refused logins through OnLogin. It
 * then builds a start request in its own BuildStartRequest, sends that request once, and reads the
 * output with service queries into one reused buffer. Failures become EIBInterBaseError exceptions
 * that carry the status vector's codes, arguments and interpreted text. Parameter items are a tag,
 * then a length, then the value, with lengths and integers little-endian. DatabaseText attaches to
 * a database directly to read one short text, turning every failure into an empty optional.
 */
#include "Services.h"

#include <cstring>
#include <vector>

#include "ClientLibrary.h"
#include "Errors.h"
#include "Text.h"

namespace {

// Attach items and database items carry a one-byte length, so each value is capped at 255 bytes.
constexpr int maxAttachItem = 255;
// Start items carry a two-byte length.
constexpr int maxStartItem = 65535;
// The whole start request is passed with an unsigned short length.
constexpr int maxStartRequest = 65535;
// Every query answer lands in one buffer of this size, reused by every query.
constexpr int queryBufferSize = 32000;
constexpr int interpretBufferSize = 20480;

// Appends the lowest byte first. For example, 0x01020304 with width 2 appends 0x04 and then 0x03.
void appendLittleEndian(QByteArray &bytes, quint32 value, int width)
{
    for (int i = 0; i < width; ++i)
        bytes.append(static_cast<char>((value >> (8 * i)) & 0xFF));
}

struct StatusParts {
    QList<EIBInterBaseError::StatusError> errors;
    int osError = 0;
};

// The errors of a status vector with their arguments, and the system's error
// number; the warnings that may follow the errors are not part of the refusal.
StatusParts statusParts(const ISC_STATUS *status)
{
    StatusParts parts;
    const auto text = [](ISC_STATUS pointer, qsizetype length = -1) {
        const auto *bytes = reinterpret_cast<const char *>(pointer);
        return bytes ? ServerText::decode(bytes, length) : QString();
    };
    const auto addArgument = [&parts](const QString &argument) {
        if (!parts.errors.isEmpty())
            parts.errors.back().arguments.append(argument);
    };
    // Each entry is a kind followed by a value, so the walk steps by two. Arguments attach to the
    // most recent error code, and any argument that comes before the first error is dropped.
    int i = 0;
    // Stops at the end marker or the first warning, or when a pair would run past the array.
    while (i + 1 < ISC_STATUS_LENGTH && status[i] != isc_arg_end && status[i] != isc_arg_warning) {
        const ISC_STATUS value = status[i + 1];
        switch (status[i]) {
        case isc_arg_gds:
            parts.errors.append(EIBInterBaseError::StatusError{long(value), {}});
            break;
        case isc_arg_string:
            addArgument(text(value));
            break;
        case isc_arg_number:
            addArgument(QString::number(value));
            break;
        case isc_arg_cstring:
            // The length is in the value slot and the pointer is one slot later. The extra ++i,
            // together with the usual step of 2, skips all three slots.
            if (i + 2 < ISC_STATUS_LENGTH)
                addArgument(text(status[i + 2], qsizetype(value)));
            ++i;
            break;
        case isc_arg_unix:
            parts.osError = int(value);
            break;
        default:
            // Other systems' error numbers, texts already interpreted, SQL states.
            break;
        }
        i += 2;
    }
    return parts;
}

} // namespace

TIBCustomService::TIBCustomService() = default;

TIBCustomService::~TIBCustomService()
{
    // Only an active service is detached, and any error is swallowed.
    if (!Active())
        return;
    try {
        Detach();
    } catch (...) {
        // Nobody is left to tell: the program is ending.
    }
}

void TIBCustomService::setServerType(const QString &serverType)
{
    if (serverType == m_serverType)
        return;
    m_serverType = serverType;
    // Dropping the library makes library() look it up again for the new server type on its next
    // use.
    m_library.reset();
}

void TIBCustomService::setProtocol(TProtocol protocol)
{
    if (protocol == m_protocol)
        return;
    m_protocol = protocol;
    // Marks the attach buffer stale. It is rebuilt before the next attach.
    m_paramsChanged = true;
}

void TIBCustomService::setParams(const QStringList &params)
{
    m_params = params;
    m_paramsChanged = true;
}

ClientLibrary &TIBCustomService::library()
{
    // A library that is not found and one that fails to load both throw LibraryNotFound. The
    // second case also carries the file name and the loader's error.
    if (!m_library)
        m_library = clientLibraryFor(m_serverType);
    if (!m_library)
        throw EIBClientError(ClientError::LibraryNotFound, m_serverType);
    if (!m_library->load())
        throw EIBClientError(ClientError::LibraryNotFound, m_library->fileName(), m_library->loadError());
    return *m_library;
}

void TIBCustomService::buildAttachParameterBuffer()
{
    QByteArray spb;
    // The buffer opens with the version pair. Then each Params line adds a tag, a length byte and
    // its value.
    spb.append(static_cast<char>(isc_spb_version));
    spb.append(static_cast<char>(isc_spb_current_version));
    for (const QString &line : std::as_const(m_params)) {
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        const QString name = line.left(eq < 0 ? line.size() : eq).toLower();
        const QByteArray value = ServerText::encode(eq < 0 ? QString() : line.mid(eq + 1));
        // Only user_name and password are accepted. Any other name throws before anything is sent.
        quint8 tag = 0;
        if (name == QLatin1String("user_name"))
            tag = isc_spb_user_name;
        else if (name == QLatin1String("password"))
            tag = isc_spb_password;
        else
            throw EIBClientError(ClientError::UnknownParameter, name);
        // The value itself is never named: it may be the password.
        if (value.size() > maxAttachItem)
            throw EIBClientError(ClientError::ValueTooLong, name);
        spb.append(static_cast<char>(tag));
        // The length is a single byte, and the 255 check above keeps it from wrapping.
        spb.append(static_cast<char>(value.size()));
        spb.append(value);
    }
    // Also locally: where the embedded engine cannot serve, the client
    // library falls back to its loopback provider, a connection over TCP.
    const QByteArray plugins(authPlugins);
    spb.append(static_cast<char>(isc_spb_auth_plugin_list));
    spb.append(static_cast<char>(plugins.size()));
    spb.append(plugins);
    // Stored only after the whole buffer is built. A throw leaves the previous buffer in place and
    // the stale flag still set.
    m_spb = spb;
    m_paramsChanged = false;
}

QString TIBCustomService::serviceName() const
{
    // Examples: TCP with host gives host:service_mgr, NamedPipe gives \\host\service_mgr, and
    // Local gives service_mgr alone.
    switch (m_protocol) {
    case TProtocol::TCP:
        return m_serverName + QStringLiteral(":service_mgr");
    case TProtocol::SPX:
        return m_serverName + QStringLiteral("@service_mgr");
    case TProtocol::NamedPipe:
        return QStringLiteral("\\\\") + m_serverName + QStringLiteral("\\service_mgr");
    case TProtocol::Local:
        break;
    }
    return QStringLiteral("service_mgr");
}

void TIBCustomService::Attach()
{
    // Loops until an attach succeeds or a refusal cannot be answered. Only an isc_login refusal,
    // with prompting on and a handler set, leads to another attempt with the handler's Params. Any
    // other case rethrows the original error.
    for (;;) {
        try {
            attachOnce();
            return;
        } catch (const EIBInterBaseError &refusal) {
            if (!m_loginPrompt || !OnLogin || refusal.IBErrorCode() != isc_login)
                throw;
            const std::optional<QStringList> params = OnLogin(*this, refusal);
            if (!params)
                throw;
            // setParams marks the buffer stale, so the next attempt sends the new credentials.
            setParams(*params);
        }
    }
}

void TIBCustomService::attachOnce()
{
    // Attaching twice is refused; Detach must come first.
    if (Active())
        throw EIBClientError(ClientError::ServiceAttached);
    if (m_paramsChanged)
        buildAttachParameterBuffer();
    const QByteArray name = ServerText::encode(serviceName());
    if (name.size() > maxAttachItem)
        throw EIBClientError(ClientError::ValueTooLong, QStringLiteral("service_mgr"));
    // The library is loaded after the parameter checks, so a bad parameter is reported even when
    // no library is present.
    ClientLibrary &lib = library();

    ISC_STATUS_ARRAY status = {};
    // The handle stays local until the attach succeeds, so a failed attach leaves m_handle at 0.
    isc_svc_handle handle = 0;
    if (lib.serviceAttach(status, static_cast<unsigned short>(name.size()), name.constData(), &handle,
                          static_cast<unsigned short>(m_spb.size()), m_spb.constData())) {
        m_handle = 0;
        raiseServerError(status);
    }
    m_handle = handle;
    // OnAttach runs only after m_handle is set.
    if (OnAttach)
        OnAttach(*this);
}

void TIBCustomService::Detach()
{
    if (!Active())
        throw EIBClientError(ClientError::ServiceNotAttached);
    ClientLibrary &lib = library();
    ISC_STATUS_ARRAY status = {};
    const ISC_STATUS failed = lib.serviceDetach(status, &m_handle);
    // The handle is cleared even when detaching fails, so the component counts as detached either
    // way.
    m_handle = 0;
    if (failed)
        raiseServerError(status);
}

void TIBCustomService::setActive(bool active)
{
    // Does nothing when the component is already in the requested state.
    if (active == Active())
        return;
    if (active)
        Attach();
    else
        Detach();
}

void TIBCustomService::ServiceStart()
{
    if (!Active())
        throw EIBClientError(ClientError::ServiceNotAttached);
    // Each subclass fills m_startRequest here. An empty request means it built nothing.
    BuildStartRequest();
    if (m_startRequest.isEmpty())
        throw EIBClientError(ClientError::StartParamsMissing);
    // Taken out of the pending request first: it is sent once, whatever happens.
    const QByteArray request = std::exchange(m_startRequest, QByteArray());
    // The size is checked after the request was taken out, so an oversize request is discarded and
    // must be built again.
    if (request.size() > maxStartRequest)
        throw EIBClientError(ClientError::RequestTooLong, QString::number(request.size()));

    ClientLibrary &lib = library();
    ISC_STATUS_ARRAY status = {};
    if (lib.serviceStart(status, &m_handle, nullptr, static_cast<unsigned short>(request.size()),
                         request.constData())) {
        // After a refused start, the attachment is dropped before the error is thrown, which
        // leaves m_handle at 0.
        dropRefusedAttachment(lib);
        raiseServerError(status);
    }
}

const unsigned char *TIBCustomService::queryOnce(char item)
{
    if (!Active())
        throw EIBClientError(ClientError::ServiceNotAttached);
    // Allocated on first use and then reused, so a returned pointer is valid only until the next
    // query.
    if (!m_outputBuffer)
        m_outputBuffer = std::make_unique<char[]>(queryBufferSize);
    ClientLibrary &lib = library();
    ISC_STATUS_ARRAY status = {};
    // Asks for one item per query and sends no items.
    if (lib.serviceQuery(status, &m_handle, nullptr, 0, nullptr, 1, &item, queryBufferSize,
                         m_outputBuffer.get())) {
        dropRefusedAttachment(lib);
        raiseServerError(status);
    }
    return reinterpret_cast<const unsigned char *>(m_outputBuffer.get());
}

bool TIBCustomService::IsServiceRunning()
{
    const unsigned char *answer = queryOnce(char(isc_info_svc_running));
    // The answer is the item's tag followed by a four-byte little-endian value, where 1 means
    // running.
    if (answer[0] != isc_info_svc_running)
        throw EIBClientError(ClientError::UnexpectedOutput);
    const quint32 value =
        quint32(answer[1]) | quint32(answer[2]) << 8 | quint32(answer[3]) << 16 | quint32(answer[4]) << 24;
    return value == 1;
}

std::optional<QString> TIBCustomService::NextLine()
{
    const unsigned char *answer = queryOnce(char(isc_info_svc_line));
    if (answer[0] != isc_info_svc_line)
        throw EIBClientError(ClientError::UnexpectedOutput);
    // A two-byte little-endian length follows the tag; for example, bytes 0x2C 0x01 give 300. The
    // check keeps the read inside the buffer.
    const int length = int(answer[1]) | int(answer[2]) << 8;
    if (length + 3 > queryBufferSize)
        throw EIBClientError(ClientError::UnexpectedOutput);
    // An empty answer is the end of the output; a line of the report is never empty (blank ones hold a space).
    if (length == 0)
        return std::nullopt;
    return ServerText::decode(m_outputBuffer.get() + 3, length);
}

void TIBCustomService::dropRefusedAttachment(ClientLibrary &lib)
{
    // The refusal does not end the attachment: with the engine in our own
    // process it would keep the database open until the program ends, and
    // the next run on the file would be refused.
    ISC_STATUS_ARRAY ignored = {};
    // The status is ignored here because the refusal that is about to be thrown is what gets
    // reported.
    lib.serviceDetach(ignored, &m_handle);
    m_handle = 0;
}

void TIBCustomService::SetStartAction(quint8 action)
{
    // Starting a new action discards any earlier request.
    m_startRequest = QByteArray(1, static_cast<char>(action));
}

void TIBCustomService::AddStartText(const QString &text, quint8 tag)
{
    // An empty text adds no item, so optional items can be passed unconditionally.
    if (text.isEmpty())
        return;
    const QByteArray bytes = ServerText::encode(text);
    // The error shows at most the first 80 characters of the text.
    if (bytes.size() > maxStartItem)
        throw EIBClientError(ClientError::ValueTooLong, text.left(80) + QStringLiteral("…"));
    m_startRequest.append(static_cast<char>(tag));
    // A text item is the tag, a two-byte length and then the bytes.
    appendLittleEndian(m_startRequest, static_cast<quint32>(bytes.size()), 2);
    m_startRequest.append(bytes);
}

void TIBCustomService::AddStartInteger(qint32 value, quint8 tag)
{
    m_startRequest.append(static_cast<char>(tag));
    // An integer item is the tag and four bytes, with negative values sent as their two's
    // complement.
    appendLittleEndian(m_startRequest, static_cast<quint32>(value), 4);
}

void TIBCustomService::AddStartByte(quint8 tag)
{
    m_startRequest.append(static_cast<char>(tag));
}

void TIBCustomService::AddStartByteValue(quint8 value, quint8 tag)
{
    // A tag followed by a single byte, with no length.
    m_startRequest.append(static_cast<char>(tag));
    m_startRequest.append(static_cast<char>(value));
}

void TIBCustomService::raiseServerError(const ISC_STATUS *status)
{
    // Read first: the texts the vector points to live in the library's own
    // buffers, which later calls may reuse.
    const StatusParts parts = statusParts(status);
    ClientLibrary &lib = library();
    // The error code is status[1], the value of the first entry, because slot 0 holds its kind.
    const long sqlCode = lib.sqlcode(status);
    const long errorCode = status[1];

    QString text;
    std::vector<char> buffer(interpretBufferSize);
    const ISC_STATUS *cursor = status;
    // interpret advances the cursor one message at a time and returns 0 at the end. Messages are
    // joined with CRLF unless the text so far already ends in a newline.
    while (lib.interpret(buffer.data(), static_cast<unsigned int>(buffer.size()), &cursor) > 0) {
        if (!text.isEmpty() && !text.endsWith(QLatin1Char('\n')))
            text += QStringLiteral("\r\n");
        text += ServerText::decode(buffer.data(), qsizetype(strnlen(buffer.data(), buffer.size())));
    }
    // A single trailing full stop is dropped from the whole text.
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    // SQL code -551 selects EIBInterBaseRoleError; every other code throws the base type.
    if (sqlCode == -551)
        throw EIBInterBaseRoleError(text, sqlCode, errorCode, parts.errors, parts.osError);
    throw EIBInterBaseError(text, sqlCode, errorCode, parts.errors, parts.osError);
}

QByteArray TIBCustomService::QueryItem(char item, bool &truncated)
{
    const unsigned char *answer = queryOnce(item);
    truncated = false;
    // An answer for a different item gives empty data, with truncated left false.
    if (answer[0] != static_cast<unsigned char>(item))
        return {};
    // The length is clamped so that the truncation byte read at 3 + length stays inside the
    // buffer: at most 3 + 31996 = 31999.
    const int length = qMin(int(answer[1] | answer[2] << 8), queryBufferSize - 4);
    truncated = answer[3 + length] == isc_info_truncated;
    return QByteArray(m_outputBuffer.get() + 3, length);
}

QString TIBCustomService::ReadOutputToEnd()
{
    QByteArray text;
    // Reads until an empty answer, or 1000 answers at most, and then returns what it has.
    for (int answers = 0; answers < 1000; ++answers) {
        bool truncated = false;
        const QByteArray part = QueryItem(char(isc_info_svc_to_eof), truncated);
        if (part.isEmpty())
            break;
        text += part;
    }
    // The parts are joined as bytes before decoding, so a character split across two answers is
    // decoded whole.
    return ServerText::decode(text.constData(), text.size());
}

QList<TLimboTransaction> TIBValidationService::FetchLimboTransactions()
{
    QList<TLimboTransaction> transactions;
    // Reads width bytes little-endian starting at at. For example, 0x05 0x01 with width 2 gives
    // 261.
    const auto number = [](const QByteArray &bytes, qsizetype at, int width) {
        quint64 value = 0;
        for (int i = width - 1; i >= 0; --i)
            value = value << 8 | static_cast<unsigned char>(bytes.at(at + i));
        return value;
    };
    // Answers come until the service has no more; a transaction's items may span two.
    QByteArray pending;
    // pending carries the bytes of an item cut off at the end of one answer, and the next answer
    // is appended to them. The loop is capped at 100000 answers.
    for (int answers = 0; answers < 100000; ++answers) {
        bool truncated = false;
        const QByteArray part = QueryItem(char(isc_info_svc_limbo_trans), truncated);
        if (part.isEmpty())
            break;
        pending += part;
        qsizetype at = 0;
        // Each item is a tag followed by width bytes. For text items, width includes their
        // two-byte length. Example: a path tag followed by 0x03 0x00 and three bytes gives width
        // 5, so at advances by 6.
        while (at < pending.size()) {
            const auto tag = static_cast<unsigned char>(pending.at(at));
            int width = 0;
            switch (tag) {
            case isc_spb_tra_id:
            case isc_spb_single_tra_id:
            case isc_spb_multi_tra_id:
                width = 4;
                break;
            case isc_spb_tra_id_64:
            case isc_spb_single_tra_id_64:
            case isc_spb_multi_tra_id_64:
                width = 8;
                break;
            case isc_spb_tra_state:
            case isc_spb_tra_advise:
                width = 1;
                break;
            case isc_spb_tra_host_site:
            case isc_spb_tra_remote_site:
            case isc_spb_tra_db_path:
                // When the length itself is not complete yet, width 2 makes the bounds check below
                // wait for more bytes.
                width = at + 3 <= pending.size() ? 2 + int(number(pending, at + 1, 2)) : 2;
                break;
            default:
                // Nothing we can read past.
                return transactions;
            }
            // An incomplete item stays in pending until the next answer arrives.
            if (at + 1 + width > pending.size())
                break;
            switch (tag) {
            case isc_spb_single_tra_id:
            case isc_spb_multi_tra_id:
            case isc_spb_single_tra_id_64:
            case isc_spb_multi_tra_id_64:
                // A single or multi-database id opens a new transaction, and the items that follow
                // fill that one in.
                transactions.append(TLimboTransaction{});
                transactions.back().id = number(pending, at + 1, width);
                transactions.back().multiDatabase = tag == isc_spb_multi_tra_id || tag == isc_spb_multi_tra_id_64;
                break;
            case isc_spb_tra_state:
                // A state or advice item that comes before any id is dropped.
                if (!transactions.isEmpty()) {
                    const auto value = static_cast<unsigned char>(pending.at(at + 1));
                    transactions.back().state = value == isc_spb_tra_state_limbo    ? TLimboTransaction::State::Limbo
                                                : value == isc_spb_tra_state_commit ? TLimboTransaction::State::Committed
                                                : value == isc_spb_tra_state_rollback
                                                    ? TLimboTransaction::State::RolledBack
                                                    : TLimboTransaction::State::Unknown;
                }
                break;
            case isc_spb_tra_advise:
                if (!transactions.isEmpty()) {
                    const auto value = static_cast<unsigned char>(pending.at(at + 1));
                    transactions.back().advice = value == isc_spb_tra_advise_commit ? TLimboTransaction::Advice::Commit
                                                 : value == isc_spb_tra_advise_rollback
                                                     ? TLimboTransaction::Advice::Rollback
                                                     : TLimboTransaction::Advice::Unknown;
                }
                break;
            case isc_spb_tra_host_site:
            case isc_spb_tra_remote_site:
            case isc_spb_tra_db_path:
                if (!transactions.isEmpty()) {
                    TLimboTransaction &transaction = transactions.back();
                    const QString text = ServerText::decode(pending.constData() + at + 3, width - 2);
                    if (tag == isc_spb_tra_db_path) {
                        // Paths are collected without duplicates. Only the first host site and the
                        // first remote site are kept.
                        if (!transaction.databasePaths.contains(text))
                            transaction.databasePaths.append(text);
                    } else if (tag == isc_spb_tra_host_site && transaction.hostSite.isEmpty()) {
                        transaction.hostSite = text;
                    } else if (tag == isc_spb_tra_remote_site && transaction.remoteSite.isEmpty()) {
                        transaction.remoteSite = text;
                    }
                }
                break;
            default:
                // The transaction's own id within a multi-database one: the listing's id is kept.
                break;
            }
            at += 1 + width;
        }
        // Consumed bytes are removed, and any partial item stays at the front.
        pending.remove(0, at);
    }
    return transactions;
}

void TIBValidationService::BuildStartRequest()
{
    if (DatabaseName.isEmpty())
        throw EIBClientError(ClientError::StartParamsMissing);
    SetStartAction(isc_action_svc_repair);
    AddStartText(DatabaseName, isc_spb_dbname);

    // ValidateDB goes into its own options item. The other flags share a second options item,
    // which is sent only when one of them is set.
    if (Options.testFlag(TValidateOption::ValidateDB))
        AddStartInteger(isc_spb_rpr_validate_db, isc_spb_options);

    qint32 second = 0;
    if (Options.testFlag(TValidateOption::LimboTransactions))
        second |= isc_spb_rpr_list_limbo_trans;
    if (Options.testFlag(TValidateOption::CheckDB))
        second |= isc_spb_rpr_check_db;
    if (Options.testFlag(TValidateOption::IgnoreChecksum))
        second |= isc_spb_rpr_ignore_checksum;
    if (Options.testFlag(TValidateOption::KillShadows))
        second |= isc_spb_rpr_kill_shadows;
    if (Options.testFlag(TValidateOption::MendDB))
        second |= isc_spb_rpr_mend_db;
    if (Options.testFlag(TValidateOption::SweepDB))
        second |= isc_spb_rpr_sweep_db;
    // Full validation also asks for database validation unless mending was requested.
    if (Options.testFlag(TValidateOption::ValidateFull)) {
        second |= isc_spb_rpr_full;
        if (!Options.testFlag(TValidateOption::MendDB))
            second |= isc_spb_rpr_validate_db;
    }
    if (second != 0)
        AddStartInteger(second, isc_spb_options);
}

void TIBBackupService::BuildStartRequest()
{
    SetStartAction(isc_action_svc_backup);
    AddStartText(DatabaseName, isc_spb_dbname);
    // The option flags are sent as a single options integer.
    AddStartInteger(static_cast<qint32>(Options.toInt()), isc_spb_options);
    if (Verbose)
        AddStartByte(isc_spb_verbose);
    // The blocking factor is sent only when it is positive.
    if (BlockingFactor > 0)
        AddStartInteger(BlockingFactor, isc_spb_bkp_factor);
    // One file item is added per backup file, in order. Empty names are dropped by AddStartText.
    for (const QString &file : std::as_const(BackupFile))
        AddStartText(file, isc_spb_bkp_file);
}

void TIBRestoreService::BuildStartRequest()
{
    SetStartAction(isc_action_svc_restore);
    // Restore items go in this order: options, page size and buffers when positive, verbose,
    // backup files, then database names.
    AddStartInteger(static_cast<qint32>(Options.toInt()), isc_spb_options);
    if (PageSize > 0)
        AddStartInteger(PageSize, isc_spb_res_page_size);
    if (PageBuffers > 0)
        AddStartInteger(PageBuffers, isc_spb_res_buffers);
    if (Verbose)
        AddStartByte(isc_spb_verbose);
    for (const QString &file : std::as_const(BackupFile))
        AddStartText(file, isc_spb_bkp_file);
    for (const QString &name : std::as_const(DatabaseName))
        AddStartText(name, isc_spb_dbname);
}

void TIBConfigService::ShutdownDatabase(TShutdownMode mode, int wait)
{
    // The action and its values are recorded, and then ServiceStart calls BuildStartRequest, which
    // consumes them.
    m_action = Action::Shutdown;
    m_mode = mode;
    m_wait = wait;
    ServiceStart();
}

void TIBConfigService::BringDatabaseOnline()
{
    m_action = Action::Online;
    ServiceStart();
}

void TIBConfigService::BuildStartRequest()
{
    // The action is reset as it is read, so a second ServiceStart without a new call throws
    // StartParamsMissing.
    const Action action = std::exchange(m_action, Action::None);
    if (action == Action::None || DatabaseName.isEmpty())
        throw EIBClientError(ClientError::StartParamsMissing);
    SetStartAction(isc_action_svc_properties);
    AddStartText(DatabaseName, isc_spb_dbname);
    if (action == Action::Shutdown) {
        AddStartByteValue(static_cast<quint8>(m_mode), isc_spb_prp_shutdown_mode);
        // The wait is sent in the force-shutdown item as a four-byte integer.
        AddStartInteger(m_wait, isc_spb_prp_force_shutdown);
    } else {
        AddStartByteValue(isc_spb_prp_sm_normal, isc_spb_prp_online_mode);
    }
}

std::optional<QString> TIBCustomService::DatabaseOwner(const QString &database)
{
    return DatabaseText(database, "SELECT CAST(TRIM(MON$OWNER) AS VARCHAR(63) CHARACTER SET UTF8) "
                                  "FROM MON$DATABASE");
}

std::optional<QString> TIBCustomService::DatabaseShadows(const QString &database)
{
    // The aggregate of no rows is NULL, read as empty: no shadow.
    return DatabaseText(database, "SELECT CAST(LIST(TRIM(RDB$FILE_NAME), ', ') AS VARCHAR(1000) CHARACTER SET "
                                  "UTF8) FROM RDB$FILES WHERE RDB$SHADOW_NUMBER > 0");
}

std::optional<QString> TIBCustomService::DatabaseWideIndex(const QString &database, int keyLimit)
{
    // The engine's key of one column is its bytes; of several, each column's
    // bytes in groups of four, each group taking five. Text columns count
    // their declared bytes, numbers and times the few bytes of their key.
    static const char segment[] =
        "CASE WHEN F.RDB$FIELD_TYPE IN (14, 37) THEN F.RDB$FIELD_LENGTH "
        "WHEN F.RDB$FIELD_TYPE IN (7, 8, 10, 16, 27, 35) THEN 8 "
        "WHEN F.RDB$FIELD_TYPE IN (12, 13) THEN 4 ELSE 1 END";
    // Example: two columns with a declared length of 10 count (10 + 3) / 4 * 5 = 15 each, 30 in
    // all. A single such column counts 10.
    const QByteArray key = QByteArrayLiteral("CASE WHEN COUNT(*) = 1 THEN MAX(") + segment +
                           QByteArrayLiteral(") ELSE SUM(((") + segment + QByteArrayLiteral(") + 3) / 4 * 5) END");
    // Only active indexes that are not expression indexes are counted. The widest one whose key is
    // over keyLimit is returned as its name, a space and its key size.
    const QByteArray sql =
        QByteArrayLiteral("SELECT FIRST 1 CAST(TRIM(I.RDB$INDEX_NAME) || ' ' || ") + key +
        QByteArrayLiteral(" AS VARCHAR(100) CHARACTER SET UTF8) FROM RDB$INDICES I "
                          "JOIN RDB$INDEX_SEGMENTS S ON S.RDB$INDEX_NAME = I.RDB$INDEX_NAME "
                          "JOIN RDB$RELATION_FIELDS RF ON RF.RDB$RELATION_NAME = I.RDB$RELATION_NAME "
                          "AND RF.RDB$FIELD_NAME = S.RDB$FIELD_NAME "
                          "JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME = RF.RDB$FIELD_SOURCE "
                          "WHERE I.RDB$EXPRESSION_BLR IS NULL AND COALESCE(I.RDB$INDEX_INACTIVE, 0) = 0 "
                          "GROUP BY I.RDB$INDEX_NAME HAVING ") +
        key + QByteArrayLiteral(" > ") + QByteArray::number(keyLimit) + QByteArrayLiteral(" ORDER BY ") + key +
        QByteArrayLiteral(" DESC");
    return DatabaseText(database, sql.constData());
}

std::optional<QString> TIBCustomService::DatabaseText(const QString &database, const char *sql)
{
    try {
        ClientLibrary &lib = library();
        QByteArray dpb;
        dpb.append(static_cast<char>(isc_dpb_version1));
        // Each item is capped like the service items. An overlong value throws, and the catch
        // below turns that into nullopt.
        const auto add = [&](quint8 tag, const QByteArray &value) {
            if (value.size() > maxAttachItem)
                throw EIBClientError(ClientError::ValueTooLong);
            dpb.append(static_cast<char>(tag));
            dpb.append(static_cast<char>(value.size()));
            dpb.append(value);
        };
        // Unlike the service buffer, this loop ignores Params lines it does not know.
        for (const QString &line : std::as_const(m_params)) {
            const qsizetype eq = line.indexOf(QLatin1Char('='));
            const QString name = line.left(eq < 0 ? line.size() : eq).toLower();
            const QByteArray value = ServerText::encode(eq < 0 ? QString() : line.mid(eq + 1));
            if (name == QLatin1String("user_name"))
                add(isc_dpb_user_name, value);
            else if (name == QLatin1String("password"))
                add(isc_dpb_password, value);
        }
        add(isc_dpb_lc_ctype, QByteArrayLiteral("UTF8"));
        // As every attach of ours: SRP alone, locally too.
        add(isc_dpb_auth_plugin_list, QByteArray(authPlugins));
        QString target = database;
        // Only Local and TCP are supported. For TCP the path gets a server prefix, for example
        // host:/data/a.fdb.
        if (m_protocol != TProtocol::Local) {
            if (m_protocol != TProtocol::TCP)
                return std::nullopt;
            target = m_serverName + QLatin1Char(':') + database;
        }
        const QByteArray name = ServerText::encode(target);
        // The name length is passed as a short, so longer names are given up on.
        if (name.size() > 32767)
            return std::nullopt;

        ISC_STATUS_ARRAY status = {};
        isc_db_handle db = 0;
        // Any failure to attach, start the transaction or run the statement gives nullopt. A
        // started transaction is always rolled back, and an attached database is always detached.
        if (lib.databaseAttach(status, static_cast<short>(name.size()), name.constData(), &db,
                               static_cast<short>(dpb.size()), dpb.constData()))
            return std::nullopt;
        std::optional<QString> text;
        isc_tr_handle tr = 0;
        if (!lib.startReadTransaction(status, &tr, &db)) {
            std::vector<char> memory(XSQLDA_LENGTH(1));
            auto *out = reinterpret_cast<XSQLDA *>(memory.data());
            out->version = SQLDA_VERSION1;
            out->sqln = 1;
            out->sqld = 1;
            constexpr short capacity = 4000; // VARCHAR(1000) in UTF8
            std::vector<char> value(2 + capacity);
            short null = 0;
            // The output is declared as a nullable VARYING (type + 1), so the engine writes a
            // two-byte length, then the bytes, and sets the indicator.
            out->sqlvar[0].sqltype = SQL_VARYING + 1;
            out->sqlvar[0].sqllen = capacity;
            out->sqlvar[0].sqldata = value.data();
            out->sqlvar[0].sqlind = &null;
            if (!lib.executeImmediate(status, &db, &tr, sql, out)) {
                unsigned short length = 0;
                std::memcpy(&length, value.data(), sizeof length);
                // A NULL result gives a present but empty string. A length over the capacity gives
                // nothing.
                if (null != 0)
                    text = QString();
                else if (length <= capacity)
                    text = QString::fromUtf8(value.data() + 2, length);
            }
            lib.rollbackTransaction(status, &tr);
        }
        lib.databaseDetach(status, &db);
        return text;
    } catch (const std::exception &) {
        // Failures to load the library and the overlong-item throw both end here as nullopt.
        return std::nullopt;
    }
}

void TIBOnlineValidationService::BuildStartRequest()
{
    if (DatabaseName.isEmpty())
        throw EIBClientError(ClientError::StartParamsMissing);
    SetStartAction(isc_action_svc_validate);
    AddStartText(DatabaseName, isc_spb_dbname);
    // An empty pattern adds no item.
    AddStartText(TableInclude, isc_spb_val_tab_incl);
    AddStartText(TableExclude, isc_spb_val_tab_excl);
    AddStartText(IndexInclude, isc_spb_val_idx_incl);
    AddStartText(IndexExclude, isc_spb_val_idx_excl);
    // A negative LockTimeout leaves the item out.
    if (LockTimeout >= 0)
        AddStartInteger(LockTimeout, isc_spb_val_lock_timeout);
}
