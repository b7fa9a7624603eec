#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QFlags>
#include <QString>
#include <QStringList>

#include <ibase.h>

class ClientLibrary;
class EIBError;

enum class TProtocol { TCP, SPX, NamedPipe, Local };

// One attachment to a Firebird service manager and one start request at a
// time. The three kinds differ only in the request their action builds.
class TIBCustomService {
public:
    TIBCustomService();
    // Detaches an attachment that is still open; a refused detach is dropped.
    virtual ~TIBCustomService();
    Q_DISABLE_COPY_MOVE(TIBCustomService)

    QString ServerType() const { return m_serverType; }
    void setServerType(const QString &serverType);
    TProtocol Protocol() const { return m_protocol; }
    // The attach buffer depends on it: it is built afresh at the next attach.
    void setProtocol(TProtocol protocol);
    QString ServerName() const { return m_serverName; }
    void setServerName(const QString &serverName) { m_serverName = serverName; }
    QStringList Params() const { return m_params; }
    void setParams(const QStringList &params);
    // Whether OnLogin is asked for other credentials when the server refuses
    // them; this layer has no user interface of its own.
    bool LoginPrompt() const { return m_loginPrompt; }
    void setLoginPrompt(bool loginPrompt) { m_loginPrompt = loginPrompt; }

    // Raised after every successful attach, before Attach returns.
    std::function<void(TIBCustomService &)> OnAttach;
    // Asked, when LoginPrompt is set, after the server refused the
    // credentials of an attach: the Params to attach with next, or nothing to
    // give up with the server's refusal.
    std::function<std::optional<QStringList>(TIBCustomService &, const EIBError &refusal)> OnLogin;

    void Attach();
    void Detach();
    bool Active() const { return m_handle != 0; }
    // Attaches or detaches only when the value changes.
    void setActive(bool active);

    void ServiceStart();
    bool IsServiceRunning();
    // What an action that has ended wrote for its user (gbak's lines), read to its end.
    QString ReadOutputToEnd();
    // The next line of the started action's text output, waiting until the
    // service has one (isc_info_svc_line); nothing once the output has ended.
    // A failure of the action is raised with the server's text.
    std::optional<QString> NextLine();

    // The owner of `database` (MON$OWNER), asked over an attachment of its
    // own to the database on this component's server, with its credentials;
    // nothing when it cannot be asked (the engine refuses, the library has
    // no such call). Never throws.
    std::optional<QString> DatabaseOwner(const QString &database);
    // The shadow files of `database` (RDB$FILES), joined with ", "; empty
    // when it has none; nothing when it cannot be asked. Never throws.
    std::optional<QString> DatabaseShadows(const QString &database);
    // The active index of `database` whose key, reckoned from its columns'
    // declared sizes, is widest among those longer than `keyLimit` bytes, as
    // "NAME BYTES"; empty when there is none; nothing when it cannot be asked.
    // The reckoning is a lower bound (collations may make keys longer still,
    // and expression indexes are left out), so an index it names never fits.
    std::optional<QString> DatabaseWideIndex(const QString &database, int keyLimit);

    // The authentication plugins every attach allows: SRP only, so that no
    // listener can ask for Legacy_Auth's reusable password hash.
    static constexpr const char *authPlugins = "Srp256,Srp";

    // The buffer the last attach sent (empty before the first attach).
    QByteArray attachParameterBuffer() const { return m_spb; }

protected:
    virtual void BuildStartRequest() = 0;
    void SetStartAction(quint8 action);
    void AddStartText(const QString &text, quint8 tag);
    void AddStartInteger(qint32 value, quint8 tag);
    void AddStartByte(quint8 tag);
    // A tag followed by one byte of value.
    void AddStartByteValue(quint8 value, quint8 tag);
    // One answer to a query for `item`: the bytes after its tag and length
    // (empty when the service has no more), and whether it was cut short.
    QByteArray QueryItem(char item, bool &truncated);

private:
    // The one text `sql` selects from `database` over an attachment of its
    // own (empty for NULL); nothing when it cannot be asked. Never throws.
    std::optional<QString> DatabaseText(const QString &database, const char *sql);
    ClientLibrary &library();
    void buildAttachParameterBuffer();
    void attachOnce();
    void dropRefusedAttachment(ClientLibrary &lib);
    // Asks the attached service for one `item`; the answer is in the output
    // buffer. A refusal drops the attachment and is raised.
    const unsigned char *queryOnce(char item);
    QString serviceName() const;
    [[noreturn]] void raiseServerError(const ISC_STATUS *status);

    QString m_serverType = QStringLiteral("IBServer");
    TProtocol m_protocol = TProtocol::Local;
    QString m_serverName;
    QStringList m_params;
    bool m_loginPrompt = true;

    isc_svc_handle m_handle = 0;
    QByteArray m_spb;
    bool m_paramsChanged = true;
    QByteArray m_startRequest;
    std::unique_ptr<char[]> m_outputBuffer;
    std::shared_ptr<ClientLibrary> m_library;
};

enum class TValidateOption {
    LimboTransactions = 0x01,
    CheckDB = 0x02,
    IgnoreChecksum = 0x04,
    KillShadows = 0x08,
    MendDB = 0x10,
    SweepDB = 0x20,
    ValidateDB = 0x40,
    ValidateFull = 0x80,
};
Q_DECLARE_FLAGS(TValidateOptions, TValidateOption)
Q_DECLARE_OPERATORS_FOR_FLAGS(TValidateOptions)

enum class TTransactionGlobalAction { CommitGlobal, RollbackGlobal, RecoverTwoPhaseGlobal, NoGlobalAction };

// One transaction of a listing of limbo transactions, as the service describes it.
struct TLimboTransaction {
    quint64 id = 0;
    bool multiDatabase = false;
    enum class State { Unknown, Limbo, Committed, RolledBack } state = State::Unknown;
    enum class Advice { Unknown, Commit, Rollback } advice = Advice::Unknown;
    QString hostSite;
    QString remoteSite;
    QStringList databasePaths; // of every database the transaction is in
};

// The repair action: validation, mending and listing limbo transactions.
class TIBValidationService final : public TIBCustomService {
public:
    QString DatabaseName;
    TValidateOptions Options;
    // Kept for the settings it mirrors; no request uses it.
    TTransactionGlobalAction GlobalAction = TTransactionGlobalAction::CommitGlobal;

    // After a started listing (LimboTransactions): what the service gives, read to its end.
    QList<TLimboTransaction> FetchLimboTransactions();

protected:
    void BuildStartRequest() override;
};

// Values are the backup action's option flags.
enum class TBackupOption {
    IgnoreChecksums = isc_spb_bkp_ignore_checksums,
    IgnoreLimbo = isc_spb_bkp_ignore_limbo,
    MetadataOnly = isc_spb_bkp_metadata_only,
    NoGarbageCollection = isc_spb_bkp_no_garbage_collect,
    OldMetadataDesc = isc_spb_bkp_old_descriptions,
    NonTransportable = isc_spb_bkp_non_transportable,
    ConvertExtTables = isc_spb_bkp_convert,
};
Q_DECLARE_FLAGS(TBackupOptions, TBackupOption)
Q_DECLARE_OPERATORS_FOR_FLAGS(TBackupOptions)

class TIBBackupService final : public TIBCustomService {
public:
    QString DatabaseName;
    QStringList BackupFile;
    TBackupOptions Options;
    int BlockingFactor = 0;
    bool Verbose = false;

protected:
    void BuildStartRequest() override;
};

// Values are the restore action's option flags.
enum class TRestoreOption {
    DeactivateIndexes = isc_spb_res_deactivate_idx,
    NoShadow = isc_spb_res_no_shadow,
    NoValidityCheck = isc_spb_res_no_validity,
    OneRelationAtATime = isc_spb_res_one_at_a_time,
    Replace = isc_spb_res_replace,
    CreateNewDB = isc_spb_res_create,
    UseAllSpace = isc_spb_res_use_all_space,
};
Q_DECLARE_FLAGS(TRestoreOptions, TRestoreOption)
Q_DECLARE_OPERATORS_FOR_FLAGS(TRestoreOptions)

class TIBRestoreService final : public TIBCustomService {
public:
    QStringList DatabaseName;
    QStringList BackupFile;
    TRestoreOptions Options = TRestoreOption::CreateNewDB;
    int PageSize = 4096;
    int PageBuffers = 0;
    bool Verbose = false;

protected:
    void BuildStartRequest() override;
};

// How far a shutdown keeps others out: multi lets in the owner's and
// SYSDBA's attachments, single only the first of them, full nobody.
enum class TShutdownMode : quint8 {
    Multi = isc_spb_prp_sm_multi,
    Single = isc_spb_prp_sm_single,
    Full = isc_spb_prp_sm_full,
};

// The properties action, as far as the repack needs it: taking a database
// out of use and giving it back. Each call sends one start request on an
// attached component; wait for its end with IsServiceRunning.
class TIBConfigService final : public TIBCustomService {
public:
    QString DatabaseName;

    // Refused by the server when attachments are still there after `wait` seconds.
    void ShutdownDatabase(TShutdownMode mode, int wait);
    void BringDatabaseOnline();

protected:
    void BuildStartRequest() override;

private:
    enum class Action { None, Shutdown, Online };
    Action m_action = Action::None;
    TShutdownMode m_mode = TShutdownMode::Single;
    int m_wait = 0;
};

// The online validation (Firebird 3 and later): checks tables and their
// indexes while others are attached, each table under a relation lock held
// only while it is checked. The patterns are SQL SIMILAR TO patterns over
// the names as the database keeps them; empty ones are not sent. Its report
// is text, read with NextLine.
class TIBOnlineValidationService final : public TIBCustomService {
public:
    QString DatabaseName;
    QString TableInclude;
    QString TableExclude;
    QString IndexInclude;
    QString IndexExclude;
    // Seconds to wait for a table's lock before it is skipped; negative: not
    // sent, the server's own (10 s).
    int LockTimeout = -1;

protected:
    void BuildStartRequest() override;
};
