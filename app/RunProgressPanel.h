#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include "RunProgress.h"

class QLabel;
class QProgressBar;
class QToolButton;

// Where a long run shows that it is alive: the step, the time since the run
// began, and how far the step has got as far as it can be measured (never
// full before the step has ended); and "Przerwij", which asks the run to stop.
class TRunProgressPanel final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TRunProgressPanel)

public:
    explicit TRunProgressPanel(QWidget *parent = nullptr);

    void begin();
    void report(const RunProgress &progress);
    void end();
    // The run was asked to stop: `shortText` in place of the step, `why` as its hint.
    void setStopping(const QString &shortText, const QString &why);
    QString stoppingText() const { return m_stopping; }
    QToolButton *cancelButton() const { return m_cancel; }

    // The step's share done, 0 to 99; -1 while nothing was measured.
    int percent() const { return m_percent; }
    QString stepText() const;
    static QString stepName(RunProgress::Step step);
    static int percentOf(const RunProgress &progress);

Q_SIGNALS:
    void changed();
    // "Przerwij" was clicked.
    void cancelRequested();

private:
    void refresh();

    QLabel *m_label;
    QProgressBar *m_bar;
    QToolButton *m_cancel;
    QString m_stopping;
    QTimer m_ticker;
    QElapsedTimer m_elapsed;
    bool m_measured = false;
    RunProgress::Step m_step = RunProgress::Step::Copy;
    int m_percent = -1;
};
