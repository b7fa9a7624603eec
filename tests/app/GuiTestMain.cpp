/*
 * Creates the QApplication and process-wide settings the GUI tests rely on, then hands the
 * remaining flags to GoogleTest.
 */
#include <QApplication>

#include <gtest/gtest.h>

#include "Text.h"
#include "WorkerProcess.h"

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    ServerText::adoptProcessLocale();
    WorkerProcess::setExecutable(QStringLiteral(NAPRAWA_EXECUTABLE));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
