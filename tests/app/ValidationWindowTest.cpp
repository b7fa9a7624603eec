/*
 * Drives the main window TForm1 on the embedded engine against real databases made in a temporary
 * directory: validation runs from Button1, repacks from the Statystyka1 menu item, the progress
 * panel, cancelling, a worker killed or stopped, closing during a run, and where the focus goes
 * afterwards. The fixture redirects TMPDIR and records boxes; run() clicks, waits for the end and
 * takes the recorded boxes, and the tests read the log with logLines. Derived fixtures add
 * parameters, and a global environment shuts the engine down after all tests.
 */
#include "Form1.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFileInfo>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "EngineChoice.h"
#include "ErrorBox.h"
#include "FilenameEdit.h"
#include "FlipPanel.h"
#include "MessageBox.h"
#include "RepackNames.h"
#include "RunProgressPanel.h"
#include "TestDatabase.h"

namespace {

// The window on the embedded engine, with real databases in a temporary directory.
class ValidationWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = testdb::makeTempDir("naprawa-window-");
        // The workers' temporary files (a repack's backup a recovery keeps
        // among them) go with the test's directory.
        m_oldTmp = qgetenv("TMPDIR");
        // TMPDIR points inside the test's directory; the old value, null when it was unset, is put
        // back in TearDown.
        std::filesystem::create_directory(m_dir + "/tmp");
        qputenv("TMPDIR", QByteArray::fromStdString(m_dir + "/tmp"));
        // Boxes are recorded for takeRecorded; CloseDuringARunTest turns this off where it needs
        // real boxes.
        MessageBox::setRecording(true);
        m_form = std::make_unique<TForm1>(QString::fromStdString(m_dir));
        m_form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_form.get()));
    }
    void TearDown() override
    {
        // A worker a failed test left running would hold the test's output open.
        if (m_form && m_form->runInProgress())
            ::kill(m_form->worker().processId(), SIGKILL);
        m_form.reset();
        MessageBox::setRecording(false);
        if (m_oldTmp.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", m_oldTmp);
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing.
        std::filesystem::remove_all(m_dir, ignored);
    }

    std::string path(const char *name) const { return m_dir + "/" + name; }

    void activate()
    {
        // QApplication::focusWidget only reports a widget of the active window, and the focus
        // tests compare it.
        m_form->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(m_form.get()));
    }

    // A database whose last pages are damaged, and the options that make a
    // validation find it.
    std::string damagedDatabase()
    {
        const std::string db = path("uszkodzona.gdb");
        testdb::create(db, 3000);
        // The page count is the file size over the page size; for a file of 100 pages the damage
        // call starts at page 40 with a count of 20.
        const auto pages = static_cast<int>(std::filesystem::file_size(db) / testdb::pageSize(db));
        testdb::damagePages(db, pages - 60, 20);
        // These checkbox states are the ones the validation needs; DamagedTwiceTest sets them back
        // for its mending case.
        m_form->ig->setChecked(false);
        m_form->m->setChecked(false);
        m_form->v->setChecked(true);
        m_form->f->setChecked(true);
        return db;
    }

    // Clicks the run button and waits for the run's end; returns the boxes shown.
    QList<MessageBox::Shown> run()
    {
        QTest::mouseClick(m_form->Button1, Qt::LeftButton);
        // Clicking starts the run at once, and the check fails if it did not start.
        EXPECT_TRUE(m_form->runInProgress());
        // Up to ten minutes; processEvents then lets the window finish handling the run's end
        // before the boxes are taken.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !m_form->runInProgress(); }, 600000));
        QCoreApplication::processEvents();
        return MessageBox::takeRecorded();
    }

    std::string m_dir;
    QByteArray m_oldTmp;
    std::unique_ptr<TForm1> m_form;
};

TEST_F(ValidationWindowTest, HealthyDatabaseLogsStartAndKoniecAndASecondClickWorksAgain)
{
    testdb::create(path("zdrowa.gdb"), 200);
    m_form->fned->setText(QString::fromStdString(path("zdrowa.gdb")));

    // "Start" is each run's first line; a Firebird 3 file's engine needs no line of its own.
    EXPECT_TRUE(run().isEmpty());
    // The log's first line is empty before any run; each run adds Start and, when it ends well,
    // Koniec.
    EXPECT_EQ(logLines(m_form->Memo1), (QStringList{QString(), QStringLiteral("Start"), QStringLiteral("Koniec.")}));
    EXPECT_TRUE(m_form->Button1->isEnabled());

    // The log is not cleared between runs, so the second run's lines follow the first's.
    EXPECT_TRUE(run().isEmpty());
    EXPECT_EQ(logLines(m_form->Memo1),
              (QStringList{QString(), QStringLiteral("Start"), QStringLiteral("Koniec."), QStringLiteral("Start"),
                           QStringLiteral("Koniec.")}));
    // The run leaves the 200 rows as they were.
    EXPECT_EQ(testdb::read(path("zdrowa.gdb")).rows, 200);
}

TEST_F(ValidationWindowTest, MissingFileIsRefusedBeforeStart)
{
    const QString missing = QString::fromStdString(path("brak.gdb"));
    m_form->fned->setText(missing);

    const auto shown = run();
    // Only the empty first line: a missing file is refused before Start is logged.
    EXPECT_EQ(logLines(m_form->Memo1), QStringList{QString()});
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].icon, QMessageBox::Critical);
    EXPECT_EQ(shown[0].title, QStringLiteral("Validationwindowtest"));
    // In Polish, as the repack says it, with the system's short text below.
    EXPECT_EQ(shown[0].text, QStringLiteral("Nie znaleziono pliku:\n") + missing +
                                 QStringLiteral("\nSprawdź, czy ścieżka jest poprawna oraz czy plik i jego "
                                                "katalog istnieją.\n\nThe specified file was not found."));
}

TEST_F(ValidationWindowTest, EmptyEditShowsStartParametersMissingThenAValidPathWorks)
{
    // An edit that holds only a pair of quotes counts as no path given.
    m_form->fned->setText(QStringLiteral("\"\""));
    auto shown = run();
    // This failure comes after Start, unlike the missing file's.
    EXPECT_EQ(logLines(m_form->Memo1), (QStringList{QString(), QStringLiteral("Start")}));
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].text, QStringLiteral("Nie podano pliku bazy danych.\nWpisz jego ścieżkę w polu „Baza "
                                            "danych” albo wybierz go przyciskiem na końcu tego pola.\n\n"
                                            "start Parameters missing or incorrect."));
    EXPECT_TRUE(m_form->Button1->isEnabled());

    testdb::create(path("dobra.gdb"), 10);
    // A path in quotes is accepted, so the quotes are taken off.
    m_form->fned->setText(QLatin1Char('"') + QString::fromStdString(path("dobra.gdb")) + QLatin1Char('"'));
    EXPECT_TRUE(run().isEmpty());
    EXPECT_EQ(logLines(m_form->Memo1),
              (QStringList{QString(), QStringLiteral("Start"), QStringLiteral("Start"), QStringLiteral("Koniec.")}));
}

TEST_F(ValidationWindowTest, DamagedPagesAreReportedInTheErrorBox)
{
    m_form->ig->setChecked(false);
    m_form->m->setChecked(false);
    m_form->v->setChecked(true);
    m_form->f->setChecked(true);

    // The same check on a sound copy finds nothing.
    const std::string sound = path("cala.gdb");
    testdb::create(sound, 3000);
    m_form->fned->setText(QString::fromStdString(sound));
    // The sound copy with the same options shows that the options alone raise no box.
    EXPECT_TRUE(run().isEmpty());

    const std::string db = path("uszkodzona.gdb");
    testdb::create(db, 3000);
    const auto pages = static_cast<int>(std::filesystem::file_size(db) / testdb::pageSize(db));
    testdb::damagePages(db, pages - 60, 20);
    m_form->fned->setText(QString::fromStdString(db));
    const auto shown = run();

    // The damaged run logs Start but no Koniec.; its outcome is in the box.
    EXPECT_EQ(logLines(m_form->Memo1),
              (QStringList{QString(), QStringLiteral("Start"), QStringLiteral("Koniec."), QStringLiteral("Start")}));
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].icon, QMessageBox::Critical);
    EXPECT_TRUE(shown[0].text.startsWith(QStringLiteral("Plik bazy danych jest uszkodzony:\n") +
                                         QString::fromStdString(db) + QLatin1Char('\n')))
        << shown[0].text.toStdString();
    // Firebird words the report by what it meets on the damaged pages.
    EXPECT_TRUE(shown[0].text.contains(QRegularExpression(QStringLiteral("page|validation errors"),
                                                          QRegularExpression::CaseInsensitiveOption)))
        << shown[0].text.toStdString();
    // After an error the button is enabled again for the next run.
    EXPECT_TRUE(m_form->Button1->isEnabled());
}

TEST_F(ValidationWindowTest, StatystykaStartsTheRepackRun)
{
    testdb::create(path("paczka.gdb"), 50);
    const auto before = testdb::read(path("paczka.gdb"));
    const auto sizeBefore = static_cast<std::int64_t>(std::filesystem::file_size(path("paczka.gdb")));
    m_form->fned->setText(QString::fromStdString(path("paczka.gdb")));

    m_form->Statystyka1->trigger();
    ASSERT_TRUE(m_form->runInProgress());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_form->runInProgress(); }, 600000));
    QCoreApplication::processEvents();

    EXPECT_TRUE(MessageBox::takeRecorded().isEmpty());
    // The designed lines in their order, and the word that the backup they name is gone.
    const QStringList lines = logLines(m_form->Memo1);
    // Nine lines; the fourth names the backup file, which is taken from it for the full comparison
    // below.
    ASSERT_EQ(lines.size(), 9) << lines.join(u'|').toStdString();
    const QString backup = lines[3].mid(QStringLiteral("Pakowanie do: ").size());
    EXPECT_TRUE(backup.endsWith(QStringLiteral("/paczka.fbk"))) << lines[3].toStdString();
    EXPECT_FALSE(QFileInfo::exists(backup));
    EXPECT_EQ(lines,
              (QStringList{QString(), sizeLine(sizeBefore), QStringLiteral("Tworzenie kopii bazy danych."),
                           QStringLiteral("Pakowanie do: ") + backup, QStringLiteral("Rozpakowywanie..."),
                           QStringLiteral("Usuwanie kopii"),
                           sizeLine(static_cast<std::int64_t>(std::filesystem::file_size(path("paczka.gdb")))),
                           QStringLiteral("Usunięto plik pakowania: ") + backup, QStringLiteral("Koniec.")}));
    // The repacked database holds the same contents as before.
    EXPECT_EQ(testdb::read(path("paczka.gdb")), before);
}

TEST_F(ValidationWindowTest, ARepackShowsItsStepsProgressAndTimeWhereButton2SitsThenHidesThem)
{
    // A larger database than the others, so the repack reports progress through several changes.
    testdb::create(path("duza.gdb"), 40000, 8192, 400);
    const auto before = testdb::read(path("duza.gdb"));
    m_form->fned->setText(QString::fromStdString(path("duza.gdb")));
    TRunProgressPanel *panel = m_form->progressPanel();
    // The panel takes Button2's place exactly and is hidden until a run starts.
    EXPECT_EQ(panel->geometry(), m_form->Button2->geometry());
    EXPECT_FALSE(panel->isVisible());
    QStringList steps;
    std::vector<int> percents;
    // On each change with a percent of 0 or more, records the percent and the step's name, the
    // part of the step text before the dash, adding a name only when it differs from the last one.
    QObject::connect(panel, &TRunProgressPanel::changed, panel, [&] {
        if (panel->percent() >= 0) {
            percents.push_back(panel->percent());
            const QString step = panel->stepText().section(QStringLiteral(" – "), 0, 0);
            if (steps.isEmpty() || steps.last() != step)
                steps << step;
        }
    });

    m_form->Statystyka1->trigger();
    // The panel is shown as soon as the repack is triggered.
    EXPECT_TRUE(panel->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_form->runInProgress(); }, 600000));
    QCoreApplication::processEvents();

    EXPECT_TRUE(MessageBox::takeRecorded().isEmpty());
    EXPECT_EQ(logLines(m_form->Memo1).back(), QStringLiteral("Koniec."));
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(testdb::read(path("duza.gdb")), before);
    // Steps in order, never shown as done before they ended.
    ASSERT_FALSE(steps.isEmpty());
    EXPECT_EQ(steps.first(), TRunProgressPanel::stepName(RunProgress::Step::Copy));
    EXPECT_EQ(steps.last(), TRunProgressPanel::stepName(RunProgress::Step::Restore));
    // No change showed 100 percent while a step was running; percentOf keeps it at 99 at most.
    EXPECT_LE(*std::max_element(percents.begin(), percents.end()), 99);
    EXPECT_EQ(m_form->windowTitle(), QStringLiteral("Naprawa i testowanie bazy Firebird"));
}

TEST_F(ValidationWindowTest, AWorkerKilledBySignalLeavesTheWindowUsableWithAPolishMessage)
{
    const std::string db = path("zdrowa.gdb");
    testdb::create(db, 200);
    m_form->fned->setText(QString::fromStdString(db));

    {
        // Caught before it could end the run on its own.
        SelfStoppingWorker stopping(QString::fromStdString(m_dir));
        ASSERT_TRUE(stopping.ok());
        QTest::mouseClick(m_form->Button1, Qt::LeftButton);
    }
    ASSERT_TRUE(m_form->runInProgress());
    const pid_t worker = m_form->worker().processId();
    // 'T' is the stopped state /proc reports; the worker is held there so that the kill below
    // lands in the middle of the run.
    ASSERT_TRUE(QTest::qWaitFor([&] { return processState(worker) == 'T'; }, 10000));
    // What an engine that crashes on the file does to its process.
    ASSERT_EQ(::kill(worker, SIGKILL), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_form->runInProgress(); }, 60000));
    QCoreApplication::processEvents();
    auto shown = MessageBox::takeRecorded();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].icon, QMessageBox::Critical);
    EXPECT_TRUE(shown[0].text.startsWith(QStringLiteral("Firebird przerwał pracę na pliku ") +
                                         QString::fromStdString(db)))
        << shown[0].text.toStdString();
    EXPECT_TRUE(shown[0].text.contains(QStringLiteral("prawdopodobnie poważnie uszkodzony")));
    // The box names the signal, 9 for SIGKILL.
    EXPECT_TRUE(shown[0].text.contains(QStringLiteral("sygnał 9"))) << shown[0].text.toStdString();
    EXPECT_TRUE(m_form->Button1->isEnabled());

    // The next run of the same window goes through.
    EXPECT_TRUE(run().isEmpty());
    EXPECT_EQ(logLines(m_form->Memo1).last(), QStringLiteral("Koniec."));
    // The interrupted run did not change the rows.
    EXPECT_EQ(testdb::read(db).rows, 200);
}

struct OptionsCase {
    const char *name;
    bool mend; // the window's initial options; else a full validation
};

class DamagedTwiceTest : public ValidationWindowTest, public ::testing::WithParamInterface<OptionsCase> {};

// Each run's engine is gone with its worker: nothing of the first run keeps the file open.
TEST_P(DamagedTwiceTest, ASecondRunOnADamagedFileInTheSameWindowGetsTheSameAnswer)
{
    const std::string db = damagedDatabase();
    // The mend case puts the checkboxes back to the window's initial states, the ones
    // FocusAfterARunTest checks after a run.
    if (GetParam().mend) {
        m_form->ig->setChecked(true);
        m_form->m->setChecked(true);
        m_form->v->setChecked(false);
        m_form->f->setChecked(false);
    }
    m_form->fned->setText(QString::fromStdString(db));
    // Two runs in a row, and each must show exactly one box.
    const auto first = run();
    const auto second = run();
    ASSERT_EQ(first.size(), 1);
    ASSERT_EQ(second.size(), 1);
    EXPECT_TRUE(first[0].text.startsWith(QStringLiteral("Plik bazy danych jest uszkodzony:\n")))
        << first[0].text.toStdString();
    if (GetParam().mend) {
        // Mending changed the file: the second run reports what is left, not a file in use.
        EXPECT_TRUE(second[0].text.startsWith(QStringLiteral("Sprawdzanie znalazło błędy w pliku bazy danych:\n") +
                                              QString::fromStdString(db)))
            << second[0].text.toStdString();
    } else {
        // Without mending nothing changed between the runs, so the box is word for word the same.
        EXPECT_EQ(second[0].text, first[0].text);
    }
}

INSTANTIATE_TEST_SUITE_P(Options, DamagedTwiceTest,
                         ::testing::Values(OptionsCase{"FullValidation", false}, OptionsCase{"Mend", true}),
                         [](const auto &param) { return std::string(param.param.name); });

struct CancelStepCase {
    const char *name;
    RunProgress::Step step;
    bool finishes; // past the delete: the repack goes on to its end
};

class CancelARepackTest : public ValidationWindowTest, public ::testing::WithParamInterface<CancelStepCase> {};

TEST_P(CancelARepackTest, StopsAtTheNextSafePointOrPastTheDeleteFinishesAndThePanelSaysWhich)
{
    const std::string db = path("duza.gdb");
    testdb::create(db, 40000, 8192, 400);
    const auto before = testdb::read(db);
    m_form->fned->setText(QString::fromStdString(db));
    TRunProgressPanel *panel = m_form->progressPanel();
    QString said;
    // Clicks Cancel the first time the chosen step is shown with a percent, and keeps the panel's
    // stopping text at that moment; once said is set it never clicks again.
    QObject::connect(panel, &TRunProgressPanel::changed, panel, [&] {
        if (said.isEmpty() && panel->percent() >= 0 &&
            panel->stepText().startsWith(TRunProgressPanel::stepName(GetParam().step))) {
            QTest::mouseClick(panel->cancelButton(), Qt::LeftButton);
            said = panel->stoppingText();
        }
    });

    m_form->Statystyka1->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_form->runInProgress(); }, 600000));
    QCoreApplication::processEvents();

    // An empty said means the step never came up, and the case would prove nothing.
    ASSERT_FALSE(said.isEmpty()) << "the step was never shown";
    const auto shown = MessageBox::takeRecorded();
    const QStringList lines = logLines(m_form->Memo1);
    // Cancelled during Restore, the repack goes on to its end with no box; during Copy or Backup
    // it stops and says so in an information box.
    if (GetParam().finishes) {
        EXPECT_EQ(said, QStringLiteral("Kończenie…"));
        EXPECT_TRUE(shown.isEmpty());
        EXPECT_EQ(lines.last(), QStringLiteral("Koniec."));
    } else {
        EXPECT_EQ(said, QStringLiteral("Zatrzymywanie…"));
        ASSERT_EQ(shown.size(), 1);
        EXPECT_TRUE(shown[0].text.startsWith(QStringLiteral("Przepakowanie przerwano na żądanie.")))
            << shown[0].text.toStdString();
        // Asked for, and nothing went wrong: not an error.
        EXPECT_EQ(shown[0].icon, QMessageBox::Information);
    }
    // Either way the data are as before, and neither .kopia nor .naprawa is left beside the
    // database.
    EXPECT_EQ(testdb::read(db), before);
    EXPECT_FALSE(std::filesystem::exists(db + ".kopia"));
    EXPECT_FALSE(std::filesystem::exists(db + ".naprawa"));
}

INSTANTIATE_TEST_SUITE_P(Steps, CancelARepackTest,
                         ::testing::Values(CancelStepCase{"Copy", RunProgress::Step::Copy, false},
                                           CancelStepCase{"Backup", RunProgress::Step::Backup, false},
                                           CancelStepCase{"Restore", RunProgress::Step::Restore, true}),
                         [](const auto &param) { return std::string(param.param.name); });

// The window's process goes (a lost display): its worker, in a session of its
// own, carries the repack to its end.
TEST_F(ValidationWindowTest, ARepackOutlivesItsWindow)
{
    const std::string db = path("duza.gdb");
    testdb::create(db, 40000, 8192, 400);
    const auto before = testdb::read(db);
    m_form->fned->setText(QString::fromStdString(db));
    // Set from the panel's handler the first time the Backup step shows a percent, to the worker's
    // process id at that point.
    pid_t worker = -1;
    TRunProgressPanel *panel = m_form->progressPanel();
    QObject::connect(panel, &TRunProgressPanel::changed, panel, [&] {
        if (worker < 0 && panel->percent() >= 0 &&
            panel->stepText().startsWith(TRunProgressPanel::stepName(RunProgress::Step::Backup)))
            worker = m_form->worker().processId();
    });
    m_form->Statystyka1->trigger();
    // Also stops waiting if the run ends first, so the next assertion fails at once rather than
    // after ten minutes.
    ASSERT_TRUE(QTest::qWaitFor([&] { return worker > 0 || !m_form->runInProgress(); }, 600000));
    ASSERT_GT(worker, 0);

    // The window goes without a word to its worker, and its session hangs up.
    m_form.reset();
    ::kill(worker, SIGHUP);
    int status = 0;
    // waitpid can collect the worker because this process started it; WNOHANG lets the wait poll
    // with the event loop running.
    ASSERT_TRUE(QTest::qWaitFor([&] { return ::waitpid(worker, &status, WNOHANG) == worker; }, 600000));
    // The worker ended on its own with status 0, not by the hang-up signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(testdb::read(db), before);
    EXPECT_FALSE(std::filesystem::exists(db + ".kopia"));
    EXPECT_FALSE(std::filesystem::exists(db + ".naprawa"));
}

struct FocusCase {
    const char *name;
    bool panelOpen;
    // The user puts the focus into the log while the run is in progress.
    bool focusMovedDuringTheRun;
    // Typed after the run: it must neither replace the path nor flip an option.
    Qt::Key key;
};

class FocusAfterARunTest : public ValidationWindowTest, public ::testing::WithParamInterface<FocusCase> {};

TEST_P(FocusAfterARunTest, GoesBackToTheRunButtonUnlessTheUserMovedIt)
{
    activate();
    const QString db = QString::fromStdString(path("zdrowa.gdb"));
    testdb::create(db.toStdString(), 20);
    m_form->fned->setText(db);
    // A click at (200, 9) on the flip panel opens it, as the next line checks.
    if (GetParam().panelOpen)
        QTest::mouseClick(m_form->NxFlipPanel1, Qt::LeftButton, {}, QPoint(200, 9));
    ASSERT_EQ(m_form->NxFlipPanel1->expanded(), GetParam().panelOpen);

    // The focus starts on the run button, as after a user's click.
    m_form->Button1->setFocus(Qt::MouseFocusReason);
    QTest::mouseClick(m_form->Button1, Qt::LeftButton);
    ASSERT_TRUE(m_form->runInProgress());
    // The disabled button cannot keep it.
    EXPECT_NE(QApplication::focusWidget(), m_form->Button1);
    if (GetParam().focusMovedDuringTheRun)
        m_form->Memo1->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_form->runInProgress(); }, 600000));
    QCoreApplication::processEvents();

    // The static_casts give both pointers one type for the conditional.
    QWidget *const expected = GetParam().focusMovedDuringTheRun ? static_cast<QWidget *>(m_form->Memo1)
                                                                : static_cast<QWidget *>(m_form->Button1);
    EXPECT_EQ(QApplication::focusWidget(), expected);
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    // Q or Space goes to whatever has the focus; on the run button Space starts another run, which
    // the wait below lets end.
    QTest::keyClick(QApplication::focusWidget(), GetParam().key);
    // Space on the run button runs again.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_form->runInProgress(); }, 600000));
    QCoreApplication::processEvents();

    EXPECT_EQ(m_form->fned->text(), db);
    EXPECT_EQ(m_form->fned->selectedText(), QString());
    // The window's initial checkbox states, which neither the run nor the key may change.
    const std::pair<QCheckBox *, bool> boxes[] = {{m_form->c, false}, {m_form->ig, true}, {m_form->m, true},
                                                  {m_form->v, false}, {m_form->f, false}, {m_form->l, false}};
    for (const auto &[box, checked] : boxes)
        EXPECT_EQ(box->isChecked(), checked) << box->objectName().toStdString();
    EXPECT_TRUE(MessageBox::takeRecorded().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Panel, FocusAfterARunTest,
    ::testing::Values(FocusCase{"Collapsed", false, false, Qt::Key_Q}, FocusCase{"Open", true, false, Qt::Key_Space},
                      FocusCase{"CollapsedFocusMovedToTheLog", false, true, Qt::Key_Q},
                      FocusCase{"OpenFocusMovedToTheLog", true, true, Qt::Key_Space}),
    [](const auto &param) { return std::string(param.param.name); });

// This process's standard error, caught in a file while the capture lives.
class StandardErrorCapture final {
public:
    // Output already buffered in stderr is flushed to the real stream before descriptor 2 is
    // pointed at a temporary file; the original descriptor 2 is kept in m_saved.
    StandardErrorCapture()
        : m_file(std::tmpfile())
    {
        std::fflush(stderr);
        m_saved = ::dup(2);
        ::dup2(::fileno(m_file), 2);
    }
    // Flushes what is pending into the file, puts the saved descriptor back on 2 and closes the
    // tmpfile, which is removed on close.
    ~StandardErrorCapture()
    {
        std::fflush(stderr);
        ::dup2(m_saved, 2);
        ::close(m_saved);
        std::fclose(m_file);
    }
    // Not copyable: two copies would restore and close the same descriptors twice.
    StandardErrorCapture(const StandardErrorCapture &) = delete;
    StandardErrorCapture &operator=(const StandardErrorCapture &) = delete;

    QString text() const
    {
        std::fflush(stderr);
        QByteArray bytes;
        char buffer[4096];
        // pread reads from offset 0 without moving the file offset shared with descriptor 2, so
        // output written after text() still goes at the end.
        for (off_t at = 0;;) {
            const ssize_t got = ::pread(::fileno(m_file), buffer, sizeof buffer, at);
            // Stops at the end of the file or on a read error.
            if (got <= 0)
                break;
            bytes.append(buffer, got);
            at += got;
        }
        return QString::fromLocal8Bit(bytes);
    }

private:
    std::FILE *m_file;
    int m_saved = -1;
};

struct CloseCase {
    const char *name;
    bool repack;     // else a validation of a damaged file
    bool unattended; // a termination signal: nobody at the screen
};

class CloseDuringARunTest : public ValidationWindowTest, public ::testing::WithParamInterface<CloseCase> {
protected:
    void requestClose()
    {
        if (GetParam().unattended)
            m_form->closeUnattended();
        else
            m_form->close();
    }
};

// The close waits for the run; the run's outcome is told before the window
// goes: in a box that the window outlives, or, with nobody to answer one, on
// standard error and in the log.
TEST_P(CloseDuringARunTest, TellsTheRunsOutcomeBeforeTheWindowCloses)
{
    std::string db;
    QString expected;
    std::optional<testdb::Contents> before;
    if (GetParam().repack) {
        db = path("analizy.gdb");
        testdb::create(db, 20000);
        before = testdb::read(db);
        // The worker is killed after the database file was deleted; the
        // recovery that follows names the safety copy it put back.
        expected = QString::fromStdString(db) + QStringLiteral(".kopia");

    } else {
        db = damagedDatabase();
        expected = QStringLiteral("Plik bazy danych jest uszkodzony:\n") + QString::fromStdString(db);
    }
    m_form->fned->setText(QString::fromStdString(db));

    // An unattended run writes its outcome to standard error, caught here; with a user, recording
    // is turned off so that a real box comes up and the timer below answers it.
    std::optional<StandardErrorCapture> standardError;
    if (GetParam().unattended)
        standardError.emplace();
    else
        MessageBox::setRecording(false);
    // A real box: what it says, and whether the window was still there under it.
    QStringList boxes;
    bool windowUnderTheBox = false;
    QTimer answer;
    // Every 20 ms a modal box is read, the window's visibility under it noted, and the box
    // answered with Ok.
    QObject::connect(&answer, &QTimer::timeout, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            boxes << box->text();
            windowUnderTheBox = m_form->isVisible();
            box->button(QMessageBox::Ok)->click();
        }
    });
    answer.start(20);

    bool killed = false;
    if (GetParam().repack) {
        // Past the last point where the repack could stop with the database as it was.
        QObject::connect(m_form->Memo1, &QPlainTextEdit::textChanged, m_form.get(), [&] {
            // On the first log change after Rozpakowywanie... is logged, while the window is up
            // and the run is going, the close is asked for and the worker killed; killed keeps
            // this to once.
            if (m_form->isVisible() && m_form->runInProgress() && !killed &&
                logLines(m_form->Memo1).contains(QStringLiteral("Rozpakowywanie..."))) {
                killed = true;
                requestClose();
                ::kill(m_form->worker().processId(), SIGKILL);
            }
        });
        m_form->Statystyka1->trigger();
    } else {
        QTest::mouseClick(m_form->Button1, Qt::LeftButton);
        // The close is asked for right after the validation started, while it runs.
        requestClose();
    }
    EXPECT_TRUE(m_form->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_form->isVisible(); }, 600000));
    // The window went only once the run was over.
    EXPECT_FALSE(m_form->runInProgress());
    answer.stop();
    // Recording goes back on as SetUp left it, before TearDown turns it off.
    MessageBox::setRecording(true);

    const QStringList lines = logLines(m_form->Memo1);
    if (GetParam().unattended) {
        EXPECT_EQ(boxes, QStringList());
        EXPECT_TRUE(MessageBox::takeRecorded().isEmpty());
        const QString said = standardError->text();
        // The message on standard error carries the program's title and a colon, then the outcome.
        EXPECT_TRUE(said.contains(programTitle(QCoreApplication::applicationFilePath()) + QStringLiteral(": ")))
            << said.toStdString();
        EXPECT_TRUE(said.contains(expected)) << said.toStdString();
        EXPECT_TRUE(lines.join(QLatin1Char('\n')).contains(expected)) << lines.join(u'|').toStdString();
    } else {
        // A killed repack: what happened to the engine, then what the recovery did.
        ASSERT_EQ(boxes.size(), GetParam().repack ? 2 : 1);
        if (GetParam().repack) {
            EXPECT_TRUE(boxes[0].startsWith(QStringLiteral("Firebird przerwał pracę na pliku ")))
                << boxes[0].toStdString();
        }
        // The last box's zero-width spaces are removed before the path is matched.
        EXPECT_TRUE(boxes.last().remove(QChar(0x200B)).contains(expected)) << boxes.last().toStdString();
        EXPECT_TRUE(windowUnderTheBox);
    }
    // Only the repack case read the data beforehand; its recovery must have restored them from the
    // safety copy.
    if (before) {
        EXPECT_TRUE(lines.contains(QStringLiteral("Przywrócono bazę z kopii bezpieczeństwa.")))
            << lines.join(u'|').toStdString();
        EXPECT_EQ(testdb::read(db), *before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, CloseDuringARunTest,
    ::testing::Values(CloseCase{"DamagedValidationByUser", false, false},
                      CloseCase{"DamagedValidationBySignal", false, true},
                      CloseCase{"KilledRepackByUser", true, false},
                      CloseCase{"KilledRepackBySignal", true, true}),
    [](const auto &param) { return std::string(param.param.name); });

TEST(RunProgressPanelTest, PercentIsTheStepsShareAndStaysBelowFullUntilTheStepEnds)
{
    using Step = RunProgress::Step;
    // percentOf gives the second value's share of the third in percent: 500 of 1000 is 50.
    EXPECT_EQ(TRunProgressPanel::percentOf({Step::Copy, 0, 1000}), 0);
    EXPECT_EQ(TRunProgressPanel::percentOf({Step::Copy, 500, 1000}), 50);
    // A finished count still shows 99 until the step itself ends, and 1500 of 1000 is held at 99
    // as well.
    EXPECT_EQ(TRunProgressPanel::percentOf({Step::Copy, 1000, 1000}), 99);
    // A restore with smaller pages may outgrow the original.
    EXPECT_EQ(TRunProgressPanel::percentOf({Step::Restore, 1500, 1000}), 99);
    // A total of 0 gives 0 instead of a division by zero.
    EXPECT_EQ(TRunProgressPanel::percentOf({Step::Backup, 10, 0}), 0);
}

// Shuts the embedded engine down once, after every test in this program.
class EngineShutdown : public ::testing::Environment {
public:
    void TearDown() override { testdb::shutdownEngine(); }
};
const auto *const engineShutdown = ::testing::AddGlobalTestEnvironment(new EngineShutdown);

} // namespace
