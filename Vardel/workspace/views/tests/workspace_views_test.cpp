// The Generate section's widgets over a real library file, the application's generation service
// and history service, and real image files in the project folder: the canvas in each state, the
// history sidebar with the queue, the inspector's details, the menus, with screenshots in the
// light and dark looks.
#include "Vardel/browser/media_grid_view_model.h"
#include "Vardel/browser/media_list_view_model.h"
#include "Vardel/browser/views/library_browser_view.h"
#include "Vardel/browser/views/media_grid_item_model.h"
#include "Vardel/browser/views/media_grid_view.h"
#include "Vardel/browser/views/media_tile_grid.h"
#include "Vardel/app/base/component_settings.h"
#include "Vardel/support/testing/component_test_support.h"
#include "Vardel/components/collapsible_section.h"
#include "Vardel/components/overlay_action_bar.h"
#include "Vardel/components/text_inputs.h"
#include "Vardel/generation/generation_history_service.h"
#include "Vardel/generation/generation_service.h"
#include "Vardel/local/local_defaults.h"
#include "Vardel/local/local_generation_service.h"
#include "Vardel/local/local_model_catalog.h"
#include "Vardel/local/local_worker_gate.h"
#include "Vardel/local/local_worker_runtime.h"
#include "Vardel/local/subprocess_worker.h"
#include "Vardel/store/schema/generation_history_entity.h"
#include "Vardel/support/testing/qt_printers.h"
#include "Vardel/support/testing/sanitizer_build.h"
#include "Vardel/window/new_media_badges.h"
#include "Vardel/window/selection_model.h"
#include "Vardel/window/tests/window_fixture.h"
#include "Vardel/window/views/project_folder_observer.h"
#include "Vardel/window/views/window_focus_order.h"
#include "Vardel/workspace/workspace_canvas_model.h"
#include "Vardel/workspace/history_panel_view_model.h"
#include "Vardel/workspace/job_outcome.h"
#include "Vardel/workspace/section_title.h"
#include "Vardel/workspace/views/generate_canvas_view.h"
#include "Vardel/workspace/views/generate_inspector_view.h"
#include "Vardel/workspace/views/generate_job_actions.h"
#include "Vardel/workspace/views/generate_section.h"
#include "Vardel/workspace/views/history_sidebar_view.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QProgressBar>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>

#include <source_location>


namespace vardel::test {
namespace {

using component_test::saveLightAndDark;
using Map = std::map<std::string, AnyCodableValue>;

struct Stored {
    QDateTime createdAt = QDateTime::currentDateTime();
    std::string status = "completed";
    std::string prompt = "a lighthouse on a cliff at dusk";
    std::vector<std::string> outputs;
    std::optional<Map> parameters = Map{{"width", 1024}, {"height", 1024}, {"seed", 42}, {"steps", 8}};
    std::optional<std::string> error;
    std::string templateName = "Z-Image Turbo";
    std::string provider = "Local";
};

class WorkspaceViewsTest : public WindowFixture {
protected:
    WorkspaceViewsTest() {
        project = makeProject("Portraits");
        window = makeWindow(project->id());
        window->showSection(AppSection::generate);
        HistoryPanelViewModel::Dependencies d;
        d.historyService = &historyService();
        d.notifier = &store().notifier();
        d.timers = clock;
        history = std::make_unique<HistoryPanelViewModel>(d);
        canvas = std::make_unique<WorkspaceCanvasModel>(&service());
        actions = std::make_unique<GenerateJobActions>(*window, *canvas, *history, [this] {
            return std::optional<std::filesystem::path>(folderOf(project));
        });
        actions->beep = [this] { ++beeps; };
        actions->copyText = [this](const QString& text) { copied = text; };
        actions->reuseSettings = [this](const HistoryEntry& e) { reused = e->id(); };
        actions->tryAgain = [this](const HistoryEntry& e) { retried = e->id(); };
    }
    ~WorkspaceViewsTest() override {
        QThreadPool::globalInstance()->waitForDone();
        workspaceImagePool().waitForDone();
        drain();
    }

    GenerationService& service() { return container->resolve<GenerationService>(services::generationService); }
    GenerationHistoryService& historyService() {
        return container->resolve<GenerationHistoryService>(services::generationHistoryService);
    }
    void attach() {
        drain();
        history->bind(project, [this] { return window->isGenerateSectionActive(); });
        canvas->attach(project->id(), *history);
    }
    // A PNG of the project folder with a colour gradient.
    void writeImage(const std::string& relative, int w, int h, QColor tint) {
        QImage image(w, h, QImage::Format_RGB32);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                image.setPixelColor(x, y, QColor::fromHsv((tint.hue() + x * 60 / w) % 360, 160, 80 + 150 * y / h));
        const auto path = folderOf(project) / relative;
        std::filesystem::create_directories(path.parent_path());
        ASSERT_TRUE(image.save(QString::fromStdString(path.string())));
    }
    HistoryEntry addRow(const Stored& s) {
        GenerationRecord record;
        record.projectID = project->id();
        record.jobID = QUuid::createUuid();
        record.createdAt = s.createdAt;
        record.completedAt = s.createdAt.addSecs(43);
        record.templateName = s.templateName;
        record.provider = s.provider;
        record.promptSummary = s.prompt;
        record.resolvedValues = s.parameters;
        record.outputPaths = s.outputs;
        record.status = s.status;
        record.errorMessage = s.error;
        historyService().record(record);
        return std::static_pointer_cast<GenerationHistoryEntity>(
            view().objectWithId(GenerationHistoryEntity::entityName, *record.jobID));
    }
    GenerationJob addJob(const std::string& prompt, GenerationJobStatus status, int index = 1, int size = 1) {
        GenerationJob job;
        job.id = QUuid::createUuid();
        job.projectID = project->id();
        job.prompt = prompt;
        job.templateName = "Z-Image Turbo";
        job.createdAt = QDateTime::currentDateTime();
        job.batchIndex = index;
        job.batchSize = size;
        job.resolvedValues = GenerationValues{{"width", 1024}, {"height", 1024}, {"steps", 8}, {"seed", 7}};
        service().addJob(job);
        if (status.kind() != GenerationJobStatus::Kind::queued) service().jobStarted(job.id);
        if (status.isRunning()) service().jobProgress(job.id, status.step(), status.total());
        return *service().job(job.id);
    }
    void settle() {
        for (int i = 0; i < 6; ++i) {
            drain();
            QTest::qWait(5);
        }
    }
    template <typename Done>
    void waitFor(Done done, std::source_location where = std::source_location::current()) {
        EXPECT_TRUE(pumpUntil([&] {
            drain();
            return done();
        })) << "waiting at line " << where.line();
    }
    void shoot(QWidget& widget, const QString& name) { saveLightAndDark(widget, name, [this] { settle(); }); }
    std::vector<QString> menuTitles(QMenu& menu) {
        std::vector<QString> titles;
        for (auto* a : menu.actions()) titles.push_back(a->isSeparator() ? QStringLiteral("—") : a->text());
        return titles;
    }
    std::unique_ptr<GenerateCanvasView> canvasView() {
        auto v = std::make_unique<GenerateCanvasView>(*canvas, *history, service(), *actions);
        v->resize(760, 560);
        v->show();
        settle();
        return v;
    }

    std::shared_ptr<ProjectEntity> project;
    std::unique_ptr<ProjectWindowState> window;
    std::unique_ptr<HistoryPanelViewModel> history;
    std::unique_ptr<WorkspaceCanvasModel> canvas;
    std::unique_ptr<GenerateJobActions> actions;
    int beeps = 0;
    QString copied;
    std::optional<QUuid> reused, retried;
};

TEST_F(WorkspaceViewsTest, LiveCanvasWithAPreviewAndWithout) {
    attach();
    auto view = canvasView();
    const auto job = addJob("a lighthouse on a cliff at dusk", GenerationJobStatus::running(3, 20), 2, 4);
    service().jobTimeLeft(job.id, 90);
    settle();
    ASSERT_EQ(view->shownState().kind, GenerateCanvasState::Kind::running);
    auto* live = view->liveCanvas();
    EXPECT_TRUE(live->showsSpinner());
    EXPECT_EQ(live->statusText(), "Step 3 of 20");
    EXPECT_EQ(live->detailText(), QStringLiteral("about 2 min left \u00B7 image 2 of 4"));
    EXPECT_EQ(live->progressBar()->maximum(), 20);
    EXPECT_EQ(live->progressBar()->value(), 3);
    EXPECT_TRUE(live->cancelButton()->isVisibleTo(live));
    shoot(*view, "canvas-live-waiting-for-preview");
    QImage preview(512, 512, QImage::Format_RGB32);
    preview.fill(QColor(70, 110, 160));
    service().setPreview(preview, job.id);
    settle();
    EXPECT_FALSE(live->showsSpinner());
    shoot(*view, "canvas-live-preview");
    // Cancel goes to the service on the next turn.
    QTest::mouseClick(live->cancelButton(), Qt::LeftButton);
    settle();
    EXPECT_TRUE(service().job(job.id)->status.isCancellation());
}

// A job that ends loses its preview (the backend and the service let go of it) while its result
// is saved and indexed: the canvas keeps the last picture through "Finishing…" until the result's
// own image is up, never a blank canvas with a spinner in between.
TEST_F(WorkspaceViewsTest, TheLastPictureStaysUntilTheResultIsShown) {
    attach();
    auto view = canvasView();
    const auto job = addJob("a lighthouse on a cliff at dusk", GenerationJobStatus::running(7, 8));
    QImage preview(512, 384, QImage::Format_RGB32);
    preview.fill(QColor(200, 110, 40));
    service().setPreview(preview, job.id);
    settle();
    auto* live = view->liveCanvas();
    ASSERT_FALSE(live->showsSpinner());
    // Every state the canvas goes through from here on shows a picture.
    int blankFrames = 0;
    QObject::connect(&service(), &GenerationService::previewsChanged, view.get(), [&] {
        QTimer::singleShot(0, view.get(), [&] {
            if (view->pages()->currentWidget() == live && !live->shownPicture()) ++blankFrames;
        });
    });
    service().markEnded(job.id, GenerationJobStatus::completed());
    service().setPreview(std::nullopt, job.id);
    settle();
    ASSERT_EQ(view->shownState().kind, GenerateCanvasState::Kind::running);
    EXPECT_EQ(view->shownState().job->status.kind(), GenerationJobStatus::Kind::completed);
    EXPECT_EQ(view->pages()->currentWidget(), live);
    EXPECT_EQ(live->statusText(), QStringLiteral("Finishing\u2026"));
    EXPECT_FALSE(live->showsSpinner()) << "a blank canvas with a spinner between the preview and the result";
    ASSERT_TRUE(live->shownPicture());
    EXPECT_EQ(live->shownPicture()->pixelColor(10, 10), QColor(200, 110, 40));
    EXPECT_EQ(blankFrames, 0);
    shoot(*view, "canvas-live-finishing");
    // The picture stands inside the canvas's margin, where the result will stand.
    const QRectF livePlace = live->pictureRect();
    EXPECT_EQ(livePlace, canvasPictureFrame(QRectF(live->rect()), 512.0 / 384.0));
    EXPECT_GT(livePlace.left(), 0);
    EXPECT_GT(livePlace.top(), 0);

    // The result's row arrives: its image takes the place of the picture, which is let go.
    writeImage("Generated/made.png", 512, 384, QColor(40, 160, 90));
    GenerationRecord record;
    record.projectID = project->id();
    record.jobID = job.id;
    record.createdAt = QDateTime::currentDateTime();
    record.completedAt = record.createdAt;
    record.templateName = "Z-Image Turbo";
    record.provider = "Local";
    record.promptSummary = job.prompt;
    record.outputPaths = {"Generated/made.png"};
    record.status = "completed";
    historyService().record(record);
    settle();
    clock->advance(HistoryPanelViewModel::reloadDelay);
    settle();
    waitFor([&] { return view->pages()->currentWidget() == view->resultCanvas(); });
    EXPECT_TRUE(view->resultCanvas()->hasImage());
    // The result takes the last picture's place exactly: no jump between the two.
    EXPECT_EQ(view->resultCanvas()->pictureRect(), livePlace);
    shoot(*view, "canvas-result-after-finishing");
    EXPECT_FALSE(live->shownPicture());
    EXPECT_EQ(blankFrames, 0);
    // A new job starts without the old picture.
    const auto next = addJob("a harbour at night", GenerationJobStatus::running(1, 8));
    settle();
    ASSERT_EQ(view->shownState().kind, GenerateCanvasState::Kind::running);
    EXPECT_EQ(view->shownState().job->id, next.id);
    EXPECT_TRUE(live->showsSpinner());
}

// The next image of a batch starts under the last picture of the one before, until its own first
// preview: the canvas never goes blank between two images of a run. A job of another run starts
// without it.
TEST_F(WorkspaceViewsTest, TheNextImageOfABatchStartsUnderTheLastPicture) {
    attach();
    auto view = canvasView();
    const auto first = addJob("a lighthouse on a cliff at dusk", GenerationJobStatus::running(8, 8), 1, 2);
    const auto second = addJob("a lighthouse on a cliff at dusk", GenerationJobStatus::queued(), 2, 2);
    QImage preview(256, 256, QImage::Format_RGB32);
    preview.fill(QColor(30, 90, 200));
    service().setPreview(preview, first.id);
    settle();
    auto* live = view->liveCanvas();
    ASSERT_EQ(view->shownState().job->id, first.id);
    ASSERT_FALSE(live->showsSpinner());

    service().markEnded(first.id, GenerationJobStatus::completed());
    service().setPreview(std::nullopt, first.id);
    service().jobStarted(second.id);
    service().jobProgress(second.id, 1, 8);
    settle();
    ASSERT_EQ(view->shownState().kind, GenerateCanvasState::Kind::running);
    ASSERT_EQ(view->shownState().job->id, second.id);
    EXPECT_EQ(live->detailText().contains(QStringLiteral("image 2 of 2")), true) << live->detailText().toStdString();
    EXPECT_FALSE(live->showsSpinner()) << "a blank canvas between two images of the batch";
    ASSERT_TRUE(live->shownPicture());
    EXPECT_EQ(live->shownPicture()->pixelColor(5, 5), QColor(30, 90, 200));
    EXPECT_TRUE(live->showsEarlierPicture());
    // Progress without a preview keeps it; the job's own first preview replaces it.
    service().jobProgress(second.id, 2, 8);
    settle();
    EXPECT_TRUE(live->showsEarlierPicture());
    QImage own(256, 256, QImage::Format_RGB32);
    own.fill(QColor(200, 60, 60));
    service().setPreview(own, second.id);
    settle();
    EXPECT_FALSE(live->showsEarlierPicture());
    EXPECT_EQ(live->shownPicture()->pixelColor(5, 5), QColor(200, 60, 60));
    shoot(*view, "canvas-live-second-image");

    // A job of a new run, once this one is over, starts on a blank canvas with its spinner.
    service().markEnded(second.id, GenerationJobStatus::cancelled());
    settle();
    const auto other = addJob("a harbour at night", GenerationJobStatus::running(1, 8));
    settle();
    ASSERT_EQ(view->shownState().kind, GenerateCanvasState::Kind::running);
    ASSERT_EQ(view->shownState().job->id, other.id);
    EXPECT_TRUE(live->showsSpinner());
}

// While the job's backend waits for its server the canvas says so, and nothing on it moves: the
// last step stays on a still bar and no spinner turns; the server back, the step shows again.
TEST_F(WorkspaceViewsTest, LiveCanvasOfAJobWaitingForItsServer) {
    attach();
    auto view = canvasView();
    const auto job = addJob("a lighthouse on a cliff at dusk", GenerationJobStatus::running(3, 20), 1, 2);
    service().jobTimeLeft(job.id, 90);
    settle();
    auto* live = view->liveCanvas();
    ASSERT_EQ(view->shownState().kind, GenerateCanvasState::Kind::running);
    EXPECT_EQ(live->detailText(), QStringLiteral("about 2 min left \u00B7 image 1 of 2"));
    EXPECT_TRUE(live->isSpinning() || accessibilityPreferences().reduceMotion());
    service().jobWaiting(job.id, std::string("Waiting for ComfyUI\u2026"));
    settle();
    EXPECT_EQ(live->statusText(), QStringLiteral("Waiting for ComfyUI\u2026"));
    EXPECT_TRUE(live->showsWaiting());
    EXPECT_FALSE(live->showsSpinner());
    EXPECT_FALSE(live->isSpinning());
    EXPECT_EQ(live->progressBar()->maximum(), 20) << "a still bar, not a moving one";
    EXPECT_EQ(live->progressBar()->value(), 3);
    EXPECT_EQ(live->detailText(), QStringLiteral("image 1 of 2")) << "no time left while nothing runs";
    EXPECT_TRUE(live->cancelButton()->isVisibleTo(live)) << "the job can still be cancelled";
    shoot(*view, "canvas-live-waiting-for-server");
    // The local worker that does not answer is told the same way, its longer text whole.
    service().jobWaiting(job.id, std::string("Local generation is not responding"));
    settle();
    EXPECT_EQ(live->statusText(), QStringLiteral("Local generation is not responding"));
    EXPECT_TRUE(live->showsWaiting());
    EXPECT_TRUE(live->cancelButton()->isVisibleTo(live));
    shoot(*view, "canvas-live-worker-not-responding");
    service().jobWaiting(job.id, std::string("Waiting for ComfyUI\u2026"));
    settle();
    // The history sidebar's queue row says the same.
    EXPECT_EQ(queueStatusText(*service().job(job.id)), QStringLiteral("Waiting for ComfyUI\u2026"));
    // A progress report means the server is back.
    service().jobProgress(job.id, 4, 20);
    settle();
    EXPECT_FALSE(service().job(job.id)->waitingText);
    EXPECT_EQ(live->statusText(), "Step 4 of 20");
    EXPECT_FALSE(live->showsWaiting());
}

TEST_F(WorkspaceViewsTest, LiveCanvasTable) {
    struct Case {
        GenerationJobStatus status;
        QString label;
        bool cancel;
        int maximum;
    };
    const Case cases[] = {
        {GenerationJobStatus::running(0, 0), "Generating\u2026", true, 0},
        {GenerationJobStatus::queued(), "Waiting", true, 0},
        {GenerationJobStatus::completed(), "Finishing\u2026", false, 1},
        {GenerationJobStatus::failed("x"), "", false, 0},
    };
    GenerateLiveCanvas live;
    for (const auto& c : cases) {
        GenerationJob job;
        job.status = c.status;
        live.setJob(job, std::nullopt, std::nullopt);
        EXPECT_EQ(live.statusText(), c.label);
        EXPECT_EQ(live.cancelButton()->isVisibleTo(&live), c.cancel) << c.label.toStdString();
        EXPECT_EQ(live.progressBar()->maximum(), c.maximum) << c.label.toStdString();
        EXPECT_TRUE(live.detailText().isEmpty());
    }
}

TEST_F(WorkspaceViewsTest, ResultCanvasStepsAndItsBar) {
    writeImage("Generated/new.png", 640, 480, QColor(200, 120, 40));
    writeImage("Generated/old.png", 480, 640, QColor(40, 120, 200));
    const QDateTime now = QDateTime::currentDateTime();
    auto older = addRow({.createdAt = now.addSecs(-60), .outputs = {"Generated/old.png"}});
    auto newer = addRow({.createdAt = now, .outputs = {"Generated/new.png"}, .parameters = std::nullopt});
    attach();
    auto view = canvasView();
    waitFor([&] { return view->resultCanvas()->hasImage(); });
    ASSERT_EQ(view->shownState().kind, GenerateCanvasState::Kind::finished);
    EXPECT_EQ(view->shownState().result->id, newer->id());
    EXPECT_FALSE(view->previousButton()->isEnabled());
    EXPECT_TRUE(view->nextButton()->isEnabled());
    // The bar shows while hovered (the offscreen pointer may start inside the window); a result
    // without settings has no "Reuse Settings".
    view->setHovered(false);
    waitFor([&] { return !view->isActionBarFading(); });
    EXPECT_FALSE(view->actionBar()->isVisible());
    view->setHovered(true);
    EXPECT_TRUE(view->actionBar()->isVisible());
    std::vector<QString> titles;
    for (auto* b : view->actionBar()->buttons()) titles.push_back(b->text().isEmpty() ? b->accessibleName() : b->text());
    EXPECT_EQ(titles, (std::vector<QString>{"Use as Starting Image", "Show in Library"}));
    waitFor([&] { return !view->isActionBarFading(); });
    shoot(*view, "canvas-result");
    // Arrow keys: left on the newest is not taken; right steps to the older row.
    QKeyEvent left(QEvent::KeyPress, Qt::Key_Left, Qt::NoModifier);
    QCoreApplication::sendEvent(view.get(), &left);
    EXPECT_FALSE(left.isAccepted());
    QKeyEvent shifted(QEvent::KeyPress, Qt::Key_Right, Qt::ShiftModifier);
    QCoreApplication::sendEvent(view.get(), &shifted);
    settle();
    EXPECT_EQ(view->shownState().result->id, newer->id());
    QKeyEvent right(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier);
    QCoreApplication::sendEvent(view.get(), &right);
    EXPECT_TRUE(right.isAccepted());
    settle();
    EXPECT_EQ(view->shownState().result->id, older->id());
    EXPECT_TRUE(view->previousButton()->isEnabled());
    EXPECT_FALSE(view->nextButton()->isEnabled());
    waitFor([&] { return view->resultCanvas()->hasImage() && view->resultCanvas()->image().height() > view->resultCanvas()->image().width(); });
    titles.clear();
    for (auto* b : view->actionBar()->buttons()) titles.push_back(b->text().isEmpty() ? b->accessibleName() : b->text());
    EXPECT_EQ(titles.front(), "Reuse Settings");
    view->setHovered(false);
    waitFor([&] { return !view->isActionBarFading(); });
    shoot(*view, "canvas-result-older");
}

TEST_F(WorkspaceViewsTest, TheActionBarFadesWithThePointerUnlessMotionIsReduced) {
    writeImage("Generated/new.png", 640, 480, QColor(200, 120, 40));
    addRow({.outputs = {"Generated/new.png"}});
    attach();
    auto view = canvasView();
    waitFor([&] { return view->resultCanvas()->hasImage() && view->actionBar(); });
    view->setHovered(false);
    waitFor([&] { return !view->isActionBarFading(); });
    ASSERT_TRUE(view->actionBar()->isHidden());
    EXPECT_EQ(view->actionBarOpacity(), 0.0);

    // In: shown at once, from transparent to opaque.
    view->setHovered(true);
    EXPECT_TRUE(view->isActionBarFading());
    EXPECT_FALSE(view->actionBar()->isHidden());
    EXPECT_LT(view->actionBarOpacity(), 1.0);
    waitFor([&] { return !view->isActionBarFading(); });
    EXPECT_EQ(view->actionBarOpacity(), 1.0);
    EXPECT_FALSE(view->actionBar()->isHidden());
    // Out, and back in before the fade ends: the bar turns round from where it is, and ends shown.
    view->setHovered(false);
    EXPECT_TRUE(view->isActionBarFading());
    view->setHovered(true);
    waitFor([&] { return !view->isActionBarFading(); });
    EXPECT_EQ(view->actionBarOpacity(), 1.0);
    // Out to the end: hidden.
    view->setHovered(false);
    EXPECT_FALSE(view->actionBar()->isHidden());
    waitFor([&] { return !view->isActionBarFading(); });
    EXPECT_TRUE(view->actionBar()->isHidden());
    EXPECT_EQ(view->actionBarOpacity(), 0.0);

    // Under reduce motion the bar comes and goes at once.
    setAccessibilityPreferences(std::make_shared<FixedAccessibilityPreferences>(true, false));
    view->setHovered(true);
    EXPECT_FALSE(view->isActionBarFading());
    EXPECT_EQ(view->actionBarOpacity(), 1.0);
    view->setHovered(false);
    EXPECT_FALSE(view->isActionBarFading());
    EXPECT_TRUE(view->actionBar()->isHidden());
    setAccessibilityPreferences(std::make_shared<FixedAccessibilityPreferences>(false, false));
}

// The names, roles and descriptions a screen reader meets, read through Qt's accessibility layer.
TEST_F(WorkspaceViewsTest, ScreenReadersMeetNamedGroupsAndRows) {
    const auto interfaceOf = [](QObject* object) { return QAccessible::queryAccessibleInterface(object); };
    writeImage("Generated/fox.png", 640, 480, QColor(200, 120, 40));
    const QDateTime now = QDateTime::currentDateTime();
    addRow({.createdAt = now.addSecs(-120), .status = "cancelled", .outputs = {}, .error = "Cancelled"});
    auto done = addRow({.createdAt = now, .outputs = {"Generated/fox.png"}});
    attach();
    auto view = canvasView();
    waitFor([&] { return view->resultCanvas()->hasImage(); });
    struct Expected {
        QObject* object;
        QString name;
    };
    GenerateInspectorView inspector(*window, *canvas, service(), *actions, new QLabel(QStringLiteral("form")));
    inspector.resize(320, 700);
    inspector.show();
    window->showGeneratePanel(GeneratePanelTab::details);
    settle();
    for (const auto& [object, name] : std::vector<Expected>{
             {view.get(), "Canvas"},
             {view->resultCanvas(), "fox.png"},
             {view->liveCanvas()->findChild<QWidget*>(QStringLiteral("generationProgressPanel")), "Generation progress"},
             {inspector.details(), "Job details"},
             {inspector.details()->section(QStringLiteral("Prompt")), "Prompt"},
             {inspector.details()->section(QStringLiteral("Generation")), "Generation"},
             {inspector.details()->section(QStringLiteral("Files")), "Files"},
         }) {
        ASSERT_NE(object, nullptr) << name.toStdString();
        QAccessibleInterface* a = interfaceOf(object);
        ASSERT_NE(a, nullptr) << name.toStdString();
        EXPECT_EQ(a->role(), QAccessible::Grouping) << name.toStdString();
        EXPECT_EQ(a->text(QAccessible::Name), name);
    }
    // The canvas says what it shows; stepping to the cancelled job changes it.
    EXPECT_EQ(interfaceOf(view.get())->text(QAccessible::Description), QStringLiteral("fox.png"));
    QKeyEvent right(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier);
    QCoreApplication::sendEvent(view.get(), &right);
    settle();
    EXPECT_EQ(interfaceOf(view.get())->text(QAccessible::Description), QStringLiteral("Generation cancelled"));
    EXPECT_EQ(interfaceOf(view->unfinishedCanvas())->text(QAccessible::Name), QStringLiteral("Generation cancelled"));
    EXPECT_EQ(interfaceOf(view->unfinishedCanvas())->role(), QAccessible::Grouping);
    // The groups hold their content: the canvas's children are inside it.
    EXPECT_GT(interfaceOf(view.get())->childCount(), 0);

    // The sidebar's rows: headers say they are headings, rows read title and detail line.
    GenerateHistorySidebar sidebar(*history, *canvas, service(), *actions, project->id(),
                                   [this] { return std::optional<std::filesystem::path>(folderOf(project)); });
    sidebar.resize(300, 600);
    sidebar.show();
    settle();
    QAbstractItemModel* rows = sidebar.list()->model();
    int headings = 0, generations = 0;
    for (int r = 0; r < rows->rowCount(); ++r) {
        const QModelIndex index = rows->index(r, 0);
        const QString description = index.data(Qt::AccessibleDescriptionRole).toString();
        const QString text = index.data(Qt::AccessibleTextRole).toString();
        EXPECT_FALSE(text.isEmpty()) << r;
        if (description.startsWith(QStringLiteral("Heading"))) ++headings;
        if (description == QStringLiteral("Generation")) {
            ++generations;
            EXPECT_TRUE(text.contains(QStringLiteral(", "))) << text.toStdString();
        }
        if (index.data(HistoryListModel::kindRole).toInt() == static_cast<int>(HistoryListModel::RowKind::runHeader)) {
            EXPECT_EQ(text, index.data(HistoryListModel::titleRole).toString() + QStringLiteral(", ") +
                                index.data(HistoryListModel::detailRole).toString());
        }
    }
    EXPECT_GE(headings, 2);  // "Today" and a run header at least
    EXPECT_EQ(generations, 2);
    // Through the list's accessible interface, as a screen reader reads it.
    QAccessibleInterface* list = interfaceOf(sidebar.list());
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->text(QAccessible::Name), QStringLiteral("History"));
    (void)done;
}

TEST_F(WorkspaceViewsTest, AResultWhoseFileIsGone) {
    addRow({.outputs = {"Generated/moved.png"}});
    attach();
    auto view = canvasView();
    waitFor([&] { return view->resultCanvas()->isFileMissing(); });
    EXPECT_FALSE(view->resultCanvas()->hasImage());
    EXPECT_EQ(view->resultCanvas()->missingLabel()->text(), "moved.png is no longer in the project folder.");
    shoot(*view, "canvas-missing-file");
    // Restored, and shown again: the image comes back.
    writeImage("Generated/moved.png", 320, 320, QColor(90, 200, 90));
    GenerateResultCanvas again;
    again.setResult(*view->shownState().result, folderOf(project));
    waitFor([&] { return again.hasImage(); });
    EXPECT_FALSE(again.isFileMissing());
}

TEST_F(WorkspaceViewsTest, AStoredPathThatLeavesTheFolderIsNeverRead) {
    // A real image outside the project folder, named by a stored path that climbs out.
    writeImage("../outside.png", 64, 64, QColor(255, 0, 0));
    addRow({.outputs = {"../outside.png"}});
    attach();
    auto view = canvasView();
    waitFor([&] { return view->resultCanvas()->isFileMissing(); });
    EXPECT_FALSE(view->resultCanvas()->hasImage());
    actions->showInFileManager(*view->shownState().result);
    QSignalSpy checked(actions.get(), &GenerateJobActions::fileChecked);
    actions->useAsStartingImage(*view->shownState().result);
    waitFor([&] { return !checked.isEmpty(); });
    EXPECT_FALSE(checked.front().front().toBool());
    EXPECT_GE(beeps, 1);
}

TEST_F(WorkspaceViewsTest, UnfinishedCanvases) {
    struct Case {
        const char* name;
        Stored row;
        QString headline;
        bool tryAgain;
    };
    const Case cases[] = {
        {"canvas-cancelled", {.status = "cancelled", .parameters = Map{{"cancelledAtStep", 12}, {"cancelledOfSteps", 30},
                                                                     {"width", 832}, {"height", 1216}}},
         "Generation cancelled", true},
        {"canvas-failed", {.status = "failed", .parameters = std::nullopt, .error = "The worker stopped (out of memory)"},
         "Generation failed", false},
        {"canvas-no-file", {.status = "completed", .outputs = {}}, "No file was saved", true},
    };
    attach();
    auto view = canvasView();
    for (const auto& c : cases) {
        auto row = addRow(c.row);
        history->refresh();
        canvas->select(row);
        settle();
        ASSERT_EQ(view->shownState().kind, GenerateCanvasState::Kind::unfinished) << c.name;
        auto* card = view->unfinishedCanvas();
        EXPECT_EQ(card->headlineLabel()->text(), c.headline) << c.name;
        EXPECT_EQ(card->tryAgainButton()->isVisibleTo(card), c.tryAgain) << c.name;
        shoot(*view, c.name);
        if (c.tryAgain) {
            QTest::mouseClick(card->tryAgainButton(), Qt::LeftButton);
            EXPECT_EQ(retried, std::optional<QUuid>(row->id())) << c.name;
            EXPECT_TRUE(window->generatePanel() == GeneratePanelTab::form);
        }
    }
    EXPECT_EQ(view->unfinishedCanvas()->explanationLabel()->text(),
              "The generation ended without saving a file. The job asked for 1024 \u00D7 1024 with Z-Image Turbo.");
}

TEST_F(WorkspaceViewsTest, PlaceholderInTheNextImagesProportions) {
    attach();
    auto view = canvasView();
    view->nextImageSize = [] { return std::optional<CanvasImageSize>(CanvasImageSize{832, 1216}); };
    view->refresh();
    settle();
    ASSERT_EQ(view->shownState().kind, GenerateCanvasState::Kind::placeholder);
    EXPECT_EQ(view->placeholder()->titleLabel()->text(), "Your image appears here");
    EXPECT_FALSE(view->previousButton()->isVisible());
    QKeyEvent right(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier);
    QCoreApplication::sendEvent(view.get(), &right);
    EXPECT_FALSE(right.isAccepted());
    shoot(*view, "canvas-placeholder-portrait");
    // After Reuse Settings from a library file the placeholder names it.
    view->sourceFileName = [] { return std::optional<QString>(QStringLiteral("cat.png")); };
    view->refresh();
    settle();
    EXPECT_EQ(view->placeholder()->titleLabel()->text(), "Ready to generate from cat.png");
    EXPECT_FALSE(view->placeholder()->descriptionLabel()->isVisible());
    EXPECT_TRUE(view->placeholder()->sourceNote()->isVisible());
    EXPECT_EQ(view->placeholder()->sourceNote()->text(),
              "Prompt and settings came from cat.png. Nothing is generated until you press Generate.");
    shoot(*view, "canvas-placeholder-from-a-file");
    const QRectF frame = fittedFrame(QRectF(0, 0, 700, 500), canvasAspectRatio(CanvasImageSize{832, 1216}));
    EXPECT_NEAR(frame.width() / frame.height(), 832.0 / 1216.0, 1e-9);
    EXPECT_DOUBLE_EQ(frame.height(), 500);
}

// While generation needs setting up, the empty canvas shows the setup card it is given (the
// panel's, in the program) in place of its placeholder; a job on the canvas takes its place, and
// once set up the placeholder is back.
TEST_F(WorkspaceViewsTest, TheEmptyCanvasShowsTheSetupCardWhileGenerationNeedsSettingUp) {
    attach();
    auto view = canvasView();
    bool setupNeeded = true;
    int cardsMade = 0;
    QSignalSpy kinds(view.get(), &GenerateCanvasView::shownKindChanged);
    view->needsSetup = [&] { return setupNeeded; };
    view->makeSetupCard = [&](QWidget* parent) -> QWidget* {
        ++cardsMade;
        // A stand-in for the panel's setup card, which lives in an area above this one.
        auto* card = new QLabel(QStringLiteral("Generate images on this computer"), parent);
        card->setObjectName(QStringLiteral("setupCard"));
        card->setAlignment(Qt::AlignCenter);
        card->setMaximumWidth(420);
        card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        return card;
    };
    view->refresh();
    settle();
    ASSERT_EQ(view->shownState().kind, GenerateCanvasState::Kind::placeholder);
    EXPECT_TRUE(view->showsSetupCard());
    EXPECT_EQ(view->pages()->currentWidget(), view->setupPage());
    auto* card = view->setupPage()->findChild<QLabel*>(QStringLiteral("setupCard"));
    ASSERT_NE(card, nullptr);
    // Centred on the canvas, as wide as the card allows.
    EXPECT_EQ(card->width(), 420);
    EXPECT_NEAR(card->geometry().center().x(), view->setupPage()->width() / 2, 2);
    EXPECT_NEAR(card->geometry().center().y(), view->setupPage()->height() / 2, 2);
    EXPECT_EQ(kinds.count(), 1);
    shoot(*view, "canvas-setup-card");

    const GenerationJob job = addJob("a fox", GenerationJobStatus::running(1, 8));
    waitFor([&] { return view->shownState().kind == GenerateCanvasState::Kind::running; });
    EXPECT_FALSE(view->showsSetupCard());
    EXPECT_EQ(view->pages()->currentWidget(), view->liveCanvas());
    service().cancel(job.id);
    waitFor([&] { return view->shownState().kind != GenerateCanvasState::Kind::running; });

    canvas->prepareNewGeneration();
    waitFor([&] { return view->shownState().kind == GenerateCanvasState::Kind::placeholder; });
    EXPECT_TRUE(view->showsSetupCard());
    setupNeeded = false;
    view->refresh();
    EXPECT_FALSE(view->showsSetupCard());
    EXPECT_EQ(view->pages()->currentWidget(), view->placeholder());
    EXPECT_EQ(cardsMade, 1) << "the card is made once";
}

TEST_F(WorkspaceViewsTest, SidebarWithQueueGroupsAndSelection) {
    writeImage("Generated/a.png", 300, 300, QColor(220, 80, 80));
    writeImage("Generated/b.png", 300, 200, QColor(80, 200, 120));
    const QDateTime now = QDateTime::currentDateTime();
    auto a = addRow({.createdAt = now.addSecs(-30), .outputs = {"Generated/a.png"}});
    auto b = addRow({.createdAt = now.addSecs(-60), .outputs = {"Generated/b.png"}});
    auto failed = addRow({.createdAt = now.addSecs(-90), .status = "failed", .prompt = "a red fox in snow",
                          .error = "Out of memory"});
    auto cancelled = addRow({.createdAt = now.addDays(-40), .status = "cancelled", .prompt = "a red fox in snow",
                             .parameters = Map{{"cancelledAtStep", 7}, {"cancelledOfSteps", 25}}});
    auto moved = addRow({.createdAt = now.addDays(-40).addSecs(-5), .prompt = "ruins", .outputs = {"Generated/gone.png"}});
    attach();
    const auto running = addJob("a lighthouse on a cliff at dusk", GenerationJobStatus::running(3, 8));
    const auto queued = addJob("a harbour at night", GenerationJobStatus::queued());
    GenerateHistorySidebar sidebar(*history, *canvas, service(), *actions, project->id(),
                                   [this] { return std::optional<std::filesystem::path>(folderOf(project)); });
    sidebar.resize(300, 640);
    sidebar.show();
    settle();
    auto& model = sidebar.model();
    waitFor([&] { return model.pendingLoads() == 0 && !model.thumbnail(*model.rowOf(GenerateHistoryRowID::entry(a->id()))).isNull(); });
    using K = HistoryListModel::RowKind;
    std::vector<K> kinds;
    for (const auto& r : model.rows()) kinds.push_back(r.kind);
    EXPECT_EQ(kinds, (std::vector<K>{K::queueHeader, K::job, K::job, K::dateHeader, K::runHeader, K::entry, K::entry,
                                     K::runHeader, K::entry, K::dateHeader, K::runHeader, K::entry, K::runHeader,
                                     K::entry}));
    const auto detail = [&](const HistoryEntry& e) {
        return model.data(model.index(*model.rowOf(GenerateHistoryRowID::entry(e->id()))), HistoryListModel::detailRole).toString();
    };
    EXPECT_TRUE(detail(failed).startsWith(QStringLiteral("Failed \u00B7 Out of memory \u00B7 ")));
    EXPECT_TRUE(detail(cancelled).startsWith(QStringLiteral("Cancelled at step 7 \u00B7 ")));
    waitFor([&] { return model.isFileMissing(*model.rowOf(GenerateHistoryRowID::entry(moved->id()))); });
    EXPECT_TRUE(detail(moved).startsWith(QStringLiteral("File moved or deleted \u00B7 ")));
    // The shared model is not repeated; the size is, the file's own rather than the 1024 × 1024 asked for.
    EXPECT_TRUE(detail(a).startsWith(QStringLiteral("300 \u00D7 300 \u00B7 "))) << detail(a).toStdString();
    waitFor([&] { return !model.thumbnail(*model.rowOf(GenerateHistoryRowID::entry(b->id()))).isNull(); });
    EXPECT_TRUE(detail(b).startsWith(QStringLiteral("300 \u00D7 200 \u00B7 "))) << detail(b).toStdString();
    // Their run's header gives no one size for files of two.
    const QString runDetail = model.data(model.index(4), HistoryListModel::detailRole).toString();
    EXPECT_FALSE(runDetail.contains(QStringLiteral("\u00D7"))) << runDetail.toStdString();
    EXPECT_TRUE(runDetail.endsWith(QStringLiteral("2 generations"))) << runDetail.toStdString();
    EXPECT_FALSE(model.flags(model.index(*model.rowOf(GenerateHistoryRowID::job(queued.id)))) & Qt::ItemIsSelectable);
    EXPECT_TRUE(model.flags(model.index(*model.rowOf(GenerateHistoryRowID::job(running.id)))) & Qt::ItemIsSelectable);
    EXPECT_FALSE(model.flags(model.index(4)) & Qt::ItemIsSelectable);  // a run header
    // The canvas follows the running job: its queue row is marked.
    EXPECT_EQ(sidebar.list()->currentIndex().row(), *model.rowOf(GenerateHistoryRowID::job(running.id)));
    shoot(sidebar, "sidebar-queue-and-groups");
    // Choosing a history row shows it on the canvas.
    sidebar.chooseRow(*model.rowOf(GenerateHistoryRowID::entry(b->id())));
    settle();
    EXPECT_EQ(canvas->selection(), std::optional<QUuid>(b->id()));
    EXPECT_EQ(sidebar.list()->currentIndex().row(), *model.rowOf(GenerateHistoryRowID::entry(b->id())));
    // A queued job's menu cancels it through the service, on a later turn.
    QMenu jobMenu;
    sidebar.fillRowMenu(jobMenu, *model.rowOf(GenerateHistoryRowID::job(queued.id)));
    ASSERT_EQ(jobMenu.actions().size(), 1);
    EXPECT_EQ(jobMenu.actions().front()->text(), "Cancel");
    jobMenu.actions().front()->trigger();
    settle();
    EXPECT_TRUE(service().job(queued.id)->status.isCancellation());
    EXPECT_FALSE(model.rowOf(GenerateHistoryRowID::job(queued.id)));
    // The moved file comes back: at the next change of the history the row shows it again.
    writeImage("Generated/gone.png", 200, 200, QColor(200, 200, 60));
    history->refresh();
    settle();
    waitFor([&] {
        const auto row = model.rowOf(GenerateHistoryRowID::entry(moved->id()));
        return row && !model.isFileMissing(*row) && !model.thumbnail(*row).isNull();
    });
    // A search hides what does not match, the queue included.
    history->setSearchText("fox");
    settle();
    EXPECT_FALSE(model.rowOf(GenerateHistoryRowID::job(running.id)));
    EXPECT_EQ(model.rows().front().kind, K::dateHeader);
}

TEST_F(WorkspaceViewsTest, SidebarEmptyStatesAndClear) {
    attach();
    GenerateHistorySidebar sidebar(*history, *canvas, service(), *actions, project->id(),
                                   [this] { return std::optional<std::filesystem::path>(folderOf(project)); });
    sidebar.resize(300, 400);
    sidebar.show();
    settle();
    EXPECT_TRUE(sidebar.emptyState()->isVisible());
    EXPECT_EQ(sidebar.emptyTitle()->text(), "No Generations Yet");
    shoot(sidebar, "sidebar-empty");
    history->setSearchText("  zebra ");
    settle();
    EXPECT_EQ(sidebar.emptyTitle()->text(), "No results");
    EXPECT_EQ(sidebar.emptyDescription()->text(), QStringLiteral("No generations match \u201C  zebra \u201D."));
    history->setSearchText("");
    for (int i = 0; i < 2; ++i) addRow({.outputs = {"x.png"}});
    drain();
    clock->advance(HistoryPanelViewModel::reloadDelay);
    settle();
    ASSERT_EQ(history->entries().size(), 2u);
    EXPECT_FALSE(sidebar.emptyState()->isVisible());
    int asked = 0;
    QString title;
    sidebar.confirmClear = [&](const QString& t, const QString&) {
        ++asked;
        title = t;
        return false;
    };
    QMenu menu;
    const int row = *sidebar.model().rowOf(GenerateHistoryRowID::entry(history->entries().front()->id()));
    sidebar.fillRowMenu(menu, row);
    menu.actions().back()->trigger();
    settle();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(title, "Clear 2 history entries?");
    EXPECT_EQ(history->entries().size(), 2u);
    EXPECT_FALSE(history->pendingClear());
    sidebar.confirmClear = [&](const QString&, const QString&) { return true; };
    history->requestClearAll();
    settle();
    EXPECT_TRUE(history->entries().empty());
    EXPECT_EQ(GenerateHistorySidebar::clearTitle(1), "Clear 1 history entry?");
    // Searching disables "Clear History…".
    addRow({.prompt = "cat", .outputs = {"y.png"}});
    drain();
    clock->advance(HistoryPanelViewModel::reloadDelay);
    history->setSearchText("cat");
    settle();
    QMenu searching;
    sidebar.fillRowMenu(searching, *sidebar.model().rowOf(GenerateHistoryRowID::entry(history->entries().front()->id())));
    EXPECT_FALSE(searching.actions().back()->isEnabled());
}

TEST_F(WorkspaceViewsTest, MenusPerState) {
    auto done = addRow({.outputs = {"Generated/a.png"}});
    auto failed = addRow({.status = "failed", .error = "boom"});
    auto bare = addRow({.status = "cancelled", .parameters = std::nullopt});
    attach();
    struct Case {
        HistoryEntry entry;
        std::vector<QString> titles;
    };
    const Case cases[] = {
        {done, {"Show in Library", "Show in File Manager", "—", "Use as Starting Image", "Reuse Settings", "—", "Copy Prompt",
                "Show Details", "—", "Remove from History"}},
        {failed, {"Try Again", "Reuse Settings", "—", "Copy Prompt", "Show Details", "—", "Remove from History"}},
        {bare, {"—", "Copy Prompt", "Show Details", "—", "Remove from History"}},
    };
    for (const auto& c : cases) {
        QMenu menu;
        actions->fillMenu(menu, c.entry);
        EXPECT_EQ(menuTitles(menu), c.titles);
    }
    QMenu menu;
    actions->fillMenu(menu, done);
    for (auto* a : menu.actions())
        if (a->text() == "Copy Prompt") a->trigger();
    EXPECT_EQ(copied, "a lighthouse on a cliff at dusk");
    for (auto* a : menu.actions())
        if (a->text() == "Show Details") a->trigger();
    EXPECT_EQ(canvas->selection(), std::optional<QUuid>(done->id()));
    EXPECT_TRUE(window->generatePanel() == GeneratePanelTab::details);
    for (auto* a : menu.actions())
        if (a->text() == "Remove from History") a->trigger();
    EXPECT_FALSE(history->entry(done->id()));
    EXPECT_TRUE(std::filesystem::exists(folderOf(project)) );
}

TEST_F(WorkspaceViewsTest, InspectorDetails) {
    writeImage("Generated/a.png", 300, 300, QColor(220, 80, 80));
    auto row = addRow({.outputs = {"Generated/a.png", "Generated/a-2.png"},
                       .parameters = Map{{"width", 1024}, {"height", 1024}, {"seed", 42}, {"steps", 8},
                                         {"model", "Z-Image Turbo"}, {"negativePrompt", "blurry, lowres"},
                                         {"cfg", 1}, {"generationMS", 41500}}});
    attach();
    std::map<QString, bool> stored;
    GenerateInspectorView inspector(*window, *canvas, service(), *actions, nullptr);
    inspector.resize(320, 720);
    inspector.show();
    settle();
    window->setGeneratePanel(GeneratePanelTab::details);
    settle();
    auto* details = inspector.details();
    ASSERT_TRUE(details->shownDetails());
    const auto fields = details->sectionFields();
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[0].second, (std::vector<QString>{"Prompt", "Negative Prompt"}));
    // The model row equals the template name: no "Template" field.
    EXPECT_EQ(fields[1].second, (std::vector<QString>{"Model", "Seed", "Steps", "CFG", "Size"}));
    EXPECT_EQ(fields[2].second, (std::vector<QString>{"Image 1", "Image 2", "Created", "Time"}));
    EXPECT_TRUE(details->field("Prompt", "Prompt")->copyButton());
    EXPECT_FALSE(details->field("Generation", "Seed")->copyButton());
    shoot(inspector, "inspector-details");
    // Closing a section is remembered, and closes it at once in every window that shows it.
    GenerateInspectorView second(*window, *canvas, service(), *actions, nullptr);
    second.resize(320, 720);
    second.show();
    settle();
    ASSERT_TRUE(second.details()->section("Files"));
    ASSERT_TRUE(second.details()->section("Files")->isExpanded());
    details->section("Files")->headerButton()->click();
    settle();
    EXPECT_FALSE(settings().boolValue(GenerateDetailsPanel::filesExpandedKey, true));
    EXPECT_FALSE(details->section("Files")->isExpanded());
    EXPECT_FALSE(second.details()->section("Files")->isExpanded());
    EXPECT_TRUE(second.details()->section("Prompt")->isExpanded()) << "only that section";
    second.details()->section("Files")->headerButton()->click();
    settle();
    EXPECT_TRUE(details->section("Files")->isExpanded());
    details->section("Files")->headerButton()->click();
    settle();
    // Nothing shown: "No Image Shown".
    canvas->prepareNewGeneration();
    settle();
    EXPECT_FALSE(details->shownDetails());
    shoot(inspector, "inspector-no-image");
    inspector.formTab()->click();
    settle();
    EXPECT_TRUE(window->generatePanel() == GeneratePanelTab::form);
    EXPECT_EQ(inspector.pages()->currentWidget(), inspector.form());
    (void)row;
}

// The Generate section's stops as the window's Tab goes through them (the stops of its reading
// order): the history list, the canvas and the inspector's two tabs, with an empty history and
// with a finished image and its details shown. Each is named for assistive tools and shows that it
// has the focus: its pixels change along at least three of its four sides, over at least half its
// width and height (a ring, not a caret), in the light and the dark look. Each stop is photographed.
QImage aroundStop(QWidget* stop) {
    QWidget* parent = stop->parentWidget() ? stop->parentWidget() : stop;
    const QRect area = stop->geometry().adjusted(-4, -4, 4, 4).intersected(parent->rect());
    return parent == stop ? stop->grab().toImage() : parent->grab(area).toImage();
}

bool ringBetween(const QImage& with, const QImage& without) {
    if (with.size() != without.size()) return true;
    const int w = with.width(), h = with.height(), band = std::min({12, w / 3, h / 3});
    bool top = false, bottom = false, left = false, right = false;
    QRect changed;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (with.pixel(x, y) == without.pixel(x, y)) continue;
            changed |= QRect(x, y, 1, 1);
            top |= y < band;
            bottom |= y >= h - band;
            left |= x < band;
            right |= x >= w - band;
        }
    return int(top) + int(bottom) + int(left) + int(right) >= 3 && changed.width() * 2 >= w - 8 &&
           changed.height() * 2 >= h - 8;
}

TEST_F(WorkspaceViewsTest, EveryGenerateStopIsNamedAndShowsItsFocus) {
    attach();
    QWidget host;
    auto* row = new QHBoxLayout(&host);
    row->setContentsMargins(0, 0, 0, 0);
    auto* sidebar = new GenerateHistorySidebar(*history, *canvas, service(), *actions, project->id(),
                                               [this] { return std::optional<std::filesystem::path>(folderOf(project)); },
                                               &host);
    sidebar->setFixedWidth(240);
    auto* canvasWidget = new GenerateCanvasView(*canvas, *history, service(), *actions, &host);
    auto* inspector = new GenerateInspectorView(*window, *canvas, service(), *actions, nullptr, &host);
    inspector->setFixedWidth(300);
    row->addWidget(sidebar);
    row->addWidget(canvasWidget, 1);
    row->addWidget(inspector);
    host.resize(1100, 600);
    host.show();
    QApplication::setActiveWindow(&host);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&host));
    settle();

    const auto walk = [&](const QString& name) {
        const std::vector<QWidget*> stops = readingOrderStops(&host);
        for (QWidget* expected : std::vector<QWidget*>{sidebar->list(), canvasWidget, inspector->formTab(), inspector->detailsTab()})
            EXPECT_NE(std::find(stops.begin(), stops.end(), expected), stops.end())
                << expected->accessibleName().toStdString() << " is no stop";
        ASSERT_GE(stops.size(), 2u);
        // The user's Tab: the window knows from here on that the keyboard moves the focus.
        canvasWidget->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(canvasWidget, Qt::Key_Tab);
        for (const Appearance look : {Appearance::light, Appearance::dark}) {
            SCOPED_TRACE(rawValue(look));
            applyAppearance(look);
            settle();
            for (std::size_t i = 0; i < stops.size(); ++i) {
                QWidget* stop = stops[i];
                const QString described = QString::fromLatin1(stop->metaObject()->className()) + " \"" +
                                          stop->accessibleName() + "\"";
                QAccessibleInterface* element = QAccessible::queryAccessibleInterface(stop);
                ASSERT_NE(element, nullptr);
                EXPECT_FALSE(element->text(QAccessible::Name).trimmed().isEmpty()) << "unnamed stop " << described.toStdString();
                // As the window's Tab moves it: from the stop before to this one.
                stops[(i + stops.size() - 1) % stops.size()]->setFocus(Qt::TabFocusReason);
                settle();
                const QImage without = aroundStop(stop);
                stop->setFocus(Qt::TabFocusReason);
                settle();
                ASSERT_EQ(QApplication::focusWidget(), stop) << described.toStdString();
                EXPECT_TRUE(ringBetween(aroundStop(stop), without)) << described.toStdString() << " shows no focus";
                component_test::saveScreenshot(host, QStringLiteral("generate-stop-%1-%2").arg(name).arg(i, 2, 10, QLatin1Char('0')), look);
            }
        }
        applyAppearance(Appearance::light);
        settle();
    };
    // Nothing generated yet: an empty list, the placeholder canvas, the form tab chosen.
    ASSERT_TRUE(sidebar->emptyState()->isVisible());
    walk(QStringLiteral("empty"));
    // A finished image: its row chosen in the list, its picture on the canvas, the Details tab chosen.
    writeImage("Generated/harbour.png", 640, 480, QColor(60, 120, 200));
    addRow({.outputs = {"Generated/harbour.png"}});
    drain();
    clock->advance(HistoryPanelViewModel::reloadDelay);
    waitFor([&] { return canvasWidget->resultCanvas()->hasImage(); });
    window->setGeneratePanel(GeneratePanelTab::details);
    settle();
    ASSERT_FALSE(sidebar->emptyState()->isVisible());
    walk(QStringLiteral("result"));
}

TEST_F(WorkspaceViewsTest, ShowInLibraryOpensTheFolderAndSelectsTheNewFileInTheGrid) {
    // A library of a folder of older pictures and the one just generated, the oldest of its folder,
    // so that the grid has to scroll down to it; the grid is the window's library browser, hidden
    // while the Generate section shows, as the window does.
    for (int i = 0; i < 6; ++i) writeImage("shot-" + std::to_string(i) + ".png", 64, 48, QColor(60, 90, 40 * i));
    for (int i = 0; i < 60; ++i)
        writeImage("Generated/earlier-" + std::to_string(i) + ".png", 64, 48, QColor(30 + 3 * i, 120, 160));
    writeImage("Generated/fox-0001.png", 64, 48, QColor(220, 110, 30));
    for (int i = 0; i < 6; ++i) newMedia(project, "shot-" + std::to_string(i) + ".png", {}, 5000 + i);
    for (int i = 0; i < 60; ++i) newMedia(project, "Generated/earlier-" + std::to_string(i) + ".png", {}, 100 + i);
    auto fox = newMedia(project, "Generated/fox-0001.png", "a red fox", 1);
    view().save();
    window->newBadges().observeSavedOutputs(service());
    emit service().savedOutputs(SavedGenerationOutputs{project->id(), {"Generated/fox-0001.png"}, std::nullopt});
    ASSERT_TRUE(window->newBadges().mediaIDs().contains(fox->id()));

    window->showSection(AppSection::library);
    // The window's filmstrip reads the same query and repairs the same selection.
    MediaListViewModel filmstrip;
    filmstrip.attach(*window, project);
    LibraryBrowserView browser(*window, *container);
    browser.resize(900, 520);
    browser.show();
    waitFor([&] { return browser.model().hasShownResult() && !browser.model().isLoading(); });
    // The window shows the browser only in the library section.
    QObject::connect(window.get(), &ProjectWindowState::changed, &browser, [&] {
        QTimer::singleShot(0, &browser, [&] { browser.setVisible(window->isLibrarySectionActive()); });
    });
    window->showSection(AppSection::generate);
    settle();
    ASSERT_FALSE(browser.isVisible());

    auto entry = addRow({.outputs = {"Generated/fox-0001.png"}});
    attach();
    const auto result = GenerateResult::of(*entry);
    ASSERT_TRUE(result);
    actions->showInLibrary(*result);
    waitFor([&] {
        return browser.isVisible() && !browser.model().isLoading() && browser.model().hasShownResult() &&
               filmstrip.isShowingCurrentQuery() && !filmstrip.isLoading();
    });
    settle();
    EXPECT_TRUE(window->isLibrarySectionActive());
    EXPECT_EQ(window->selectedSubfolder(), std::optional<std::string>("Generated"));
    EXPECT_EQ(window->selection().selectedMediaIDs(), QSet<QUuid>{fox->id()});
    MediaGridView* grid = browser.gridView();
    ASSERT_NE(grid, nullptr);
    MediaTileGrid& tiles = grid->grid();
    const auto row = grid->items().row(fox->id());
    ASSERT_TRUE(row);
    const QModelIndex index = grid->items().index(*row);
    EXPECT_TRUE(index.data(MediaGridItemModel::SelectedRole).toBool());
    // Scrolled to: the tile lies inside the grid's viewport.
    waitFor([&] { return tiles.viewport()->rect().contains(tiles.visualRect(index)); });
    // The kept badge stays while the file is selected; choosing another file takes both away.
    EXPECT_TRUE(index.data(MediaGridItemModel::NewRole).toBool());
    shoot(browser, "show-in-library-selected");
    const QUuid other = grid->model().shownOrder().front();
    window->selection().select(other);
    settle();
    EXPECT_FALSE(grid->items().index(*grid->items().row(fox->id())).data(MediaGridItemModel::NewRole).toBool());
}

TEST_F(WorkspaceViewsTest, TheWindowPartLoadsWhenTheSectionShowsAndTitlesWhatTheCanvasShows) {
    window->showSection(AppSection::library);
    addRow({.outputs = {"Generated/a.png"}});
    drain();
    ProjectFolderObserver folder;
    QWidget parent;
    ProjectWindowPartContext context{*window, *container, folder, &parent};
    int forms = 0;
    const ProjectWindowPartFactory form = [&](ProjectWindowPartContext& c) -> QWidget* {
        ++forms;
        return new QLabel(QStringLiteral("the form"), c.parent);
    };
    context.generateForm = &form;
    GenerateWorkspace* workspace = makeGenerateWorkspace(context);
    const auto parts = workspace->parts();
    ASSERT_TRUE(parts.canvas && parts.history && parts.inspector);
    EXPECT_EQ(forms, 1);
    EXPECT_EQ(workspace->inspector()->form()->parentWidget(), workspace->inspector()->pages());
    EXPECT_TRUE(workspace->history().entries().empty());  // the library is shown: the load waits
    EXPECT_TRUE(workspace->history().needsRefresh());
    int changes = 0;
    parts.watchSubtitle([&] { ++changes; });
    window->showSection(AppSection::generate);
    settle();
    ASSERT_EQ(workspace->history().entries().size(), 1u);
    EXPECT_GT(changes, 0);
    // The job asked for 1024 × 1024; the title gives no size until the library has read the file,
    // and then the size the file holds (a server may make another).
    EXPECT_EQ(parts.subtitle(), QStringLiteral("a.png \u00B7 43 s"));
    changes = 0;
    auto saved = newMedia(project, "Generated/a.png");
    saved->setWidth(1);
    saved->setHeight(1);
    view().save();
    drain();
    EXPECT_GT(changes, 0) << "the title is told when the library reads the file";
    EXPECT_EQ(parts.subtitle(), QStringLiteral("a.png \u00B7 1 \u00D7 1 \u00B7 43 s"));
    workspace->setSearchText(QStringLiteral("zebra"));
    EXPECT_TRUE(workspace->history().groups().empty());
    QPointer<QWidget> history(parts.history), inspector(parts.inspector);
    delete parts.canvas;  // the models go with the canvas, and the views of them with the models
    EXPECT_FALSE(history);
    EXPECT_FALSE(inspector);
}

TEST_F(WorkspaceViewsTest, TwoImagesOfTheTinyLocalModelOnTheCanvas) {
#if !defined(VARDEL_WORKSPACE_LUMAGEN)
    GTEST_SKIP() << "lumagen is not part of this build (it needs libtorch)";
#else
    namespace fs = std::filesystem;
    // VARDEL_LOCAL_TEST_LUMAGEN names another build's lumagen (and its model writer beside the
    // local tests): a sanitizer run judges this process's threads, and a worker built with the
    // sanitizer too would be many times slower at the same jobs.
    const QString other = qEnvironmentVariable("VARDEL_LOCAL_TEST_LUMAGEN");
    const fs::path lumagen = other.isEmpty() ? fs::path(VARDEL_WORKSPACE_LUMAGEN) : fs::path(other.toStdString());
    const QString otherWriter = qEnvironmentVariable("VARDEL_LOCAL_TEST_TINY_MODELS");
    const QString writer = otherWriter.isEmpty() ? QStringLiteral(VARDEL_WORKSPACE_TINY_MODELS) : otherWriter;
    const fs::path models = root() / "models";
    ASSERT_EQ(QProcess::execute(writer,
                                {QStringLiteral("z-image"), QString::fromStdString((models / "z-image-turbo-q4").string())}),
              0);
    fs::create_directories(root() / "worker-tmp");
    // The service outlives this body (the fixture holds it and delivers its last wakes while it
    // drains), so the gate and the defaults it points at live as long as it: its worker factory
    // holds them.
    struct Held {
        explicit Held(const QString& path) : stored(path, QSettings::IniFormat), defaults(stored) {}
        QSettings stored;
        QSettingsLocalDefaults defaults;
        LocalWorkerGate gate;
    };
    auto held = std::make_shared<Held>(QString::fromStdString((root() / "local.ini").string()));
    LocalGenerationService::Dependencies d;
    d.events = &service();
    d.eventsObject = &service();
    d.gate = &held->gate;
    d.defaults = &held->defaults;
    d.workingDirectory = root() / "private";
    const fs::path temporary = root() / "worker-tmp";
    d.makeWorker = [temporary, lumagen, held]() -> std::shared_ptr<SubprocessWorker> {
        LocalWorkerBundle bundle;
        bundle.nativeDirectory = lumagen.parent_path();
        bundle.temporaryDirectory = temporary;
        bundle.homeDirectory = temporary;
        auto runtime = LocalWorkerRuntime::native(bundle);
        if (!runtime) return nullptr;
        // The tiny architecture is a test's choice, never the program's.
        runtime->environment["VARDEL_WORKER_ZIMAGE_ARCHITECTURE"] = "tiny";
        runtime->environment["VARDEL_WORKER_THREADS"] = testWorkerThreads;
        return std::make_shared<SubprocessWorker>(*runtime, &SubprocessWorker::logExit);
    };
    auto local = std::make_shared<LocalGenerationService>(d);
    service().registerBackend(local);
    attach();
    auto view = canvasView();

    LocalGenerationRequest request;
    for (const auto& m : LocalModelDescriptor::catalog())
        if (m.id == "z-image-turbo-q4") request.model = m;
    request.modelDirectory = models / "z-image-turbo-q4";
    request.prompt = "a lighthouse at dusk";
    request.width = 64;
    request.height = 48;
    request.steps = 5;
    const QUuid batch = QUuid::createUuid();
    request.seed = 42;
    const auto first = local->enqueue(request, project->id(), std::nullopt, std::nullopt, batch, 2, 1);
    request.seed = 43;
    const auto second = local->enqueue(request, project->id(), std::nullopt, std::nullopt, batch, 2, 2);
    EXPECT_EQ(canvas->run, (std::vector<QUuid>{first.id, second.id}));
    // Mid-run: the live canvas follows the first image of the batch.
    EXPECT_TRUE(pumpUntil([&] {
        drain();
        const auto& shown = view->shownState();
        return shown.kind == GenerateCanvasState::Kind::running && shown.job->status.isRunning();
    }, 180'000));
    EXPECT_TRUE(view->liveCanvas()->detailText().contains(QStringLiteral("of 2")));
    shoot(*view, "canvas-real-run");
    // From the live canvas to a result there is never a frame without a picture: the result page
    // comes up only with its image decoded.
    int blankResultFrames = 0;
    QObject::connect(view->pages(), &QStackedWidget::currentChanged, view.get(), [&](int) {
        if (view->pages()->currentWidget() == view->resultCanvas() && !view->resultCanvas()->hasImage())
            ++blankResultFrames;
    });
    const auto ended = [&](const QUuid& id) { return !service().job(id) || !service().job(id)->status.isLive(); };
    ASSERT_TRUE(pumpUntil([&] { return ended(first.id) && ended(second.id) && service().publishing().empty(); }, 300'000));
    drain();
    clock->advance(HistoryPanelViewModel::reloadDelay);
    settle();
    // Both results, each linked to its job by the job's id; the canvas shows the last one.
    ASSERT_EQ(canvas->results().size(), 2u);
    EXPECT_EQ(canvas->results()[0].id, second.id);
    EXPECT_EQ(canvas->results()[1].id, first.id);
    ASSERT_EQ(view->shownState().kind, GenerateCanvasState::Kind::finished);
    EXPECT_EQ(view->shownState().result->id, second.id);
    waitFor([&] { return view->resultCanvas()->hasImage(); });
    EXPECT_EQ(view->pages()->currentWidget(), view->resultCanvas());
    EXPECT_EQ(blankResultFrames, 0);
    EXPECT_EQ(view->resultCanvas()->image().size(), QSize(64, 48));
    shoot(*view, "canvas-real-result");
    QKeyEvent right(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier);
    QCoreApplication::sendEvent(view.get(), &right);
    settle();
    EXPECT_EQ(view->shownState().result->id, first.id);
    local->prepareForTermination();
#endif
}

}  // namespace
}  // namespace vardel::test
