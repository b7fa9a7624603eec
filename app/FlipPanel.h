#pragma once

#include <QWidget>

// A panel that folds up to its header. The header shows a boxed plus (folded)
// or minus (unfolded) and the caption; releasing the left mouse button in it
// toggles the panel. Only the panel's own height changes.
class TNxFlipPanel final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TNxFlipPanel)

public:
    static constexpr int HeaderHeight = 18;
    static constexpr int ButtonSize = 9;

    explicit TNxFlipPanel(QWidget *parent = nullptr);

    QString caption() const { return m_caption; }
    void setCaption(const QString &caption);
    bool expanded() const { return m_expanded; }
    void setExpanded(bool expanded);
    int fullHeight() const { return m_fullHeight; }
    void setFullHeight(int height) { m_fullHeight = height; }
    // The boxed plus or minus, in the panel's coordinates.
    QRect buttonRect() const;

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void childEvent(QChildEvent *event) override;

private:
    void showBody(bool visible);

    QString m_caption;
    bool m_expanded = true;
    int m_fullHeight = 0;
};
