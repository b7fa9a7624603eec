#pragma once

#include <QLineEdit>
#include <QStringList>

class QMenu;
class QToolButton;

// A one-line edit for a file name with a browse button at its right end.
// The button and Alt+Down open the open-file dialog; a chosen path with
// blanks comes back between double quotes.
class TFilenameEdit final : public QLineEdit {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TFilenameEdit)

public:
    explicit TFilenameEdit(QWidget *parent = nullptr);

    // The menu a right click shows; none shows nothing.
    void setPopupMenu(QMenu *menu) { m_popupMenu = menu; }
    QMenu *popupMenu() const { return m_popupMenu; }
    QToolButton *browseButton() const { return m_button; }

    void setDialogTitle(const QString &title) { m_title = title; }
    void setFilters(const QStringList &filters) { m_filters = filters; }
    // The directory the dialog starts in; also updated by each choice.
    QString initialDir() const { return m_dialogDir; }
    void setInitialDir(const QString &dir) { m_dialogDir = dir; }

    void openDialog();

    // The name the dialog is preset from: the text itself when a file of that
    // name exists, otherwise the first item of the text split like a command line.
    static QString nameForDialog(const QString &text);
    static bool isValidName(const QString &name);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void placeButton();

    QToolButton *m_button;
    QMenu *m_popupMenu = nullptr;
    QString m_title;
    QStringList m_filters;
    QString m_dialogDir;
    QString m_dialogFileName;
};
