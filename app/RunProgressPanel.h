#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include "RunProgress.h"

class QLabel;
class QProgressBar;

// Where a long run shows that it is alive: the step, the time since the run
// began, and how far the step has got as far as it can be measured. Never
// full before the step has ended.
class TRunProgressPanel final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TRunProgressPanel)

public:
    explicit TRunProgressPanel(QWidget *parent = nullptr);

    void begin();
    void report(const RunProgress &progress);
    void end();

    // The step's share done, 0 to 99; -1 while nothing was measured.
    int percent() const { return m_percent; }
    QString stepText() const;
    static QString stepName(RunProgress::Step step);
    static int percentOf(const RunProgress &progress);

Q_SIGNALS:
    void changed();

private:
    void refresh();

    QLabel *m_label;
    QProgressBar *m_bar;
    QTimer m_ticker;
    QElapsedTimer m_elapsed;
    bool m_measured = false;
    RunProgress::Step m_step = RunProgress::Step::Copy;
    int m_percent = -1;
};
