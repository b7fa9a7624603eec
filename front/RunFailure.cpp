#include "RunFailure.h"

#include <ibase.h>

#include "Errors.h"
#include "InOutError.h"

RunFailure runFailureOf(const std::exception_ptr &failure, const QString &databasePath,
                        const MessageContext &context)
{
    RunFailure result;
    bool repack = false;
    result.text = userMessage(failure, databasePath, context);
    try {
        std::rethrow_exception(failure);
    } catch (const ERepackError &e) {
        repack = true;
        result.outcome = e.outcome();
        result.cause = e.cause();
        result.stopped = e.stopped();
    } catch (const EInOutError &e) {
        // The database could not be measured: nothing was touched.
        result.outcome = RepackOutcome::Refused;
        result.cause = e.message();
    } catch (const EIBClientError &e) {
        // The library not loaded, a request that could not be made.
        result.outcome = RepackOutcome::Refused;
        result.cause = e.message();
    } catch (const EIBInterBaseError &e) {
        result.cause = e.message();
        if (e.hasCode(isc_login) || e.hasCode(isc_login_error))
            result.outcome = RepackOutcome::NeedsUser;
    } catch (const EDatabaseError &e) {
        result.cause = e.message();
    } catch (const std::exception &e) {
        result.cause = QString::fromUtf8(e.what());
    } catch (...) {
    }
    // No such file, a database in use, a path too long.
    if (!repack && refusedBeforeTouching(failure, databasePath))
        result.outcome = RepackOutcome::Refused;
    return result;
}
