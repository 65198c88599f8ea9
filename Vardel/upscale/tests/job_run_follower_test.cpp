/*
 * Feeds a JobRunFollower by hand and checks the run it builds, the pill text and the upscales it
 * announces. Jobs collect in the sink's list, and nothing reaches the follower until a test passes
 * that list to sync(), so each test decides which changes arrive together. Upscale jobs come from
 * a real LocalUpscaleService, while plain generation jobs are pushed straight into the list.
 * Saved-output notices are a second input, given separately from the statuses. The last part tests
 * upscalePlaceholders, which turns a run into tiles, with run items built directly and no service.
 */
#include "Vardel/upscale/job_run_follower.h"
#include "Vardel/upscale/tests/upscale_test_support.h"

#include "Vardel/support/testing/event_pump.h"
#include "Vardel/upscale/local_upscale_service.h"

#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vardel::test {
namespace {

namespace fs = std::filesystem;
using Phase = JobRunItem::Phase;


// The follower is built on the run and the service, and the service is given pointers to the sink,
// its QObject and the gate. Members are destroyed in reverse order of declaration, so the follower
// goes before the service, and the service before what it points to. Keep that order when adding
// members.
class JobRunFollowerTest : public ::testing::Test {
protected:
    void SetUp() override {
        LocalUpscaleService::Dependencies d;
        d.events = &sink;
        d.eventsObject = &sinkObject;
        d.gate = &gate;
        d.rootDirectory = fs::path(dir.path().toStdString()) / "LocalUpscalers";
        d.upscaler.files.clear();
        service = std::make_unique<LocalUpscaleService>(std::move(d));
        // The project is read through the lambda at call time, so a test can change or reset
        // projectID after the follower exists.
        follower = std::make_unique<JobRunFollower>(run, service.get(), [this] { return projectID; });
        follower->onUpscaled = [this](const JobRunItem& item) { announced.push_back(item); };
        // Short enough for a test to wait until "Done" goes away.
        follower->doneDuration = std::chrono::milliseconds(200);
    }

    // Queues through the service, so that the follower can look the upscale up there by its job
    // id. No file is written at the source path. ASSERT_TRUE cannot be used in a function that
    // returns a value, so a refused job is reported by EXPECT_TRUE and gives a null id.
    QUuid upscale(const std::string& folder, const std::string& name) {
        LocalUpscaleRequest r;
        r.projectID = project;
        r.source = fs::path(dir.path().toStdString()) / folder / name;
        r.relativeFolder = folder;
        r.pixelWidth = 512;
        r.pixelHeight = 768;
        r.size = LocalUpscaleSize::longEdge(2048);
        auto job = service->enqueue(r);
        EXPECT_TRUE(job);
        return job ? job->id : QUuid();
    }
    // Adds the job without a sync, so several jobs can be added and then arrive in one sync.
    QUuid generation(std::string prompt) {
        GenerationJob j;
        j.id = QUuid::createUuid();
        j.backend = GenerationBackendID::localMLX;
        j.projectID = project;
        j.prompt = std::move(prompt);
        sink.list.push_back(j);
        return j.id;
    }
    // Changes one status and syncs at once, so two calls in a row are two separate steps for the
    // follower. The sync also delivers whatever else was added to the list since the last one.
    void set(const QUuid& id, GenerationJobStatus status) {
        for (auto& j : sink.list)
            if (j.id == id) j.status = status;
        follower->sync(sink.list);
    }
    std::string pill() const {
        const auto summary = jobRunSummary(run.run());
        return summary ? summary->text : "";
    }

    QTemporaryDir dir;
    ListSink sink;
    QObject sinkObject;
    LocalWorkerGate gate;
    std::unique_ptr<LocalUpscaleService> service;
    JobRunModel run{nullptr, std::nullopt};
    std::unique_ptr<JobRunFollower> follower;
    // The project the jobs belong to; projectID is what the follower is told. They are separate so
    // that resetting one leaves the jobs unchanged.
    QUuid project = QUuid::createUuid();
    std::optional<QUuid> projectID = project;
    std::vector<JobRunItem> announced;
};

TEST_F(JobRunFollowerTest, ThreeUpscalesCountUpToDoneAndAnnounceEachOnce) {
    const QUuid a = upscale("Birds", "a.png"), b = upscale("", "b.png"), c = upscale("Birds", "c.png");
    follower->sync(sink.list);
    ASSERT_EQ(run.run().size(), 3u);
    EXPECT_EQ(pill(), "1 of 3");
    const auto& first = run.run()[0];
    EXPECT_EQ(first.title, "a.png");
    EXPECT_EQ(first.upscale->sourcePath, "Birds/a.png");
    // A long edge of exactly 2048 would need a width of 1365.33. The expected size keeps the 2:3
    // shape in whole pixels: 512 and 768 times 2.65625 are 1360 and 2040.
    EXPECT_EQ(first.upscale->outputSize, (JobRunSize{1360, 2040}));
    EXPECT_EQ(run.run()[1].upscale->sourcePath, "b.png");
    EXPECT_EQ(follower->activeUpscales("Birds/a.png").size(), 1u);
    EXPECT_TRUE(follower->activeUpscales("Other/a.png").empty());

    set(a, GenerationJobStatus::running(3, 10));
    EXPECT_EQ(run.run()[0].phase, Phase::running);
    // Completed before its saved-output notice: done, no path, no toast yet.
    set(a, GenerationJobStatus::completed());
    EXPECT_EQ(run.run()[0].phase, Phase::done);
    EXPECT_TRUE(announced.empty());
    EXPECT_TRUE(follower->activeUpscales("Birds/a.png").empty());
    // The item is already done, so it is this notice, with the path it brings, that triggers the
    // announcement.
    follower->recordSavedOutputs({project, {"Birds/a upscaled x2.66.png"}, a});
    follower->recordSavedOutputs({QUuid::createUuid(), {"elsewhere.png"}, b});  // another project
    follower->recordSavedOutputs({project, {"x.png"}, std::nullopt});           // no job id
    set(b, GenerationJobStatus::completed());
    // Had the other project's notice been accepted, b would have a path by now and its completion
    // would have been announced as well.
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].outputPath, std::optional<std::string>("Birds/a upscaled x2.66.png"));
    EXPECT_EQ(run.run()[1].outputPath, std::nullopt);
    // With a and b finished and c still waiting, the number is the position of the current item,
    // not the count of finished ones.
    EXPECT_EQ(pill(), "3 of 3");
    follower->sync(sink.list);
    EXPECT_EQ(announced.size(), 1u) << "never twice";

    set(c, GenerationJobStatus::failed("Upscale failed: no"));
    // The last job failed, but the run still ends with "Done" because others succeeded.
    EXPECT_EQ(pill(), "Done");
    EXPECT_TRUE(run.showsDone);
    EXPECT_TRUE(run.holdsToolbarItem());
    // "Done" is cleared from the event loop after doneDuration, so events must be pumped; 5000 ms
    // is only the upper limit.
    ASSERT_TRUE(pumpUntil([&] { return !run.showsDone; }, 5000));
    EXPECT_FALSE(run.holdsToolbarItem());
    // An open popover holds the toolbar item even when "Done" is over. The flag is set directly,
    // so the presence has to be recomputed by the call that follows.
    run.isPopoverOpen = true;
    run.updateToolbarPresence();
    EXPECT_TRUE(run.holdsToolbarItem());
}

TEST_F(JobRunFollowerTest, FailedCancelledAndLateJobs) {
    // A run whose jobs all fail is emptied at once, without "Done".
    const QUuid a = generation("a heron"), b = generation("a crane");
    follower->sync(sink.list);
    EXPECT_EQ(run.run().size(), 2u);
    EXPECT_EQ(run.run()[0].title, "a heron");
    set(a, GenerationJobStatus::failed("out of memory"));
    set(b, GenerationJobStatus::failed("out of memory"));
    EXPECT_TRUE(run.run().empty());
    EXPECT_FALSE(run.showsDone);

    // Cancelled items leave the run; a job joins an active run; a job seen only completed never appears.
    const QUuid c = generation("c"), d = generation("d"), e = generation("e");
    follower->sync(sink.list);
    EXPECT_EQ(pill(), "1 of 3");
    const QUuid f = generation("f");
    follower->sync(sink.list);
    EXPECT_EQ(pill(), "1 of 4");
    set(c, GenerationJobStatus::cancelled());
    EXPECT_EQ(run.run().size(), 3u);
    // Not synced here: the next set() delivers it, already completed the first time the follower
    // sees it.
    GenerationJob late;
    late.id = QUuid::createUuid();
    late.projectID = project;
    late.status = GenerationJobStatus::completed();
    sink.list.push_back(late);
    set(d, GenerationJobStatus::completed());
    set(e, GenerationJobStatus::completed());
    set(f, GenerationJobStatus::completed());
    EXPECT_EQ(run.run().size(), 3u);
    EXPECT_TRUE(run.showsDone);
    // A new job after the finished run starts a new run and ends "Done".
    const QUuid g = generation("g");
    // The finished jobs are still in the sink's list and are passed again here; the new run must
    // hold g alone.
    follower->sync(sink.list);
    EXPECT_EQ(run.run().size(), 1u);
    EXPECT_EQ(run.run()[0].id, g);
    EXPECT_FALSE(run.showsDone);
    // Jobs of another project, and everything before a project is known, are ignored.
    GenerationJob other;
    other.id = QUuid::createUuid();
    other.projectID = QUuid::createUuid();
    sink.list.push_back(other);
    follower->sync(sink.list);
    EXPECT_EQ(run.run().size(), 1u);
    projectID.reset();
    set(g, GenerationJobStatus::completed());
    // The list says completed, but with no project known the sync changes nothing, so the item
    // keeps its earlier phase.
    EXPECT_EQ(run.run()[0].phase, Phase::waiting);
}

// The job is marked as a local upscale but was never queued with the service, so there are no
// upscale details to find under its id and the follower leaves it out.
TEST_F(JobRunFollowerTest, AnUpscaleTheServiceNoLongerKnowsDoesNotJoin) {
    GenerationJob unknown;
    unknown.id = QUuid::createUuid();
    unknown.backend = GenerationBackendID::localUpscale;
    unknown.projectID = project;
    sink.list.push_back(unknown);
    follower->sync(sink.list);
    EXPECT_TRUE(run.run().empty());
}

}  // namespace
}  // namespace vardel::test

#include "Vardel/generation/upscale_placeholders.h"

namespace vardel::test {
namespace {

// Each item gets a fresh id, so items with the same source can be told apart. The sizes are
// arbitrary, as the placeholder checks do not look at them.
JobRunItem upscaleItem(const std::string& sourcePath, const std::string& title, Phase phase) {
    JobRunItem item;
    item.id = QUuid::createUuid();
    item.title = title;
    item.phase = phase;
    item.upscale = JobRunItem::Upscale{sourcePath, std::nullopt, {512, 512}, {1024, 1024}};
    return item;
}

TEST(UpscalePlaceholders, OneTilePerActiveUpscaleOfTheSourceInRunOrder) {
    const auto waiting = upscaleItem("Birds/a.png", "a.png", Phase::waiting);
    const auto running = upscaleItem("Birds/a.png", "a.png", Phase::running);
    const auto done = upscaleItem("Birds/a.png", "a.png", Phase::done);
    const auto other = upscaleItem("Fish/a.png", "a.png", Phase::running);
    JobRunItem generation;
    generation.id = QUuid::createUuid();
    generation.phase = Phase::running;
    const std::vector<JobRunItem> run = {waiting, running, done, other, generation};
    // Only the running item has a known job. The waiting one still gets its tile, but without
    // progress.
    std::map<QUuid, GenerationJobStatus> statuses = {{running.id, GenerationJobStatus::running(3, 10)}};
    const auto job = [&](const QUuid& id) -> std::optional<GenerationJob> {
        const auto it = statuses.find(id);
        if (it == statuses.end()) return std::nullopt;  // no longer in the service's list
        GenerationJob j;
        j.id = id;
        j.status = it->second;
        return j;
    };
    auto tiles = upscalePlaceholders(run, "Birds/a.png", true, job);
    ASSERT_EQ(tiles.size(), 2u);
    EXPECT_EQ(tiles[0].jobID, waiting.id);
    EXPECT_EQ(tiles[0].progress, std::nullopt);
    EXPECT_EQ(tiles[1].jobID, running.id);
    EXPECT_EQ(tiles[1].progress, std::optional(0.3));
    EXPECT_EQ(tiles[1].label(), "Upscaling a.png");
    // Progress is the step divided by the total, capped at 1, so 12 of 10 gives 1.0. Step 0 gives
    // no value at all, which also covers a total of 0.
    const std::pair<GenerationJobStatus, std::optional<double>> cases[] = {
        {GenerationJobStatus::running(12, 10), 1.0},  // past the total: full
        {GenerationJobStatus::running(0, 1), std::nullopt},
        {GenerationJobStatus::running(0, 0), std::nullopt},
        {GenerationJobStatus::loadingModel(), std::nullopt},
    };
    for (const auto& [status, progress] : cases) {
        statuses.insert_or_assign(running.id, status);
        EXPECT_EQ(upscalePlaceholders(run, "Birds/a.png", true, job)[1].progress, progress);
    }
    EXPECT_TRUE(upscalePlaceholders(run, "Birds/a.png", false, job).empty()) << "a deleted source shows none";
    EXPECT_TRUE(upscalePlaceholders(run, "a.png", true, job).empty()) << "the same name in another folder";
}

}  // namespace
}  // namespace vardel::test
