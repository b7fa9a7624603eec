/*
 * Draws a panel that folds to its header. The header paints a box with a minus, or a plus when
 * folded, beside the caption, and a left-button release anywhere in the header flips the state.
 * Folding remembers the current height and shrinks the panel to the header. Unfolding restores
 * that height, and showBody hides or shows every child widget to match.
 */
#include "FlipPanel.h"

#include <QChildEvent>
#include <QMouseEvent>
#include <QPainter>

TNxFlipPanel::TNxFlipPanel(QWidget *parent)
    : QWidget(parent)
{
    setAutoFillBackground(true);
}

void TNxFlipPanel::setCaption(const QString &caption)
{
    m_caption = caption;
    update();
}

void TNxFlipPanel::setExpanded(bool expanded)
{
    if (expanded == m_expanded)
        return;
    m_expanded = expanded;
    if (expanded) {
        resize(width(), m_fullHeight);
    } else {
        // The height at folding time becomes the height to restore, overriding any value given to
        // setFullHeight.
        m_fullHeight = height();
        resize(width(), HeaderHeight);
    }
    showBody(expanded);
    update();
}

QRect TNxFlipPanel::buttonRect() const
{
    return {4, (HeaderHeight - ButtonSize) / 2, ButtonSize, ButtonSize};
}

void TNxFlipPanel::mouseReleaseEvent(QMouseEvent *event)
{
    const QPoint pos = event->position().toPoint();
    // The whole width of the header reacts, not only the box.
    if (event->button() == Qt::LeftButton && pos.y() >= 0 && pos.y() < HeaderHeight && pos.x() >= 0 &&
        pos.x() < width()) {
        setExpanded(!m_expanded);
        event->accept();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void TNxFlipPanel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QRect box = buttonRect();
    painter.setPen(palette().color(QPalette::Shadow));
    painter.fillRect(box, palette().color(QPalette::Base));
    painter.drawRect(box.adjusted(0, 0, -1, -1));
    painter.setPen(palette().color(QPalette::WindowText));
    const int midY = box.top() + ButtonSize / 2;
    const int midX = box.left() + ButtonSize / 2;
    painter.drawLine(box.left() + 2, midY, box.right() - 2, midY);
    if (!m_expanded)
        painter.drawLine(midX, box.top() + 2, midX, box.bottom() - 2);

    const QRect text(box.right() + 6, 0, width() - box.right() - 6, HeaderHeight);
    painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter, m_caption);
}

void TNxFlipPanel::childEvent(QChildEvent *event)
{
    QWidget::childEvent(event);
    // A child added while the panel is folded is hidden at once, so it cannot show over the folded
    // header.
    if (event->added() && event->child()->isWidgetType() && !m_expanded)
        static_cast<QWidget *>(event->child())->hide();
}

void TNxFlipPanel::showBody(bool visible)
{
    for (QObject *child : children()) {
        if (child->isWidgetType())
            static_cast<QWidget *>(child)->setVisible(visible);
    }
}
