#include "ValidationRun.h"

#include <memory>

#include <QStringList>

#include <gtest/gtest.h>

#include "Errors.h"
#include "FakeClientLibrary.h"
#include "ServiceSetup.h"

namespace {

using Kind = FakeClientLibrary::Kind;

// The run without a window: its own log lines, in order with the calls they follow.
class ValidationRunTest : public ::testing::Test {
protected:
    ValidationRunTest()
    {
        setUpService(m_service);
        setUpService(m_config);
    }

    void run()
    {
        runValidation(m_service, m_config, QStringLiteral("/dane/analizy.gdb"), TValidateOption::ValidateFull,
                      [this](const QString &line) {
                          m_log << line;
                          m_callsAtLine.push_back(m_fake->calls().size());
                      });
    }

    std::shared_ptr<FakeClientLibrary> m_fake = std::make_shared<FakeClientLibrary>();
    ClientLibraryOverride m_installed{m_fake};
    TIBValidationService m_service;
    TIBConfigService m_config;
    QStringList m_log;
    std::vector<size_t> m_callsAtLine;
};

TEST_F(ValidationRunTest, LogsStartAfterTheAttachAndKoniecAfterTheStart)
{
    run();
    EXPECT_EQ(m_log, (QStringList{QStringLiteral("Start"), QStringLiteral("Koniec.")}));
    EXPECT_EQ(m_callsAtLine, (std::vector<size_t>{1, 2}));
    EXPECT_TRUE(m_fake->callsOf(Kind::Start).at(0).bytes.contains("/dane/analizy.gdb"));
}

TEST_F(ValidationRunTest, RefusedAttachLogsNothing)
{
    m_fake->refuse(Kind::Attach, FakeClientLibrary::refusal({"unavailable database"}));
    EXPECT_THROW(run(), EIBInterBaseError);
    EXPECT_TRUE(m_log.isEmpty());
}

TEST_F(ValidationRunTest, RefusedStartLogsOnlyStart)
{
    m_fake->refuse(Kind::Start, FakeClientLibrary::refusal({"I/O error during \"open\" operation"}));
    EXPECT_THROW(run(), EIBInterBaseError);
    EXPECT_EQ(m_log, QStringList{QStringLiteral("Start")});
}

} // namespace
