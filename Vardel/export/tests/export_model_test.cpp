// The window's export model: requests from selections, conflicts, the run with its progress and the
// end in a report or a status message, the recipe in the settings file.
#include "Vardel/export/export_model.h"

#include "Vardel/export/tests/export_test_disks.h"
#include "Vardel/export/tests/export_test_files.h"
#include "Vardel/app/app_settings.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>

using namespace vardel;
using namespace vardel::test;
namespace fs = std::filesystem;

namespace {
namespace export_model_test {

// A window of plain records: the model reads only these values of the selection and the library.
struct Window {
    // Given to each record made by add() and also returned as the active project, so those records
    // count as belonging to the open project.
    QUuid project = QUuid::createUuid();
    fs::path folder;
    std::vector<ExportCandidate> records;
    // May leave out records that the window knows; add() with inOrder set to false makes such a
    // record.
    std::vector<QUuid> order;
    QSet<QUuid> targets;
    std::vector<QString> statuses;

    // The callbacks hold a pointer to this window and read its fields when called, so a test can
    // change targets or order after setWindow(). The window must therefore outlive the model's use
    // of them and must not be moved or copied in between.
    ExportWindowLink link() {
        ExportWindowLink l;
        l.hasSelection = [this] { return !targets.isEmpty(); };
        l.actionTargetIDs = [this] { return targets; };
        l.lookup = [this](const QUuid& id) -> std::optional<ExportCandidate> {
            for (const auto& r : records)
                if (r.id == id) return r;
            return std::nullopt;
        };
        // Answers in the order of records and silently drops unknown IDs, so the order of a
        // request's items has to come from the model.
        l.fetch = [this](const std::vector<QUuid>& ids) {
            std::vector<ExportCandidate> out;
            for (const auto& r : records)
                if (std::find(ids.begin(), ids.end(), r.id) != ids.end()) out.push_back(r);
            return out;
        };
        l.displayOrder = [this] { return order; };
        l.activeProjectID = [this] { return std::optional<QUuid>(project); };
        l.projectFolder = [this] { return std::optional<fs::path>(folder); };
        l.showStatus = [this](const QString& s) { statuses.push_back(s); };
        return l;
    }
    // Adds a record only and writes no file; image() or writeAll() does that with the same
    // relative path. A type of nullopt stands for a plain image in these tests.
    QUuid add(const std::string& path, std::optional<std::string> type = std::nullopt, bool inOrder = true) {
        ExportCandidate c{QUuid::createUuid(), path, std::move(type), project, true};
        records.push_back(c);
        if (inOrder) order.push_back(c.id);
        return c.id;
    }
};

// The model's steps arrive through this thread's event loop, so a wait has to keep turning it.
// After at most about 60 seconds it gives up, and done() is asked once more so that the result
// reflects the last round of events.
bool waitFor(const std::function<bool()>& done) {
    QDeadlineTimer deadline(60000);
    while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

class ExportModelTest : public ::testing::Test {
protected:
    // Members are destroyed from the last to the first: the model goes before the window and the
    // settings it was given, and the directory with the files goes last. Keep this order when
    // adding a field.
    QTemporaryDir dir;
    std::unique_ptr<AppSettings> settings;
    Window window;
    std::unique_ptr<ExportModel> model;
    fs::path root() const { return fs::path(dir.path().toStdString()); }

    void SetUp() override {
        // The settings file lies in the test's own temporary directory, so every test starts
        // without a stored recipe.
        settings = std::make_unique<AppSettings>(root() / "settings.json");
        window.folder = root() / "project";
        fs::create_directories(window.folder);
        model = std::make_unique<ExportModel>(*settings, 2);
        model->setWindow(window.link());
    }
    // Writes a real PNG into the project folder. The tests that must catch a run midway pass
    // larger sizes, so that each copy takes longer.
    void image(const std::string& name, int w = 40, int h = 30) { writeAll(window.folder / name, save(halves(w, h), ".png")); }
};

TEST_F(ExportModelTest, RequestsFromSelections) {
    // No image is written in this test: a request is built from the records alone.
    const QUuid a = window.add("a.png"), b = window.add("b.png"), c = window.add("c.png");
    const QUuid v = window.add("clip.mp4", "video"), w = window.add("talk.mp4", "video");
    // z.png is added before y.png, so the order of adding and the order by path disagree, and the
    // check on early below can only pass through sorting.
    const QUuid late = window.add("late/z.png", std::nullopt, false), early = window.add("late/y.png", std::nullopt, false);
    // A QSet has no order of its own. Of its four IDs, three images become items and the video
    // raises skippedCount to 1.
    window.targets = {c, a, b, v};
    model->exportSelection();
    ASSERT_TRUE(model->request());
    ASSERT_EQ(model->request()->items.size(), 3u);
    EXPECT_EQ(model->request()->items[0].id, a);
    EXPECT_EQ(model->request()->items[2].id, c) << "display order, not selection order";
    EXPECT_EQ(model->request()->items[0].source, window.folder / "a.png");
    EXPECT_EQ(model->request()->skippedCount, 1);

    // Without this the earlier request would still be there, and the check that a single video
    // opens nothing would fail.
    model->clearRequest();
    model->exportSelection(QSet<QUuid>{v});
    EXPECT_FALSE(model->request()) << "one video opens nothing";
    // Two videos do open a request, unlike one: it has no items and a skippedCount of 2.
    model->exportSelection(QSet<QUuid>{v, w});
    ASSERT_TRUE(model->request());
    EXPECT_TRUE(model->request()->items.empty());
    EXPECT_EQ(model->request()->skippedCount, 2);

    // The image a has a place in the display order and comes first; the other two follow as
    // late/y.png and late/z.png.
    model->exportSelection(QSet<QUuid>{late, early, a});
    ASSERT_EQ(model->request()->items.size(), 3u);
    EXPECT_EQ(model->request()->items[1].id, early) << "outside the display order: after it, by path";

    // Another project's media and paths that lead out of the folder are left out without a count.
    ExportCandidate foreign{QUuid::createUuid(), "f.png", std::nullopt, QUuid::createUuid(), true};
    // The project is the right one here, so only the path can rule this record out: two steps up
    // from the project folder end outside it.
    ExportCandidate escaping{QUuid::createUuid(), "../../etc/passwd", std::nullopt, window.project, true};
    window.records.push_back(foreign);
    window.records.push_back(escaping);
    // Three IDs go in and one item comes out, yet skippedCount stays 0, whereas a video would have
    // been counted.
    model->exportSelection(QSet<QUuid>{foreign.id, escaping.id, a});
    ASSERT_EQ(model->request()->items.size(), 1u);
    EXPECT_EQ(model->request()->skippedCount, 0);
}

TEST_F(ExportModelTest, CommandGates) {
    const QUuid a = window.add("a.png"), v = window.add("clip.mp4", "video");
    EXPECT_FALSE(model->canExportSelection());
    window.targets = {a};
    EXPECT_TRUE(model->canExportSelection());
    window.targets = {v};
    EXPECT_FALSE(model->canExportSelection());
    window.targets = {v, a};
    EXPECT_TRUE(model->canExportSelection());
    // records[1] is the video, as it was added second. The same record passes or fails here by the
    // second argument alone.
    EXPECT_TRUE(ExportModel::isExportable(window.records[1], true));
    EXPECT_FALSE(ExportModel::isExportable(window.records[1], false));
    // The targets still hold an image, so the refusal that follows comes from the missing window
    // and not from an empty selection.
    model->clearWindow();
    EXPECT_FALSE(model->canExportSelection());
}

TEST_F(ExportModelTest, Texts) {
    EXPECT_EQ(ExportModel::summary(12, "Exports"), "Exported 12 items to “Exports”");
    EXPECT_EQ(ExportModel::summary(1, "Exports"), "Exported 1 item to “Exports”");
    EXPECT_EQ(ExportModel::summary(0, "Exports"), "Exported 0 items to “Exports”");
    EXPECT_EQ(ExportModel::folderPanelMessage(1), "Choose a folder for the copy.");
    EXPECT_EQ(ExportModel::folderPanelMessage(12), "Choose a folder for the 12 copies.");

    // The names in originals are always among those in taken in the rows below; replace is the
    // expected answer of conflictOffersReplace().
    struct Case {
        std::vector<QString> taken, originals;
        QString title, message;
        bool replace;
    };
    const QString keep = "Keep Both adds a number to the new copies' names.";
    // The outcome depends on how many taken names are originals. With none, Replace is offered for
    // all; with all of them, it is not offered; with 2 of 3, it is offered for the one remaining
    // file and the message says so.
    const Case cases[] = {
        {{"a.png"}, {}, "“a.png” already exists in “Exports”.", keep + " Replace overwrites the files in the folder.", true},
        {{"a.png", "b.png", "c.png"}, {}, "3 files with these names already exist in “Exports”.",
         keep + " Replace overwrites the files in the folder.", true},
        {{"a.png"}, {"a.png"}, "“a.png” already exists in “Exports”.",
         "This is the original image, which an export never replaces. " + keep, false},
        {{"a.png", "b.png", "c.png"}, {"a.png", "b.png", "c.png"}, "3 files with these names already exist in “Exports”.",
         "These are the original images, which an export never replaces. " + keep, false},
        {{"a.png", "b.png", "c.png"}, {"a.png", "b.png"}, "3 files with these names already exist in “Exports”.",
         "2 of them are the original images, which an export never replaces. " + keep +
             " Replace overwrites only the other files; the originals' copies still get a number.",
         true},
    };
    for (const auto& c : cases) {
        ExportConflict conflict;
        // Only the last part of the path appears in the title, as “Exports”. The folder need not
        // exist, since these functions only build text.
        conflict.folder = "/home/u/Exports";
        conflict.takenNames = c.taken;
        conflict.originalNames = c.originals;
        EXPECT_EQ(ExportModel::conflictTitle(conflict), c.title);
        EXPECT_EQ(ExportModel::conflictMessage(conflict), c.message);
        EXPECT_EQ(ExportModel::conflictOffersReplace(conflict), c.replace);
    }
}

TEST_F(ExportModelTest, TheRecipeIsStoredAsJsonData) {
    EXPECT_EQ(model->loadRecipe(), ExportRecipe{});
    ExportRecipe r;
    r.format = ExportFormat::jpeg;
    r.size = ExportSize::longestEdge(1024);
    model->saveRecipe(r);
    EXPECT_EQ(model->loadRecipe(), r);
    EXPECT_TRUE(settings->dataValue(exportRecipeKey).has_value());
    // An infinite quality has no JSON form, so there is nothing to store. Saving then removes the
    // recipe stored above instead of leaving the older one in place.
    r.quality = std::numeric_limits<double>::infinity();
    model->saveRecipe(r);
    EXPECT_FALSE(settings->contains(exportRecipeKey));
    // Bytes that cannot be read as a recipe count as no recipe, and loading falls back to the
    // defaults.
    settings->setValue(exportRecipeKey, QByteArray("[not an object]"));
    EXPECT_EQ(model->loadRecipe(), ExportRecipe{});
}

TEST_F(ExportModelTest, AnExportWithoutConflictsEndsWithAStatusMessage) {
    image("a.png");
    image("b.png");
    window.add("a.png");
    window.add("b.png");
    const fs::path out = root() / "Exports";
    fs::create_directories(out);
    int asked = 0;
    // Stands in for the folder panel. The choice is passed to done, here straight away within the
    // call, and the export goes on from there.
    model->chooseFolder = [&](int count, ExportModel::FolderAnswer done) {
        ++asked;
        EXPECT_EQ(count, 2);
        done(out);
    };
    window.targets = {window.records[0].id, window.records[1].id};
    model->exportSelection();
    ExportRecipe r;
    r.format = ExportFormat::jpeg;
    // Confirming takes the request away at once, before the folder is known.
    model->exportItems(model->request()->items, r);
    EXPECT_FALSE(model->request());
    EXPECT_EQ(asked, 0) << "the folder is asked for on the next turn of the event loop";
    ASSERT_TRUE(waitFor([&] { return model->progress().has_value(); }));
    EXPECT_FALSE(model->canExportSelection()) << "one export at a time";
    model->exportSelection();
    EXPECT_FALSE(model->request()) << "a second export is refused while one runs";
    // Progress is empty before a run and again after it, which is why the test first waits for it
    // to appear and only then for it to go.
    ASSERT_TRUE(waitFor([&] { return !model->progress(); }));
    EXPECT_FALSE(model->report());
    // Comparing the whole list also shows that the message came exactly once.
    EXPECT_EQ(window.statuses, std::vector<QString>{"Exported 2 items to “Exports”"});
    // The copies take the extension of the chosen format: a.png becomes a.jpg.
    EXPECT_TRUE(fs::exists(out / "a.jpg"));
    EXPECT_TRUE(fs::exists(out / "b.jpg"));
    EXPECT_EQ(model->loadRecipe(), r) << "saved when confirmed";
}

TEST_F(ExportModelTest, AConflictCarriesItsRecipeAndFailuresEndInAReport) {
    image("a.png");
    // The name looks like an image, so the file gets into the request and fails only when the run
    // reads it.
    writeAll(window.folder / "broken.png", "not a picture");
    window.add("a.png");
    window.add("broken.png");
    const fs::path out = root() / "Exports";
    fs::create_directories(out);
    // The PNG recipe leaves the name a.png unchanged, so this file causes the conflict. broken.png
    // is free in the folder and is not listed.
    writeAll(out / "a.png", "older copy");
    model->chooseFolder = [&](int, ExportModel::FolderAnswer done) { done(out); };
    window.targets = {window.records[0].id, window.records[1].id};
    model->exportSelection();
    ExportRecipe png;
    png.format = ExportFormat::png;
    model->exportItems(model->request()->items, png);
    ASSERT_TRUE(waitFor([&] { return model->conflict().has_value(); }));
    // A copy, because resolve() clears the model's conflict while the test still passes this one
    // in.
    const ExportConflict conflict = *model->conflict();
    EXPECT_EQ(conflict.takenNames, std::vector<QString>{"a.png"});
    EXPECT_TRUE(conflict.originalNames.empty());
    EXPECT_EQ(conflict.recipe, png);
    // Another window saves another recipe meanwhile: this export keeps its own.
    ExportRecipe other;
    other.format = ExportFormat::jpeg;
    model->saveRecipe(other);
    // False means keeping both files: the older a.png stays as it is and the new copy gets the
    // next free name, a 2.png.
    model->resolve(conflict, false);
    EXPECT_FALSE(model->conflict());
    ASSERT_TRUE(waitFor([&] { return model->report().has_value(); }));
    EXPECT_EQ(model->report()->exported, 1);
    ASSERT_EQ(model->report()->failures.size(), 1u);
    EXPECT_EQ(model->report()->failures[0], (ExportFailure{"broken.png", "The file could not be read as an image."}));
    EXPECT_FALSE(model->report()->cancelled);
    EXPECT_EQ(readAll(out / "a.png"), "older copy");
    EXPECT_TRUE(fs::exists(out / "a 2.png"));
    // One copy did succeed, but a run with a failure ends in the report alone.
    EXPECT_TRUE(window.statuses.empty());
}

TEST_F(ExportModelTest, AnExportWhoseWindowClosedReportsThroughTheDesktop) {
    for (int i = 0; i < 6; ++i) {
        image("p" + std::to_string(i) + ".png");
        window.add("p" + std::to_string(i) + ".png");
    }
    // An empty file cannot be decoded, so the seven records give six copies and one failure.
    writeAll(window.folder / "x.png", "");
    window.add("x.png");
    const fs::path out = root() / "Exports";
    fs::create_directories(out);
    // The callbacks refer to this variable and to out, and the run still calls back after the
    // model is gone. Both must live until the run has ended.
    std::optional<ExportReport> notified;
    model->chooseFolder = [&](int, ExportModel::FolderAnswer done) { done(out); };
    model->reportWithoutWindow = [&](const ExportReport& r) { notified = r; };
    for (const auto& r : window.records) window.targets.insert(r.id);
    model->exportSelection();
    model->exportItems(model->request()->items, ExportRecipe{});
    // The folder is asked for on a later turn of the event loop, so the model may only be
    // destroyed once the run has really started.
    ASSERT_TRUE(waitFor([&] { return model->isRunning(); }));
    model.reset();  // the window closes
    ASSERT_TRUE(waitFor([&] { return notified.has_value(); }));
    EXPECT_EQ(notified->exported, 6);
    ASSERT_EQ(notified->failures.size(), 1u);
    EXPECT_EQ(notified->failures[0].name, "x.png");
    // A static function, so it can still be called without a model.
    ExportModel::finishAllRuns();
}

// Copies whose folder could not be flushed are no plain success: the window gets a report saying
// so instead of the status message, and so does the desktop when the window has closed.
TEST_F(ExportModelTest, AFolderWhoseFlushFailedEndsInAReport) {
    for (const bool windowCloses : {false, true}) {
        SCOPED_TRACE(windowCloses ? "window closed" : "window open");
        // Each round gets its own folder. Where such a disk cannot be set up, the whole test is
        // skipped with the reason.
        FlushFailingFolder disk(root() / (windowCloses ? "closed" : "open"));
        if (!disk.ok) GTEST_SKIP() << disk.why;
        // The model of the first round still holds its report and hooks that refer to that round's
        // locals, so the second round starts with a new one.
        if (windowCloses) {
            model = std::make_unique<ExportModel>(*settings, 2);
            model->setWindow(window.link());
        }
        window.records.clear();
        window.order.clear();
        window.targets.clear();
        for (const char* name : {"a.png", "b.png"}) {
            image(name);
            window.targets.insert(window.add(name));
        }
        const fs::path out = disk.mounted / "Exports";
        fs::create_directories(out);
        model->chooseFolder = [&](int, ExportModel::FolderAnswer done) { done(out); };
        std::optional<ExportReport> notified;
        model->reportWithoutWindow = [&](const ExportReport& r) { notified = r; };
        // Atomic because the hook runs on another thread: on this one, its wait for closed would
        // block the very code that sets it.
        std::atomic<bool> shut = false, closed = false;
        model->runHooks.willFlushFolders = [&] {
            // Holds the run just before the flush until the model is destroyed. Otherwise the run
            // could end while the window is still open and report there.
            if (windowCloses) closed.wait(false);
            // By now the copies are written, so they count as exported and only the flush fails.
            shut = disk.shutDown();
        };
        model->exportSelection();
        model->exportItems(model->request()->items, ExportRecipe{});
        ASSERT_TRUE(waitFor([&] { return model->isRunning(); }));
        if (windowCloses) {
            // This has to return while the hook is still waiting, so destroying a model must not
            // wait for its run. Only afterwards is the hook released.
            model.reset();
            closed = true;
            closed.notify_all();
            ASSERT_TRUE(waitFor([&] { return notified.has_value(); }));
        } else {
            ASSERT_TRUE(waitFor([&] { return model->report().has_value(); }));
        }
        // Checked only after the run has ended, since the hook sets shut during the run and uses
        // locals of this round.
        if (!shut) GTEST_SKIP() << "the kernel refused to shut the test's file system down";
        const ExportReport report = windowCloses ? *notified : *model->report();
        EXPECT_EQ(report.exported, 2);
        EXPECT_TRUE(report.failures.empty());
        EXPECT_FALSE(report.cancelled);
        // A failed flush has its own flag: both copies still count as exported and no file is
        // listed as a failure.
        EXPECT_TRUE(report.folderFlushFailed);
        EXPECT_EQ(ExportModel::reportTitle(report), "The Copies May Not Be Saved");
        EXPECT_TRUE(window.statuses.empty()) << "no success message";
        if (windowCloses) ExportModel::finishAllRuns();
    }
}

TEST_F(ExportModelTest, ReportTitles) {
    const ExportFailure failure{"a.png", "The disk is full."};
    struct Case {
        bool cancelled;
        bool failed;
        bool unflushed;
        const char* title;
    };
    // Several flags can be set at once, and the title follows the first that applies: cancelled,
    // then failures, then the flush. With all three set it is “Export Cancelled”.
    for (const Case& c : {Case{true, false, false, "Export Cancelled"}, Case{true, true, true, "Export Cancelled"},
                          Case{false, true, false, "Some Images Were Not Exported"},
                          Case{false, true, true, "Some Images Were Not Exported"},
                          Case{false, false, true, "The Copies May Not Be Saved"}}) {
        ExportReport r{QUuid::createUuid(), 1, {}, c.cancelled, "Exports", c.unflushed};
        if (c.failed) r.failures.push_back(failure);
        EXPECT_EQ(ExportModel::reportTitle(r), c.title) << c.cancelled << c.failed << c.unflushed;
    }
    EXPECT_EQ(ExportModel::folderFlushFailedNote("Exports"),
              "The disk did not confirm that the copies in “Exports” were saved. They may be missing after a crash or "
              "a power cut; export them again to be sure.");
}

TEST_F(ExportModelTest, CancellingEndsInACancelledReport) {
    for (int i = 0; i < 10; ++i) {
        image("p" + std::to_string(i) + ".png", 600, 400);
        window.add("p" + std::to_string(i) + ".png");
    }
    const fs::path out = root() / "Exports";
    fs::create_directories(out);
    model->chooseFolder = [&](int, ExportModel::FolderAnswer done) { done(out); };
    for (const auto& r : window.records) window.targets.insert(r.id);
    model->exportSelection();
    model->exportItems(model->request()->items, ExportRecipe{});
    ASSERT_TRUE(waitFor([&] { return model->isRunning(); }));
    // Called as soon as the run is seen, while most of the ten images should still be waiting.
    model->cancelExport();
    ASSERT_TRUE(waitFor([&] { return model->report().has_value(); }));
    EXPECT_TRUE(model->report()->cancelled);
    // Images the run never reached are not listed as failures.
    EXPECT_TRUE(model->report()->failures.empty());
    int files = 0;
    for (const auto& e : fs::directory_iterator(out)) {
        EXPECT_EQ(e.path().extension(), ".png") << "no temporary file is left: " << e.path();
        ++files;
    }
    // The report must agree with the disk, so a copy finished despite the cancelling has to be
    // counted.
    EXPECT_EQ(files, model->report()->exported);
    EXPECT_LT(files, 10);
}

TEST_F(ExportModelTest, QuittingWaitsForTheCopiesInFlight) {
    for (int i = 0; i < 20; ++i) {
        image("p" + std::to_string(i) + ".png", 800, 600);
        window.add("p" + std::to_string(i) + ".png");
    }
    const fs::path out = root() / "Exports";
    fs::create_directories(out);
    model->chooseFolder = [&](int, ExportModel::FolderAnswer done) { done(out); };
    for (const auto& r : window.records) window.targets.insert(r.id);
    model->exportSelection();
    model->exportItems(model->request()->items, ExportRecipe{});
    ASSERT_TRUE(waitFor([&] { return model->isRunning(); }));
    // Blocks without turning the event loop. Copies already begun are completed and the others are
    // dropped, so fewer than 20 files are expected.
    ExportModel::finishAllRuns();
    // Nothing is written any more, and what is there is complete.
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(out)) files.push_back(e.path());
    for (const auto& f : files) {
        EXPECT_EQ(f.extension(), ".png") << f;
        // Decoding the file shows that it is a readable image of the source's width, which its
        // name alone would not.
        EXPECT_EQ(load(readAll(f)).width(), 800) << f;
    }
    EXPECT_LT(files.size(), 20u);
    // The result is not checked. This turns the event loop so that the end of the run can reach
    // the model while the locals used by its callbacks still exist.
    waitFor([&] { return model->report().has_value(); });
}

}  // namespace export_model_test
}  // namespace
