#include <cstdio>

#include <QApplication>
#include <QIcon>

#include "Form1.h"
#include "Text.h"

namespace {

// Qt aborts with a core dump when no display can be had; say what is missing instead.
bool displayAvailable()
{
    return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || !qEnvironmentVariableIsEmpty("DISPLAY") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

} // namespace

int main(int argc, char *argv[])
{
    if (!displayAvailable()) {
        std::fputs("naprawa: brak ekranu graficznego (zmienne DISPLAY i WAYLAND_DISPLAY są puste).\n"
                   "Uruchom program w sesji pulpitu, przez ssh -X albo przez xvfb-run.\n",
                   stderr);
        return 1;
    }
    // Sizes and fonts are in pixels and are not adapted to the screen.
    if (qEnvironmentVariableIsEmpty("QT_ENABLE_HIGHDPI_SCALING"))
        qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    QApplication application(argc, argv);
    ServerText::adoptProcessLocale();
    QApplication::setApplicationVersion(QStringLiteral("1.1.0.0"));
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 72, 96})
        icon.addFile(QStringLiteral(":/icons/%1.png").arg(size), QSize(size, size));
    QApplication::setWindowIcon(icon);
    TForm1 Form1;
    Form1.show();
    return application.exec();
}
