#pragma once

#include <memory>
#include <optional>

#include <QList>
#include <QMessageBox>
#include <QString>

// Every modal message box of the program goes through here, so that tests can
// record the boxes instead of answering them on screen.
class MessageBox final {
public:
    struct Shown {
        QMessageBox::Icon icon;
        QString title;
        QString text;
    };

    // The box as it would be shown. Texts may break lines with CR, LF or CRLF;
    // long runs without blanks (paths) may break anywhere, so the box stays
    // within the screen.
    static std::unique_ptr<QMessageBox> build(QWidget *parent, QMessageBox::Icon icon, const QString &title,
                                              const QString &text);
    // Shows a modal box with one OK button and waits for it to be closed.
    static void show(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text);

    // The box being shown now (the innermost one), if any.
    static std::optional<Shown> openBox();

    // Tests: while recording, boxes are kept instead of shown.
    static void setRecording(bool recording);
    static QList<Shown> takeRecorded();
};
