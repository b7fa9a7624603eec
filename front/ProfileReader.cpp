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

// Bytes 0x80-0xFF of Windows code page 1250 (bytes it leaves undefined stand
// for the C1 controls of their value, as Windows and ICU read them).
constexpr char16_t windows1250High[128] = {
    0x20AC, 0x0081, 0x201A, 0x0083, 0x201E, 0x2026, 0x2020, 0x2021,
    0x0088, 0x2030, 0x0160, 0x2039, 0x015A, 0x0164, 0x017D, 0x0179,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x0098, 0x2122, 0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A,
    0x00A0, 0x02C7, 0x02D8, 0x0141, 0x00A4, 0x0104, 0x00A6, 0x00A7,
    0x00A8, 0x00A9, 0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B,
    0x00B0, 0x00B1, 0x02DB, 0x0142, 0x00B4, 0x00B5, 0x00B6, 0x00B7,
    0x00B8, 0x0105, 0x015F, 0x00BB, 0x013D, 0x02DD, 0x013E, 0x017C,
    0x0154, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7,
    0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD, 0x00CE, 0x010E,
    0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7,
    0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF,
    0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7,
    0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F,
    0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7,
    0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,
};

// Decoded here rather than through Qt's codec, which loads ICU's converters
// (about 1 MB of the window's resident memory) for one short file.
QString fromWindows1250(const QByteArray &bytes)
{
    QString text(bytes.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        text[i] = QChar(byte < 0x80 ? char16_t(byte) : windows1250High[byte - 0x80]);
    }
    return text;
}

// The text of the settings file: UTF-16 after its byte-order mark, UTF-8
// where the bytes are valid UTF-8 (a mark or not), else the Windows code page
// of Central Europe, in which the program's Windows installations wrote it.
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
    return fromWindows1250(bytes);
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
