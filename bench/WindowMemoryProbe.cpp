// One side of the window-memory benchmark, in a process of its own that
// links no more than the window does (no client library): `empty` shows an
// empty Qt window of the window's size, `label` the same with one label;
// `window DIRECTORY RUNS` starts the window as the program does, with the
// settings file of DIRECTORY, and runs RUNS validations of its database. After each settling it prints its resident memory in KiB (smaps_rollup's Rss), then, with
// --mappings, the resident KiB of each mapping ("name kib" per line).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include "Form1.h"
#include "Text.h"
#include "Translations.h"
#include "WorkerProcess.h"

namespace {

long residentKiB()
{
    QFile rollup(QStringLiteral("/proc/self/smaps_rollup"));
    if (!rollup.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : rollup.readAll().split('\n'))
        if (line.startsWith("Rss:"))
            return line.mid(4).trimmed().split(' ').first().toLong();
    return -1;
}

// Resident KiB by mapped file; anonymous mappings by kind.
std::map<std::string, long> residentByMapping()
{
    std::map<std::string, long> sizes;
    QFile smaps(QStringLiteral("/proc/self/smaps"));
    if (!smaps.open(QIODevice::ReadOnly))
        return sizes;
    std::string current;
    for (const QByteArray &line : smaps.readAll().split('\n')) {
        if (line.isEmpty())
            continue;
        // "start-end perms offset device inode [name]"; the fields below it are "Key: value".
        const bool header = line.left(line.indexOf(' ')).contains('-');
        if (header) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            current = fields.size() >= 6 ? fields.mid(5).join(' ').toStdString() : std::string("[anon]");
            continue;
        }
        if (line.startsWith("Rss:"))
            sizes[current] += line.mid(4).trimmed().split(' ').first().toLong();
    }
    return sizes;
}

void report(bool mappings)
{
    std::printf("%ld\n", residentKiB());
    if (mappings)
        for (const auto &[name, kib] : residentByMapping())
            if (kib > 0)
                std::printf("%s %ld\n", name.c_str(), kib);
    std::printf("--\n");
    std::fflush(stdout);
}

// The same for both sides: the event loop runs until the window is painted and idle.
void settle()
{
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::processEvents();
        QTest::qWait(50);
    }
}

int emptyWindow(int argc, char **argv, bool withLabel, bool mappings)
{
    QApplication application(argc, argv);
    QWidget window;
    window.resize(539, 425);
    // The least a window that shows any text has: one label.
    if (withLabel) {
        auto *label = new QLabel(QStringLiteral("Baza danych"), &window);
        label->move(24, 16);
    }
    window.show();
    settle();
    report(mappings);
    return 0;
}

// As the program's start-up does for its window.
int realWindow(int argc, char **argv, const char *settingsDir, int runs, bool mappings)
{
    QApplication application(argc, argv);
    ServerText::adoptProcessLocale();
    installQtTranslations();
    WorkerProcess::setExecutable(QStringLiteral(NAPRAWA_EXECUTABLE));
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 72, 96})
        icon.addFile(QStringLiteral(":/icons/%1.png").arg(size), QSize(size, size));
    QApplication::setWindowIcon(icon);
    TForm1 form(QString::fromUtf8(settingsDir));
    form.show();
    settle();
    report(mappings);
    for (int i = 0; i < runs; ++i) {
        form.Button1->click();
        while (form.runInProgress())
            QTest::qWait(20);
    }
    settle();
    report(mappings);
    // What the runs said, for the driver to check that they ran.
    std::fprintf(stderr, "%s", qPrintable(form.Memo1->toPlainText()));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const bool mappings = argc >= 2 && std::strcmp(argv[argc - 1], "--mappings") == 0;
    if (argc >= 2 && std::strcmp(argv[1], "empty") == 0)
        return emptyWindow(argc, argv, false, mappings);
    if (argc >= 2 && std::strcmp(argv[1], "label") == 0)
        return emptyWindow(argc, argv, true, mappings);
    if (argc >= 4 && std::strcmp(argv[1], "window") == 0)
        return realWindow(argc, argv, argv[2], std::atoi(argv[3]), mappings);
    std::fprintf(stderr, "usage: window_memory_probe empty | label | window DIRECTORY RUNS [--mappings]\n");
    return 2;
}
