// The toolbar's task item and its two popovers against a real generation service with a fake
// backend: what each state shows, what each button does, and screenshots in light and dark.
#include "Vardel/generation/generate_canvas_model.h"
#include "Vardel/generation/tests/service_fixture.h"
#include "Vardel/generation/views/activity_look.h"
#include "Vardel/generation/views/activity_text.h"
#include "Vardel/generation/views/activity_widgets.h"
#include "Vardel/generation/views/generation_progress_popover.h"
#include "Vardel/generation/views/generation_progress_toolbar_item.h"
#include "Vardel/generation/views/job_run_popover.h"
#include "Vardel/support/testing/screenshots.h"
#include "Vardel/thumbnails/thumbnail_image_cache.h"
#include "Vardel/thumbnails/views/thumbnail_tiles.h"
#include "Vardel/support/testing/event_pump.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/predicate.h"

#include <QFrame>
#include <QListView>
#include <QPushButton>
#include <QTest>
#include <QLayout>
#include <QHBoxLayout>
#include <QScreen>
#include <QTemporaryDir>

#include <set>

namespace vardel {
namespace {

using test::FakeGenerationBackend;
using P = JobRunItem::Phase;

// Screenshots in each of the application's looks, each laid out anew for the texts it set.
QStringList saveEveryLook(QWidget& widget, const QString& name) {
    // Each look's picture is taken of the same widget, so its sizes must be worked out again after
    // the switch. The refresh step below does that before the picture is saved.
    test::ScreenshotOptions options;
    options.looks = allAppearances();
    // Events run on both sides of the relayout. The first pass delivers what the change of look
    // has queued, and the second delivers the layout requests that the relayout itself posts.
    // Without the second, the picture could show the new texts in the old geometry.
    options.refresh = [](QWidget& shown) {
        QApplication::processEvents();
        activity_look::relayout(shown);
        QApplication::processEvents();
    };
    options.restore = [](QWidget&) { QApplication::processEvents(); };
    return test::saveScreenshots(widget, name, options);
}

// A gradient whose channels stay within 0 to 255: at the far corner, x = 95 and y = 63 give red
// 135, green 133 and blue 113. The 96 pixel width matters too, because the thumbnail test tells
// this image from a 10 pixel preview by it.
QImage previewImage() {
    QImage image(96, 64, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) image.setPixel(x, y, qRgb(40 + x, 70 + y, 160 - x / 2));
    return image;
}

// Members are built in the order they are declared: the service first, then the two backends added
// to it, then the models. All of this happens before SetUp runs, so nothing in these initialisers
// may depend on what SetUp makes.
class TaskViewsTest : public test::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        // The project is made by the base SetUp, so the canvas can take its id only after that
        // call. A canvas without a project shows no job, as the end of the first test checks.
        canvas.projectID = project;
    }
    // Views refresh through queued events, not inside the call that changes a job or the run. The
    // second pass delivers what was queued while the first one ran. Call this between a change and
    // a check of what a view shows.
    void settle() {
        QApplication::processEvents();
        QApplication::processEvents();
    }
    // Builds a run item by hand, so its phase is whatever the test says and need not agree with
    // the service. Progress and cancelling go through the id: pass the id of a submitted job to
    // link the two. Without one the item gets a fresh id that no job has. The output is a path
    // only, and no file is written for it.
    JobRunItem item(P phase, bool upscaled, std::optional<std::string> output = {}, std::optional<QUuid> id = {}) {
        JobRunItem i;
        i.id = id.value_or(QUuid::createUuid());
        i.title = "cat";
        i.phase = phase;
        i.outputPath = std::move(output);
        // The two sizes are the source and the result. A running card shows both, while a finished
        // one shows the result size next to the file name.
        if (upscaled) i.upscale = JobRunItem::Upscale{"cat.png", std::nullopt, {1024, 1024}, {4096, 4096}};
        return i;
    }

    GenerationService service{dependencies()};
    std::shared_ptr<FakeGenerationBackend> comfy = addBackend(service, GenerationBackendID::comfyUI);
    std::shared_ptr<FakeGenerationBackend> upscaler = addBackend(service, GenerationBackendID::localUpscale);
    GenerateCanvasModel canvas;
    // This run is tied to no project. Tests that look up library records for their items make
    // their own run with the project's id.
    JobRunModel run{&library->viewContext(), std::nullopt};
    int showInGenerate = 0;
    // Holds each path handed to the library callback, in call order, so a comparison with the
    // whole vector also catches a second, unwanted call.
    std::vector<std::string> shownInLibrary;
};

TEST_F(TaskViewsTest, TheRunningCardFollowsTheCurrentJob) {
    GenerationProgressPopover popover(service, canvas, "Portraits", [&] { ++showInGenerate; });
    popover.setAutoFillBackground(true);
    EXPECT_FALSE(popover.hasJob());
    EXPECT_EQ(popover.height(), 0) << "no current job: an empty body";
    EXPECT_EQ(popover.accessibleName(), "Running generation");
    EXPECT_EQ(popover.width(), 320);

    const auto queued = comfy->submit(project, "a portrait of an old fisherman, soft window light, 85mm");
    settle();
    EXPECT_EQ(popover.titleText(), "Generating");
    EXPECT_EQ(popover.detailText(), "Waiting \u00B7 saves to Portraits");
    EXPECT_FALSE(popover.progressBar().isDeterminate());
    EXPECT_FALSE(popover.thumbnail().showsImage());
    saveEveryLook(popover, "running-card-queued");

    // A started job without step numbers still has an indeterminate bar. Only the step report
    // below makes it determinate: 3 of 30 gives 0.1.
    comfy->start(queued.id);
    settle();
    EXPECT_TRUE(popover.detailText().startsWith(QString::fromUtf8("Generating\u2026")));
    EXPECT_FALSE(popover.progressBar().isDeterminate());
    comfy->progress(queued.id, 3, 30);
    settle();
    EXPECT_TRUE(popover.detailText().startsWith("Step 3 of 30"));
    EXPECT_TRUE(popover.progressBar().isDeterminate());
    EXPECT_DOUBLE_EQ(popover.progressBar().fraction(), 0.1);

    // A job of the run the canvas follows, with a preview, in a subfolder.
    auto batch = comfy->submit(project, "a lighthouse on a cliff at dusk, long exposure, dramatic clouds over the sea",
                               "sketches");
    // The job submitted first is still running at step 3 of 30. Picking the new one in the
    // canvas's run is what brings it to the front, and the run's size of one gives the "1 of 1".
    canvas.run = {batch.id};
    canvas.setPickedJobID(batch.id);
    service.jobs();
    comfy->progress(batch.id, 12, 30);
    // 90 seconds are one and a half minutes, which the text gives as "about 2 min left".
    comfy->timeLeft(batch.id, 90.0);
    comfy->preview(batch.id, previewImage());
    settle();
    EXPECT_EQ(popover.titleText(), "Generating 1 of 1") << "the picked running job is shown, counted from 1";
    EXPECT_EQ(popover.detailText(), "Step 12 of 30 \u00B7 about 2 min left \u00B7 saves to Portraits / sketches");
    EXPECT_TRUE(popover.thumbnail().showsImage());
    saveEveryLook(popover, "running-card");

    QTest::keyClick(&popover, Qt::Key_Return);
    EXPECT_EQ(showInGenerate, 1) << "Return runs Show in Generate";
    // The service has the cancellation as soon as the click returns, so the status is checked
    // before settling. The popover's own texts follow only after the events have run.
    popover.cancelButton().click();
    EXPECT_TRUE(service.job(batch.id)->status.isCancellation());
    settle();
    // The first job is not part of the canvas's run, so its title carries no "1 of 1".
    EXPECT_EQ(popover.titleText(), "Generating") << "the next current job: the first running one";
    // The first job is still running here, so an empty popover can only come from the missing
    // project. Clearing the field sends no signal, hence the direct call to refresh.
    canvas.projectID.reset();
    popover.refresh();
    EXPECT_FALSE(popover.hasJob());
}

TEST_F(TaskViewsTest, TheRunCardShowsOneItemWithItsButton) {
    // No project folder is given: this test uses paths and texts only and sets no thumbnail
    // source.
    JobRunPopover popover(service, run, "Portraits", std::nullopt,
                          [&](const std::string& p) { shownInLibrary.push_back(p); }, [&] { ++showInGenerate; });
    popover.setAutoFillBackground(true);
    EXPECT_EQ(popover.accessibleName(), "Tasks");
    EXPECT_FALSE(popover.showsCard());
    EXPECT_FALSE(popover.showsList());
    EXPECT_EQ(popover.width(), 320);

    // An upscale running at step 1 of 1: no percentage.
    const auto up = upscaler->submit(project);
    // One step of one would read as 100% while the work is still going on, so the card must show
    // the word "Upscaling" and an indeterminate bar instead.
    upscaler->progress(up.id, 1, 1);
    // The item carries the job's id, which is how the card finds the live progress. The item
    // itself holds only the phase, the title and the sizes.
    run.setRun({item(P::running, true, {}, up.id)});
    settle();
    EXPECT_TRUE(popover.showsCard());
    EXPECT_EQ(popover.cardStatus(), "Upscaling");
    EXPECT_FALSE(popover.cardProgress().isDeterminate());
    EXPECT_EQ(popover.cardTitle(), QString::fromUtf8("Upscaling \u201Ccat\u201D"));
    EXPECT_EQ(popover.cardSubtitle(), QString::fromUtf8("1024 \u00D7 1024 \u2192 4096 \u00D7 4096"));
    // With steps measured, the card tells the time left beside the percentage.
    upscaler->progress(up.id, 8, 20);
    // 150 seconds are two and a half minutes, shown as "about 3 min", and 8 of 20 steps give the
    // 40%. The run is not set again: a change in the job alone must reach the card.
    service.jobTimeLeft(up.id, 150);
    settle();
    EXPECT_EQ(popover.cardStatus(), QString::fromUtf8("40% \u00B7 about 3 min left"));
    saveEveryLook(popover, "run-card-upscale-time-left");

    // A generation waiting for its queued job.
    const auto gen = comfy->submit(project);
    run.setRun({item(P::waiting, false, {}, gen.id)});
    settle();
    EXPECT_EQ(popover.cardTitle(), "Generating");
    EXPECT_EQ(popover.cardStatus(), "Waiting");
    EXPECT_EQ(popover.footerText(), "Saves to Portraits");
    EXPECT_EQ(popover.cardButton().text(), "Stop");
    // 15 of 60 steps give 0.25. No time left was reported for this job, so the status is the
    // percentage alone, without the dot and the minutes.
    comfy->progress(gen.id, 15, 60);
    run.setRun({item(P::running, false, {}, gen.id)});
    settle();
    EXPECT_EQ(popover.cardStatus(), "25%");
    EXPECT_DOUBLE_EQ(popover.cardProgress().fraction(), 0.25);
    saveEveryLook(popover, "run-card-running");
    // The card's one button changes its job with the item's phase: Stop while the item is waiting
    // or running, Show in Library once it is done and has a file.
    popover.cardButton().click();
    settle();
    EXPECT_TRUE(service.job(gen.id)->status.isCancellation()) << "Stop cancels the item's job";

    // A finished upscale with its file.
    run.setRun({item(P::done, true, "renders/upscale-cat.png", up.id)});
    // The upscale job was never finished in the service, where it still stands at 8 of 20. The
    // empty status below therefore shows that the item's phase decides, and that old job progress
    // does not leak into a finished card.
    settle();
    EXPECT_EQ(popover.cardTitle(), QString::fromUtf8("Upscaled \u201Ccat\u201D"));
    EXPECT_EQ(popover.cardSubtitle(), QString::fromUtf8("upscale-cat.png \u00B7 4096 \u00D7 4096"));
    EXPECT_EQ(popover.footerText(), "Saved to Portraits");
    EXPECT_EQ(popover.cardStatus(), "") << "no progress once finished";
    EXPECT_EQ(popover.cardButton().text(), "Show in Library");
    saveEveryLook(popover, "run-card-done");
    // Return works the card's button from the keyboard. The callback gets the whole relative path
    // with its folder, although the subtitle shows only the file name.
    QTest::keyClick(&popover, Qt::Key_Return);
    EXPECT_EQ(shownInLibrary, std::vector<std::string>{"renders/upscale-cat.png"});

    // A failure without a file: no button, the footer still says where.
    run.setRun({item(P::failed, false)});
    settle();
    EXPECT_EQ(popover.cardTitle(), "Could not generate");
    // isVisibleTo tells whether the button would show inside the popover, whether or not the
    // popover itself is on screen. isVisible would also be false for a popover that was never
    // shown and so would prove nothing.
    EXPECT_FALSE(popover.cardButton().isVisibleTo(&popover));
    EXPECT_EQ(popover.footerText(), "Saved to Portraits");
}

TEST_F(TaskViewsTest, TheRunListShowsRowsAndStopsOnlyTheUnfinished) {
    JobRunPopover popover(service, run, "Portraits", std::nullopt,
                          [&](const std::string& p) { shownInLibrary.push_back(p); }, [&] { ++showInGenerate; });
    popover.setAutoFillBackground(true);
    // The first job stays unfinished in the service although its item below is marked done. If
    // Stop All went by the jobs instead of the items' phases, it would cancel this one as well.
    const auto a = upscaler->submit(project), b = comfy->submit(project), c = comfy->submit(project);
    comfy->progress(b.id, 9, 20);
    comfy->preview(b.id, previewImage());
    run.setRun({item(P::done, true, "upscale-cat.png", a.id), item(P::running, false, {}, b.id),
                item(P::waiting, false, {}, c.id)});
    settle();
    EXPECT_TRUE(popover.showsList());
    // One item is finished and the next is in work, which gives 2 of 3.
    EXPECT_EQ(popover.listHeaderText(), "Working on 2 of 3");
    EXPECT_TRUE(popover.stopAllButton().isVisibleTo(&popover));
    EXPECT_TRUE(popover.showInGenerateButton().isVisibleTo(&popover));
    saveEveryLook(popover, "run-list-working");

    // The row's "Show" button.
    popover.show();
    // The list needs its rows laid out before visualRect gives a usable rectangle, so the popover
    // is shown and the events run first.
    settle();
    // The delegate works out the button's place from the option alone, so the option must match
    // what the view hands over when it paints: same row rectangle, same font. The result is then
    // in viewport coordinates and can be clicked directly.
    QStyleOptionViewItem option;
    option.initFrom(popover.list().viewport());
    option.rect = popover.list().visualRect(popover.list().model()->index(0, 0));
    option.font = popover.list().font();
    const QRect show = popover.delegate().showButtonRect(option, run.run()[0]);
    ASSERT_FALSE(show.isNull());
    // The button is painted and is no widget of its own. The click goes to the viewport, and the
    // view passes it on to the delegate's editorEvent.
    QTest::mouseClick(popover.list().viewport(), Qt::LeftButton, {}, show.center());
    EXPECT_EQ(shownInLibrary, std::vector<std::string>{"upscale-cat.png"});
    // The option still has the first row's rectangle. That does no harm here, since only the
    // absence of a button is checked and not its position.
    EXPECT_TRUE(popover.delegate().showButtonRect(option, run.run()[1]).isNull()) << "only finished rows with a file";

    popover.showInGenerateButton().click();
    EXPECT_EQ(showInGenerate, 1);
    popover.stopAllButton().click();
    settle();
    EXPECT_TRUE(service.job(b.id)->status.isCancellation());
    EXPECT_TRUE(service.job(c.id)->status.isCancellation());
    EXPECT_TRUE(upscaler->cancelled.empty()) << "a finished item is never cancelled";
    // The order counts as well: the jobs are cancelled from the top of the list down.
    EXPECT_EQ(comfy->cancelled, (std::vector<QUuid>{b.id, c.id}));

    // Upscales only: no Show in Generate.
    run.setRun({item(P::running, true), item(P::waiting, true)});
    settle();
    EXPECT_FALSE(popover.showInGenerateButton().isVisibleTo(&popover));
    EXPECT_TRUE(popover.stopAllButton().isVisibleTo(&popover));

    run.setRun({item(P::done, true, "a.png"), item(P::done, false, "b.png"), item(P::failed, false)});
    settle();
    // The failed item counts in the total but not among the finished ones.
    EXPECT_EQ(popover.listHeaderText(), "Finished 2 of 3");
    EXPECT_FALSE(popover.stopAllButton().isVisibleTo(&popover));
    saveEveryLook(popover, "run-list-finished");
}

TEST_F(TaskViewsTest, TheToolbarPillAndWhichPopoverItOpens) {
    using Content = GenerationProgressToolbarItem::Content;
    // The callback refers to the item that is still being constructed. This works because the
    // callback runs only on a later click, when the object is complete.
    GenerationProgressToolbarItem toolbarItem(service, canvas, run, "Portraits", std::nullopt,
                                              {[&](const std::string& p) {
                                                   EXPECT_FALSE(toolbarItem.isPopoverShown()) << "closed first";
                                                   shownInLibrary.push_back(p);
                                               },
                                               [&] { ++showInGenerate; }});
    toolbarItem.setAutoFillBackground(true);
    auto& pill = toolbarItem.button();
    EXPECT_EQ(pill.accessibleName(), "Task Progress");
    EXPECT_EQ(pill.toolTip(), "Show the running tasks");
    EXPECT_EQ(toolbarItem.popoverContent(), Content::none);

    const auto job = comfy->submit(project, "a quiet harbour at dawn");
    comfy->progress(job.id, 4, 20);
    settle();
    // The text in the pill comes from the run. With a live job but no run there is nothing to
    // count, so only the spinner is left.
    EXPECT_FALSE(pill.pill().has_value()) << "a spinner without text";
    EXPECT_EQ(pill.accessibleDescription(), "");
    EXPECT_EQ(toolbarItem.popoverContent(), Content::generation);
    saveEveryLook(toolbarItem, "pill-spinner");

    pill.click();
    EXPECT_TRUE(toolbarItem.isPopoverShown());
    EXPECT_TRUE(toolbarItem.popup().isVisible());
    // The run model has to know that the popover is open, because an open popover keeps a finished
    // run in the toolbar. The flag must therefore be cleared on every way of closing checked
    // below, including when the popover closes by itself.
    EXPECT_TRUE(run.isPopoverOpen);
    saveEveryLook(toolbarItem.popup(), "popup-generation");

    // The last live job ends and there is no run: the popover closes by itself.
    comfy->fail(job.id, "Server error");
    settle();
    EXPECT_FALSE(toolbarItem.isPopoverShown());
    EXPECT_FALSE(toolbarItem.popup().isVisible());
    EXPECT_FALSE(run.isPopoverOpen);

    // A run of three upscales, one finished.
    run.setRun({item(P::done, true, "up-1.png"), item(P::running, true), item(P::waiting, true)});
    settle();
    // One item finished plus the one in work gives "2 of 3". The flag in the pill is false until
    // the whole run has ended.
    EXPECT_EQ(pill.pill(), (JobRunPill{"2 of 3", false}));
    EXPECT_EQ(pill.accessibleDescription(), "2 of 3");
    EXPECT_EQ(toolbarItem.popoverContent(), Content::run);
    saveEveryLook(toolbarItem, "pill-progress");
    pill.click();
    ASSERT_TRUE(toolbarItem.isPopoverShown());
    saveEveryLook(toolbarItem.popup(), "popup-run-list");
    // Hiding the toolbar item closes its popover, and showing it again does not bring the popover
    // back. The next click on the pill further down opens it.
    toolbarItem.setShown(false);  // the window switched to its generate section
    EXPECT_FALSE(toolbarItem.isPopoverShown());
    toolbarItem.setShown(true);

    // Finished: a check mark and "Done"; the run keeps the item while the popover is open.
    run.setRun({item(P::done, true, "up-1.png"), item(P::failed, true), item(P::done, true, "up-3.png")});
    settle();
    // One of the three items failed, yet the pill says "Done": what counts is that no item is
    // waiting or running any more.
    EXPECT_EQ(pill.pill(), (JobRunPill{"Done", true}));
    saveEveryLook(toolbarItem, "pill-done");
    // With the popover closed, a finished run gives up its place in the toolbar. The next click
    // opens the popover and holds the item again, and the click after that closes it and lets go.
    run.updateToolbarPresence();
    EXPECT_FALSE(run.holdsToolbarItem());
    pill.click();
    EXPECT_TRUE(run.holdsToolbarItem());
    pill.click();
    EXPECT_FALSE(run.holdsToolbarItem());

    // A local upscale as the current job with one run item: the run's card, not the running card.
    const auto up = upscaler->submit(project);
    upscaler->progress(up.id, 1, 1);
    run.setRun({item(P::running, true, {}, up.id)});
    settle();
    EXPECT_EQ(toolbarItem.popoverContent(), Content::run);
    // A generation current and two run items: the list.
    const auto gen = comfy->submit(project);
    comfy->progress(gen.id, 1, 10);
    // Ending the upscale leaves the generation as the only live job. The run must still win over
    // the generation's own popover, because it has items to list.
    upscaler->fail(up.id, "Cancelled");
    run.setRun({item(P::running, false, {}, gen.id), item(P::waiting, false)});
    settle();
    EXPECT_EQ(toolbarItem.popoverContent(), Content::run);

    // Show in Library from the run card closes the popover before revealing the file.
    run.setRun({item(P::done, true, "renders/upscale-cat.png")});
    settle();
    pill.click();
    ASSERT_TRUE(toolbarItem.isPopoverShown());
    // The order of closing and revealing is checked inside the callback given to the toolbar item.
    // The check after the click alone could not tell which of the two came first.
    toolbarItem.runPopover().cardButton().click();
    EXPECT_EQ(shownInLibrary, std::vector<std::string>{"renders/upscale-cat.png"});
    EXPECT_FALSE(toolbarItem.isPopoverShown());
}

TEST_F(TaskViewsTest, ThumbnailsShowThePreviewThenTheSavedOutputThenThePhotoSymbol) {
    JobRunModel projectRun(&library->viewContext(), project);  // the run of the project made in SetUp
    JobRunPopover popover(service, projectRun, "Portraits", std::filesystem::path("/srv/Portraits"), {}, {});
    // Records each request as folder and relative path joined, so one comparison covers both
    // arguments and the number of calls.
    std::vector<std::string> asked;
    popover.setThumbnailSource([&](const MediaEntity& media, const std::optional<std::filesystem::path>& folder) {
        asked.push_back(folder.value_or("").string() + "/" + media.relativePath());
        return std::optional<QImage>(previewImage());
    });
    // The record must belong to the project of the run, so the media entity is attached to the
    // project fetched here. The id is compared in its blob form.
    auto record = library->viewContext().fetchFirst<ProjectEntity>(Predicate::compare("id", CompareOp::equal, uuidBlob(project)));
    auto media = library->viewContext().insert<MediaEntity>();
    MediaMetadata m;
    m.relativePath = "upscale-cat.png";
    m.mediaType = "image";
    media->apply(m);
    media->setProject(record);
    library->viewContext().save();

    const auto job = comfy->submit(project);
    // Scaled to 10 pixels, the preview can be told by its width from the source's 96 pixel image.
    comfy->preview(job.id, previewImage().scaled(10, 10));
    EXPECT_EQ(popover.thumbnailImage(item(P::running, false, {}, job.id))->width(), 10) << "the live preview first";
    EXPECT_TRUE(asked.empty());
    // The job still has its preview, so the phase alone makes the saved output win here.
    const auto saved = popover.thumbnailImage(item(P::done, true, "upscale-cat.png", job.id));
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->width(), 96) << "a finished item shows its saved output";
    EXPECT_EQ(asked, std::vector<std::string>{"/srv/Portraits/upscale-cat.png"});
    // The source in this test returns an image for whatever it is asked. An empty result therefore
    // means that the missing library record ended the search before the source could supply a
    // picture.
    EXPECT_FALSE(popover.thumbnailImage(item(P::done, true, "gone.png")).has_value()) << "no record: the photo symbol";
}

// Thumbnail files named by their record's id, as the thumbnail service names them; it stands in
// for the service, whose library, permits and folder lookups this program does not set up.
class FolderThumbnails final : public ThumbnailTileSource {
public:
    explicit FolderThumbnails(std::filesystem::path folder) : folder_(std::move(folder)) {}
    // Answering yes here and in thumbnailIsCurrent makes the files count as up to date. No
    // thumbnail has to be made again, and the test's own pictures are used as they are.
    bool isVerified(const QUuid&, const std::string&) override { return true; }
    std::filesystem::path thumbnailURL(const QUuid& id) override {
        // The name is the plain id without braces. The test saves its pictures through this same
        // method, so both sides agree on the path.
        return folder_ / (id.toString(QUuid::WithoutBraces).toStdString() + ".png");
    }
    std::optional<QColor> cachedDominantColor(const QUuid&, const std::string&) override { return std::nullopt; }
    bool thumbnailIsCurrent(const QUuid&, const std::string&) override { return true; }
    QFuture<std::optional<std::filesystem::path>> thumbnail(const QUuid& id, const std::filesystem::path&, MediaKind,
                                                            const std::string&, std::shared_ptr<CancellationToken>) override {
        // The future is finished at once and only names the file; nothing is generated. The
        // picture must already lie at that path when a row asks for it.
        return QtFuture::makeReadyFuture(std::optional<std::filesystem::path>(thumbnailURL(id)));
    }
    void discardThumbnail(const QUuid&, const std::string&) override {}

private:
    std::filesystem::path folder_;
};

// Four results of one seed: each finished row keeps the end of its file name (what tells them
// apart) and shows its own saved picture, not the generic symbol.
TEST_F(TaskViewsTest, FinishedRowsKeepTheirNamesEndsAndShowTheirOwnPictures) {
    QTemporaryDir thumbnails;
    ASSERT_TRUE(thumbnails.isValid());
    JobRunModel projectRun(&library->viewContext(), project);
    JobRunPopover popover(service, projectRun, "Portraits", std::filesystem::path("/srv/Portraits"), {}, {});
    popover.setAutoFillBackground(true);
    auto source = std::make_shared<FolderThumbnails>(thumbnails.path().toStdString());
    ThumbnailImageCache cache;
    // The test hands in its own cache, so pictures decoded elsewhere through the shared one cannot
    // make a row look right.
    popover.useLibraryThumbnails(source, &cache);

    auto record = library->viewContext().fetchFirst<ProjectEntity>(Predicate::compare("id", CompareOp::equal, uuidBlob(project)));
    const std::vector<QColor> colours{QColor(220, 60, 40), QColor(40, 180, 70), QColor(40, 90, 220), QColor(230, 200, 30)};
    std::vector<JobRunItem> items;
    for (int i = 0; i < 4; ++i) {
        // The first name is "Generated/z-image-turbo_3782896554_01.png". The four differ only in
        // the digit before the ending, which cutting at the end would remove.
        const std::string name = "Generated/z-image-turbo_3782896554_0" + std::to_string(i + 1) + ".png";
        auto media = library->viewContext().insert<MediaEntity>();
        MediaMetadata m;
        m.relativePath = name;
        m.mediaType = "image";
        media->apply(m);
        media->setProject(record);
        QImage picture(64, 64, QImage::Format_RGB32);
        picture.fill(colours[std::size_t(i)]);
        // The file is written before the run is set, so it is there when the rows first ask for
        // their pictures.
        ASSERT_TRUE(picture.save(QString::fromStdString(source->thumbnailURL(media->id()).string())));
        // The item has no job behind it and so no live preview. What the row shows can only come
        // from the saved output's record.
        items.push_back(item(P::done, false, name));
    }
    library->viewContext().save();
    projectRun.setRun(items);
    popover.show();
    settle();
    ASSERT_TRUE(popover.showsList());

    QStyleOptionViewItem option;
    option.initFrom(popover.list().viewport());
    option.font = popover.list().font();
    std::set<QString> titles;
    for (int row = 0; row < 4; ++row) {
        option.rect = popover.list().visualRect(popover.list().model()->index(row, 0));
        const QString title = popover.delegate().shownTitle(option, items[std::size_t(row)]);
        EXPECT_TRUE(title.endsWith(QStringLiteral("_0%1.png").arg(row + 1))) << title.toStdString();
        EXPECT_TRUE(title.contains(QChar(0x2026))) << "the name is long enough to be cut: " << title.toStdString();
        // A set drops equal titles, so fewer than four entries means that two rows were cut to the
        // same text.
        titles.insert(title);
    }
    EXPECT_EQ(titles.size(), 4u) << "four rows that read alike";

    // Each row's picture is decoded from its thumbnail file and drawn in the row.
    ASSERT_TRUE(test::pumpUntil([&] {
        // The pictures are decoded in the background. Each round asks for all four and goes on
        // handling events until none is missing, for at most ten seconds.
        for (const auto& i : items)
            if (!popover.thumbnailImage(i)) return false;
        return true;
    }, 10'000));
    // A decoded picture only asks for its row to be drawn again. The events must run before the
    // viewport is grabbed, or the photo symbol could still be there.
    settle();
    const QImage drawn = popover.list().viewport()->grab().toImage();
    for (int row = 0; row < 4; ++row) {
        const QRect rect = popover.list().visualRect(popover.list().model()->index(row, 0));
        // The thumbnail's middle, 30 points from the row's left edge.
        const QColor at = drawn.pixelColor(rect.left() + 15, rect.center().y() + 1);
        const QColor want = colours[std::size_t(row)];
        // The differences of the three channels are added, which leaves room for small shifts from
        // scaling. The closest two colours, red and yellow, are 10 + 140 + 10 = 160 apart, so a
        // row with another row's picture cannot pass.
        EXPECT_LT(std::abs(at.red() - want.red()) + std::abs(at.green() - want.green()) + std::abs(at.blue() - want.blue()), 30)
            << "row " << row << " shows " << at.name().toStdString() << ", not its picture " << want.name().toStdString();
    }
    saveEveryLook(popover, "run-list-done-thumbnails");
}

// The pill's text ("3 of 4", then "Done") changes its width, and so the toolbar's layout: the open
// popover stays where it opened instead of jumping sideways under the moved pill.
TEST_F(TaskViewsTest, TheOpenPopoverKeepsItsPlaceWhenThePillChangesItsText) {
    QWidget toolbar;
    auto* row = new QHBoxLayout(&toolbar);
    // The stretch in front takes up the spare width and keeps the last button at the right edge.
    // When the pill's text changes, the toolbar item therefore moves, which is the situation under
    // test.
    row->addStretch(1);
    auto* toolbarItem = new GenerationProgressToolbarItem(service, canvas, run, "Portraits", std::nullopt, {});
    row->addWidget(toolbarItem);
    auto* after = new QPushButton(QStringLiteral("Inspector"));
    row->addWidget(after);
    // Narrow enough that the popover keeps off the screen's edges (800 points wide offscreen).
    toolbar.resize(600, 40);
    toolbar.show();
    // Two finished items plus the one in work give "3 of 4". The running and waiting items also
    // bring the button row, whose height must go away later.
    run.setRun({item(P::done, true, "a.png"), item(P::done, true, "b.png"), item(P::running, true), item(P::waiting, true)});
    settle();
    ASSERT_EQ(toolbarItem->button().pill(), (JobRunPill{"3 of 4", false}));
    toolbarItem->button().click();
    ASSERT_TRUE(toolbarItem->popup().isVisible());
    settle();
    // The place and the sizes are read only after settling, once the popup has its final layout.
    const QPoint opened = toolbarItem->popup().pos();
    const int pillWidth = toolbarItem->width();
    const int heightWithButtons = toolbarItem->popup().height();

    run.setRun({item(P::done, true, "a.png"), item(P::done, true, "b.png"), item(P::done, true, "c.png"),
                item(P::failed, true)});
    settle();
    settle();
    ASSERT_EQ(toolbarItem->button().pill(), (JobRunPill{"Done", true}));
    ASSERT_TRUE(toolbarItem->popup().isVisible());
    EXPECT_NE(toolbarItem->width(), pillWidth) << "the pill changed its width: the case at hand";
    // Only the horizontal place is compared, since the popover's height is meant to change.
    EXPECT_EQ(toolbarItem->popup().pos().x(), opened.x());
    // The finished list has no Stop All row: the popover is as much shorter, with no empty space.
    EXPECT_FALSE(toolbarItem->runPopover().stopAllButton().isVisibleTo(&toolbarItem->runPopover()));
    EXPECT_LT(toolbarItem->popup().height(), heightWithButtons - 20) << "the popover kept the height of its buttons";
    QLayout* popupLayout = toolbarItem->popup().layout();
    // The texts may wrap, so the needed height can depend on the width. Where the layout supports
    // it, the height is asked for at the popup's actual width, and otherwise the size hint is
    // enough.
    const int needed = popupLayout->hasHeightForWidth() ? popupLayout->totalHeightForWidth(toolbarItem->popup().width())
                                                        : popupLayout->totalSizeHint().height();
    EXPECT_LE(toolbarItem->popup().height(), needed + 2);
    saveEveryLook(toolbarItem->popup(), "popup-run-done");
    // Opened again, it stands under the pill where the pill is now.
    toolbarItem->button().click();
    // The first click only closes the popover. It has to be opened anew, because an open one
    // deliberately keeps its old place.
    ASSERT_FALSE(toolbarItem->popup().isVisible());
    toolbarItem->button().click();
    ASSERT_TRUE(toolbarItem->popup().isVisible());
    const QPoint below = toolbarItem->mapToGlobal(QPoint(toolbarItem->width() / 2, 0));
    const int middle = toolbarItem->popup().pos().x() + toolbarItem->popup().width() / 2;
    ASSERT_TRUE(toolbarItem->screen());
    // Near an edge the popover would be pushed back onto the screen and no longer be centred under
    // the pill. The comparison below holds only when it fits as it stands.
    ASSERT_TRUE(toolbarItem->screen()->availableGeometry().contains(QRect(toolbarItem->popup().pos(), toolbarItem->popup().size())))
        << "the case needs a popover within the screen";
    // Halving odd widths in whole pixels can put the two middles one pixel apart.
    EXPECT_LE(std::abs(middle - below.x()), 1);
}

TEST(PillLabelTest, TheTextTakesTheWidthOfItsDigitTemplate) {
    JobRunPillButton nine, ten;
    nine.setPill(JobRunPill{"9 of 10", false});
    ten.setPill(JobRunPill{"10 of 10", false});
    JobRunPillButton bare;
    EXPECT_LT(bare.sizeHint().width(), nine.sizeHint().width());
    const QFontMetrics metrics(nine.font());
    // The template is the text with each digit replaced by 0, so "9 of 10" must have at least the
    // room of "0 of 00". Subtracting the bare button's width leaves what the text part adds.
    EXPECT_GE(nine.sizeHint().width() - bare.sizeHint().width() - 8, metrics.horizontalAdvance("0 of 00"));
    EXPECT_GE(ten.sizeHint().width() - bare.sizeHint().width() - 8, metrics.horizontalAdvance("00 of 00"));
}

TEST(ActivityTextTest, LongTextsAreElidedInTheirMode) {
    ActivityText middle, wrapped;
    middle.setElideMode(Qt::ElideMiddle);
    middle.setText("a-very-long-output-file-name-from-the-upscaler-final.png");
    // The width of 120 is too small for the name, which forces the cut. In the middle mode the
    // file ending must survive it.
    middle.resize(120, middle.sizeHint().height());
    ASSERT_EQ(middle.visibleLines().size(), 1);
    EXPECT_TRUE(middle.visibleLines()[0].endsWith(".png"));
    EXPECT_TRUE(middle.visibleLines()[0].contains(QChar(0x2026)));
    wrapped.setMaximumLines(2, 150);
    wrapped.setText("Step 12 of 30 \u00B7 about 2 min left \u00B7 saves to Portraits / sketches / evening / harbour / long");
    // Wrapping depends on the widget's real width, so it gets its own hint, 150 wide, before its
    // lines are read.
    wrapped.resize(wrapped.sizeHint());
    ASSERT_EQ(wrapped.visibleLines().size(), 2);
    EXPECT_TRUE(wrapped.visibleLines()[1].endsWith(QChar(0x2026))) << "the rest is elided on the last line";
    EXPECT_EQ(wrapped.sizeHint(), QSize(150, 2 * QFontMetrics(wrapped.font()).height()));
    // Two lines are an upper limit and not a fixed height: with a short text the hint goes back to
    // a single line.
    wrapped.setText("short");
    EXPECT_EQ(wrapped.sizeHint().height(), QFontMetrics(wrapped.font()).height());
}

}  // namespace
}  // namespace vardel
