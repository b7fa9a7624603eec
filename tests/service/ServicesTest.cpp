#include <memory>

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

#include "Credentials.h"
#include "Errors.h"
#include "FakeClientLibrary.h"
#include "Services.h"

namespace {

using Kind = FakeClientLibrary::Kind;

class ServicesTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeClientLibrary> fake = std::make_shared<FakeClientLibrary>();
    ClientLibraryOverride installed{fake};
};

QByteArray attachBuffer(const QByteArray &password)
{
    return QByteArray::fromHex("0202") + "\x1C\x06" "SYSDBA" + '\x1D' + char(password.size()) + password;
}

TEST_F(ServicesTest, AttachSendsServiceNameAndParameterBufferAgainOnReattach)
{
    qputenv("ISC_USER", "SYSDBA");
    qputenv("ISC_PASSWORD", "tajne-haslo");
    TIBValidationService service;
    service.setParams(serviceParamsFromEnvironment());
    service.setLoginPrompt(false);

    service.Attach();
    service.Detach();
    service.Attach();

    const auto attaches = fake->callsOf(Kind::Attach);
    ASSERT_EQ(attaches.size(), 2u);
    for (const auto &call : attaches) {
        EXPECT_EQ(call.serviceName, QByteArray("service_mgr"));
        EXPECT_EQ(call.serviceName.size(), 11);
        EXPECT_EQ(call.bytes, attachBuffer("tajne-haslo"));
    }
    EXPECT_NE(attaches[0].handle, attaches[1].handle);
    qunsetenv("ISC_USER");
    qunsetenv("ISC_PASSWORD");
}

} // namespace
