#include <QApplication>
#include <QIcon>

#include "Form1.h"
#include "Text.h"

int main(int argc, char *argv[])
{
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
