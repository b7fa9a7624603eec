// The window's resident memory against an empty Qt window of its size, at
// start and after validations (goal <= 1.1x each). Each side runs in a
// process of its own (this program started again with --window or --empty),
// on the platform QT_QPA_PLATFORM names (xcb under Xvfb, or offscreen).

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include "Form1.h"
#include "TestDatabase.h"
#include "WorkerProcess.h"

namespace {

long residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

void settle()
{
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::processEvents();
        QTest::qWait(50);
    }
}

int emptyWindow(int argc, char **argv)
{
    QApplication application(argc, argv);
    QWidget window;
    window.resize(539, 425);
    window.show();
    settle();
    std::printf("%ld\n", residentKiB());
    return 0;
}

int realWindow(int argc, char **argv, const char *database, int runs)
{
    QApplication application(argc, argv);
    WorkerProcess::setExecutable(QStringLiteral(NAPRAWA_EXECUTABLE));
    TForm1 form(QCoreApplication::applicationDirPath(), nullptr, QString::fromUtf8(database));
    form.show();
    settle();
    const long atStart = residentKiB();
    for (int i = 0; i < runs; ++i) {
        form.Button1->click();
        while (form.runInProgress())
            QTest::qWait(20);
    }
    settle();
    std::printf("%ld %ld\n", atStart, residentKiB());
    return 0;
}

QString runSelf(const QStringList &arguments)
{
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), arguments);
    child.waitForFinished(600000);
    return QString::fromLocal8Bit(child.readAllStandardOutput()).trimmed();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "--empty") == 0)
        return emptyWindow(argc, argv);
    if (argc >= 4 && std::strcmp(argv[1], "--window") == 0)
        return realWindow(argc, argv, argv[2], std::atoi(argv[3]));

    QCoreApplication application(argc, argv);
    const std::filesystem::path root = testdb::makeTempDir("window-bench-");
    const std::string db = (root / "analizy.fdb").string();
    testdb::create(db, 20000);
    testdb::shutdownEngine();
    const int runs = 3;

    const long empty = runSelf({QStringLiteral("--empty")}).toLong();
    const QStringList window =
        runSelf({QStringLiteral("--window"), QString::fromStdString(db), QString::number(runs)}).split(u' ');
    std::filesystem::remove_all(root);
    if (empty <= 0 || window.size() != 2) {
        std::cerr << "a measurement failed\n";
        return 1;
    }
    const long atStart = window[0].toLong();
    const long after = window[1].toLong();
    std::printf("empty Qt window      %.1f MB\n", empty / 1024.0);
    std::printf("window at start      %.1f MB  ratio %.2f (goal <= 1.10)\n", atStart / 1024.0,
                double(atStart) / double(empty));
    std::printf("after %d validations  %.1f MB  ratio %.2f (goal <= 1.10)\n", runs, after / 1024.0,
                double(after) / double(empty));
    return 0;
}
