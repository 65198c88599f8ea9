// The canvas model scripted over the real generation service and the history model on a real
// store: following, picking, completion linked by job id, failures mid-batch, selection and
// stepping.
#include "Vardel/generation/generation_service.h"
#include "Vardel/workspace/workspace_canvas_model.h"
#include "Vardel/workspace/history_panel_view_model.h"
#include "Vardel/workspace/tests/history_fixture.h"

namespace vardel::test {
namespace {

using SK = GenerateCanvasState::Kind;

// The fixture puts a canvas model between a generation service and a history model, and each test
// drives both ends by hand. Jobs change state through jobStarted, markEnded and cancel, and rows
// reach the canvas through refresh or remove on the history model. That separation lets a test
// stop in the gap between a job's end and the arrival of its row.
class CanvasModelTest : public HistoryFixture {
protected:
    CanvasModelTest() {
        HistoryPanelViewModel::Dependencies d;
        d.historyService = &history;
        d.timers = nullptr;  // the tests reload by hand
        d.calendar.zone = berlin();
        historyModel = std::make_unique<HistoryPanelViewModel>(d);
    }
    // The history model is bound to the project first, because the canvas is attached to that same
    // model.
    void attach() {
        historyModel->bind(project, [] { return true; });
        canvas.attach(project->id(), *historyModel);
    }
    // The returned reference points at the service's own last job, so tests copy what they need
    // from it before adding another job.
    GenerationJob& addJob(const QUuid& owner, int index = 1, int size = 1) {
        GenerationJob job;
        job.id = QUuid::createUuid();
        job.projectID = owner;
        job.prompt = "a lighthouse";
        job.createdAt = QDateTime::currentDateTime();
        job.batchIndex = index;
        job.batchSize = size;
        service.addJob(job);
        ids.push_back(job.id);
        return const_cast<GenerationJob&>(service.jobs().back());
    }
    // The row the service writes when a job ends, then the reload that brings it.
    HistoryEntry finish(const QUuid& id, const std::string& status = "completed", bool reload = true) {
        // Any status other than completed ends the job as failed. The job ends before its row is
        // added, which is the order the canvas has to cope with. With reload set to false the row
        // stays unseen until the test refreshes.
        service.markEnded(id, status == "completed" ? GenerationJobStatus::completed() : GenerationJobStatus::failed("boom"));
        // The row's time is fixed, while addJob stamps the job with the current time, so nothing
        // but the job id ties the two together.
        auto row = addRow({.createdAt = at(2025, 3, 12, 9), .status = status,
                           .outputs = status == "completed" ? std::vector<std::string>{"out.png"} : std::vector<std::string>{},
                           .jobID = id});
        if (reload) historyModel->refresh();
        return row;
    }
    SK kind() const { return canvas.state().kind; }

    GenerationService service{GenerationService::Dependencies{}};
    // Declared after the service because it takes the service's address; members are destroyed in
    // reverse order, so the canvas goes first.
    WorkspaceCanvasModel canvas{&service};
    std::unique_ptr<HistoryPanelViewModel> historyModel;
    std::vector<QUuid> ids;
};

TEST_F(CanvasModelTest, NothingBeforeAttachingAndAttachingOnce) {
    auto& job = addJob(project->id());
    service.jobStarted(job.id);
    EXPECT_EQ(kind(), SK::placeholder);
    // The job was already running before the attach, so attaching has to pick up existing jobs and
    // not just later changes.
    attach();
    EXPECT_EQ(kind(), SK::running);
    // A second attach, even with another project's id, leaves the first binding in place.
    canvas.attach(other->id(), *historyModel);
    EXPECT_EQ(canvas.projectID, project->id());
}

TEST_F(CanvasModelTest, FollowsTheOldestStartedJobUnlessPicked) {
    attach();
    const QUuid a = addJob(project->id()).id;
    const QUuid b = addJob(project->id()).id;
    // The other project's job sits in the same service and must never be followed here.
    const QUuid foreign = addJob(other->id()).id;
    EXPECT_EQ(canvas.state().job->id, a);  // the first queued
    service.jobStarted(b);
    EXPECT_EQ(canvas.state().job->id, b);  // started wins over queued
    service.jobStarted(a);
    EXPECT_EQ(canvas.state().job->id, a);  // both started: the older
    // The pick beats the usual rule: a is older and also started, yet b is shown.
    canvas.pick(b);
    EXPECT_EQ(canvas.state().job->id, b);
    EXPECT_EQ(canvas.highlightedRow(), GenerateHistoryRowID::job(b));
    // Picking the other project's job, or a queued one, only returns to the current generation.
    canvas.pick(foreign);
    EXPECT_EQ(canvas.pickedJobID(), std::optional<QUuid>(b));
    const QUuid queued = addJob(project->id()).id;
    canvas.pick(queued);
    EXPECT_EQ(canvas.pickedJobID(), std::optional<QUuid>(b));
    // The picked job completes: the pick goes and the remaining running job is followed.
    finish(b);
    EXPECT_FALSE(canvas.pickedJobID());
    EXPECT_EQ(canvas.state().job->id, a);
}

TEST_F(CanvasModelTest, ACompletedJobWaitsForItsRowLinkedByJobID) {
    attach();
    auto earlier = addRow({.createdAt = at(2025, 3, 12, 8), .outputs = {"earlier.png"}});
    historyModel->refresh();
    const QUuid id = addJob(project->id()).id;
    service.jobStarted(id);
    // A row of another job with exactly the same creation time must not be taken for it.
    auto twin = addRow({.createdAt = at(2025, 3, 12, 9), .outputs = {"twin.png"}});
    service.markEnded(id, GenerationJobStatus::completed());
    EXPECT_TRUE(canvas.hasCompletedFollowedJob());
    // The job has ended, but the canvas still reports running, so that it does not jump to another
    // picture while the row is missing.
    EXPECT_EQ(kind(), SK::running);
    EXPECT_EQ(canvas.state().job->status.kind(), GenerationJobStatus::Kind::completed);
    addRow({.createdAt = at(2025, 3, 12, 9), .outputs = {"mine.png"}, .jobID = id});
    // One reload brings both the unlinked twin and the job's own row, so the right choice can come
    // from the job id alone.
    historyModel->refresh();
    ASSERT_EQ(kind(), SK::finished);
    // The result goes by the job's id here, whereas a row added without a job id is expected under
    // the row's own id.
    EXPECT_EQ(canvas.state().result->id, id);
    EXPECT_EQ(canvas.state().result->outputPaths.front(), "mine.png");
    canvas.prepareNewGeneration();
    EXPECT_EQ(kind(), SK::placeholder);
    (void)earlier;
    (void)twin;
}

TEST_F(CanvasModelTest, TwoJobsWithEqualCreationTimesKeepTheirOwnResults) {
    attach();
    auto& a = addJob(project->id(), 1, 2);
    // The id and the time are copied out before the twin is added, since a refers to an element
    // owned by the service.
    const QUuid first = a.id;
    const QDateTime same = a.createdAt;
    GenerationJob twin = *service.job(first);
    twin.id = QUuid::createUuid();
    twin.batchIndex = 2;
    service.addJob(twin);  // the same creation time to the millisecond
    service.jobStarted(first);
    service.markEnded(first, GenerationJobStatus::completed());
    service.jobStarted(twin.id);
    // The second job's row arrives while the first one's row is still missing.
    addRow({.createdAt = same, .outputs = {"second.png"}, .jobID = twin.id});
    service.markEnded(twin.id, GenerationJobStatus::completed());
    historyModel->refresh();
    // The first job completed without a row, and that must not hold back the second one, whose row
    // is there.
    ASSERT_EQ(kind(), SK::finished);
    EXPECT_EQ(canvas.state().result->id, twin.id);
    EXPECT_EQ(canvas.state().result->outputPaths.front(), "second.png");
    addRow({.createdAt = same, .outputs = {"first.png"}, .jobID = first});
    historyModel->refresh();
    // Equal times: each result is found by its job's id, never by the time.
    ASSERT_EQ(canvas.results().size(), 2u);
    for (const auto& r : canvas.results())
        EXPECT_EQ(r.outputPaths.front(), r.id == first ? "first.png" : "second.png");
}

TEST_F(CanvasModelTest, AnEntryThatNeverArrivesEndsTheFollowing) {
    attach();
    addRow({.createdAt = at(2025, 3, 12, 8), .outputs = {"newest.png"}});
    const QUuid id = addJob(project->id()).id;
    service.jobStarted(id);
    service.markEnded(id, GenerationJobStatus::completed());
    ASSERT_EQ(kind(), SK::running);
    // One reload lacking the row is enough to give up on it. The same reload brings newest.png,
    // which the canvas then falls back to.
    historyModel->refresh();  // a reload without the job's row
    EXPECT_FALSE(canvas.followedJobID());
    EXPECT_FALSE(canvas.hasCompletedFollowedJob());
    ASSERT_EQ(kind(), SK::finished);
    EXPECT_EQ(canvas.state().result->outputPaths.front(), "newest.png");
}

TEST_F(CanvasModelTest, TheFollowedJobFailingMidBatch) {
    attach();
    auto newest = addRow({.createdAt = at(2025, 3, 12, 8), .outputs = {"newest.png"}});
    historyModel->refresh();
    const QUuid first = addJob(project->id(), 1, 3).id;
    const QUuid second = addJob(project->id(), 2, 3).id;
    const QUuid third = addJob(project->id(), 3, 3).id;
    // The run lists the three jobs in the order they were added, including those still queued.
    EXPECT_EQ(canvas.run, (std::vector<QUuid>{first, second, third}));
    service.jobStarted(first);
    finish(first, "failed");
    EXPECT_EQ(canvas.state().job->id, second);  // the batch goes on: the next queued is followed
    service.jobStarted(second);
    finish(second, "failed");
    // The third job never started; cancelling it leaves nothing queued or running.
    service.cancel(third);
    // Nothing live: the newest result, and its row is marked.
    ASSERT_EQ(kind(), SK::finished);
    // The rows of the two failed jobs are dated 9:00 and this one 8:00, so the newest row with a
    // result wins over newer failed rows.
    EXPECT_EQ(canvas.state().result->id, newest->id());
    EXPECT_EQ(canvas.highlightedRow(), GenerateHistoryRowID::entry(newest->id()));
    canvas.prepareNewGeneration();
    EXPECT_EQ(kind(), SK::placeholder);
    EXPECT_FALSE(canvas.highlightedRow());
}

TEST_F(CanvasModelTest, ANewJobBringsTheCanvasBackFromAnOldEntry) {
    attach();
    auto old = addRow({.createdAt = at(2025, 3, 12, 8), .status = "failed", .outputs = {}});
    historyModel->refresh();
    canvas.select(old);
    ASSERT_EQ(kind(), SK::unfinished);
    EXPECT_EQ(canvas.shownEntryID(), std::optional<QUuid>(old->id()));
    canvas.prepareNewGeneration();
    // Selecting an entry after preparing a new generation sets up both states, so the next job has
    // to clear the two together.
    canvas.select(old);
    addJob(project->id());
    EXPECT_FALSE(canvas.selection());
    EXPECT_FALSE(canvas.isNewGeneration());
    // The new job is merely queued, yet the canvas already counts as running.
    EXPECT_EQ(kind(), SK::running);
    EXPECT_FALSE(canvas.shownEntryID());
}

TEST_F(CanvasModelTest, ResultsAreTheEightNewestFinishedRows) {
    attach();
    std::vector<HistoryEntry> finished;
    for (int i = 0; i < 15; ++i) {
        // Rows run from 20:59 backwards, newest first. Rows 0, 3 and 5 fail, which leaves twelve
        // finished rows, and the eight expected are 1, 2, 4, 6, 7, 8, 9 and 10. The failed rows
        // have outputs too, so it is their status that keeps them out.
        const bool failed = i == 0 || i == 3 || i == 5;
        auto row = addRow({.createdAt = at(2025, 3, 12, 20, 59 - i), .status = failed ? "failed" : "completed",
                           .outputs = {"f" + std::to_string(i) + ".png"}});
        if (!failed) finished.push_back(row);
    }
    historyModel->refresh();
    ASSERT_EQ(canvas.results().size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(canvas.results()[i].id, finished[i]->id());
    // Row 0 is newer but failed, so the highlight falls on row 1.
    EXPECT_EQ(canvas.highlightedRow(), GenerateHistoryRowID::entry(finished.front()->id()));
}

TEST_F(CanvasModelTest, SteppingSkipsDeletedRowsAndStopsAtTheEnds) {
    attach();
    auto a = addRow({.createdAt = at(2025, 3, 12, 12)});
    auto b = addRow({.createdAt = at(2025, 3, 12, 11)});
    auto c = addRow({.createdAt = at(2025, 3, 12, 10)});
    historyModel->refresh();
    // False steps towards newer rows and true towards older ones. The ends and an unknown id give
    // no neighbour.
    EXPECT_FALSE(canvas.neighbourEntry(a->id(), false));
    EXPECT_EQ(canvas.neighbourEntry(a->id(), true), b);
    EXPECT_FALSE(canvas.neighbourEntry(c->id(), true));
    EXPECT_FALSE(canvas.neighbourEntry(QUuid::createUuid(), true));
    context().deleteObject(b);
    context().save();
    // There was no refresh after the deletion, so stepping itself has to pass over the deleted
    // row.
    EXPECT_EQ(canvas.neighbourEntry(a->id(), true), c);
    canvas.select(b);  // a deleted row is never selected
    EXPECT_FALSE(canvas.selection());
}

TEST_F(CanvasModelTest, DeletingTheSelectedRowReturnsToTheCurrentGeneration) {
    attach();
    auto a = addRow({.createdAt = at(2025, 3, 12, 12)});
    auto b = addRow({.createdAt = at(2025, 3, 12, 11)});
    historyModel->refresh();
    canvas.select(b);
    EXPECT_EQ(canvas.highlightedRow(), GenerateHistoryRowID::entry(b->id()));
    // Removing through the history model needs no manual refresh for the selection to be dropped.
    historyModel->remove(b);
    EXPECT_FALSE(canvas.selection());
    EXPECT_EQ(canvas.state().result->id, a->id());
}

}  // namespace
}  // namespace vardel::test
