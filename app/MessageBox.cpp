#include "MessageBox.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QShortcut>

namespace {

bool g_recording = false;
QList<MessageBox::Shown> g_recorded;
// Boxes in the order they were opened; one can open while another waits.
QList<MessageBox::Shown> g_open;

const QChar zeroWidthSpace(0x200B);

// A path has no blanks: the box would grow to its whole length, past the
// screen. Long runs without blanks get invisible break opportunities after
// each path separator, and every few characters where there is none.
QString withBreakOpportunities(const QString &text)
{
    constexpr qsizetype longRun = 40;
    constexpr int maxPiece = 32;
    QString result;
    result.reserve(text.size() + text.size() / 8);
    qsizetype i = 0;
    while (i < text.size()) {
        qsizetype end = i;
        while (end < text.size() && !text[end].isSpace())
            ++end;
        const QStringView run = QStringView(text).mid(i, end - i);
        if (run.size() <= longRun) {
            result += run;
        } else {
            int piece = 0;
            for (qsizetype k = 0; k < run.size(); ++k) {
                const QChar ch = run[k];
                result += ch;
                ++piece;
                const bool separator = ch == QLatin1Char('/') || ch == QLatin1Char('\\');
                // Never between the halves of a surrogate pair.
                if (k + 1 < run.size() && !ch.isHighSurrogate() && (separator || piece >= maxPiece)) {
                    result += zeroWidthSpace;
                    piece = 0;
                }
            }
        }
        while (end < text.size() && text[end].isSpace())
            result += text[end++];
        i = end;
    }
    return result;
}

} // namespace

std::unique_ptr<QMessageBox> MessageBox::build(QWidget *parent, QMessageBox::Icon icon, const QString &title,
                                               const QString &text)
{
    QString shown = text;
    shown.replace(QRegularExpression(QStringLiteral("\r\n?")), QStringLiteral("\n"));
    auto box =
        std::make_unique<QMessageBox>(icon, title, withBreakOpportunities(shown), QMessageBox::Ok, parent);
    box->setTextFormat(Qt::PlainText);
    // Ctrl+C copies the text, as the designed platform's boxes do: a user can
    // paste an error into a message to the administrator.
    auto *copy = new QShortcut(QKeySequence::Copy, box.get());
    QObject::connect(copy, &QShortcut::activated, box.get(),
                     [shown] { QGuiApplication::clipboard()->setText(shown); });
    return box;
}

void MessageBox::show(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text)
{
    if (g_recording) {
        g_recorded.append({icon, title, text});
        return;
    }
    g_open.append({icon, title, text});
    build(parent, icon, title, text)->exec();
    g_open.removeLast();
}

std::optional<MessageBox::Shown> MessageBox::openBox()
{
    if (g_open.isEmpty())
        return std::nullopt;
    return g_open.back();
}

void MessageBox::setRecording(bool recording)
{
    g_recording = recording;
    g_recorded.clear();
}

QList<MessageBox::Shown> MessageBox::takeRecorded()
{
    return std::exchange(g_recorded, {});
}
