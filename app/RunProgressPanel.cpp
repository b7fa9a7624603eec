#include "RunProgressPanel.h"

#include <algorithm>

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include "RunSteps.h"

TRunProgressPanel::TRunProgressPanel(QWidget *parent)
    : QWidget(parent)
    , m_label(new QLabel(this))
    , m_bar(new QProgressBar(this))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(m_label);
    layout->addWidget(m_bar);
    m_label->setObjectName(QStringLiteral("RunProgressLabel"));
    m_bar->setObjectName(QStringLiteral("RunProgressBar"));
    m_bar->setRange(0, 100);
    m_bar->setTextVisible(true);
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
    m_percent = -1;
    hide();
    Q_EMIT changed();
}

QString TRunProgressPanel::stepText() const
{
    const qint64 seconds = m_elapsed.isValid() ? m_elapsed.elapsed() / 1000 : 0;
    const QString time = QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return m_measured ? stepName(m_step) + QStringLiteral(" – ") + time : time;
}

void TRunProgressPanel::refresh()
{
    m_label->setText(stepText());
    Q_EMIT changed();
}
