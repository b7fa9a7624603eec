// The window's resident memory against an empty Qt window of its size, at
// start and after validations (goal <= 1.1x each). Each side runs in a
// process of its own (window_memory_probe), on the platform QT_QPA_PLATFORM
// names (xcb under Xvfb, or offscreen), with the same environment. An empty
// window with one label shows what any text costs. With --mappings it also
// lists where the extra memory lies, by mapping: the label against the empty
// window, the window against the label. --runs N: N validations (3).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>

#include "TestDatabase.h"

namespace {

// One measurement: the total and, when asked for, the resident KiB by mapping.
struct Resident {
    long total = -1;
    std::map<QString, long> byMapping;
};

std::vector<Resident> runProbe(const QStringList &arguments, QString *said = nullptr)
{
    QProcess child;
    child.start(QStringLiteral(NAPRAWA_PROBE), arguments);
    child.waitForFinished(600000);
    if (said)
        *said = QString::fromLocal8Bit(child.readAllStandardError());
    std::vector<Resident> measured(1);
    for (const QString &line : QString::fromLocal8Bit(child.readAllStandardOutput()).split(u'\n')) {
        if (line == QLatin1String("--")) {
            measured.emplace_back();
        } else if (measured.back().total < 0) {
            measured.back().total = line.toLong();
        } else if (const qsizetype blank = line.lastIndexOf(u' '); blank > 0) {
            measured.back().byMapping[line.left(blank)] += line.mid(blank + 1).toLong();
        }
    }
    measured.pop_back();
    return measured;
}

void printDifference(const char *title, const Resident &measured, const Resident &base)
{
    std::vector<std::pair<long, QString>> differences;
    std::map<QString, long> all = measured.byMapping;
    for (const auto &[name, kib] : base.byMapping)
        all.try_emplace(name, 0);
    for (const auto &[name, kib] : all) {
        const auto there = base.byMapping.find(name);
        const long difference = kib - (there == base.byMapping.end() ? 0 : there->second);
        if (difference != 0)
            differences.emplace_back(difference, name);
    }
    std::sort(differences.begin(), differences.end(),
              [](const auto &a, const auto &b) { return std::abs(a.first) > std::abs(b.first); });
    std::printf("%s, against the window before it (KiB, largest first):\n", title);
    for (std::size_t i = 0; i < differences.size() && i < 25; ++i)
        std::printf("  %+7ld  %s\n", differences[i].first, qPrintable(differences[i].second));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const bool mappings = QCoreApplication::arguments().contains(QStringLiteral("--mappings"));
    const std::filesystem::path root = testdb::makeTempDir("window-bench-");
    const std::string db = (root / "analizy.fdb").string();
    testdb::create(db, 20000);
    testdb::shutdownEngine();
    const QStringList arguments = QCoreApplication::arguments();
    const qsizetype runsAt = arguments.indexOf(QStringLiteral("--runs"));
    // The settings file as a Polish Windows installation writes it: code page 1250.
    QFile settings(QString::fromStdString((root / "mevix.ini").string()));
    if (!settings.open(QIODevice::WriteOnly) ||
        settings.write("; Ustawienia programu \xA3\xB9\x9Cnik\r\n[database]\r\nfile=" + QByteArray::fromStdString(db) +
                       "\r\n") <= 0) {
        std::cerr << "cannot write the settings file\n";
        return 1;
    }
    settings.close();
    const int runs = runsAt > 0 && runsAt + 1 < arguments.size() ? arguments[runsAt + 1].toInt() : 3;

    QStringList emptyArguments{QStringLiteral("empty")};
    QStringList labelArguments{QStringLiteral("label")};
    QStringList windowArguments{QStringLiteral("window"), QString::fromStdString(root.string()),
                                QString::number(runs)};
    if (mappings) {
        emptyArguments << QStringLiteral("--mappings");
        labelArguments << QStringLiteral("--mappings");
        windowArguments << QStringLiteral("--mappings");
    }
    // Sizes in pixels, as the program sets it for its window.
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    const std::vector<Resident> empty = runProbe(emptyArguments);
    const std::vector<Resident> label = runProbe(labelArguments);
    QString log;
    const std::vector<Resident> window = runProbe(windowArguments, &log);
    std::filesystem::remove_all(root);
    if (empty.size() != 1 || label.size() != 1 || window.size() != 2 || empty[0].total <= 0 ||
        label[0].total <= 0 || window[0].total <= 0 || window[1].total <= 0) {
        std::cerr << "a measurement failed\n";
        return 1;
    }
    if (log.count(QStringLiteral("Koniec.")) != runs) {
        std::cerr << "the validations did not all reach their end:\n" << log.toStdString();
        return 1;
    }
    const long atStart = window[0].total;
    const long after = window[1].total;
    std::printf("empty Qt window      %.1f MB\n", empty[0].total / 1024.0);
    // Any text brings the font machinery (fontconfig, FreeType, HarfBuzz, a face) and Qt's text code.
    std::printf("with one label       %.1f MB  ratio %.2f\n", label[0].total / 1024.0,
                double(label[0].total) / double(empty[0].total));
    std::printf("window at start      %.1f MB  ratio %.2f (goal <= 1.10)\n", atStart / 1024.0,
                double(atStart) / double(empty[0].total));
    std::printf("after %d validations  %.1f MB  ratio %.2f (goal <= 1.10)\n", runs, after / 1024.0,
                double(after) / double(empty[0].total));
    if (mappings) {
        printDifference("one label", label[0], empty[0]);
        printDifference("window at start", window[0], label[0]);
        printDifference("after the validations", window[1], label[0]);
    }
    return 0;
}
