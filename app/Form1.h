#pragma once

#include <functional>
#include <optional>
#include <stop_token>

#include <QCoreApplication>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include "JobRunner.h"
#include "LogSink.h"
#include "RepackRun.h"
#include "Services.h"
#include "UserMessage.h"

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
// button and the options panel, and the three service components the runs
// use. Runs execute on a thread of their own; while one is in progress the
// controls that start runs are disabled.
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
    QMenu *PopupMenu2;
    QAction *Informacje1;
    QPushButton *Button2;
    TIBValidationService IBValidationService;
    TIBBackupService IBBackupService;
    TIBRestoreService IBRestoreService;
    // Takes the database out of use for a repack and gives it back.
    TIBConfigService IBConfigService;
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

    // Appends one line to the message log; safe to call from a run's thread.
    void addLogLine(const QString &line);
    bool runInProgress() const { return m_runner.busy(); }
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

private:
    // What a run that ended has to tell its user.
    struct Notice {
        QMessageBox::Icon icon = QMessageBox::Critical;
        QString text;
    };
    enum class CloseRequest { None, ByUser, Unattended };

    void buildControls();
    using RunJob = std::function<void(const LogSink &, const RunHooks &)>;
    using Outcome = std::function<std::optional<Notice>()>;
    // `databasePath` names the run's file in the error box; `succeeded` says
    // what a run that did not fail has to tell.
    void startRun(const QString &databasePath, RunJob run, Outcome succeeded = {}, bool showProgress = false,
                  MessageContext context = {});
    // In a box, or, with nobody to answer it, on standard error and in the log.
    void tell(const Notice &notice);
    void endUnattended();
    // A repack of the settings' database that died is finished or undone at once.
    void recoverInterruptedRepackAtStart();
    void updateTitle();
    void setRunControlsEnabled(bool enabled);

    QString m_executableDir;
    QString m_initialPath;
    CloseRequest m_closeRequest = CloseRequest::None;
    // Disabling the focused run button moves the focus on (into the edit,
    // all selected, or onto an option); it goes back when the run has ended.
    QPointer<QWidget> m_focusBeforeRun;
    QPointer<QWidget> m_focusDuringRun;
    QList<std::pair<TValidateOption, QCheckBox *>> m_optionBoxes;
    std::stop_source m_stop;
    TRunProgressPanel *m_progress = nullptr;
    // Declared after the service components: destroyed first, so a run in
    // hand ends before the components it uses go.
    JobRunner m_runner;
};
