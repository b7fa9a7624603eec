/*
 * Keeps a repack's crash record in a file beside the database. claim() creates the file or adopts
 * an existing one under an exclusive flock. It adopts a file only if it looks like one this user's
 * run wrote, and it reads a dead run's record from it. write() puts each new record into one of
 * two fixed-size slots, taking them in turn, and syncs it; finish() unlinks the file only while
 * the name still points at the file that was claimed. A record is "key=percent-encoded value"
 * lines closed by a checksum line, and parseRepackJournal keeps the whole slot with the highest
 * sequence.
 */
#include "RepackJournal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <QByteArrayList>
#include <QFile>

#include "Text.h"

namespace {

// Two slots, written in turn: a write cut short by a crash spoils only the
// slot it was writing, and the other still holds the previous record.
constexpr qsizetype slotSize = 16 * 1024;
constexpr char magic[] = "naprawa-przepakowanie 1";

// Callers take it straight after the failing call; where a close comes in between, errno is saved
// first.
std::error_code lastError()
{
    return {errno, std::generic_category()};
}

// FNV-1a: enough to tell a torn slot from a whole one.
quint64 checksum(const QByteArray &bytes)
{
    quint64 hash = 1469598103934665603ULL;
    for (const char c : bytes) {
        // Bytes are widened as unsigned, so the hash does not depend on whether char is signed.
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    return hash;
}

// stateFrom reverses this mapping, and decodeSlot rejects an unknown name, so a new state needs a
// name here before its records can be read back.
QByteArray stateName(RepackRecord::State state)
{
    switch (state) {
    case RepackRecord::State::Original:
        return "original";
    case RepackRecord::State::Restoring:
        return "restoring";
    case RepackRecord::State::Restored:
        return "restored";
    }
    return {};
}

std::optional<RepackRecord::State> stateFrom(const QByteArray &name)
{
    for (const auto state :
         {RepackRecord::State::Original, RepackRecord::State::Restoring, RepackRecord::State::Restored})
        if (stateName(state) == name)
            return state;
    return std::nullopt;
}

// Percent-encoding keeps a newline or "=" in a path from breaking the line format. Identities are
// written only when present, as device and inode pairs, and the checksum covers every line before
// "sum=".
QByteArray encodeRecord(const RepackRecord &record, std::uint64_t sequence)
{
    QByteArray text = QByteArray(magic) + '\n';
    const auto add = [&text](const char *key, const QByteArray &value) {
        text += key;
        text += '=';
        text += value.toPercentEncoding();
        text += '\n';
    };
    add("seq", QByteArray::number(quint64(sequence)));
    add("state", stateName(record.state));
    add("database", QFile::encodeName(record.database));
    add("safety_copy", QFile::encodeName(record.safetyCopy));
    add("backup", QFile::encodeName(record.backupFile));
    add("original_size", QByteArray::number(qint64(record.originalSize)));
    add("safety_copy_complete", record.safetyCopyComplete ? "1" : "0");
    add("shut_down_by_us", record.shutDownByUs ? "1" : "0");
    add("shutdown_before", QByteArray::number(record.shutdownBefore));
    if (record.backupIdentity) {
        add("backup_device", QByteArray::number(quint64(record.backupIdentity->device)));
        add("backup_inode", QByteArray::number(quint64(record.backupIdentity->inode)));
    }
    if (record.safetyCopyIdentity) {
        add("copy_device", QByteArray::number(quint64(record.safetyCopyIdentity->device)));
        add("copy_inode", QByteArray::number(quint64(record.safetyCopyIdentity->inode)));
    }
    text += "sum=" + QByteArray::number(checksum(text), 16) + '\n';
    return text;
}

struct Slot {
    std::uint64_t sequence = 0;
    RepackRecord record;
};

// Gives nothing for a torn or foreign slot: a wrong first line, a missing or wrong sum, an unknown
// state, or no state at all. Unknown keys are ignored and missing ones keep their defaults, such
// as originalSize -1.
std::optional<Slot> decodeSlot(const QByteArray &slot)
{
    // write() pads each slot with zeros, so the text ends at the first NUL; an all-zero slot, as
    // preallocation leaves it, gives empty text and fails the first-line check.
    const qsizetype end = slot.indexOf('\0');
    const QByteArray text = end < 0 ? slot : slot.left(end);
    // Values are percent-encoded, so "=" never appears inside one, and the last "sum=" is the
    // checksum line.
    const qsizetype sumAt = text.lastIndexOf("sum=");
    // A slot whose text stops before its last newline was cut short.
    if (!text.startsWith(QByteArray(magic) + '\n') || sumAt < 0 || !text.endsWith('\n'))
        return std::nullopt;
    bool ok = false;
    const quint64 sum = text.mid(sumAt + 4).trimmed().toULongLong(&ok, 16);
    if (!ok || sum != checksum(text.left(sumAt)))
        return std::nullopt;

    Slot result;
    std::optional<std::uint64_t> device;
    std::optional<std::uint64_t> inode;
    std::optional<std::uint64_t> copyDevice;
    std::optional<std::uint64_t> copyInode;
    bool hasState = false;
    // The first line has no "=" and is skipped like any other line without one.
    for (const QByteArray &line : text.left(sumAt).split('\n')) {
        const qsizetype eq = line.indexOf('=');
        if (eq < 0)
            continue;
        const QByteArray key = line.left(eq);
        const QByteArray value = QByteArray::fromPercentEncoding(line.mid(eq + 1));
        if (key == "seq") {
            // An unreadable number gives 0, which loses to any record that write() numbered.
            result.sequence = value.toULongLong();
        } else if (key == "state") {
            const auto state = stateFrom(value);
            if (!state)
                return std::nullopt;
            result.record.state = *state;
            hasState = true;
        } else if (key == "database") {
            result.record.database = QFile::decodeName(value);
        } else if (key == "safety_copy") {
            result.record.safetyCopy = QFile::decodeName(value);
        } else if (key == "backup") {
            result.record.backupFile = QFile::decodeName(value);
        } else if (key == "original_size") {
            result.record.originalSize = value.toLongLong();
        } else if (key == "safety_copy_complete") {
            result.record.safetyCopyComplete = value == "1";
        } else if (key == "shut_down_by_us") {
            result.record.shutDownByUs = value == "1";
        } else if (key == "shutdown_before") {
            result.record.shutdownBefore = static_cast<std::uint16_t>(value.toUShort());
        } else if (key == "backup_device") {
            device = value.toULongLong();
        } else if (key == "backup_inode") {
            inode = value.toULongLong();
        } else if (key == "copy_device") {
            copyDevice = value.toULongLong();
        } else if (key == "copy_inode") {
            copyInode = value.toULongLong();
        }
    }
    if (!hasState)
        return std::nullopt;
    // An identity counts only when both of its halves were read.
    if (device && inode)
        result.record.backupIdentity = FileIdentity{*device, *inode};
    if (copyDevice && copyInode)
        result.record.safetyCopyIdentity = FileIdentity{*copyDevice, *copyInode};
    return result;
}

} // namespace

// Slots are taken every 16 KiB: 32 KiB of bytes give slots at 0 and 16384, and a shorter tail is
// still tried. The highest sequence wins, a tie keeps the earlier slot, and empty bytes give
// nothing.
std::optional<RepackRecord> parseRepackJournal(const QByteArray &bytes)
{
    std::optional<Slot> newest;
    for (qsizetype at = 0; at < bytes.size(); at += slotSize) {
        const auto slot = decodeSlot(bytes.mid(at, slotSize));
        if (slot && (!newest || slot->sequence > newest->sequence))
            newest = slot;
    }
    if (!newest)
        return std::nullopt;
    return newest->record;
}

// Closing the descriptor drops the flock, so a later run can take the record over.
RepackJournal::~RepackJournal()
{
    release();
}

// "/d/b" gives "/d/b.naprawa".
QString RepackJournal::pathFor(const QString &database)
{
    return database + QStringLiteral(".naprawa");
}

// The descriptors are reset to -1, so a second call closes nothing twice.
void RepackJournal::release()
{
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_directory >= 0)
        ::close(m_directory);
    m_fd = -1;
    m_directory = -1;
}

namespace {

// Why the record's file cannot be one this user's run wrote; empty when it can.
QString distrust(const struct stat &st)
{
    // The checks run in order and the first one that fails is the reason. The permission bits must
    // be exactly 0600, including the set-id and sticky bits, and a single link rules out a second
    // name for the same file.
    if (!S_ISREG(st.st_mode))
        return QStringLiteral("nie jest zwykłym plikiem");
    if (st.st_uid != ::geteuid())
        return QStringLiteral("należy do użytkownika %1, nie do %2")
            .arg(userName(st.st_uid), userName(::geteuid()));
    if ((st.st_mode & 07777) != 0600)
        return QStringLiteral("ma prawa %1 zamiast 600").arg(st.st_mode & 07777, 3, 8, QLatin1Char('0'));
    if (st.st_nlink != 1)
        return QStringLiteral("ma %1 (dowiązania twarde)")
            .arg(polishCount(st.st_nlink, QStringLiteral("nazwę"), QStringLiteral("nazwy"), QStringLiteral("nazw")));
    return {};
}

} // namespace

// A returned error means a system failure; otherwise `claim` tells the outcome. Only New and Stale
// leave the file open and locked.
std::error_code RepackJournal::claim(const DatabaseDirectory &directory, const QString &name,
                                     const QString &database, Claim &claim,
                                     std::optional<RepackRecord> &earlier)
{
    // Clearing the old state first means that a repeated claim never carries over an earlier
    // record or reason.
    release();
    earlier.reset();
    m_path = pathFor(database);
    m_name = pathFor(name);
    m_sequence = 0;
    m_untrusted = {};
    // A duplicate gives the journal its own directory descriptor for the *at calls and the final
    // directory sync; release() closes only this copy.
    m_directory = ::fcntl(directory.fd(), F_DUPFD_CLOEXEC, 0);
    if (m_directory < 0)
        return lastError();
    const QByteArray native = QFile::encodeName(m_name);
    // A run that ends between our open and our lock removes the file it had:
    // then the lock is on a name nobody uses any more, and we start again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // O_EXCL proves there was no earlier file, and O_NOFOLLOW refuses a symbolic link at the
        // name.
        int fd = ::openat(m_directory, native.constData(),
                          O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
        const bool created = fd >= 0;
        if (!created) {
            if (errno != EEXIST)
                return lastError();
            struct stat named {};
            // The name is judged without opening it. ENOENT means the file went away between the
            // two calls, so the loop tries again.
            if (::fstatat(m_directory, native.constData(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT)
                    continue;
                return lastError();
            }
            if (const QString why = distrust(named); !why.isEmpty()) {
                m_untrusted = {named.st_uid, why};
                claim = Claim::Untrusted;
                return {};
            }
            // O_NONBLOCK keeps this open from waiting, should something other than a regular file
            // have taken the name since the check.
            fd = ::openat(m_directory, native.constData(),
                          O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
            if (fd < 0) {
                if (errno == ENOENT)
                    continue;
                return lastError();
            }
        }
        // LOCK_NB makes a live run give Busy at once instead of waiting for it to end.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK) {
                claim = Claim::Busy;
                return {};
            }
            return {error, std::generic_category()};
        }
        struct stat opened {
        }, named{};
        // The file that was locked must still be the one at the name; if not, the loop starts
        // again, for at most five rounds.
        if (::fstat(fd, &opened) != 0 ||
            ::fstatat(m_directory, native.constData(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            opened.st_ino != named.st_ino || opened.st_dev != named.st_dev) {
            ::close(fd);
            continue;
        }
        m_fd = fd;
        // finish() compares against this identity before removing the name.
        m_identity = identityOf(opened);
        // EOPNOTSUPP and EINVAL mean the file system cannot preallocate, and the claim goes on
        // without the room reserved. On any other failure the new file is removed, so no empty
        // record stays behind.
        if (created) {
            // Both slots take their room now: a later write never needs more of the disk.
            if (const int error = ::posix_fallocate(fd, 0, 2 * slotSize);
                error != 0 && error != EOPNOTSUPP && error != EINVAL) {
                ::unlinkat(m_directory, native.constData(), 0);
                release();
                return {error, std::generic_category()};
            }
            claim = Claim::New;
            return {};
        }
        // The earlier check judged the name; this one judges the file that is actually locked.
        if (const QString why = distrust(opened); !why.isEmpty()) {
            m_untrusted = {opened.st_uid, why};
            release();
            claim = Claim::Untrusted;
            return {};
        }
        QByteArray bytes(2 * slotSize, '\0');
        const ssize_t got = ::pread(fd, bytes.data(), static_cast<size_t>(bytes.size()), 0);
        // A failed or empty read gives no bytes, hence no earlier record, and the claim is still
        // Stale.
        bytes.truncate(got > 0 ? got : 0);
        earlier = parseRepackJournal(bytes);
        // A record that names another database is not believed, and the lock is dropped.
        if (earlier && earlier->database != database) {
            m_untrusted = {opened.st_uid, QStringLiteral("opisuje inną bazę (%1)").arg(earlier->database)};
            earlier.reset();
            release();
            claim = Claim::Untrusted;
            return {};
        }
        if (earlier) {
            // Derived, never read: only the database's name is taken from the file.
            earlier->safetyCopy = database + QStringLiteral(".kopia");
        }
        claim = Claim::Stale;
        return {};
    }
    // The name kept vanishing between open and lock in all five rounds.
    return std::make_error_code(std::errc::resource_unavailable_try_again);
}

// The sequence goes up before the write, so a failed write still uses up its number. Sequence 1
// goes to offset 16384, 2 to 0 and 3 to 16384 again, so the newest record never overwrites the one
// just before it.
std::error_code RepackJournal::write(const RepackRecord &record)
{
    if (m_fd < 0)
        return std::make_error_code(std::errc::bad_file_descriptor);
    ++m_sequence;
    QByteArray slot = encodeRecord(record, m_sequence);
    // A record longer than a slot, for example one with very long paths, is refused before
    // anything is written.
    if (slot.size() > slotSize)
        return std::make_error_code(std::errc::filename_too_long);
    // The zero padding marks where the text ends and wipes out any longer record the slot held
    // before.
    slot.resize(slotSize, '\0');
    const off_t offset = static_cast<off_t>((m_sequence % 2) * slotSize);
    const char *data = slot.constData();
    size_t left = static_cast<size_t>(slot.size());
    off_t at = offset;
    // pwrite may write less than asked, so the loop resumes where it stopped, and a call cut off
    // by a signal is simply repeated.
    while (left > 0) {
        const ssize_t written = ::pwrite(m_fd, data, left, at);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return lastError();
        }
        data += written;
        left -= static_cast<size_t>(written);
        at += written;
    }
    if (::fsync(m_fd) != 0)
        return lastError();
    // The first record also needs the journal's name on disk.
    if (m_sequence == 1 && ::fsync(m_directory) != 0)
        return lastError();
    return {};
}

std::error_code RepackJournal::finish()
{
    // With nothing claimed there is nothing to remove, and that counts as success.
    if (m_fd < 0)
        return {};
    std::error_code error;
    const QByteArray native = QFile::encodeName(m_name);
    struct stat named {};
    // Only our own file goes, even if the name was taken over meanwhile.
    if (::fstatat(m_directory, native.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        identityOf(named) == m_identity) {
        // The directory is synced after the unlink so that the removal itself reaches the disk.
        if (::unlinkat(m_directory, native.constData(), 0) != 0)
            error = lastError();
        else if (::fsync(m_directory) != 0)
            error = lastError();
    }
    // On failure the descriptor and the lock are kept, so the record stays this run's until the
    // destructor releases it.
    if (!error)
        release();
    return error;
}
