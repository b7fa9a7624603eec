/*
 * Turns the program's arguments into a Request and carries it out from the command line. parse
 * first rejects gfix-style single-dash words and "-v", then two kinds of option-value mistakes, in
 * Polish, before QCommandLineParser takes the rest; it then checks which mode was chosen and which
 * repair options go with it. run prints help, the version or the error, or else merges the
 * settings file found beside the worker executable with the request's own server and password
 * file. It hands a RunRequest to a WorkerProcess, relays its log lines and progress, and turns
 * termination signals into a kill or a stop request. The exit status comes from how the worker
 * ended and, for failures, from statusOf's mapping of the outcome.
 */
#include "CommandLine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

#include "DatabasePath.h"
#include "ProfileReader.h"
#include "ProgramText.h"
#include "RunFailure.h"
#include "RunOptions.h"
#include "RunSteps.h"
#include "Secrets.h"
#include "ServerSettings.h"
#include "UserMessage.h"
#include "SignalWatcher.h"
#include "WorkerProcess.h"

namespace CommandLine {
namespace {

// Option names here are ASCII, so Latin-1 converts them exactly; the same helper builds
// QCommandLineOption names and the names later passed to isSet and looked up in longNames.
QString flag(const char *name)
{
    return QString::fromLatin1(name);
}

// A reader that went away (EPIPE; SIGPIPE is ignored) or a full disk is no
// reason to stop a run: what cannot be written is dropped.
void writeOut(FILE *stream, const QString &text)
{
    // Encoded for the process locale, as a terminal or a pipe reader expects.
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    // Flushed at once so stdout log lines and stderr messages keep their order when both go to one
    // terminal.
    std::fflush(stream);
    // Resets the stream's error flag after a failed write, so one EPIPE or full disk does not stop
    // later lines from being tried.
    std::clearerr(stream);
}

// The progress line on a terminal, wiped before a log line takes its place.
class ProgressLine {
public:
    // The leading carriage return draws over the previous progress text on the same terminal line.
    void show(const QString &text)
    {
        const std::lock_guard lock(m_mutex);
        writeOut(stderr, QLatin1Char('\r') + text);
        // The widest text shown since the last clear, so clear can blank everything any show left
        // there.
        m_width = std::max(m_width, text.size());
    }
    // Blanks the line with m_width spaces between two carriage returns, e.g. after texts of 12 and
    // 9 characters it writes 12 spaces.
    void clear()
    {
        const std::lock_guard lock(m_mutex);
        // Nothing was shown (always so when stderr is not a terminal, since show is then never
        // connected), so no carriage returns go to stderr.
        if (m_width == 0)
            return;
        writeOut(stderr, QLatin1Char('\r') + QString(m_width, QLatin1Char(' ')) + QLatin1Char('\r'));
        m_width = 0;
    }

private:
    // Serialises show and clear so a wipe and a redraw never interleave their bytes.
    std::mutex m_mutex;
    qsizetype m_width = 0;
};

// Exit statuses by what happened to the data.
int statusOf(RepackOutcome outcome)
{
    // Maps the data's fate to the exit codes listed in helpText: 2 refused, 3 untouched, 4
    // recovered from the copy, 5 needs the user.
    switch (outcome) {
    case RepackOutcome::Refused:
        return Refused;
    case RepackOutcome::Untouched:
        return FailedUntouched;
    case RepackOutcome::Recovered:
        return Recovered;
    case RepackOutcome::NeedsUser:
        return NeedsUser;
    }
    // Reached only for a value outside the four cases, since the switch has no default.
    return FailedUntouched;
}

// The error box's words, for standard error, and the status they mean.
int report(const RunFailure &failure)
{
    // errorBoxText gives the same words the window would show, prefixed with the program name.
    writeOut(stderr, QStringLiteral("naprawa: ") + errorBoxText(failure.text) + QLatin1Char('\n'));
    return statusOf(failure.outcome);
}

// Returns the first line of the file, trimmed, or nullopt with a Polish reason in error.
std::optional<QString> readPasswordFile(const QString &path, QString &error)
{
    // Never through a link, and never waiting on a FIFO or a device: nothing
    // may block the program before it reads its termination signals.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // ELOOP is what O_NOFOLLOW yields when the last path component is a symbolic link; every other
    // open failure is reported with strerror.
    if (fd < 0) {
        error = errno == ELOOP
                    ? QStringLiteral("Plik z hasłem %1 jest dowiązaniem symbolicznym. Program go nie użyje; "
                                     "podaj ścieżkę samego pliku.")
                          .arg(path)
                    : QStringLiteral("Nie można odczytać pliku z hasłem %1: %2")
                          .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return std::nullopt;
    }
    // Closes the descriptor on every return below, including the early refusals.
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    struct stat st {};
    // O_NONBLOCK let open return at once on a FIFO or device; fstat on the open descriptor then
    // rejects anything that is not a regular file, with no window between check and use.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = QStringLiteral("Plik z hasłem %1 nie jest zwykłym plikiem (to np. kolejka FIFO, urządzenie albo "
                               "katalog). Program go nie użyje.")
                    .arg(path);
        return std::nullopt;
    }
    // privateFileRefusal judges the already opened descriptor; any non-empty text it returns
    // becomes the error and refuses the file.
    if (error = privateFileRefusal(path, fd); !error.isEmpty())
        return std::nullopt;
    // The first line is all that is used; a password file is small.
    QByteArray bytes(4096, '\0');
    qsizetype got = 0;
    // Reads until 4096 bytes or end of file; a longer file contributes only its first 4096 bytes.
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, static_cast<size_t>(bytes.size() - got));
        // A read interrupted by a signal before any data is simply retried.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = QStringLiteral("Nie można odczytać pliku z hasłem %1: %2")
                        .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
            return std::nullopt;
        }
        if (n == 0)
            break;
        got += n;
    }
    bytes.truncate(got);
    const qsizetype end = bytes.indexOf('\n');
    // Only the text before the first newline, trimmed, so "sekret\r\nrest" gives "sekret"; a file
    // without a newline gives all it read.
    const QString password = QString::fromUtf8((end < 0 ? bytes : bytes.left(end)).trimmed());
    // The raw bytes are overwritten before the buffer is released; the returned QString holds its
    // own decoded copy.
    bytes.fill('\0');
    return password;
}

// Single-dash words as gfix spells its switches, and the flags that do that here.
struct Spelling {
    const char *word;
    const char *flag;
};
// Matched case-insensitively by meantFlag; the gfix word and the flag differ for no_update
// (--check), list (--limbo) and ignore (--ignore-checksums).
constexpr Spelling gfixSpellings[] = {
    {"validate", "--validate"},       {"full", "--full"},       {"mend", "--mend"},
    {"ignore", "--ignore-checksums"}, {"no_update", "--check"}, {"list", "--limbo"},
    {"repair", "--repair"},           {"repack", "--repack"},   {"help", "--help"},
    {"version", "--version"},
};

// Every long option this parser knows, without dashes: the eight fixed ones plus each run option's
// flag. Used to recognise single-dash spellings and values given to flags that take none.
QStringList longNames()
{
    QStringList names{flag("repair"), flag("repack"),        flag("help"),   flag("version"),
                      flag("server"), flag("password-file"), flag("online"), flag("table")};
    for (const RunOptionDef &f : runOptions())
        names << flag(f.flag);
    return names;
}

// A single-dash word: "-repair", not "-h" and not "--repair".
bool singleDashWord(const QString &argument)
{
    // Longer than two characters rules out "-h", "-v" and a bare "-"; a second dash rules out long
    // options. "-full" qualifies, "-h" and "--full" do not.
    return argument.size() > 2 && argument.at(0) == QLatin1Char('-') && argument.at(1) != QLatin1Char('-');
}

// The flag a single-dash word was meant as, or nothing when it names none of ours.
QString meantFlag(const QString &argument)
{
    // The gfix table is tried first, then the long names, e.g. "-REPAIR" gives "--repair" and
    // "-Password-File" gives "--password-file".
    const QString word = argument.mid(1);
    for (const Spelling &s : gfixSpellings)
        if (word.compare(QLatin1String(s.word), Qt::CaseInsensitive) == 0)
            return QString::fromLatin1(s.flag);
    if (longNames().contains(word, Qt::CaseInsensitive))
        return QStringLiteral("--") + word.toLower();
    return {};
}

// QCommandLineParser says in English what is wrong with an option's value:
// the two mistakes it can find here are said first, in Polish.
QString valueError(const QStringList &options)
{
    // The only two options that take a value, with the placeholder shown in the hint.
    const std::pair<QString, QString> valued[] = {{QStringLiteral("--server"), QStringLiteral("HOST[/PORT]")},
                                                  {QStringLiteral("--password-file"), QStringLiteral("PLIK")}};
    for (qsizetype i = 0; i < options.size(); ++i) {
        const QString &argument = options.at(i);
        if (!argument.startsWith(QLatin1String("--")))
            continue;
        const qsizetype equals = argument.indexOf(QLatin1Char('='));
        // "--server=host" is split at the '=' into its name; a word without '=' is its own name.
        const QString name = equals < 0 ? argument : argument.left(equals);
        bool takesValue = false;
        for (const auto &[option, value] : valued) {
            if (name != option)
                continue;
            takesValue = true;
            // A valued option as the last word, with no "=", has nothing left to take as its
            // value.
            if (equals < 0 && i + 1 == options.size())
                return QStringLiteral("Po opcji „%1” brakuje wartości; podaj ją tak: %1 %2.").arg(option, value);
            // The next word is the value and is skipped, so it is not itself checked as an option.
            if (equals < 0)
                ++i;
        }
        // A known flag written with a value, e.g. "--full=1", gets "usuń „=1”"; the comparison is
        // case-sensitive, so "--FULL=1" is left to the parser.
        if (!takesValue && equals >= 0 && longNames().contains(name.mid(2)))
            return QStringLiteral("Opcja „%1” nie przyjmuje wartości; usuń „%2”.").arg(name, argument.mid(equals));
    }
    return {};
}

// Options before "--": what follows it is a path, whatever it looks like.
QStringList optionsPart(const QStringList &arguments)
{
    const qsizetype end = arguments.indexOf(QStringLiteral("--"));
    // Drops the program name; with ["naprawa", "--repair", "--", "-x.fdb"] the "--" is at 2 and
    // the result is ["--repair"].
    return end < 0 ? arguments.mid(1) : arguments.mid(1, end - 1);
}

// The combinations of the six options the server's repair action refuses
// ("incompatible switch combination"), found by trying each of the 64 on
// Firebird 3: checked before attaching, so the user gets a Polish reason.
QString noModeText()
{
    // Used both for options given without a mode and for run reaching the Window action.
    return QStringLiteral("Podaj, co zrobić: --repair (testowanie/naprawa) albo --repack (przepakowanie); "
                          "sprawdzenie w trakcie pracy: --online.");
}

// Rules are tried in order and the first that matches wins; an empty result means the server
// accepts the combination. --limbo --full hits the first, --mend --validate the second, --check
// alone the third.
QString optionsConflict(TValidateOptions options)
{
    using O = TValidateOption;
    if (options.testFlag(O::LimboTransactions) &&
        (options & (O::CheckDB | O::MendDB | O::ValidateDB | O::ValidateFull)))
        return QStringLiteral("Serwer nie łączy --limbo z --check, --mend, --validate ani --full.");
    if (options.testFlag(O::MendDB) && options.testFlag(O::ValidateDB))
        return QStringLiteral("Serwer nie łączy --mend z --validate (z --full tak).");
    if (options.testFlag(O::CheckDB) && !(options & (O::ValidateDB | O::ValidateFull | O::MendDB)))
        return QStringLiteral("Serwer przyjmuje --check tylko razem z --validate, --full albo --mend.");
    return {};
}

} // namespace

// True means the command line handles the run. "--" itself starts with two dashes, so "naprawa --
// plik" counts; "-platform xcb" names none of ours and stays with the window.
bool wanted(const QStringList &arguments)
{
    // Qt's own options for the window (-platform, -style …) take one dash;
    // a path alone opens the window too.
    for (const QString &argument : arguments.mid(1))
        if (argument.startsWith(QLatin1String("--")) || argument == QLatin1String("-h") ||
            argument == QLatin1String("-v") || (singleDashWord(argument) && !meantFlag(argument).isEmpty()))
            return true;
    // Only paths and Qt's own one-dash options: the window opens.
    return false;
}

Request parse(const QStringList &arguments)
{
    // Each check returns at its first error, so a request carries at most one message.
    Request request;
    // gfix's spelling would be taken apart into one-letter options; say what is meant.
    for (const QString &argument : optionsPart(arguments)) {
        // gfix's -v validates: never taken for the version by a gfix user.
        if (argument == QLatin1String("-v")) {
            // Rejected before the parser, which would otherwise accept it as nothing of ours or as
            // a letter option.
            request.error = QStringLiteral("Nieznana opcja „-v”; walidację włącza --validate, a wersję programu "
                                           "pokazuje --version.");
            return request;
        }
        // Any single-dash word past the first check is an error, with a hint only when it matches
        // one of our flags.
        if (singleDashWord(argument)) {
            const QString meant = meantFlag(argument);
            request.error = meant.isEmpty()
                                ? QStringLiteral("Nieznana opcja „%1”.").arg(argument)
                                : QStringLiteral("Nieznana opcja „%1”; opcje pisze się z dwoma minusami: %2.")
                                      .arg(argument, meant);
            return request;
        }
    }
    // Runs before the parser so these two mistakes get Polish text instead of Qt's English.
    if (request.error = valueError(optionsPart(arguments)); !request.error.isEmpty())
        return request;

    QCommandLineParser parser;
    const QCommandLineOption repair(flag("repair"));
    const QCommandLineOption repack(flag("repack"));
    // Both -h and --help name one option, so either sets help.
    const QCommandLineOption help(QStringList{flag("h"), flag("help")});
    const QCommandLineOption version(flag("version"));
    const QCommandLineOption server(flag("server"), QString(), flag("host"));
    const QCommandLineOption passwordFile(flag("password-file"), QString(), flag("plik"));
    const QCommandLineOption online(flag("online"));
    const QCommandLineOption table(flag("table"), QString(), flag("wzorzec"));
    parser.addOptions({repair, repack, help, version, server, passwordFile, online, table});
    for (const RunOptionDef &f : runOptions())
        parser.addOption(QCommandLineOption(flag(f.flag)));

    // The full list, program name included: the parser treats the first element as the application
    // name and honours "--" itself.
    if (!parser.parse(arguments)) {
        const QStringList unknown = parser.unknownOptionNames();
        // The parser reports names without dashes; a one-letter name gets one dash back, so
        // "--foo" reads „--foo” and "-x" reads „-x”.
        request.error = unknown.isEmpty() ? QStringLiteral("Błędne wywołanie.")
                                          : QStringLiteral("Nieznana opcja „%1%2”.")
                                                .arg(unknown.first().size() == 1 ? QStringLiteral("-")
                                                                                 : QStringLiteral("--"),
                                                     unknown.first());
        return request;
    }
    const QStringList paths = parser.positionalArguments();
    // Empty when no path was given, which makes run take the path from the settings file.
    request.databasePath = paths.value(0);
    request.server = parser.value(server);
    request.passwordFile = parser.value(passwordFile);
    request.tablePattern = parser.value(table);
    for (const RunOptionDef &f : runOptions())
        if (parser.isSet(flag(f.flag)))
            request.options |= f.option;
    // A bare "--" counts as an option, so "naprawa -- plik" is told to choose a mode.
    const bool anyOption = !parser.optionNames().isEmpty() || arguments.contains(QStringLiteral("--"));

    // Help and version win over every other option, even conflicting ones; the modes are counted
    // next, then --table's rules.
    if (parser.isSet(help))
        request.action = Request::Action::Help;
    else if (parser.isSet(version))
        request.action = Request::Action::Version;
    else if (int(parser.isSet(repair)) + int(parser.isSet(repack)) + int(parser.isSet(online)) > 1)
        request.error = parser.isSet(online)
                            ? QStringLiteral("Podaj jedno z --repair, --repack i --online, nie kilka naraz.")
                            : QStringLiteral("Podaj albo --repair, albo --repack, nie oba naraz.");
    else if (parser.isSet(table) && !parser.isSet(online))
        request.error = QStringLiteral("--table działa tylko z --online.");
    else if (parser.isSet(table) && request.tablePattern.trimmed().isEmpty())
        request.error = QStringLiteral("--table wymaga wzorca nazw tabel, np. --table 'KLIENCI' albo --table 'FAKTURY%'.");
    else if (parser.isSet(online))
        request.action = Request::Action::Online;
    else if (parser.isSet(repair))
        request.action = Request::Action::Repair;
    else if (parser.isSet(repack))
        request.action = Request::Action::Repack;
    else if (anyOption)
        // Never a repack by default: it rewrites the file.
        request.error = noModeText();
    // Action errors come before path and option checks, so only one message is ever reported.
    if (!request.error.isEmpty())
        return request;
    if (paths.size() > 1)
        request.error = QStringLiteral("Podaj jedną ścieżkę bazy danych, nie %1.").arg(paths.size());
    else if (request.options &&
             (request.action == Request::Action::Repack || request.action == Request::Action::Online))
        request.error = QStringLiteral("Opcje naprawy działają tylko z --repair.");
    else if (request.action == Request::Action::Repair)
        request.error = optionsConflict(request.options);
    // Defaults are filled in after the checks, so they are never tested by optionsConflict; this
    // also happens for non-repair actions.
    if (!request.options)
        request.options = defaultValidateOptions();
    return request;
}

QString helpText()
{
    return QStringLiteral(
        "Użycie: naprawa --repair [OPCJE NAPRAWY] [--server HOST[/PORT]] [--password-file PLIK] [ŚCIEŻKA]\n"
        "        naprawa --repack [--server HOST[/PORT]] [--password-file PLIK] [ŚCIEŻKA]\n"
        "        naprawa --online [--table WZORZEC] [--server HOST[/PORT]] [--password-file PLIK] [ŚCIEŻKA]\n"
        "        naprawa [ŚCIEŻKA]\n"
        "Testuje, naprawia i przepakowuje plik bazy Firebird przez menedżera usług Firebird.\n"
        "Bez argumentów otwiera okno programu; z samą ścieżką okno z tą ścieżką w polu\n"
        "„Baza danych”. Bez --repair, --repack ani --online wiersz poleceń niczego nie\n"
        "robi (kod 1).\n"
        "\n"
        "  --repair                testowanie/naprawa bazy (jak przycisk w oknie)\n"
        "  --repack                przepakowanie bazy: kopia bezpieczeństwa obok bazy,\n"
        "                          pakowanie do pliku .fbk i rozpakowanie bazy ze stronami\n"
        "                          po 4096 bajtów\n"
        "  --online                sprawdzenie w trakcie pracy: tabele i indeksy po kolei,\n"
        "                          bez wyłączności i bez zmian w bazie; jeden wiersz na\n"
        "                          tabelę. Sprawdzana tabela jest na chwilę blokowana:\n"
        "                          zapisy do niej czekają; tabela zajęta dłużej niż 10 s\n"
        "                          jest pomijana i wymieniana\n"
        "  --table WZORZEC         z --online: tylko tabele pasujące do wzorca SQL SIMILAR TO\n"
        "                          (wielkość liter ma znaczenie, np. 'FAKTURY%')\n"
        "ŚCIEŻKA to plik bazy danych; bez niej program bierze klucz „file” z sekcji\n"
        "[database] pliku ustawień mevix.ini.\n"
        "\n"
        "Opcje naprawy (bez żadnej: jak w oknie, --ignore-checksums i --mend):\n"
        "  --check                 sprawdzaj (tylko z --validate, --full albo --mend)\n"
        "  --mend                  naprawiaj (nie z --validate)\n"
        "  --ignore-checksums      ignoruj sumy kontrolne\n"
        "  --limbo                 zawieszone transakcje (najwyżej z --ignore-checksums)\n"
        "  --validate              walidacja\n"
        "  --full                  pełna walidacja\n"
        "Sprawdzenie: --validate --full; naprawa: --mend --ignore-checksums.\n"
        "\n"
        "Pozostałe opcje:\n"
        "  --server HOST[/PORT]    serwer Firebird (jak klucz „server” w mevix.ini)\n"
        "  --password-file PLIK    hasło z pierwszego wiersza pliku; użytkownik z ISC_USER\n"
        "                          lub mevix.ini (domyślnie hasło z ISC_PASSWORD lub\n"
        "                          mevix.ini; nigdy w wierszu poleceń)\n"
        "  -h, --help              ten opis\n"
        "  --version               wersja programu\n"
        "\n"
        "Plik ustawień mevix.ini (sekcja [database], klucze file, server, user, password)\n"
        "program bierze z pierwszego z tych miejsc, w którym jest: katalog programu (obok\n"
        "pliku naprawa), $XDG_CONFIG_HOME/naprawa/ (domyślnie ~/.config/naprawa/),\n"
        "/etc/naprawa/.\n"
        "\n"
        "Komunikaty przebiegu idą na standardowe wyjście, błędy na standardowe wyjście\n"
        "błędów. Zamknięte wyjście (np. „| head”) nie przerywa przebiegu; SIGINT, SIGTERM\n"
        "i SIGHUP zatrzymują przepakowanie w najbliższym bezpiecznym miejscu.\n"
        "\n"
        "Kod wyjścia:\n"
        "  0  wykonano\n"
        "  1  błędne wywołanie (także: bez --repair i --repack, opcje naprawy, których\n"
        "     serwer nie łączy, brak pliku z hasłem)\n"
        "  2  odmowa, niczego nie zmieniono (brak pliku, baza w użyciu, za długa ścieżka;\n"
        "     --online: wzorzec, do którego nie pasuje żadna tabela)\n"
        "  3  błąd, baza pozostała bez zmian (także: zatrzymanie sygnałem, błędy znalezione\n"
        "     przez sprawdzanie, także przez --online)\n"
        "  4  błąd po zastąpieniu pliku bazy; baza przywrócona z kopii bezpieczeństwa\n"
        "  5  potrzebna decyzja użytkownika (pozostawiona kopia bezpieczeństwa, odrzucone\n"
        "     hasło, nieudane przywracanie)\n");
}

QString versionText()
{
    return QStringLiteral("naprawa %1\n").arg(QCoreApplication::applicationVersion());
}

int run(const Request &request)
{
    // Every parse error exits with the usage status, pointing to --help.
    if (!request.error.isEmpty()) {
        writeOut(stderr,
                 QStringLiteral("naprawa: ") + request.error + QStringLiteral(" Zobacz: naprawa --help\n"));
        return Usage;
    }
    if (request.action == Request::Action::Help) {
        writeOut(stdout, helpText());
        return Success;
    }
    if (request.action == Request::Action::Version) {
        writeOut(stdout, versionText());
        return Success;
    }
    // A request that reached the command line without choosing a mode is a usage error, with the
    // same text parse gives.
    if (request.action == Request::Action::Window) {
        writeOut(stderr,
                 QStringLiteral("naprawa: ") + noModeText() + QStringLiteral(" Zobacz: naprawa --help\n"));
        return Usage;
    }

    // The settings file is looked for beside the program on PATH, also when the window's executable runs this.
    QString dir = QFileInfo(WorkerProcess::executable()).absolutePath();
    // The settings lookups below receive the directory with a trailing slash.
    if (!dir.endsWith(QLatin1Char('/')))
        dir += QLatin1Char('/');
    QString path = request.databasePath;
    // No path on the command line: the settings file's database key, passed through the same
    // conversion as the window's edit field.
    if (path.isEmpty())
        path = databasePathFromEdit(databaseFileSetting(dir));

    // The window's settings; the command line's own options win. No prompt: nobody to ask.
    ServiceSettings settings = serviceSettingsFor(dir);
    // The warning may span several lines; each gets the program-name prefix.
    if (!settings.warning.isEmpty())
        for (const QString &line : settings.warning.split(QLatin1Char('\n')))
            writeOut(stderr, QStringLiteral("naprawa: ") + line + QLatin1Char('\n'));
    if (!request.server.isEmpty())
        settings.server = request.server;
    // Only the password is replaced; the user stays the one from the settings' login. An
    // unreadable file exits with the usage status, as helpText lists.
    if (!request.passwordFile.isEmpty()) {
        QString error;
        const auto password = readPasswordFile(request.passwordFile, error);
        if (!password) {
            writeOut(stderr, QStringLiteral("naprawa: ") + error + QLatin1Char('\n'));
            return Usage;
        }
        settings.login =
            std::make_shared<ServiceLogin>(ServiceCredentials{settings.login->credentials().user, *password});
    }
    ProgressLine progressLine;
    // The second flag is true only for a repair that includes --mend.
    const MessageContext context{MessageReader::CommandLine,
                                 request.action == Request::Action::Repair &&
                                     request.options.testFlag(TValidateOption::MendDB)};
    RunRequest work;
    // Help, version and window have returned above, so any other action here is the repack.
    work.action = request.action == Request::Action::Repair   ? RunRequest::Action::Repair
                  : request.action == Request::Action::Online ? RunRequest::Action::OnlineCheck
                                                              : RunRequest::Action::Repack;
    work.tablePattern = request.tablePattern;
    work.databasePath = path;
    work.options = request.options;
    work.server = settings.server;
    work.credentials = settings.login->credentials();
    work.context = context;

    // The run goes to a worker process; this one passes its lines on and
    // turns the termination signals into a request to stop at the next safe point.
    WorkerProcess worker;
    // The progress line is wiped first so a log line never lands on top of it.
    QObject::connect(&worker, &WorkerProcess::logLine, [&progressLine](const QString &line) {
        progressLine.clear();
        writeOut(stdout, line + QLatin1Char('\n'));
    });
    // Progress is drawn only when stderr is a terminal; redirected stderr gets no carriage-return
    // output.
    if (::isatty(STDERR_FILENO) == 1)
        QObject::connect(&worker, &WorkerProcess::progress,
                         [&progressLine](const RunProgress &progress) { progressLine.show(progressText(progress)); });
    // A validation ends at once (it may hang on a file the engine cannot
    // read); a repack stops at its next safe point or, past the delete, finishes.
    SignalWatcher signals;
    // Validation and the online check change nothing, so killing them loses no data; a repack must
    // reach a point where the file is consistent.
    QObject::connect(&signals, &SignalWatcher::terminationRequested, &worker, [&worker, &work] {
        // The online check changes nothing either.
        if (work.action == RunRequest::Action::Repair || work.action == RunRequest::Action::OnlineCheck)
            worker.kill();
        else
            worker.requestStop();
    });
    QEventLoop loop;
    std::optional<WorkerEnd> end;
    QObject::connect(&worker, &WorkerProcess::finished, [&](const WorkerEnd &e) {
        end = e;
        loop.quit();
    });
    // Resets end so a second run's outcome is never confused with the first; loop.exec returns
    // when the finished handler quits it.
    const auto runToEnd = [&](const RunRequest &r) {
        end.reset();
        QString error;
        if (!worker.start(r, &error)) {
            writeOut(stderr, QStringLiteral("naprawa: %1\n").arg(error));
            return false;
        }
        loop.exec();
        progressLine.clear();
        return true;
    };
    // The worker could not be started, so nothing touched the database.
    if (!runToEnd(work))
        return Refused;
    switch (end->how) {
    case WorkerEnd::How::Reported:
        break;
    // Only kill sends the worker this way, which happens for repair and online runs.
    case WorkerEnd::How::Killed:
        writeOut(stderr, QStringLiteral("naprawa: Testowanie bazy %1 przerwano sygnałem.\n").arg(path));
        return FailedUntouched;
    case WorkerEnd::How::Died: {
        writeOut(stderr, QStringLiteral("naprawa: ") + errorBoxText(workerDiedText(path, *end)) + QLatin1Char('\n'));
        // Only the repack writes the file, so any other action leaves the database as it was.
        if (work.action != RunRequest::Action::Repack)
            return FailedUntouched;
        // The repack's record is recovered as after any crash.
        RunRequest recover = work;
        // Reuses the same worker, loop and end; the Recover run overwrites end with its own
        // result.
        recover.action = RunRequest::Action::Recover;
        // Recovery that cannot start or does not report leaves the file's state for the user to
        // decide.
        if (!runToEnd(recover) || end->how != WorkerEnd::How::Reported)
            return NeedsUser;
        // A notice carries its own outcome, which becomes the status.
        if (end->result.kind == RunResult::Kind::Notice) {
            writeOut(stderr, QStringLiteral("naprawa: ") + errorBoxText(end->result.notice) + QLatin1Char('\n'));
            return statusOf(end->result.outcome);
        }
        if (end->result.kind == RunResult::Kind::Failed)
            return report(end->result.failure);
        // Recovery reported neither a notice nor a failure; the repack still did not complete.
        return FailedUntouched;
    }
    }
    // A reported failure maps through its outcome; any other reported result is success.
    if (end->result.kind == RunResult::Kind::Failed)
        return report(end->result.failure);
    return Success;
}

} // namespace CommandLine
