#include <QApplication>

#include "Form1.h"

int main(int argc, char *argv[])
{
    // Sizes and fonts are in pixels and are not adapted to the screen.
    if (qEnvironmentVariableIsEmpty("QT_ENABLE_HIGHDPI_SCALING"))
        qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    QApplication application(argc, argv);
    TForm1 Form1;
    Form1.show();
    return application.exec();
}
