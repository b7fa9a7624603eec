#pragma once

#include <functional>
#include <optional>

#include <QCoreApplication>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include "ServiceSetup.h"
#include "Services.h"
#include "UserMessage.h"
#include "WorkerProcess.h"

class QAction;
class QCheckBox;
class QGroupBox;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class TFilenameEdit;
class TNxFlipPanel;
class TRunProgressPanel;

// The program's only window: the file-name edit, the message log, the run
// button and the options panel. Each run goes to a worker process (the
// window never loads the client library or the engine); while one is in
// progress the controls that start runs are disabled, and the progress panel
// (or Esc) asks it to stop.
class TForm1 final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TForm1)

public:
    // `executableDir` is where the settings file lives (a trailing separator
    // is added when missing); `initialPath`, when given, fills the edit instead of the settings file.
    explicit TForm1(const QString &executableDir = QCoreApplication::applicationDirPath(),
                    QWidget *parent = nullptr, const QString &initialPath = {});
    ~TForm1() override;

    TFilenameEdit *fned;
    QLabel *Label1;
    QPlainTextEdit *Memo1;
    QPushButton *Button1;
    QLabel *Label2;
    QMenu *PopupMenu1;
    QAction *Statystyka1;
    // The online check, beside "Statystyka": the menu grows, no designed control moves.
    QAction *OnlineCheck1;
    QMenu *PopupMenu2;
    QAction *Informacje1;
    QPushButton *Button2;
    TNxFlipPanel *NxFlipPanel1;
    QGroupBox *GroupBox1;
    QCheckBox *ig;
    QCheckBox *c;
    QCheckBox *m;
    QCheckBox *v;
    QCheckBox *f;
    QCheckBox *l;

    void Button1Click(QObject *Sender);
    void FormCreate(QObject *Sender);
    void Button2Click(QObject *Sender);
    void Informacje1Click(QObject *Sender);

    // Appends one line to the message log.
    void addLogLine(const QString &line);
    bool runInProgress() const { return m_worker.running(); }
    // The worker process of the run in progress (tests).
    const WorkerProcess &worker() const { return m_worker; }
    // Asks the run in progress to stop: a validation ends at once; a repack
    // stops at its next safe point, or, once the database file is gone,
    // finishes. The progress panel says which.
    void cancelRun();
    // The program has to end with nobody at the screen to answer a box (a
    // termination signal). A run in progress is asked to stop at its next
    // safe point and the window closes when it has ended; what the run, or a
    // box still open, has to tell goes to standard error and the message log
    // instead of a box. Then the application quits.
    void closeUnattended();
    // Shows a repack's step and time where the hidden Button2 sits.
    TRunProgressPanel *progressPanel() const { return m_progress; }

    static QString informationText();
    // The file dialog's title: Polish under a Polish locale, English otherwise.
    static QString dialogTitleFor(const QLocale &locale);

protected:
    // During a run, the run is asked to stop at its next safe point; when it
    // has ended, the box of its outcome (if any) comes first and the window
    // closes once the box is dismissed.
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    // What a run that ended has to tell its user.
    struct Notice {
        QMessageBox::Icon icon = QMessageBox::Critical;
        QString text;
    };
    enum class CloseRequest { None, ByUser, Unattended };

    void buildControls();
    // `request`'s database names the run's file in the error box.
    void startRun(RunRequest request);
    void runEnded(const WorkerEnd &end);
    void askLogin(const LoginRequest &request);
    // The panel's words for a run asked to stop, and the same in the log.
    void sayStopping(bool closing);
    // A close asked for during a run; `again` when one was asked for before.
    void stopForClose(bool again);
    // In a box, or, with nobody to answer it, on standard error and in the log.
    void tell(const Notice &notice);
    void endUnattended();
    // A repack of the settings' database that died is finished or undone at once.
    void recoverInterruptedRepackAtStart();
    void updateTitle();
    void setRunControlsEnabled(bool enabled);
    // Gives the heap that start-up or a run freed back to the system.
    static void releaseFreedMemory();

    QString m_executableDir;
    QString m_initialPath;
    CloseRequest m_closeRequest = CloseRequest::None;
    // Disabling the focused run button moves the focus on (into the edit,
    // all selected, or onto an option); it goes back when the run has ended.
    QPointer<QWidget> m_focusBeforeRun;
    QPointer<QWidget> m_focusDuringRun;
    QList<std::pair<TValidateOption, QCheckBox *>> m_optionBoxes;
    TRunProgressPanel *m_progress = nullptr;
    // Where the runs attach and as whom; a login dialog's answer replaces the
    // credentials for the window's later runs, in memory only.
    QString m_server;
    ServiceCredentials m_credentials;
    // The run in progress.
    RunRequest m_run;
    bool m_pastDelete = false;
    bool m_stopAsked = false;
    bool m_paintedOnce = false;
    WorkerProcess m_worker;
};
