/*
 * Frames QVariantMap messages, each tagged by a "type" key, for the socket between a front end and
 * its worker. Both sides call frame to serialise a message, behind a four-byte length, and
 * writeAll to push it out. The reader appends what it reads to a buffer and calls take until it
 * gives nothing, which peels off one whole frame at a time. The encode and decode pairs map each
 * request, result, progress, login question and answer onto named fields. Each pair must use the
 * same keys and the same order of integer values.
 */
#include "WorkerProtocol.h"

#include <sys/socket.h>

#include <cerrno>
#include <poll.h>
#include <stdexcept>

#include <QDataStream>
#include <QIODevice>

namespace WorkerProtocol {
namespace {

// Far above anything we send: a log line, a message box's text.
constexpr quint32 maxFrame = 16u << 20;

QString typeOf(const QVariantMap &message)
{
    return message.value(QStringLiteral("type")).toString();
}

// The type is inserted after the fields, so it replaces any "type" already among them.
QVariantMap typed(const QString &type, QVariantMap fields = {})
{
    fields.insert(QStringLiteral("type"), type);
    return fields;
}

} // namespace

QByteArray frame(const QVariantMap &message)
{
    QByteArray body;
    {
        QDataStream out(&body, QIODevice::WriteOnly);
        // take sets the same stream version when it reads the body; a body written under another
        // version may not read back.
        out.setVersion(QDataStream::Qt_6_4);
        out << message;
    }
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // QDataStream writes big-endian by default, so a body of 300 bytes gets the prefix 00 00 01
    // 2C.
    out << static_cast<quint32>(body.size());
    return bytes + body;
}

std::optional<QVariantMap> take(QByteArray &buffer)
{
    // With fewer than four bytes even the length is unknown; the caller reads more and tries
    // again.
    if (buffer.size() < 4)
        return std::nullopt;
    quint32 length = 0;
    {
        QDataStream in(buffer.left(4));
        in >> length;
    }
    // Checked before the body arrives, so a corrupt prefix fails at once instead of waiting for up
    // to 4 GiB. Both callers treat the exception as the end of the other side.
    if (length > maxFrame)
        throw std::runtime_error("worker message too long");
    // A prefix of 300 needs 304 bytes buffered before the message is read.
    if (buffer.size() < 4 + static_cast<qsizetype>(length))
        return std::nullopt;
    QVariantMap message;
    {
        QDataStream in(buffer.mid(4, length));
        in.setVersion(QDataStream::Qt_6_4);
        in >> message;
        // A truncated or corrupt body leaves the stream in a failed state rather than an empty
        // map.
        if (in.status() != QDataStream::Ok)
            throw std::runtime_error("worker message unreadable");
    }
    // Only this frame is removed; bytes of the next frame stay for the next call.
    buffer.remove(0, 4 + length);
    return message;
}

bool writeAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error, which returns false, instead of a
        // SIGPIPE.
        const ssize_t n = ::send(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done),
                                 MSG_NOSIGNAL);
        if (n > 0) {
            done += n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // On a non-blocking socket this waits up to a second for room, then tries again; a
            // timeout does not end the loop.
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 1000);
        } else {
            return false;
        }
    }
    return true;
}

QVariantMap encode(const RunRequest &request)
{
    // Enums and validation options go as integers; the password travels in the request itself.
    return typed(Run, {{QStringLiteral("action"), static_cast<int>(request.action)},
                       {QStringLiteral("path"), request.databasePath},
                       {QStringLiteral("options"), static_cast<int>(request.options.toInt())},
                       {QStringLiteral("server"), request.server},
                       {QStringLiteral("user"), request.credentials.user},
                       {QStringLiteral("password"), request.credentials.password},
                       {QStringLiteral("prompts"), request.prompts},
                       {QStringLiteral("reader"), static_cast<int>(request.context.reader)},
                       {QStringLiteral("mend"), request.context.mendRan},
                       {QStringLiteral("tables"), request.tablePattern}});
}

RunRequest decodeRequest(const QVariantMap &message)
{
    // Missing keys decode as 0, empty text or false, so only a wrong type is refused.
    if (typeOf(message) != Run)
        throw std::runtime_error("worker request expected");
    RunRequest request;
    request.action = static_cast<RunRequest::Action>(message.value(QStringLiteral("action")).toInt());
    request.databasePath = message.value(QStringLiteral("path")).toString();
    request.options = TValidateOptions::fromInt(message.value(QStringLiteral("options")).toInt());
    request.server = message.value(QStringLiteral("server")).toString();
    request.credentials.user = message.value(QStringLiteral("user")).toString();
    request.credentials.password = message.value(QStringLiteral("password")).toString();
    request.prompts = message.value(QStringLiteral("prompts")).toBool();
    request.context.reader = static_cast<MessageReader>(message.value(QStringLiteral("reader")).toInt());
    request.context.mendRan = message.value(QStringLiteral("mend")).toBool();
    request.tablePattern = message.value(QStringLiteral("tables")).toString();
    return request;
}

QVariantMap encode(const RunResult &result)
{
    // The failure fields are sent for every kind. "outcome" carries the failure's outcome and
    // "recovery" the result's own.
    return typed(End, {{QStringLiteral("kind"), static_cast<int>(result.kind)},
                       {QStringLiteral("outcome"), static_cast<int>(result.failure.outcome)},
                       {QStringLiteral("text"), result.failure.text},
                       {QStringLiteral("cause"), result.failure.cause},
                       {QStringLiteral("stopped"), result.failure.stopped},
                       {QStringLiteral("whole"), result.whole},
                       {QStringLiteral("notice"), result.notice},
                       {QStringLiteral("recovery"), static_cast<int>(result.outcome)}});
}

RunResult decodeResult(const QVariantMap &message)
{
    RunResult result;
    result.kind = static_cast<RunResult::Kind>(message.value(QStringLiteral("kind")).toInt());
    result.failure.outcome = static_cast<RepackOutcome>(message.value(QStringLiteral("outcome")).toInt());
    result.failure.text = message.value(QStringLiteral("text")).toString();
    result.failure.cause = message.value(QStringLiteral("cause")).toString();
    result.failure.stopped = message.value(QStringLiteral("stopped")).toBool();
    result.whole = message.value(QStringLiteral("whole")).toBool();
    result.notice = message.value(QStringLiteral("notice")).toString();
    result.outcome = static_cast<RepackOutcome>(message.value(QStringLiteral("recovery")).toInt());
    return result;
}

QVariantMap encode(const RunProgress &progress)
{
    return typed(Progress, {{QStringLiteral("step"), static_cast<int>(progress.step)},
                            {QStringLiteral("done"), static_cast<qlonglong>(progress.done)},
                            {QStringLiteral("total"), static_cast<qlonglong>(progress.total)}});
}

RunProgress decodeProgress(const QVariantMap &message)
{
    return {static_cast<RunProgress::Step>(message.value(QStringLiteral("step")).toInt()),
            message.value(QStringLiteral("done")).toLongLong(),
            message.value(QStringLiteral("total")).toLongLong()};
}

QVariantMap encode(const LoginRequest &request)
{
    return typed(Login, {{QStringLiteral("server"), request.server},
                         {QStringLiteral("user"), request.user},
                         {QStringLiteral("refusal"), request.refusal}});
}

LoginRequest decodeLoginRequest(const QVariantMap &message)
{
    return {message.value(QStringLiteral("server")).toString(), message.value(QStringLiteral("user")).toString(),
            message.value(QStringLiteral("refusal")).toString()};
}

QVariantMap encodeAnswer(const std::optional<ServiceCredentials> &answer)
{
    // No answer is sent as a message without a "user" key.
    if (!answer)
        return typed(Answer);
    return typed(Answer, {{QStringLiteral("user"), answer->user}, {QStringLiteral("password"), answer->password}});
}

std::optional<ServiceCredentials> decodeAnswer(const QVariantMap &message)
{
    // decodeAnswer tests for the key itself, not its text, so an empty user name still counts as
    // an answer.
    if (!message.contains(QStringLiteral("user")))
        return std::nullopt;
    return ServiceCredentials{message.value(QStringLiteral("user")).toString(),
                              message.value(QStringLiteral("password")).toString()};
}

} // namespace WorkerProtocol
