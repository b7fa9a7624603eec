/*
 * Runs the program without a window: parse() turns the arguments into a Request, and run() carries
 * it out and returns an exit status a script can test. run() sets up the Firebird services from
 * the window's settings and lets --server and --password-file override them. It then starts the
 * repair or repack on a worker thread. Meanwhile the calling thread waits for SIGINT, SIGTERM or
 * SIGHUP and turns each into a stop request on the token that the repack's hooks hold. Log lines
 * go to standard output, and progress and errors go to standard error.
 */
#include "CommandLine.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <stop_token>
#include <thread>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>

#include "DatabasePath.h"
#include "Errors.h"
#include "ErrorBox.h"
#include "InOutError.h"
#include "ProfileReader.h"
#include "RepackError.h"
#include "RepackRun.h"
#include "ServerSettings.h"
#include "ServiceSetup.h"
#include "UserMessage.h"
#include "ValidationRun.h"

namespace CommandLine {
namespace {

// Ties one switch name to the validation option it sets. parse() both registers and reads the
// switches through the same table, so a name added there is accepted and mapped in one place.
struct Flag {
    const char *name;
    TValidateOption option;
};

// The six boxes of the window, by the names scripts use.
constexpr Flag validateFlags[] = {
    {"ignore-checksums", TValidateOption::IgnoreChecksum},
    {"check", TValidateOption::CheckDB},
    {"mend", TValidateOption::MendDB},
    {"limbo", TValidateOption::LimboTransactions},
    {"validate", TValidateOption::ValidateDB},
    {"full", TValidateOption::ValidateFull},
};

QString flag(const char *name)
{
    return QString::fromLatin1(name);
}

// Converts to the local 8-bit encoding and flushes at once. A progress line then shows while the
// run is still busy, and output on the two streams keeps its order.
void writeOut(FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}

// Builds one overwriting progress line. The leading carriage return goes back to the line's start,
// and the trailing blanks cover the end of a longer earlier line. The step indexes the name table,
// so it must stay within the three names. The share is an integer percent: 0 when the total is
// zero or less, and never above 99. For example, 150 of 200 gives 75, and 200 of 200 still shows
// 99.
QString progressText(const RunProgress &progress)
{
    static const char *const names[] = {"Kopia bezpieczeństwa", "Pakowanie", "Rozpakowywanie"};
    const std::int64_t share = progress.total > 0 ? progress.done * 100 / progress.total : 0;
    return QStringLiteral("\r%1: %2%   ")
        .arg(QString::fromUtf8(names[static_cast<int>(progress.step)]))
        .arg(std::min<std::int64_t>(share, 99));
}

// The error box's words, for standard error, and the status they mean.
int report(const std::exception &error, const QString &databasePath)
{
    // userMessage reads the exception being handled, so report must be called from inside a catch
    // block.
    const QString text = userMessage(std::current_exception(), databasePath);
    int status = FailedUntouched;
    // A repack error carries what became of the database, and each outcome maps onto its own exit
    // status.
    if (const auto *repack = dynamic_cast<const ERepackError *>(&error)) {
        switch (repack->outcome()) {
        case RepackOutcome::Refused:
            status = Refused;
            break;
        case RepackOutcome::Untouched:
            status = FailedUntouched;
            break;
        case RepackOutcome::Recovered:
            status = Recovered;
            break;
        case RepackOutcome::NeedsUser:
            status = NeedsUser;
            break;
        }
    } else if (dynamic_cast<const EInOutError *>(&error) || dynamic_cast<const EIBClientError *>(&error)) {
        // The database could not be measured or the library not loaded: nothing was touched.
        status = Refused;
    } else if (const auto *server = dynamic_cast<const EIBError *>(&error);
               server && server->IBErrorCode() == isc_login) {
        // A login refused by the server needs someone to supply credentials, which a script cannot
        // do.
        status = NeedsUser;
    }
    writeOut(stderr, QStringLiteral("naprawa: ") + errorBoxText(text) + QLatin1Char('\n'));
    return status;
}

// Only the first line counts, trimmed of surrounding white space and the line break. An empty file
// yields an empty password, not an error. A file that cannot be opened sets error and returns
// nothing.
std::optional<QString> readPasswordFile(const QString &path, QString &error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("Nie można odczytać pliku z hasłem %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    const QByteArray line = file.readLine().trimmed();
    return QString::fromUtf8(line);
}

} // namespace

// Example: "naprawa /data/baza.fb" or "naprawa -platform xcb" leaves the choice to the window,
// while "naprawa --repair" or "naprawa -h" selects the command line. The first argument, the
// executable, is skipped.
bool wanted(const QStringList &arguments)
{
    // Qt's own options for the window (-platform, -style …) take one dash.
    for (const QString &argument : arguments.mid(1))
        if (argument.startsWith(QLatin1String("--")) || argument == QLatin1String("-h") ||
            argument == QLatin1String("-v"))
            return true;
    return false;
}

TValidateOptions defaultValidateOptions()
{
    return TValidateOption::IgnoreChecksum | TValidateOption::MendDB;
}

Request parse(const QStringList &arguments)
{
    QCommandLineParser parser;
    // In this mode a single-dash word such as "-repair" is read as the long option, not as a run
    // of one-letter options.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption repair(flag("repair"));
    const QCommandLineOption repack(flag("repack"));
    const QCommandLineOption help(QStringList{flag("h"), flag("help")});
    const QCommandLineOption version(QStringList{flag("v"), flag("version")});
    const QCommandLineOption server(flag("server"), QString(), flag("host"));
    const QCommandLineOption passwordFile(flag("password-file"), QString(), flag("plik"));
    parser.addOptions({repair, repack, help, version, server, passwordFile});
    for (const Flag &f : validateFlags)
        parser.addOption(QCommandLineOption(flag(f.name)));

    Request request;
    // When parsing fails, for example on an unknown switch or a missing value, parse() returns at
    // once with only the error set.
    if (!parser.parse(arguments)) {
        request.error = QStringLiteral("Błędne wywołanie (%1).").arg(parser.errorText());
        return request;
    }
    // Help wins over version, and both win over the action switches. Naming both actions is an
    // error, and naming neither leaves the action at its default.
    if (parser.isSet(help))
        request.action = Request::Action::Help;
    else if (parser.isSet(version))
        request.action = Request::Action::Version;
    else if (parser.isSet(repair) && parser.isSet(repack))
        request.error = QStringLiteral("Podaj albo --repair, albo --repack, nie oba naraz.");
    else if (parser.isSet(repair))
        request.action = Request::Action::Repair;
    else if (parser.isSet(repack))
        request.action = Request::Action::Repack;
    const QStringList paths = parser.positionalArguments();
    // Extra paths set the error but parsing goes on. run() checks the error before anything else,
    // so the other fields are not used then.
    if (paths.size() > 1)
        request.error = QStringLiteral("Podaj jedną ścieżkę bazy danych, nie %1.").arg(paths.size());
    request.databasePath = paths.value(0);
    request.server = parser.value(server);
    request.passwordFile = parser.value(passwordFile);
    for (const Flag &f : validateFlags)
        if (parser.isSet(flag(f.name)))
            request.options |= f.option;
    // Validation switches only shape a repair, so combining them with --repack is refused instead
    // of being ignored.
    if (request.options && request.action == Request::Action::Repack)
        request.error = QStringLiteral("Opcje naprawy działają tylko z --repair.");
    // Switches replace the defaults instead of adding to them: "--repair --check" gives only
    // CheckDB, while "--repair" alone gives IgnoreChecksum and MendDB.
    if (!request.options)
        request.options = defaultValidateOptions();
    return request;
}

QString helpText()
{
    return QStringLiteral(
        "Użycie: naprawa [--repair | --repack] [OPCJE] [ŚCIEŻKA]\n"
        "Testuje, naprawia i przepakowuje plik bazy Firebird przez menedżera usług Firebird.\n"
        "Bez argumentów otwiera okno programu.\n"
        "\n"
        "  --repair             testowanie/naprawa bazy (jak przycisk w oknie)\n"
        "  --repack             przepakowanie bazy: kopia zapasowa i odtworzenie\n"
        "  ŚCIEŻKA              plik bazy; bez niej: klucz „file” z sekcji [database] pliku mevix.ini\n"
        "\n"
        "Opcje naprawy (bez żadnej: jak w oknie, --ignore-checksums i --mend):\n"
        "  --check              sprawdzaj\n"
        "  --mend               naprawiaj\n"
        "  --ignore-checksums   ignoruj sumy kontrolne\n"
        "  --limbo              zawieszone transakcje\n"
        "  --validate           walidacja\n"
        "  --full               pełna walidacja\n"
        "\n"
        "  --server HOST[/PORT] serwer Firebird (jak klucz „server” w mevix.ini)\n"
        "  --password-file PLIK hasło z pierwszego wiersza pliku; użytkownik z ISC_USER\n"
        "                       lub mevix.ini (domyślnie hasło z ISC_PASSWORD lub mevix.ini;\n"
        "                       nigdy w wierszu poleceń)\n"
        "  -h, --help           ten opis\n"
        "  -v, --version        wersja programu\n"
        "\n"
        "Komunikaty przebiegu idą na standardowe wyjście, błędy na standardowe wyjście błędów.\n"
        "Kod wyjścia:\n"
        "  0  wykonano\n"
        "  1  błędne wywołanie\n"
        "  2  odmowa, niczego nie zmieniono (brak pliku, baza w użyciu, za długa ścieżka)\n"
        "  3  błąd, baza pozostała bez zmian\n"
        "  4  błąd, baza przywrócona z kopii bezpieczeństwa\n"
        "  5  potrzebna decyzja użytkownika (pozostawiona kopia bezpieczeństwa, brak hasła,\n"
        "     nieudane przywracanie)\n");
}

QString versionText()
{
    return QStringLiteral("naprawa %1\n").arg(QCoreApplication::applicationVersion());
}

int run(const Request &request)
{
    // A usage error points to --help and stops before any settings or database are touched.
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

    // Settings are read relative to the executable's directory, given a trailing slash. Without a
    // path argument, the database comes from the file setting found there.
    QString dir = QCoreApplication::applicationDirPath();
    if (!dir.endsWith(QLatin1Char('/')))
        dir += QLatin1Char('/');
    QString path = request.databasePath;
    if (path.isEmpty())
        path = databasePathFromEdit(databaseFileSetting(dir));

    // The window's settings; the command line's own options win. No prompt: nobody to ask.
    ServiceSettings settings = serviceSettingsFor(dir);
    if (!request.server.isEmpty())
        settings.server = request.server;
    // The password file keeps the user from the settings and replaces only the password. An
    // unreadable file ends with NeedsUser, since nobody can be asked instead.
    if (!request.passwordFile.isEmpty()) {
        QString error;
        const auto password = readPasswordFile(request.passwordFile, error);
        if (!password) {
            writeOut(stderr, QStringLiteral("naprawa: ") + error + QLatin1Char('\n'));
            return NeedsUser;
        }
        settings.login =
            std::make_shared<ServiceLogin>(ServiceCredentials{settings.login->credentials().user, *password});
    }
    TIBValidationService validation;
    TIBBackupService backup;
    TIBRestoreService restore;
    TIBConfigService config;
    for (TIBCustomService *service :
         std::initializer_list<TIBCustomService *>{&validation, &backup, &restore, &config})
        setUpService(*service, settings);

    const LogSink log = [](const QString &line) { writeOut(stdout, line + QLatin1Char('\n')); };
    RunHooks hooks;
    std::stop_source stop;
    hooks.stop = stop.get_token();
    // Progress lines depend on carriage returns, so they are written only when standard error is a
    // terminal. A pipe or log file gets only the final error text.
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    if (terminal)
        hooks.progress = [](const RunProgress &progress) { writeOut(stderr, progressText(progress)); };

    // The run goes on a thread of its own; this one waits for the termination
    // signals, which stop the run at its next safe point.
    int status = Success;
    std::atomic<bool> done = false;
    // The worker sets status before done. The loop below ends on done, and join makes status safe
    // to read afterwards.
    std::thread worker([&] {
        try {
            if (request.action == Request::Action::Repair)
                runValidation(validation, config, path, request.options, log);
            else
                runRepack({backup, restore, config}, path, log, hooks);
        } catch (const std::exception &e) {
            // Ends the half-drawn progress line so the error starts on a line of its own.
            if (terminal && request.action == Request::Action::Repack)
                writeOut(stderr, QStringLiteral("\n"));
            status = report(e, path);
        } catch (...) {
            writeOut(stderr, QStringLiteral("naprawa: Nieznany błąd\n"));
            status = FailedUntouched;
        }
        done = true;
    });
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // Each wait lasts at most 100 ms, so the loop notices done soon after the run ends even when
    // no signal comes. A signal only requests a stop; the loop still waits for the run to return.
    const timespec wait{0, 100 * 1000 * 1000};
    while (!done) {
        if (::sigtimedwait(&signals, nullptr, &wait) > 0)
            stop.request_stop();
    }
    worker.join();
    if (terminal && status == Success && request.action == Request::Action::Repack)
        writeOut(stderr, QStringLiteral("\r%1\r").arg(QString(40, QLatin1Char(' '))));
    return status;
}

} // namespace CommandLine
