/*
 * A line edit for a database path, with a square browse button drawn inside its right end. Opening
 * the dialog presets its folder and file from the current text, which is read as an existing file
 * name or as the first item of a command-line-like text. A chosen file is written back as an
 * absolute path and remembered for the next opening.
 */
#include "FilenameEdit.h"

#include <QContextMenuEvent>
#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMenu>
#include <QStyle>
#include <QToolButton>

#include "FileDialog.h"

namespace {

// Example: '  "/srv/my db.fb" -x' gives '/srv/my db.fb'. Leading blanks are skipped, quotes toggle
// quoting and are dropped, and the first blank outside quotes ends the item. Empty or blank text
// gives an empty item.
QString firstCommandLineItem(const QString &text)
{
    QString item;
    bool quoted = false;
    qsizetype i = 0;
    auto blank = [](QChar ch) { return ch == QLatin1Char(' ') || ch == QLatin1Char('\t'); };
    while (i < text.size() && blank(text[i]))
        ++i;
    for (; i < text.size(); ++i) {
        const QChar ch = text[i];
        if (ch == QLatin1Char('"'))
            quoted = !quoted;
        else if (blank(ch) && !quoted)
            break;
        else
            item.append(ch);
    }
    return item;
}

} // namespace

TFilenameEdit::TFilenameEdit(QWidget *parent)
    : QLineEdit(parent)
    , m_button(new QToolButton(this))
{
    m_button->setObjectName(QStringLiteral("browseButton"));
    m_button->setFocusPolicy(Qt::NoFocus);
    m_button->setCursor(Qt::ArrowCursor);
    m_button->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
    connect(m_button, &QToolButton::clicked, this, &TFilenameEdit::openDialog);
    placeButton();
}

QString TFilenameEdit::nameForDialog(const QString &text)
{
    if (QFileInfo(text).isFile())
        return text;
    return firstCommandLineItem(text);
}

bool TFilenameEdit::isValidName(const QString &name)
{
    static const QString forbidden = QStringLiteral("<>\"[]|");
    if (name.isEmpty())
        return false;
    for (QChar ch : name) {
        if (forbidden.contains(ch))
            return false;
    }
    return true;
}

void TFilenameEdit::openDialog()
{
    const QString name = nameForDialog(text());
    if (isValidName(name)) {
        // With no separator the index is -1, so the folder part is empty and the whole name is the
        // file. A folder that does not exist leaves the last one in place.
        const qsizetype slash = name.lastIndexOf(QDir::separator());
        const QString dir = name.left(slash + 1);
        if (!dir.isEmpty() && QFileInfo(dir).isDir())
            m_dialogDir = dir;
        m_dialogFileName = name.mid(slash + 1);
    }

    const QString chosen =
        FileDialog::getOpenFileName(this, {m_title, m_dialogDir, m_dialogFileName, m_filters});
    setFocus(Qt::OtherFocusReason);
    if (chosen.isEmpty())
        return;

    const QFileInfo info(chosen);
    QString path = info.absoluteFilePath();
    // Quoting a path with blanks lets nameForDialog read it back as one item.
    if (path.contains(QLatin1Char(' ')) && !path.startsWith(QLatin1Char('"')))
        path = QLatin1Char('"') + path + QLatin1Char('"');
    setText(path);
    m_dialogDir = info.absolutePath();
    m_dialogFileName = info.fileName();
}

void TFilenameEdit::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Down && (event->modifiers() & Qt::AltModifier)) {
        openDialog();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void TFilenameEdit::contextMenuEvent(QContextMenuEvent *event)
{
    // Only our own menu: the edit's standard one is not offered.
    if (m_popupMenu)
        m_popupMenu->popup(event->globalPos());
    // The event is accepted even without a menu, so it does not travel on to the parent window's
    // own menu.
    event->accept();
}

void TFilenameEdit::resizeEvent(QResizeEvent *event)
{
    QLineEdit::resizeEvent(event);
    placeButton();
}

void TFilenameEdit::placeButton()
{
    // Example: at height 22 the button is 20 pixels square at x = width − 21, y = 1, and the right
    // text margin keeps typed text out from under it.
    const int side = qMax(0, height() - 2);
    m_button->setGeometry(width() - side - 1, 1, side, side);
    setTextMargins(0, 0, side, 0);
}
