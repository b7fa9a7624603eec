/*
 * Shows a running job's progress in a label, a bar and a cancel button. begin() resets the state,
 * starts the elapsed clock and a 250 ms ticker, and shows the panel. report() fills the bar with
 * the step's percentage, but only while the panel is visible, so it must come after begin(). end()
 * stops the ticker and hides the panel. setStopping() replaces the label text until the next
 * begin(). Each change emits changed().
 */
#include "RunProgressPanel.h"

#include <algorithm>

#include <QLabel>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "RunSteps.h"

TRunProgressPanel::TRunProgressPanel(QWidget *parent)
    : QWidget(parent)
    , m_label(new QLabel(this))
    , m_bar(new QProgressBar(this))
    , m_cancel(new QToolButton(this))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(m_label);
    auto *row = new QHBoxLayout;
    row->setSpacing(2);
    row->addWidget(m_bar, 1);
    row->addWidget(m_cancel);
    layout->addLayout(row);
    m_cancel->setObjectName(QStringLiteral("RunCancel"));
    m_cancel->setText(QStringLiteral("Przerwij"));
    m_cancel->setToolTip(QStringLiteral("Przerwij (Esc)"));
    // Never where the focus goes when the run button is disabled: a key meant for it must not stop a run.
    m_cancel->setFocusPolicy(Qt::NoFocus);
    connect(m_cancel, &QToolButton::clicked, this, &TRunProgressPanel::cancelRequested);
    m_label->setObjectName(QStringLiteral("RunProgressLabel"));
    m_bar->setObjectName(QStringLiteral("RunProgressBar"));
    m_bar->setRange(0, 100);
    m_bar->setTextVisible(true);
    // The ticker refreshes the label so the elapsed time keeps advancing between reports.
    m_ticker.setInterval(250);
    connect(&m_ticker, &QTimer::timeout, this, &TRunProgressPanel::refresh);
    hide();
}

QString TRunProgressPanel::stepName(RunProgress::Step step)
{
    return ::stepName(step);
}

int TRunProgressPanel::percentOf(const RunProgress &progress)
{
    return stepPercent(progress);
}

void TRunProgressPanel::begin()
{
    // A stop text left from the previous run would otherwise hide the time in the new run.
    m_stopping.clear();
    m_label->setToolTip(QString());
    m_cancel->setEnabled(true);
    m_measured = false;
    m_percent = -1;
    m_elapsed.start();
    m_bar->setRange(0, 0); // busy until the first measurement
    m_ticker.start();
    refresh();
    show();
}

void TRunProgressPanel::report(const RunProgress &progress)
{
    // Reports that arrive before begin() or after end() are dropped, so a late report cannot
    // change a hidden panel.
    if (!isVisible())
        return;
    m_measured = true;
    m_step = progress.step;
    m_percent = percentOf(progress);
    m_bar->setRange(0, 100);
    m_bar->setValue(m_percent);
    refresh();
}

void TRunProgressPanel::end()
{
    m_ticker.stop();
    // percent() reads -1 again once the run has ended.
    m_percent = -1;
    hide();
    // end() does not call refresh(), so it emits changed() itself.
    Q_EMIT changed();
}

QString TRunProgressPanel::stepText() const
{
    // Before the first begin() the timer is invalid and the time reads 0:00. For example, 125000
    // ms gives 125 s, shown as "2:05".
    const qint64 seconds = m_elapsed.isValid() ? m_elapsed.elapsed() / 1000 : 0;
    const QString time = QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return m_measured ? stepName(m_step) + QStringLiteral(" – ") + time : time;
}

void TRunProgressPanel::setStopping(const QString &shortText, const QString &why)
{
    m_stopping = shortText;
    m_label->setToolTip(why);
    m_cancel->setEnabled(false);
    refresh();
}

void TRunProgressPanel::refresh()
{
    m_label->setText(m_stopping.isEmpty() ? stepText() : m_stopping);
    Q_EMIT changed();
}
