#include "FileDialog.h"

#include <QFileDialog>
#include <QSettings>

namespace {

std::optional<QString> g_nextAnswer;
std::optional<FileDialogRequest> g_lastRequest;

// Qt's own dialog saves its history and last folder in the user's
// QtProject.conf when it goes. The program keeps nothing between starts:
// user-scope settings are sent to a place where no file can be made. The
// program has no settings of its own to lose by it.
void keepNoUserSettings()
{
    for (QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
        QSettings::setPath(format, QSettings::UserScope, QStringLiteral("/dev/null"));
}

} // namespace

QString FileDialog::getOpenFileName(QWidget *parent, const FileDialogRequest &request)
{
    if (g_nextAnswer) {
        g_lastRequest = request;
        return *std::exchange(g_nextAnswer, std::nullopt);
    }
    keepNoUserSettings();
    QFileDialog dialog(parent, request.title, request.directory);
    // A platform's own dialog (GTK's, say) keeps lists and settings of its own.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // A typed name of a file that is not there is taken as it is: only the
    // read-only box is hidden, nothing asks for the file to exist.
    dialog.setFileMode(QFileDialog::AnyFile);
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
