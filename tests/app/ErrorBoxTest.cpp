/*
 * Tests the pieces that turn an error into a message box. errorBoxText decides whether to add a
 * final period, and programTitle derives the box title from the executable's path.
 * MessageBox::build makes the box, and runHandler catches an exception escaping a handler and
 * shows it. With MessageBox recording on, boxes are collected instead of shown: turn recording on,
 * act, read them with takeRecorded, then turn it off.
 */
#include "ErrorBox.h"

#include <QApplication>

#include <gtest/gtest.h>

#include "AppTestSupport.h"

#include "Errors.h"
#include "MessageBox.h"

namespace {

struct PeriodCase {
    QString message;
    QString shown;
};

// The cases fit the rule of adding a period only after a character whose code is above '.'. '/',
// the next code up, gets one ("/" becomes "/."). '-' and ',', just below it, do not, and neither
// do '!', ')', a blank, a line break or an empty text.
class PeriodRuleTest : public ::testing::TestWithParam<PeriodCase> {};

TEST_P(PeriodRuleTest, AddsAPeriodOnlyAfterCharactersAboveIt)
{
    EXPECT_EQ(errorBoxText(GetParam().message), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, PeriodRuleTest,
    ::testing::Values(PeriodCase{QStringLiteral("start Parameters missing or incorrect"),
                                 QStringLiteral("start Parameters missing or incorrect.")},
                      PeriodCase{QStringLiteral("Koniec."), QStringLiteral("Koniec.")},
                      PeriodCase{QStringLiteral("(in use)"), QStringLiteral("(in use)")},
                      PeriodCase{QStringLiteral("line\r\n"), QStringLiteral("line\r\n")},
                      PeriodCase{QString(), QString()},
                      PeriodCase{QStringLiteral("code 335544344"), QStringLiteral("code 335544344.")},
                      PeriodCase{QStringLiteral("file:"), QStringLiteral("file:.")},
                      PeriodCase{QStringLiteral("why?"), QStringLiteral("why?.")},
                      PeriodCase{QStringLiteral("a,"), QStringLiteral("a,")},
                      PeriodCase{QStringLiteral("a-"), QStringLiteral("a-")},
                      PeriodCase{QStringLiteral("stop!"), QStringLiteral("stop!")},
                      PeriodCase{QStringLiteral("trailing "), QStringLiteral("trailing ")},
                      PeriodCase{QStringLiteral("/"), QStringLiteral("/.")},
                      PeriodCase{QStringLiteral("Błąd bazy ż"), QStringLiteral("Błąd bazy ż.")}));

struct TitleCase {
    QString executable;
    QString title;
};

// The title is the file name up to its first period, with every character after the first in lower
// case. "ABC.Tool.exe" gives "Abc". ".hidden" gives an empty title, since nothing comes before its
// first period.
class ProgramTitleTest : public ::testing::TestWithParam<TitleCase> {};

TEST_P(ProgramTitleTest, IsTheFileNameBeforeItsFirstPeriodWithEveryCharacterAfterTheFirstInLowerCase)
{
    EXPECT_EQ(programTitle(GetParam().executable), GetParam().title);
}

INSTANTIATE_TEST_SUITE_P(
    Executables, ProgramTitleTest,
    ::testing::Values(
        // The first character is kept as it is: the installed program's title is its own name.
        TitleCase{QStringLiteral("/usr/bin/naprawa"), QStringLiteral("naprawa")},
        TitleCase{QStringLiteral("C:/Tools/ABC.Tool.exe"), QStringLiteral("Abc")},
        TitleCase{QStringLiteral("/opt/NAPRAWA"), QStringLiteral("Naprawa")},
        TitleCase{QStringLiteral("/opt/ŻUBR.bin"), QStringLiteral("Żubr")},
        TitleCase{QStringLiteral("/opt/żUBR"), QStringLiteral("żubr")},
        TitleCase{QStringLiteral("/opt/.hidden"), QString()},
        TitleCase{QStringLiteral("/opt/x"), QStringLiteral("x")}));

TEST(ErrorBox, IsACriticalBoxWithTheProgramTitleAndOneOkButton)
{
    // Both "\r\n" and a lone "\r" become "\n" in the box text. The box shows plain text, so
    // nothing in a message is read as markup.
    const auto box = MessageBox::build(nullptr, QMessageBox::Critical, QStringLiteral("naprawa"),
                                       QStringLiteral("one\r\ntwo\rthree"));
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    EXPECT_EQ(box->windowTitle(), QStringLiteral("naprawa"));
    EXPECT_EQ(box->text(), QStringLiteral("one\ntwo\nthree"));
    EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
}

// The handler runs and throws, and runHandler returns false. A single Critical box appears, with
// the program title derived from this test's own executable and the client error's text ending in
// the added period.
TEST(RunHandler, TurnsAnEscapingErrorIntoTheErrorBox)
{
    MessageBox::setRecording(true);
    bool ranOn = false;
    const bool ok = runHandler([&] {
        ranOn = true;
        throw EIBClientError(ClientError::StartParamsMissing);
    });
    const auto shown = MessageBox::takeRecorded();
    MessageBox::setRecording(false);

    EXPECT_TRUE(ranOn);
    EXPECT_FALSE(ok);
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].icon, QMessageBox::Critical);
    EXPECT_EQ(shown[0].title, programTitle(QCoreApplication::applicationFilePath()));
    EXPECT_EQ(shown[0].title, QStringLiteral("Errorboxtest"));
    EXPECT_EQ(shown[0].text, QStringLiteral("start Parameters missing or incorrect."));
}

// When the handler returns normally, runHandler returns true and no box is recorded.
TEST(RunHandler, ShowsNothingWhenTheHandlerSucceeds)
{
    MessageBox::setRecording(true);
    EXPECT_TRUE(runHandler([] {}));
    EXPECT_TRUE(MessageBox::takeRecorded().isEmpty());
    MessageBox::setRecording(false);
}

} // namespace
