// The generation service's job list with a fake backend over a real store: every state change,
// cancellation, pruning, outcome numbers, late and unknown events, previews and history rows.
#include "Vardel/generation/tests/service_fixture.h"

#include <QSignalSpy>

#include <functional>

namespace vardel {
namespace {

using test::FakeGenerationBackend;
using test::ServiceTest;
using test::value;
using Kind = GenerationJobStatus::Kind;
using Category = GenerationTelemetry::FailureCategory;

class GenerationServiceTest : public ServiceTest {
protected:
    GenerationService service{dependencies()};
    std::shared_ptr<FakeGenerationBackend> comfy = addBackend(service, GenerationBackendID::comfyUI);
    std::shared_ptr<FakeGenerationBackend> local = addBackend(service, GenerationBackendID::localMLX);

    GenerationJobStatus statusOf(const QUuid& id) { return service.job(id)->status; }
};

TEST_F(GenerationServiceTest, EveryEventMovesTheJobOnlyAlongTheAllowedTransitions) {
    using Step = std::function<void(FakeGenerationBackend&, const QUuid&)>;
    const Step loading = [](auto& b, const QUuid& id) { b.loadModel(id); };
    const Step started = [](auto& b, const QUuid& id) { b.start(id); };
    const auto progress = [](int s, int t) { return Step([s, t](auto& b, const QUuid& id) { b.progress(id, s, t); }); };
    const Step failed = [](auto& b, const QUuid& id) { b.fail(id, "Out of memory"); };
    struct Case {
        const char* name;
        std::vector<Step> before;
        Step event;
        GenerationJobStatus expected;
        bool publishes;
    };
    const std::vector<Case> cases = {
        {"queued loads", {}, loading, GenerationJobStatus::loadingModel(), true},
        {"queued starts", {}, started, GenerationJobStatus::running(0, 0), true},
        {"loading starts", {loading}, started, GenerationJobStatus::running(0, 0), true},
        {"running ignores a start", {progress(3, 10)}, started, GenerationJobStatus::running(3, 10), false},
        {"running ignores loading", {started}, loading, GenerationJobStatus::running(0, 0), false},
        {"loading ignores a second load", {loading}, loading, GenerationJobStatus::loadingModel(), false},
        {"queued jumps to progress", {}, progress(3, 10), GenerationJobStatus::running(3, 10), true},
        {"loading jumps to progress", {loading}, progress(1, 4), GenerationJobStatus::running(1, 4), true},
        {"the same progress twice", {progress(3, 10)}, progress(3, 10), GenerationJobStatus::running(3, 10), false},
        {"progress goes on", {progress(3, 10)}, progress(4, 10), GenerationJobStatus::running(4, 10), true},
        {"queued fails", {}, failed, GenerationJobStatus::failed("Out of memory"), true},
        {"running fails", {progress(2, 8)}, failed, GenerationJobStatus::failed("Out of memory"), true},
        {"a failed job stays failed", {failed}, progress(1, 2), GenerationJobStatus::failed("Out of memory"), false},
        {"a failed job does not fail again", {failed}, Step([](auto& b, const QUuid& id) { b.fail(id, "Other"); }),
         GenerationJobStatus::failed("Out of memory"), false},
        {"a cancelled job ignores progress", {Step([this](auto&, const QUuid& id) { service.cancel(id); })},
         progress(5, 9), GenerationJobStatus::cancelled(), false},
        {"a completed job ignores loading",
         {Step([this](auto&, const QUuid& id) { service.markEnded(id, GenerationJobStatus::completed()); })}, loading,
         GenerationJobStatus::completed(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QUuid id = comfy->submit(project).id;
        for (const auto& step : c.before) step(*comfy, id);
        QSignalSpy published(&service, &GenerationService::jobsChanged);
        c.event(*comfy, id);
        EXPECT_EQ(statusOf(id), c.expected);
        EXPECT_EQ(published.count(), c.publishes ? 1 : 0);
    }
}

TEST_F(GenerationServiceTest, CancellingRecordsARowOnlyForStartedJobsWithTheStepsOfARunningOne) {
    struct Case {
        const char* name;
        std::function<void(const QUuid&)> prepare;
        bool row;
        std::optional<std::int64_t> atStep, ofSteps;
    };
    const std::vector<Case> cases = {
        {"queued", [](const QUuid&) {}, false, {}, {}},
        {"loading its model", [&](const QUuid& id) { comfy->loadModel(id); }, true, {}, {}},
        {"started without progress", [&](const QUuid& id) { comfy->start(id); }, true, {}, {}},
        {"at step 5 of 20", [&](const QUuid& id) { comfy->progress(id, 5, 20); }, true, 5, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::set<QUuid> earlier;
        for (const auto& r : rows()) earlier.insert(r->id());
        const auto events = telemetry.events.size();
        const QUuid id = comfy->submit(project).id;
        c.prepare(id);
        QSignalSpy published(&service, &GenerationService::jobsChanged);
        auto future = service.cancel(id);
        EXPECT_TRUE(future.isFinished());
        EXPECT_EQ(statusOf(id), GenerationJobStatus::cancelled());
        EXPECT_EQ(published.count(), 1);
        EXPECT_FALSE(service.job(id)->outcomeSequence.has_value());
        ASSERT_FALSE(comfy->cancelled.empty());
        EXPECT_EQ(comfy->cancelled.back(), id);
        EXPECT_EQ(telemetry.events.size(), events) << "a cancellation sends no usage event";
        std::vector<std::shared_ptr<GenerationHistoryEntity>> added;
        for (const auto& r : rows())
            if (!earlier.count(r->id())) added.push_back(r);
        ASSERT_EQ(added.size(), c.row ? 1u : 0u);
        if (!c.row) continue;
        const auto& row = added.front();
        EXPECT_EQ(row->status(), "cancelled");
        EXPECT_EQ(row->provider(), "ComfyUI");
        EXPECT_FALSE(row->errorMessage().has_value());
        EXPECT_TRUE(row->outputPaths().empty());
        EXPECT_EQ(row->promptSummary(), std::optional<std::string>("a lighthouse at dusk"));
        const auto parameters = row->parameters();
        ASSERT_TRUE(parameters.has_value());
        EXPECT_EQ(parameters->at("steps"), 20);
        EXPECT_EQ(parameters->count("cancelledAtStep") ? std::optional(parameters->at("cancelledAtStep").get<std::int64_t>())
                                                       : std::nullopt,
                  c.atStep);
        EXPECT_EQ(parameters->count("cancelledOfSteps") ? std::optional(parameters->at("cancelledOfSteps").get<std::int64_t>())
                                                        : std::nullopt,
                  c.ofSteps);
    }
}

TEST_F(GenerationServiceTest, FailuresAreRecordedWithTheirMessageAndACancelledMarkerAsACancellation) {
    const QUuid failed = local->submit(project).id;
    local->progress(failed, 3, 30);
    local->fail(failed, "The worker stopped unexpectedly");
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0]->status(), "failed");
    EXPECT_EQ(rows()[0]->errorMessage(), std::optional<std::string>("The worker stopped unexpectedly"));
    EXPECT_EQ(rows()[0]->provider(), "Local (MLX)");
    ASSERT_EQ(telemetry.events.size(), 1u);
    EXPECT_EQ(telemetry.events[0].category, Category::backend);

    // The backend's own report of a cancellation is a cancellation, not a failure.
    const QUuid stopped = local->submit(project).id;
    local->progress(stopped, 7, 30);
    local->fail(stopped, "Cancelled");
    ASSERT_EQ(rows().size(), 2u);
    const auto all = rows();
    const auto cancelledRow = std::find_if(all.begin(), all.end(), [](const auto& r) { return r->status() != "failed"; });
    ASSERT_NE(cancelledRow, all.end());
    EXPECT_EQ((*cancelledRow)->status(), "cancelled");
    EXPECT_FALSE((*cancelledRow)->errorMessage().has_value());
    EXPECT_EQ((*cancelledRow)->parameters()->at("cancelledAtStep"), 7);
    EXPECT_EQ(telemetry.events.size(), 1u);
    EXPECT_TRUE(statusOf(stopped).isCancellation());
    EXPECT_TRUE(GenerationJob::failures(service.jobs()).size() == 1);

    // "cancelled" in lower case is a failure like any other; without the flag no row is written.
    const QUuid lower = local->submit(project).id;
    local->fail(lower, "cancelled", false);
    EXPECT_TRUE(statusOf(lower).isFailure());
    EXPECT_EQ(rows().size(), 2u);
    EXPECT_EQ(telemetry.events.size(), 2u);
}

TEST_F(GenerationServiceTest, CountedOutcomesAreNumberedInOrderAndCancellationsAreSkipped) {
    const QUuid a = comfy->submit(project).id, b = comfy->submit(project).id, c = comfy->submit(project).id,
                d = comfy->submit(project).id;
    comfy->start(a);
    service.markEnded(a, GenerationJobStatus::completed());
    service.cancel(b);
    comfy->fail(c, "Server error");
    comfy->fail(d, "Cancelled");
    EXPECT_EQ(service.job(a)->outcomeSequence, 1);
    EXPECT_FALSE(service.job(b)->outcomeSequence.has_value());
    EXPECT_EQ(service.job(c)->outcomeSequence, 2);
    EXPECT_FALSE(service.job(d)->outcomeSequence.has_value());
    EXPECT_EQ(service.outcomes(), 2);
}

TEST_F(GenerationServiceTest, FinishedJobsArePrunedToTheLatestFiftyFailuresIncludedAndLiveJobsNever) {
    const QUuid live = comfy->submit(project).id;
    std::vector<QUuid> completed;
    for (int i = 0; i < 51; ++i) {
        completed.push_back(comfy->submit(project).id);
        service.markEnded(completed.back(), GenerationJobStatus::completed());
    }
    EXPECT_FALSE(service.job(completed.front()).has_value()) << "the 51st completed job prunes the oldest";
    EXPECT_TRUE(service.job(completed[1]).has_value());
    EXPECT_TRUE(service.job(live).has_value());
    EXPECT_EQ(service.jobs().size(), 51u);

    for (int i = 0; i < 60; ++i) comfy->fail(comfy->submit(project).id, "Server error " + std::to_string(i), false);
    std::size_t finished = 0, failures = 0;
    for (const auto& j : service.jobs()) {
        finished += j.status.isLive() ? 0 : 1;
        failures += j.status.isFailure() ? 1 : 0;
    }
    EXPECT_EQ(finished, GenerationService::maximumFinishedJobs);
    EXPECT_EQ(failures, 50u) << "failures are pruned with the completed jobs";
    EXPECT_EQ(GenerationJob::failures(service.jobs()).front().status.message(), "Server error 10");
    EXPECT_TRUE(service.job(live)->status.isLive());
}

TEST_F(GenerationServiceTest, UnknownAndDuplicateIdsReachOnlyTheLiveJobWithThatId) {
    const QUuid unknown = QUuid::createUuid();
    QSignalSpy published(&service, &GenerationService::jobsChanged);
    comfy->loadModel(unknown);
    comfy->start(unknown);
    comfy->progress(unknown, 1, 2);
    comfy->timeLeft(unknown, 3.0);
    comfy->preview(unknown, QImage(4, 4, QImage::Format_RGB32));
    comfy->fail(unknown, "x");
    service.cancel(unknown);
    service.removeJob(unknown);
    service.markEnded(unknown, GenerationJobStatus::completed());
    EXPECT_EQ(published.count(), 0);
    EXPECT_TRUE(service.previews().empty());
    EXPECT_TRUE(comfy->cancelled.empty());

    // Two jobs under one id: the first ends, then every event reaches the second.
    auto job = comfy->submit(project);
    service.addJob(job);
    ASSERT_EQ(service.jobs().size(), 2u);
    comfy->fail(job.id, "First");
    comfy->progress(job.id, 2, 4);
    EXPECT_EQ(service.jobs()[0].status, GenerationJobStatus::failed("First"));
    EXPECT_EQ(service.jobs()[1].status, GenerationJobStatus::running(2, 4));
    service.cancel(job.id);
    EXPECT_EQ(service.jobs()[0].status, GenerationJobStatus::failed("First"));
    EXPECT_TRUE(service.jobs()[1].status.isCancellation());
    EXPECT_EQ(service.job(job.id)->status, GenerationJobStatus::failed("First")) << "job() gives the first";
}

TEST_F(GenerationServiceTest, LiveJobLookupsMatchTheBackendAndItsKey) {
    const auto first = comfy->submit(project);
    const auto second = comfy->submit(project);
    local->submit(project);
    EXPECT_EQ(service.liveJob(GenerationBackendID::comfyUI, "")->id, first.id);
    EXPECT_EQ(service.liveJob(GenerationBackendID::comfyUI, second.backendJobID)->id, second.id);
    EXPECT_FALSE(service.liveJob(GenerationBackendID::comfyUI, "nope").has_value());
    EXPECT_FALSE(service.liveJob(GenerationBackendID::localUpscale, "").has_value());
    EXPECT_TRUE(service.hasLiveJob(GenerationBackendID::localMLX));
    EXPECT_FALSE(service.hasLiveJob(GenerationBackendID::localUpscale));
    service.cancel(first.id);
    EXPECT_EQ(service.liveJob(GenerationBackendID::comfyUI, "")->id, second.id);
    service.cancel(second.id);
    EXPECT_FALSE(service.hasLiveJob(GenerationBackendID::comfyUI));
}

TEST_F(GenerationServiceTest, PreviewsBelongToLiveJobsAndGoWhenTheyEnd) {
    const QUuid id = comfy->submit(project).id;
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::red);
    QSignalSpy previews(&service, &GenerationService::previewsChanged);
    comfy->preview(id, image);
    ASSERT_TRUE(service.preview(id).has_value());
    EXPECT_EQ(service.preview(id)->pixel(0, 0), image.pixel(0, 0));
    EXPECT_EQ(previews.count(), 1);
    service.markEnded(id, GenerationJobStatus::completed());
    EXPECT_FALSE(service.preview(id).has_value());
    EXPECT_EQ(previews.count(), 2);
    comfy->preview(id, image);  // too late
    EXPECT_FALSE(service.preview(id).has_value());

    const QUuid other = comfy->submit(project).id;
    comfy->preview(other, image);
    comfy->preview(other, std::nullopt);
    EXPECT_FALSE(service.preview(other).has_value());
}

TEST_F(GenerationServiceTest, TimeLeftIsPublishedOnlyWhenItChanges) {
    const QUuid id = comfy->submit(project).id;
    QSignalSpy published(&service, &GenerationService::jobsChanged);
    comfy->timeLeft(id, std::nullopt);
    comfy->timeLeft(id, 90.0);
    comfy->timeLeft(id, 90.0);
    comfy->timeLeft(id, 30.0);
    comfy->timeLeft(id, std::nullopt);
    EXPECT_EQ(published.count(), 3);
    EXPECT_FALSE(service.job(id)->secondsLeft.has_value());
}

TEST_F(GenerationServiceTest, ACancelWhoseBackendNeverReturnsStillEndsTheJobAtOnce) {
    comfy->cancelBehaviour = FakeGenerationBackend::CancelBehaviour::neverReturns;
    const QUuid stuck = comfy->submit(project).id;
    comfy->progress(stuck, 1, 10);
    auto pending = service.cancel(stuck);
    EXPECT_TRUE(statusOf(stuck).isCancellation());
    test::pumpFor(50);
    EXPECT_FALSE(pending.isFinished());

    // Everything else goes on meanwhile, the backend's late events included.
    comfy->progress(stuck, 2, 10);
    EXPECT_TRUE(statusOf(stuck).isCancellation());
    const QUuid next = comfy->submit(project).id;
    comfy->progress(next, 1, 3);
    EXPECT_EQ(statusOf(next), GenerationJobStatus::running(1, 3));
    service.cancel(next);
    EXPECT_EQ(comfy->cancelled, (std::vector<QUuid>{stuck, next}));
}

TEST_F(GenerationServiceTest, ABackendThatReportsItsCancellationDoesNotEndTheJobTwice) {
    local->cancelBehaviour = FakeGenerationBackend::CancelBehaviour::reportCancelled;
    const QUuid id = local->submit(project).id;
    local->progress(id, 4, 8);
    QSignalSpy published(&service, &GenerationService::jobsChanged);
    EXPECT_TRUE(service.cancel(id).isFinished());
    EXPECT_EQ(published.count(), 1);
    EXPECT_EQ(rows().size(), 1u);
}

TEST_F(GenerationServiceTest, ACancelWithoutARegisteredBackendStillEndsTheJob) {
    GenerationJob job;
    job.id = QUuid::createUuid();
    job.backend = GenerationBackendID::localUpscale;
    job.projectID = project;
    service.addJob(job);
    EXPECT_TRUE(service.cancel(job.id).isFinished());
    EXPECT_TRUE(statusOf(job.id).isCancellation());
}

TEST_F(GenerationServiceTest, RegisteringABackendReplacesTheOneWithTheSameId) {
    auto second = std::make_shared<FakeGenerationBackend>(service, GenerationBackendID::comfyUI);
    service.registerBackend(second);
    ASSERT_EQ(service.backends().size(), 2u);
    EXPECT_EQ(service.backends()[1], second);
    const QUuid id = second->submit(project).id;
    service.cancel(id);
    EXPECT_TRUE(comfy->cancelled.empty());
    EXPECT_EQ(second->cancelled, std::vector<QUuid>{id});
}

TEST_F(GenerationServiceTest, RemovingAJobTakesOnlyFinishedOnes) {
    const QUuid live = comfy->submit(project).id;
    const QUuid done = comfy->submit(project).id;
    comfy->fail(done, "Server error");
    service.removeJob(live);
    service.removeJob(done);
    EXPECT_TRUE(service.job(live).has_value());
    EXPECT_FALSE(service.job(done).has_value());
}

TEST_F(GenerationServiceTest, ARecordForAProjectThatIsGoneWritesNoRowAndLogsIt) {
    ScopedLogCapture capture;
    GenerationJob job = comfy->submit(QUuid::createUuid());
    comfy->fail(job.id, "Server error");
    EXPECT_TRUE(rows().empty());
    const auto lines = capture.lines("ComfyUI");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message,
              "GenerationHistoryService: project " + job.projectID.toString(QUuid::WithoutBraces).toStdString() +
                  " not found");
}

TEST_F(ServiceTest, HistoryRowsAreListedNewestFirstAndOnlyThisContextsRowsAreDeleted) {
    const QDateTime base = QDateTime::fromString("2024-05-01T10:00:00Z", Qt::ISODate);
    for (const int minutes : {0, 5, -5}) {
        GenerationRecord record;
        record.projectID = project;
        record.createdAt = base.addSecs(minutes * 60);
        record.templateName = std::to_string(minutes);
        record.provider = "ComfyUI";
        record.status = "completed";
        history.record(record);
    }
    auto listed = rows();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0]->templateName(), "5");
    EXPECT_EQ(listed[1]->templateName(), "0");
    EXPECT_EQ(listed[2]->templateName(), "-5");

    // Rows of another context, and rows already deleted, are left alone without a save.
    auto other = library->newBackgroundContext();
    auto foreign = other->fetch<GenerationHistoryEntity>(FetchRequest{});
    ASSERT_EQ(foreign.size(), 3u);
    QCoreApplication::processEvents();
    QSignalSpy saves(&library->notifier(), &StoreNotifier::didSave);
    history.deleteEntries(foreign);
    history.deleteEntries({});
    QCoreApplication::processEvents();
    EXPECT_EQ(saves.count(), 0);
    EXPECT_EQ(rows().size(), 3u);

    history.deleteEntries({listed[0]});
    EXPECT_EQ(rows().size(), 2u);
    history.deleteEntries({listed[0]});
    QCoreApplication::processEvents();
    EXPECT_EQ(saves.count(), 1);
}

TEST_F(ServiceTest, RowsCreatedInTheSameMillisecondAreListedByTheirEnd) {
    // One press queues a batch at once; its jobs end one after the other.
    const QDateTime created = QDateTime::fromString("2024-05-01T10:00:00.213Z", Qt::ISODate);
    for (const int seconds : {10, 30, 20}) {
        GenerationRecord record;
        record.projectID = project;
        record.createdAt = created;
        record.completedAt = created.addSecs(seconds);
        record.templateName = std::to_string(seconds);
        record.provider = "Vardel";
        record.status = "completed";
        history.record(record);
    }
    GenerationRecord older;
    older.projectID = project;
    older.createdAt = created.addMSecs(-5);
    older.completedAt = created.addSecs(60);
    older.templateName = "older";
    older.provider = "Vardel";
    older.status = "completed";
    history.record(older);
    std::vector<std::string> order;
    for (const auto& row : rows()) order.push_back(row->templateName());
    EXPECT_EQ(order, (std::vector<std::string>{"30", "20", "10", "older"}));
}

}  // namespace
}  // namespace vardel
