#pragma once

#include <optional>

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include "RunFailure.h"
#include "RunProgress.h"
#include "ServiceSetup.h"
#include "Services.h"
#include "UserMessage.h"

// What a front end asks a worker process to do, sent down its socket (never
// on a command line: it carries the password).
struct RunRequest {
    enum class Action { Repair, Repack, Recover, OnlineCheck };
    Action action = Action::Repair;
    QString databasePath;
    TValidateOptions options;
    // OnlineCheck: the tables to check (SQL SIMILAR TO); empty: all.
    QString tablePattern;
    QString server;
    ServiceCredentials credentials;
    // The front end answers a login prompt; otherwise refused credentials end the run.
    bool prompts = false;
    MessageContext context;
};

// How a run in a worker ended, as the worker reports it.
struct RunResult {
    enum class Kind { Done, Failed, Notice };
    Kind kind = Kind::Done;
    RunFailure failure;    // Failed
    bool whole = false;    // Notice: a recovery left the database whole and in use
    QString notice;        // Notice: what a recovery did
    RepackOutcome outcome = RepackOutcome::Untouched; // Notice: the recovery's outcome
};

// One message of either direction: a map with a "type" and its fields,
// framed with its length. Blocking helpers for the worker's side.
namespace WorkerProtocol {

QByteArray frame(const QVariantMap &message);
// Takes one whole message off the front of `buffer`; nothing while it is incomplete.
// Throws std::runtime_error for a frame no peer of ours makes.
std::optional<QVariantMap> take(QByteArray &buffer);

// Writes all of `bytes`; false when the peer is gone (no SIGPIPE).
bool writeAll(int fd, const QByteArray &bytes);

QVariantMap encode(const RunRequest &request);
RunRequest decodeRequest(const QVariantMap &message);
QVariantMap encode(const RunResult &result);
RunResult decodeResult(const QVariantMap &message);
QVariantMap encode(const RunProgress &progress);
RunProgress decodeProgress(const QVariantMap &message);
QVariantMap encode(const LoginRequest &request);
LoginRequest decodeLoginRequest(const QVariantMap &message);
QVariantMap encodeAnswer(const std::optional<ServiceCredentials> &answer);
std::optional<ServiceCredentials> decodeAnswer(const QVariantMap &message);

// The types of the messages.
inline const QString Run = QStringLiteral("run");
inline const QString Stop = QStringLiteral("stop");
inline const QString Answer = QStringLiteral("answer");
inline const QString Log = QStringLiteral("log");
inline const QString Progress = QStringLiteral("progress");
inline const QString Login = QStringLiteral("login");
inline const QString End = QStringLiteral("end");

} // namespace WorkerProtocol
