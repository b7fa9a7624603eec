/*
 * Builds the main window at fixed positions and hands each repair, repack, online check or
 * recovery to a WorkerProcess. The window reacts to the worker's log lines, progress, login
 * questions and end. Only one run goes at a time: startRun ignores requests while the worker runs,
 * and the run controls stay disabled until runEnded. A close asked for during a run, by the user
 * or unattended, is recorded in m_closeRequest and carried out by runEnded once the outcome is
 * told. A repack that died, or one found interrupted at start, is followed by a recovery run on
 * the same path.
 */
#include "Form1.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <utility>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QGroupBox>
#include <QHash>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>

#include "DatabasePath.h"
#include "ErrorBox.h"
#include "FilenameEdit.h"
#include "FlipPanel.h"
#include "Fonts.h"
#include "LogView.h"
#include "LoginDialog.h"
#include "MessageBox.h"
#include "ProfileReader.h"
#include "RunProgressPanel.h"
#include "RepackRun.h"
#include "RunOptions.h"
#include "ServerSettings.h"
#include "UserMessage.h"

namespace {

// Paths are formed by appending file names, so the directory must end in a slash.
QString withTrailingSeparator(const QString &dir)
{
    return dir.endsWith(QLatin1Char('/')) ? dir : dir + QLatin1Char('/');
}

// Returns the widget it was given, so creating and naming fit in one expression. findChild below
// finds the option boxes by these names.
template <typename T> T *named(T *widget, const char *name)
{
    widget->setObjectName(QLatin1String(name));
    return widget;
}

QCheckBox *optionBox(QGroupBox *group, const char *name, const QString &caption, QRect geometry, bool checked)
{
    auto *box = named(new QCheckBox(caption, group), name);
    box->setGeometry(geometry);
    box->setChecked(checked);
    return box;
}

} // namespace

TForm1::TForm1(const QString &executableDir, QWidget *parent, const QString &initialPath)
    : QWidget(parent)
    , m_executableDir(withTrailingSeparator(executableDir))
    , m_initialPath(initialPath)
{
    setObjectName(QStringLiteral("Form1"));
    buildControls();

    // Comes after buildControls because a settings warning is written into Memo1, which
    // buildControls creates.
    const ServiceSettings settings = serviceSettingsFor(m_executableDir);
    m_server = settings.server;
    m_credentials = settings.login->credentials();
    // Who starts the window from a menu never sees its standard error.
    if (!settings.warning.isEmpty()) {
        addLogLine(settings.warning);
        leaveOnStandardError(settings.warning);
    }
    connect(&m_worker, &WorkerProcess::logLine, this, &TForm1::addLogLine);
    connect(&m_worker, &WorkerProcess::progress, this, [this](const RunProgress &progress) {
        // Latches once any Restore step is reported and stays set until the next run starts.
        // sayStopping uses it to tell a repack that can still stop from one that must finish.
        m_pastDelete = m_pastDelete || progress.step == RunProgress::Step::Restore;
        m_progress->report(progress);
    });
    connect(&m_worker, &WorkerProcess::loginRequested, this, &TForm1::askLogin);
    connect(&m_worker, &WorkerProcess::finished, this, &TForm1::runEnded);

    // Through runHandler, an error while filling in the path or starting a recovery shows the
    // error box instead of leaving the constructor.
    runHandler([this] { FormCreate(this); });
}

TForm1::~TForm1() = default;

void TForm1::buildControls()
{
    setWindowTitle(QStringLiteral("Naprawa i testowanie bazy Firebird"));
    resize(539, 425);
    setFont(Fonts::windowFont());
    QPalette face = palette();
    // The window background takes the button colour instead of the style's window colour.
    face.setColor(QPalette::Window, face.color(QPalette::Button));
    setPalette(face);
    setAutoFillBackground(true);

    // Sits under the message log, which covers it.
    Label2 = named(new QLabel(QStringLiteral("Komunikaty:"), this), "Label2");
    Label2->setGeometry(24, 232, 67, 14);

    Label1 = named(new QLabel(QStringLiteral("Baza danych"), this), "Label1");
    Label1->setGeometry(24, 16, 67, 14);

    fned = named(new TFilenameEdit(this), "fned");
    fned->setGeometry(24, 34, 497, 22);
    fned->setDialogTitle(dialogTitleFor(QLocale::system()));
    // "*.*" means every file on Windows; here that is "*".
    fned->setFilters({QStringLiteral("Pliki baz danych Firebird *.fb (*.fb)"),
                      QStringLiteral("Pliki InterBase *.gdb (*.gdb)"),
                      QStringLiteral("Pliki Zelvar FB *.zelvar (*.zelvar)"),
                      QStringLiteral("Wszystkie pliki *.* (*)")});

    Memo1 = named(new QPlainTextEdit(this), "Memo1");
    Memo1->setGeometry(24, 135, 497, 138);
    Memo1->setFont(Fonts::logFont());
    QPalette log = Memo1->palette();
    log.setColor(QPalette::Base, QColor(0xF1, 0xF1, 0xE2));
    Memo1->setPalette(log);
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setTabChangesFocus(true);
    // One empty line; appended lines each end with a line break.
    Memo1->setPlainText(QStringLiteral("\n"));

    Button1 =
        named(new QPushButton(QStringLiteral("Uruchom testowanie/naprawę bazy danych"), this), "Button1");
    Button1->setGeometry(24, 86, 282, 35);
    // A focused button is pressed by Enter as by Space, as on the designed
    // platform; outside a dialog Qt's buttons take Enter only when auto-default.
    Button1->setAutoDefault(true);

    Button2 = named(new QPushButton(QStringLiteral("Przepakuj"), this), "Button2");
    Button2->setGeometry(376, 84, 145, 38);
    Button2->setAutoDefault(true);
    // Its hint is kept but, as hints are off for it, never shown.
    Button2->setProperty("hint", QStringLiteral("Program spakuje  bazę danych i ja następnie rozpakuje"));
    Button2->hide();

    // The progress panel takes the place of the hidden Button2, so it shows where the repack
    // button would be.
    m_progress = new TRunProgressPanel(this);
    m_progress->setObjectName(QStringLiteral("RunProgress"));
    m_progress->setGeometry(Button2->geometry());
    connect(m_progress, &TRunProgressPanel::changed, this, &TForm1::updateTitle);

    PopupMenu1 = named(new QMenu(this), "PopupMenu1");
    Statystyka1 = named(new QAction(QStringLiteral("Statystyka"), PopupMenu1), "Statystyka1");
    PopupMenu1->addAction(Statystyka1);
    OnlineCheck1 = named(new QAction(QStringLiteral("Sprawdzanie w trakcie pracy"), PopupMenu1), "OnlineCheck1");
    OnlineCheck1->setToolTip(QStringLiteral("Sprawdza tabele i indeksy bez wyłączności i bez zmian w bazie; "
                                            "zapisy do sprawdzanej właśnie tabeli czekają."));
    PopupMenu1->addAction(OnlineCheck1);
    fned->setPopupMenu(PopupMenu1);

    PopupMenu2 = named(new QMenu(this), "PopupMenu2");
    Informacje1 = named(new QAction(QStringLiteral("Informacje"), PopupMenu2), "Informacje1");
    Informacje1->setShortcut(QKeySequence(Qt::Key_F1));
    Informacje1->setShortcutContext(Qt::WindowShortcut);
    PopupMenu2->addAction(Informacje1);
    addAction(Informacje1); // F1 from anywhere in the window

    NxFlipPanel1 = named(new TNxFlipPanel(this), "NxFlipPanel1");
    NxFlipPanel1->setGeometry(24, 302, 497, 99);
    NxFlipPanel1->setFullHeight(99);
    NxFlipPanel1->setCaption(QStringLiteral("Zaawansowane"));

    GroupBox1 = named(new QGroupBox(QStringLiteral("Opcje"), NxFlipPanel1), "GroupBox1");
    // The group sits right under the header, so folding the panel hides it.
    GroupBox1->setGeometry(0, TNxFlipPanel::HeaderHeight, 497, 73);
    GroupBox1->setToolTip(QStringLiteral("Uwaga: nie wszystkie kombinacje opcji działają"));

    // Geometry by object name: the designed places of the six boxes.
    const QHash<QString, QRect> places{{QStringLiteral("c"), {8, 16, 97, 17}},
                                       {QStringLiteral("ig"), {185, 46, 129, 17}},
                                       {QStringLiteral("m"), {185, 20, 97, 17}},
                                       {QStringLiteral("v"), {352, 20, 97, 17}},
                                       {QStringLiteral("f"), {352, 46, 97, 17}},
                                       {QStringLiteral("l"), {8, 46, 153, 17}}};
    // Each box is paired with the option it stands for, and Button1Click builds the run's options
    // from these pairs.
    for (const RunOptionDef &def : runOptions()) {
        QCheckBox *box = optionBox(GroupBox1, def.boxName, QString::fromUtf8(def.caption),
                                   places.value(QLatin1String(def.boxName)), def.initial);
        m_optionBoxes.append({def.option, box});
    }
    // runOptions must define all six names, since these pointers are used below for hints,
    // widening and tab order without a check.
    c = findChild<QCheckBox *>(QStringLiteral("c"));
    ig = findChild<QCheckBox *>(QStringLiteral("ig"));
    m = findChild<QCheckBox *>(QStringLiteral("m"));
    v = findChild<QCheckBox *>(QStringLiteral("v"));
    f = findChild<QCheckBox *>(QStringLiteral("f"));
    l = findChild<QCheckBox *>(QStringLiteral("l"));
    // The other four boxes show the group's hint: Qt passes their hint events up.
    c->setToolTip(QStringLiteral("Testuj bazę danych"));
    l->setToolTip(QStringLiteral("Listuj zawieszone transakcje ( limbo transactions)"));

    // Our stand-in faces run wider than the designed ones: a box whose caption
    // would be cut grows to the right, up to the group's edge, and keeps its place.
    for (QCheckBox *box : {c, ig, m, v, f, l}) {
        // Example: a box at x 352 in the 497-pixel group has room 143. A width of 97 with a size
        // hint of 120 becomes 120, and a hint of 160 is cut to 143. A box keeps at least its
        // designed width unless the room is smaller.
        const int room = GroupBox1->width() - box->x() - 2;
        box->resize(std::min(room, std::max(box->width(), box->sizeHint().width())), box->height());
    }

    // Folding after the group is built records the full height of 99 and hides the group, so the
    // window opens with the panel folded.
    NxFlipPanel1->setExpanded(false);

    setTabOrder(fned, Memo1);
    setTabOrder(Memo1, Button1);
    setTabOrder(Button1, Button2);
    setTabOrder(Button2, c);
    setTabOrder(c, ig);
    setTabOrder(ig, m);
    setTabOrder(m, v);
    setTabOrder(v, f);
    setTabOrder(f, l);
    fned->setFocus(Qt::OtherFocusReason);

    // Each click goes through runHandler, so an exception while building or starting a run ends in
    // the error box.
    connect(Button1, &QPushButton::clicked, this, [this] { runHandler([this] { Button1Click(Button1); }); });
    connect(Button2, &QPushButton::clicked, this, [this] { runHandler([this] { Button2Click(Button2); }); });
    connect(Statystyka1, &QAction::triggered, this,
            [this] { runHandler([this] { Button2Click(Statystyka1); }); });
    connect(OnlineCheck1, &QAction::triggered, this, [this] {
        runHandler([this] {
            RunRequest request;
            request.action = RunRequest::Action::OnlineCheck;
            request.databasePath = databasePathFromEdit(fned->text());
            request.context = MessageContext{MessageReader::Window, false};
            startRun(request);
        });
    });
    connect(m_progress, &TRunProgressPanel::cancelRequested, this, &TForm1::cancelRun);
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WindowShortcut);
    // Escape anywhere in the window cancels just like the progress panel's button.
    connect(escape, &QShortcut::activated, this, &TForm1::cancelRun);
    connect(Informacje1, &QAction::triggered, this,
            [this] { runHandler([this] { Informacje1Click(Informacje1); }); });
}

void TForm1::FormCreate(QObject *)
{
    fned->setInitialDir(m_executableDir);
    // An empty start path falls back to the database file setting read from the executable's
    // directory.
    fned->setText(m_initialPath.isEmpty() ? databaseFileSetting(m_executableDir) : m_initialPath);
    recoverInterruptedRepackAtStart();
}

void TForm1::recoverInterruptedRepackAtStart()
{
    const QString path = databasePathFromEdit(fned->text());
    // Only a path that has an interrupted-repack record starts a recovery; otherwise the window
    // opens normally.
    if (path.isEmpty() || !interruptedRepackFound(path))
        return;
    RunRequest request;
    request.action = RunRequest::Action::Recover;
    request.databasePath = path;
    startRun(request);
}

QString TForm1::dialogTitleFor(const QLocale &locale)
{
    // Any language other than Polish gets the English caption.
    return locale.language() == QLocale::Polish ? QStringLiteral("Przeglądanie") : QStringLiteral("Browse");
}

void TForm1::Button1Click(QObject *)
{
    const QString path = databasePathFromEdit(fned->text());
    TValidateOptions options;
    // Only checked boxes count. With none checked the options stay empty; no defaults are added as
    // on the command line.
    for (const auto &[option, box] : m_optionBoxes)
        if (box->isChecked())
            options |= option;
    RunRequest request;
    request.action = RunRequest::Action::Repair;
    request.databasePath = path;
    request.options = options;
    // The context's flag follows the mend box.
    request.context = MessageContext{MessageReader::Window, options.testFlag(TValidateOption::MendDB)};
    startRun(request);
}

void TForm1::Button2Click(QObject *)
{
    RunRequest request;
    request.action = RunRequest::Action::Repack;
    request.databasePath = databasePathFromEdit(fned->text());
    startRun(request);
}

QString TForm1::informationText()
{
    return QStringList{
        QStringLiteral("Program służy do naprawy baz Firebird/InterBase"),
        QStringLiteral("Jeżeli nie ma błędów to program nie wyświetli żadnych komunikatów."),
        QStringLiteral("Opcje są ustawione w sposób typowy dla naprawy bazy danych,"),
        QStringLiteral(
            "użytkownik może zmienić ustawienia lecz niektóre połączenia opcji nie są obsługiwane przez "
            "program (np. naprawa i walidacja)"),
        QString(),
        QStringLiteral("Autorzy: zespół programu Naprawa"),
    }
        .join(QLatin1Char('\r'));
}

void TForm1::Informacje1Click(QObject *)
{
    // The box belongs to whichever window is active, such as an open dialog, or to the main window
    // when none is.
    QWidget *owner = QApplication::activeWindow();
    MessageBox::show(owner ? owner : this, QMessageBox::NoIcon, QStringLiteral("Informacje"),
                     informationText());
}

void TForm1::addLogLine(const QString &line)
{
    appendLogLine(Memo1, line);
}

void TForm1::startRun(RunRequest request)
{
    // A request made during a run is dropped without notice.
    if (m_worker.running())
        return;
    // Every run uses the window's server and the last credentials. askLogin replaces them on each
    // accepted login, so later runs reuse them.
    request.server = m_server;
    request.credentials = m_credentials;
    request.prompts = true;
    // Kept for runEnded, cancelRun and sayStopping, which decide by the run's action and path.
    m_run = request;
    m_pastDelete = false;
    m_stopAsked = false;
    QString error;
    // If the worker cannot start, the controls were never disabled and the error is shown at once.
    if (!m_worker.start(request, &error)) {
        showErrorBox(error);
        return;
    }
    setRunControlsEnabled(false);
    m_progress->begin();
}

void TForm1::askLogin(const LoginRequest &request)
{
    const std::optional<ServiceCredentials> answer = LoginDialog::ask(this, request);
    if (answer)
        m_credentials = *answer;
    // An empty answer from a cancelled dialog is passed on as well, and the stored credentials
    // stay as they were.
    m_worker.answerLogin(answer);
}

void TForm1::runEnded(const WorkerEnd &end)
{
    m_progress->end();
    setRunControlsEnabled(true);
    const QString path = m_run.databasePath;
    std::optional<Notice> notice;
    bool recover = false;
    // Only a reported failure or notice brings a box; a reported success brings none. A stopped
    // failure is informational, not an error, and a notice is critical unless the result is whole.
    switch (end.how) {
    case WorkerEnd::How::Reported:
        if (end.result.kind == RunResult::Kind::Failed)
            notice = Notice{end.result.failure.stopped ? QMessageBox::Information : QMessageBox::Critical,
                            end.result.failure.text};
        else if (end.result.kind == RunResult::Kind::Notice)
            notice = Notice{end.result.whole ? QMessageBox::Information : QMessageBox::Critical, end.result.notice};
        break;
    case WorkerEnd::How::Killed:
        addLogLine(QStringLiteral("Przerwano."));
        notice = Notice{QMessageBox::Warning,
                        QStringLiteral("Testowanie bazy %1 przerwano na żądanie.\n"
                                       "Jeśli trwało bez końca, Firebird zatrzymał się na tym pliku: sprawdź, "
                                       "czy wskazano plik bazy danych, a nie np. potok (FIFO) albo urządzenie. "
                                       "Plik bazy, na którym Firebird się zatrzymuje, jest prawdopodobnie "
                                       "poważnie uszkodzony: odtwórz bazę z kopii zapasowej.")
                            .arg(path)};
        break;
    // A dead worker always gives an error box, and only a repack that died can call for a
    // recovery.
    case WorkerEnd::How::Died:
        notice = Notice{QMessageBox::Critical, workerDiedText(path, end)};
        // The record beside the database says what the repack had done.
        recover = m_run.action == RunRequest::Action::Repack && interruptedRepackFound(path);
        break;
    }
    // A close asked for during the run waits for the outcome to be told.
    if (notice)
        tell(*notice);
    if (recover) {
        RunRequest request;
        request.action = RunRequest::Action::Recover;
        request.databasePath = path;
        startRun(request);
        // When the recovery starts, a pending close waits for it too, and the stopping text is
        // redone for the recovery. If the recovery cannot start, the close goes ahead below.
        if (m_worker.running()) {
            if (m_closeRequest != CloseRequest::None)
                sayStopping(true);
            return;
        }
    }
    // Trims the heap after every finished run, as after the first paint.
    releaseFreedMemory();
    // An unattended close also quits the application. A user's close goes through closeEvent
    // again, which now finds no run and accepts.
    if (m_closeRequest == CloseRequest::Unattended)
        endUnattended();
    else if (m_closeRequest == CloseRequest::ByUser)
        close();
}

void TForm1::cancelRun()
{
    if (!m_worker.running())
        return;
    // A validation is killed at once. A repack is asked to stop at its next safe point. A recovery
    // keeps running, with only the stopping text shown.
    if (m_run.action == RunRequest::Action::Repair || m_run.action == RunRequest::Action::OnlineCheck) {
        // A validation changes nothing that a stop half way could break.
        m_worker.kill();
        return;
    }
    if (m_run.action == RunRequest::Action::Repack)
        m_worker.requestStop();
    m_stopAsked = true;
    sayStopping(false);
}

void TForm1::sayStopping(bool closing)
{
    QString shortText;
    QString why;
    switch (m_run.action) {
    case RunRequest::Action::OnlineCheck:
    case RunRequest::Action::Repair:
        shortText = QStringLiteral("Czekam na koniec");
        why = QStringLiteral("Okno zamknie się po zakończeniu testowania bazy. Kliknij „Przerwij”, naciśnij Esc "
                             "albo zamknij okno ponownie, aby przerwać testowanie od razu.");
        break;
    case RunRequest::Action::Repack:
        if (m_pastDelete) {
            shortText = QStringLiteral("Kończenie…");
            why = QStringLiteral("Baza jest już rozpakowywana z pliku .fbk: przepakowanie dokończy się, "
                                 "bo przerwanie zostawiłoby niepełny plik bazy.");
        } else {
            shortText = QStringLiteral("Zatrzymywanie…");
            why = QStringLiteral("Przepakowanie zatrzyma się po bieżącym kroku, w najbliższym bezpiecznym "
                                 "miejscu; baza pozostanie bez zmian.");
        }
        break;
    case RunRequest::Action::Recover:
        shortText = QStringLiteral("Przywracanie…");
        why = QStringLiteral("Program przywraca bazę po przerwanym przepakowaniu; to musi się zakończyć.");
        break;
    }
    // The validation texts already say the window will close, so this sentence is added only for a
    // repack or recovery.
    if (closing && m_run.action != RunRequest::Action::Repair && m_run.action != RunRequest::Action::OnlineCheck)
        why += QStringLiteral(" Okno zamknie się potem samo.");
    m_progress->setStopping(shortText, why);
    addLogLine(why);
}

void TForm1::tell(const Notice &notice)
{
    // When unattended, nothing is shown: the text goes to the log and to standard error, and a
    // critical one is worded as the error box would word it. Otherwise critical notices use the
    // error box and the rest a box with the notice's icon.
    const bool error = notice.icon == QMessageBox::Critical;
    if (m_closeRequest == CloseRequest::Unattended) {
        const QString text = error ? errorBoxText(notice.text) : notice.text;
        appendLogLine(Memo1, text);
        leaveOnStandardError(text);
    } else if (error) {
        showErrorBox(notice.text);
    } else {
        MessageBox::show(this, notice.icon, programTitle(QCoreApplication::applicationFilePath()), notice.text);
    }
}

void TForm1::closeUnattended()
{
    // again marks a repeat request while the first is still pending. stopForClose uses it to kill
    // a validation.
    const bool again = m_closeRequest != CloseRequest::None;
    m_closeRequest = CloseRequest::Unattended;
    if (m_worker.running()) {
        stopForClose(again);
        return;
    }
    endUnattended();
}

void TForm1::stopForClose(bool again)
{
    // A second request does not wait for a validation that may never end.
    if (again && (m_run.action == RunRequest::Action::Repair || m_run.action == RunRequest::Action::OnlineCheck)) {
        m_worker.kill();
        return;
    }
    if (m_run.action == RunRequest::Action::Repack)
        m_worker.requestStop();
    // The stopping text is shown once per run: on the first request, or on a repeat when no stop
    // was asked before.
    if (!again || !m_stopAsked) {
        m_stopAsked = true;
        sayStopping(true);
    }
}

void TForm1::endUnattended()
{
    // A box that nobody will read: its text stays where an admin looks.
    if (const auto box = MessageBox::openBox(); box && box->icon != QMessageBox::NoIcon)
        leaveOnStandardError(box->text);
    close();
    // Also ends an open box's loop.
    QApplication::quit();
}

void TForm1::updateTitle()
{
    const QString caption = QStringLiteral("Naprawa i testowanie bazy Firebird");
    // Example: minimised at 42 the title reads "42% – " followed by the caption. A negative
    // percent, a hidden panel or a window that is not minimised shows the caption alone.
    const int percent = m_progress->percent();
    // A minimised window still tells how far the run is.
    setWindowTitle(isMinimized() && m_progress->isVisible() && percent >= 0
                       ? QStringLiteral("%1% – ").arg(percent) + caption
                       : caption);
}

void TForm1::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::WindowStateChange)
        updateTitle();
    QWidget::changeEvent(event);
}

void TForm1::setRunControlsEnabled(bool enabled)
{
    // Focus is recorded before the buttons are disabled and again after, because disabling a
    // focused button moves focus elsewhere.
    if (!enabled)
        m_focusBeforeRun = focusWidget();
    Button1->setEnabled(enabled);
    Button2->setEnabled(enabled);
    Statystyka1->setEnabled(enabled);
    OnlineCheck1->setEnabled(enabled);
    if (!enabled) {
        m_focusDuringRun = focusWidget();
        return;
    }
    // Back only from where the disabling put it: a place the user chose since stays.
    if (m_focusBeforeRun && m_focusBeforeRun != m_focusDuringRun && focusWidget() == m_focusDuringRun &&
        m_focusBeforeRun->isEnabled())
        m_focusBeforeRun->setFocus(Qt::OtherFocusReason);
    m_focusBeforeRun = nullptr;
    m_focusDuringRun = nullptr;
}

void TForm1::closeEvent(QCloseEvent *event)
{
    if (m_worker.running()) {
        // Carried out when the run has ended; a repack is never abandoned half way.
        const bool again = m_closeRequest != CloseRequest::None;
        // A first close is marked as the user's, and an unattended request that is already pending
        // is kept.
        if (!again)
            m_closeRequest = CloseRequest::ByUser;
        stopForClose(again);
        // Ignoring the event keeps the window open; runEnded calls close again once the run has
        // ended.
        event->ignore();
        return;
    }
    // With no run left, any pending request is spent and the window closes normally.
    m_closeRequest = CloseRequest::None;
    QWidget::closeEvent(event);
}

void TForm1::paintEvent(QPaintEvent *event)
{
    // After the base paint, the first call only schedules the trim on a zero-delay timer, so it
    // runs once this paint has been handled.
    QWidget::paintEvent(event);
    // Once the first paint has reached the screen.
    if (!std::exchange(m_paintedOnce, true))
        QTimer::singleShot(0, this, &TForm1::releaseFreedMemory);
}

void TForm1::releaseFreedMemory()
{
    // glibc keeps freed heap that lies below memory still in use: on X11 the
    // first paint's transient buffers (about 0.9 MB) stayed for good.
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

void TForm1::contextMenuEvent(QContextMenuEvent *event)
{
    // The window's own menu. The file edit accepts its context events, so this menu does not
    // appear over the edit.
    PopupMenu2->popup(event->globalPos());
    event->accept();
}
