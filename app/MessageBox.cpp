#include "MessageBox.h"

#include <QRegularExpression>

namespace {

bool g_recording = false;
QList<MessageBox::Shown> g_recorded;

} // namespace

std::unique_ptr<QMessageBox> MessageBox::build(QWidget *parent, QMessageBox::Icon icon, const QString &title,
                                               const QString &text)
{
    QString shown = text;
    shown.replace(QRegularExpression(QStringLiteral("\r\n?")), QStringLiteral("\n"));
    auto box = std::make_unique<QMessageBox>(icon, title, shown, QMessageBox::Ok, parent);
    box->setTextFormat(Qt::PlainText);
    return box;
}

void MessageBox::show(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text)
{
    if (g_recording) {
        g_recorded.append({icon, title, text});
        return;
    }
    build(parent, icon, title, text)->exec();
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
