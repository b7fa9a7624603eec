#include "ServiceAction.h"

#include <chrono>
#include <thread>

#include "Errors.h"
#include "Services.h"

namespace {

using Clock = std::chrono::steady_clock;

// Short actions (the shutdown) are asked about often, so their end is seen
// within milliseconds; a long backup or restore less often: it gains nothing
// from an answer within milliseconds, and each query is a call into the
// service that is doing the work.
constexpr auto shortPoll = std::chrono::milliseconds(10);
constexpr auto longPoll = std::chrono::milliseconds(50);
constexpr auto shortActionTime = std::chrono::milliseconds(200);
constexpr auto tickInterval = std::chrono::milliseconds(250);

} // namespace

void runToEnd(TIBCustomService &service, const std::function<void()> &start,
              const std::function<void()> &tick, QString *output)
{
    service.Attach();
    try {
        start();
        const auto started = Clock::now();
        auto ticked = started;
        while (service.IsServiceRunning()) {
            std::this_thread::sleep_for(Clock::now() - started < shortActionTime ? shortPoll : longPoll);
            if (tick && Clock::now() - ticked >= tickInterval) {
                tick();
                ticked = Clock::now();
            }
        }
        if (output)
            *output = service.ReadOutputToEnd();
    } catch (...) {
        // An odd answer leaves the component attached; the next run must be able to attach.
        if (service.Active()) {
            try {
                service.Detach();
            } catch (...) {
            }
        }
        throw;
    }
    service.Detach();
}

bool metEngineLock(const EIBError &error)
{
    return error.IBErrorCode() == isc_already_opened ||
           (error.IBErrorCode() == isc_io_error && error.message().contains(QStringLiteral("\"lock\"")));
}
