#include <QApplication>

#include <gtest/gtest.h>

#include "Text.h"

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    ServerText::adoptProcessLocale();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
