/*
 * Tests how the Firebird client library is loaded at run time: the file is mapped only on request,
 * a missing or malformed file is reported with the dynamic loader's own reason and tried again on
 * a later load, a library without the services calls gives the services' error, and threads racing
 * to first use share one instance. ClientLibraryOverride installs a library for the scope of a
 * test, so services attach through it. The first test depends on nothing earlier having mapped the
 * library.
 */
#include "ClientLibrary.h"

#include <atomic>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "Errors.h"
#include "FakeClientLibrary.h"
#include "Services.h"

namespace {

bool isMapped(const char *soname)
{
    // RTLD_NOLOAD only looks up a library that is already mapped and never maps one. The extra
    // reference this takes is released straight away, so the check leaves the process as it was.
    void *handle = dlopen(soname, RTLD_LAZY | RTLD_NOLOAD);
    if (handle)
        dlclose(handle);
    return handle != nullptr;
}

// Runs first: this process does not link the client library, so only the loader can bring it in.
TEST(ClientLibraryTest, LoadsThePlatformsClientLibraryFile)
{
    ASSERT_FALSE(isMapped("libfbclient.so.2"));
    const auto library = makeFbClientLibrary(defaultClientLibraryFile());
    ASSERT_TRUE(library->load());
    EXPECT_TRUE(isMapped("libfbclient.so.2"));
    // Loading a library that is already loaded succeeds again.
    EXPECT_TRUE(library->load());

    // The resolved calls work without an engine: isc_sqlcode of an I/O error.
    const ISC_STATUS status[] = {isc_arg_gds, isc_io_error, isc_arg_end};
    // The status vector is passed to a symbol resolved from the library; no server or database is
    // involved.
    EXPECT_EQ(library->sqlcode(status), -902);
}

TEST(ClientLibraryTest, AMissingFileIsTriedAgainUntilItAppears)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("libfbclient.so.2"));
    const auto library = makeFbClientLibrary(path);
    ClientLibraryOverride installed(library);

    TIBValidationService service;
    service.setParams({QStringLiteral("user_name=SYSDBA"), QStringLiteral("password=x")});
    try {
        service.Attach();
        ADD_FAILURE() << "no error";
    } catch (const EIBClientError &e) {
        // The loader's own reason on the line below.
        EXPECT_EQ(e.message(), QStringLiteral("InterBase library %1 not found in the path. Please install "
                                              "InterBase to use this functionality\n"
                                              "%1: cannot open shared object file: No such file or directory")
                                   .arg(path));
    }
    EXPECT_FALSE(service.Active());
    // While the file is missing, each load attempt fails, and the failure is not kept as a final
    // answer.
    EXPECT_FALSE(library->load());

    // Once the file appears, the same object loads it on its next attempt.
    ASSERT_TRUE(QFile::copy(QStringLiteral(FBCLIENT_FILE), path));
    EXPECT_TRUE(library->load());
    const ISC_STATUS status[] = {isc_arg_gds, isc_io_error, isc_arg_end};
    EXPECT_EQ(library->sqlcode(status), -902);
}

TEST(ClientLibraryTest, ALibraryTheLoaderRefusesShowsTheLoadersReason)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Case {
        const char *name;
        QByteArray content;
        const char *reason;
    };
    // The first case has no ELF magic at all; the second starts with the ELF magic bytes but ends
    // after seven bytes.
    const Case cases[] = {
        {"not a library", QByteArray(4096, 'x'), "invalid ELF header"},
        {"cut short", QByteArray("\x7f" "ELF\x02\x01\x01", 7), "file too short"},
    };
    for (const Case &c : cases) {
        const QString path = dir.filePath(QStringLiteral("libfbclient.so.2"));
        // The file is removed first so that each case writes its own content from scratch.
        QFile::remove(path);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.content);
        file.close();
        const auto library = makeFbClientLibrary(path);
        ClientLibraryOverride installed(library);
        TIBValidationService service;
        service.setParams({QStringLiteral("user_name=SYSDBA"), QStringLiteral("password=x")});
        try {
            service.Attach();
            ADD_FAILURE() << c.name << ": no error";
        } catch (const EIBClientError &e) {
            EXPECT_EQ(e.number(), ClientError::LibraryNotFound) << c.name;
            const QStringList lines = e.message().split(QLatin1Char('\n'));
            // The message is the library's own line followed by exactly one line from the loader.
            ASSERT_EQ(lines.size(), 2) << c.name;
            EXPECT_EQ(lines[1], path + QStringLiteral(": ") + QString::fromLatin1(c.reason)) << c.name;
        }
    }
}

TEST(ClientLibraryTest, ALibraryWithoutTheServicesApi)
{
    // Loads fine, but is not a Firebird client library.
    const auto library = makeFbClientLibrary(QStringLiteral("libz.so.1"));
    ClientLibraryOverride installed(library);
    TIBBackupService service;
    service.setParams({QStringLiteral("user_name=SYSDBA"), QStringLiteral("password=x")});
    try {
        service.Attach();
        ADD_FAILURE() << "no error";
    } catch (const EIBClientError &e) {
        EXPECT_EQ(e.SQLCode(), 3);
        EXPECT_STREQ(e.what(),
                     "isc_service_attach is an InterBase 6 function. Please upgrade to InterBase 6 to "
                     "use this functonality");
    }
    // A failed attach leaves the service inactive.
    EXPECT_FALSE(service.Active());
}

TEST(ClientLibraryTest, ConcurrentFirstUseSharesOneLibrary)
{
    const QString serverType = QStringLiteral("IBServer");
    // Clearing this server type's entry makes the next clientLibraryFor call its first use.
    setClientLibraryFor(serverType, nullptr);
    constexpr int threads = 8;
    std::vector<std::shared_ptr<ClientLibrary>> seen(threads);
    std::vector<int> loaded(threads);
    // The threads spin until go is set, so their first calls overlap as closely as possible.
    std::atomic<bool> go = false;
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back([&, i] {
            while (!go)
                std::this_thread::yield();
            seen[i] = clientLibraryFor(serverType);
            // loaded is a vector of int rather than vector<bool>, whose elements share storage, so
            // writes to it from different threads would race.
            loaded[i] = seen[i] && seen[i]->load();
        });
    }
    go = true;
    for (auto &worker : workers)
        worker.join();
    for (int i = 0; i < threads; ++i) {
        // Every thread must receive the same shared object, and each load through it must succeed.
        EXPECT_EQ(seen[i], seen[0]);
        EXPECT_TRUE(loaded[i]);
    }
}

} // namespace
