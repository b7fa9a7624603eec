#include "ProfileReader.h"

#include <QFile>
#include <QStringDecoder>
#include <QStringList>

#include "SettingsLocation.h"

namespace {

QString trimmedBlanks(QStringView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    auto blank = [](QChar ch) { return ch == QLatin1Char(' ') || ch == QLatin1Char('\t'); };
    while (begin < end && blank(text[begin]))
        ++begin;
    while (end > begin && blank(text[end - 1]))
        --end;
    return text.mid(begin, end - begin).toString();
}

// The text of the settings file: UTF-16 after its byte-order mark, UTF-8
// where the bytes are valid UTF-8 (a mark or not), else the Windows code page
// of Central Europe, in which the program's Windows installations wrote it.
// Qt decodes the code page through ICU.
QString decodedProfile(const QByteArray &bytes)
{
    if (bytes.startsWith("\xFF\xFE"))
        return QStringDecoder(QStringConverter::Utf16LE)(bytes.mid(2));
    if (bytes.startsWith("\xFE\xFF"))
        return QStringDecoder(QStringConverter::Utf16BE)(bytes.mid(2));
    const bool marked = bytes.startsWith("\xEF\xBB\xBF");
    QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    QString text = utf8(marked ? bytes.mid(3) : bytes);
    if (marked || !utf8.hasError())
        return text;
    return QStringDecoder("windows-1250", QStringConverter::Flag::Stateless)(bytes);
}

QString withoutEnclosingQuotes(const QString &value)
{
    if (value.size() >= 2 && (value.front() == QLatin1Char('"') || value.front() == QLatin1Char('\'')) &&
        value.back() == value.front())
        return value.mid(1, value.size() - 2);
    return value;
}

} // namespace

QString readProfileString(const QString &fileName, const QString &section, const QString &key,
                          const QString &defaultValue, int bufferSize)
{
    const qsizetype limit = bufferSize > 0 ? bufferSize - 1 : 0;
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return defaultValue.left(limit);

    const QString content = decodedProfile(file.readAll());

    bool inSection = false;
    bool sectionSeen = false;
    const QStringList lines = content.split(QLatin1Char('\n'));
    for (const QString &rawLine : lines) {
        const QString line =
            trimmedBlanks(rawLine.endsWith(QLatin1Char('\r')) ? rawLine.chopped(1) : rawLine);
        if (line.startsWith(QLatin1Char('['))) {
            if (sectionSeen)
                break; // only the first section of that name counts
            const qsizetype close = line.indexOf(QLatin1Char(']'));
            const QString name = trimmedBlanks(QStringView(line).mid(1, close < 0 ? -1 : close - 1));
            inSection = name.compare(section, Qt::CaseInsensitive) == 0;
            sectionSeen = inSection;
            continue;
        }
        if (!inSection)
            continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq < 0)
            continue;
        if (trimmedBlanks(QStringView(line).left(eq)).compare(key, Qt::CaseInsensitive) != 0)
            continue;
        return withoutEnclosingQuotes(trimmedBlanks(QStringView(line).mid(eq + 1))).left(limit);
    }
    return defaultValue.left(limit);
}

QString databaseFileSetting(const QString &executableDir)
{
    const QString fallback = executableDir + QStringLiteral("baza/analizy.gdb");
    const QString file = settingsFile(executableDir);
    // Qt warns on opening an empty file name.
    return file.isEmpty()
               ? fallback
               : readProfileString(file, QStringLiteral("database"), QStringLiteral("file"), fallback);
}
