/*
 * Works out the names a repack run uses: the database path after a round trip through the server's
 * 8-bit encoding, a ".fbk" backup in the temporary directory and a ".kopia" safety copy beside the
 * database. It also formats sizes for the log.
 */
#include "RepackNames.h"

#include "Text.h"

namespace {

// The names travel to the server in its 8-bit encoding; the run uses them as
// they come back from it, so every step names the same file.
QString roundTrip(const QString &text)
{
    const QByteArray bytes = ServerText::encode(text);
    return ServerText::decode(bytes.constData(), bytes.size());
}

} // namespace

QString fileNamePart(const QString &path)
{
    // Without a "/", lastIndexOf gives -1, so the whole path is returned.
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

QString directoryPart(const QString &path)
{
    return path.left(path.lastIndexOf(QLatin1Char('/')) + 1);
}

QString changeFileExtension(const QString &name, const QString &extension)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // A dot at position 0 starts the name rather than an extension: ".x" becomes ".x.fbk".
    return (dot > 0 ? name.left(dot) : name) + extension;
}

RepackNames repackNamesFor(const QString &databasePath, const QString &tempDirectory)
{
    RepackNames names;
    names.database = roundTrip(databasePath);
    names.backupFile =
        roundTrip(tempDirectory + changeFileExtension(fileNamePart(names.database), QStringLiteral(".fbk")));
    names.safetyCopy = names.database + QStringLiteral(".kopia");
    return names;
}

QString formatFileSize(std::int64_t size)
{
    const QString digits = QString::number(size);
    const qsizetype n = digits.size();
    const QString tail = digits.right(3);
    // For 1234567: tail "567", middle "234", head "1" give "1 234 567". For 42 both blanks stay,
    // giving "  42".
    const QString middle =
        n > 3 ? digits.mid(std::max<qsizetype>(0, n - 6), std::min<qsizetype>(3, n - 3)) : QString();
    const QString head = n > 6 ? digits.left(n - 6) : QString();
    return head + QLatin1Char(' ') + middle + QLatin1Char(' ') + tail;
}

QString sizeLine(std::int64_t size)
{
    return QStringLiteral("Rozmiar pliku ") + formatFileSize(size) + QStringLiteral(" bajtów");
}
