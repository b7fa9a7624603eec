#pragma once

#include <optional>

#include <QString>
#include <QStringList>

class QWidget;

// What an open-file dialog is asked to show.
struct FileDialogRequest {
    QString title;
    QString directory;
    QString fileName;
    // "description (patterns)" entries; the first is selected.
    QStringList filters;
};

// The open-file dialog of the program, behind a seam that tests pre-answer.
class FileDialog final {
public:
    // The chosen file's full path, or an empty text when the user cancels.
    static QString getOpenFileName(QWidget *parent, const FileDialogRequest &request);

    // Tests: the next dialog is not shown and answers `fileName` (empty: cancel).
    static void setNextAnswer(const QString &fileName);
    // The request of the last dialog that was answered in advance.
    static std::optional<FileDialogRequest> lastRequest();
};
