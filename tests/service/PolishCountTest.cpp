/*
 * Checks that polishCount joins the number to the singular, the few-form or the many-form of
 * "bajt", over counts from 0 through the teens and past a hundred to 65536.
 */
#include "Text.h"

#include <gtest/gtest.h>

namespace {

QString bytes(qint64 n)
{
    return polishCount(n, QStringLiteral("bajt"), QStringLiteral("bajty"), QStringLiteral("bajtów"));
}

// Polish takes the form from the count's last digits, with 12–14 as 5 and above.
TEST(PolishCountTest, TheNounTakesTheFormOfItsNumber)
{
    // 21 and 101 end in 1 yet take the many-form: only a count of exactly 1 is singular.
    const std::pair<qint64, const char *> cases[] = {
        {0, "0 bajtów"},     {1, "1 bajt"},       {2, "2 bajty"},      {4, "4 bajty"},
        {5, "5 bajtów"},     {11, "11 bajtów"},   {12, "12 bajtów"},   {14, "14 bajtów"},
        {21, "21 bajtów"},   {22, "22 bajty"},    {101, "101 bajtów"}, {112, "112 bajtów"},
        {124, "124 bajty"},  {65536, "65536 bajtów"}, {1002, "1002 bajty"},
    };
    for (const auto &[n, expected] : cases)
        EXPECT_EQ(bytes(n), QString::fromUtf8(expected)) << n;
}

} // namespace
