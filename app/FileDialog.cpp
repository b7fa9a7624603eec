#include "FileDialog.h"

#include <QFileDialog>

namespace {

std::optional<QString> g_nextAnswer;
std::optional<FileDialogRequest> g_lastRequest;

} // namespace

QString FileDialog::getOpenFileName(QWidget *parent, const FileDialogRequest &request)
{
    if (g_nextAnswer) {
        g_lastRequest = request;
        return *std::exchange(g_nextAnswer, std::nullopt);
    }
    QFileDialog dialog(parent, request.title, request.directory);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    // The descriptions already name their patterns.
    dialog.setOption(QFileDialog::HideNameFilterDetails);
    dialog.setNameFilters(request.filters);
    if (!request.filters.isEmpty())
        dialog.selectNameFilter(request.filters.first());
    if (!request.fileName.isEmpty())
        dialog.selectFile(request.fileName);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().first();
}

void FileDialog::setNextAnswer(const QString &fileName)
{
    g_nextAnswer = fileName;
}

std::optional<FileDialogRequest> FileDialog::lastRequest()
{
    return g_lastRequest;
}
