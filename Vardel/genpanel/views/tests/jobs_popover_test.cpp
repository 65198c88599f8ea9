/*
 * Tests the jobs popover over a generation service filled with made-up jobs and a scripted backend
 * that records what is cancelled. The fixture's add() puts a job into the service in a chosen
 * state, and the tests then read the popover's rows, labels and buttons. One test takes a single
 * popover from empty through one failure to 501 rows and back to empty. The other looks at two
 * rows closely: the missing time estimate, the shortened destination and the first-run hint.
 */
#include "Vardel/genpanel/tests/panel_fixture.h"
#include "Vardel/genpanel/views/generation_jobs_popover.h"
#include "Vardel/support/testing/screenshots.h"
#include "Vardel/components/symbol_widgets.h"
#include "Vardel/genfields/views/job_row.h"

#include <QLabel>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace vardel;
using namespace vardel::test;

namespace {
namespace jobs_popover_test {

class JobsPopoverTest : public PanelTest {
protected:
    // Returns the new job's id. Every job gets an estimate of 30 seconds unless the caller passes
    // another one or std::nullopt.
    QUuid add(GenerationJobStatus status, QUuid projectID, std::string prompt, std::optional<double> estimate = 30) {
        GenerationJob job;
        job.id = QUuid::createUuid();
        job.backend = GenerationBackendID::comfyUI;
        job.backendJobID = job.id.toString().toStdString();
        job.projectID = projectID;
        job.prompt = std::move(prompt);
        job.estimatedSeconds = estimate;
        // The doubled slash and the "." are there on purpose: the destination has to come out as
        // "portraits / day 2", with the empty and "." parts dropped.
        job.outputSubfolder = "portraits//./day 2";
        service->addJob(job);
        // The service finds the job by its id, so addJob has to come first. A queued status takes
        // neither branch and the job stays as it was added.
        if (status.kind() == GenerationJobStatus::Kind::failed) service->markEnded(job.id, status);
        else if (status.isRunning()) service->jobProgress(job.id, status.step(), status.total());
        return job.id;
    }
    // The stored first-run flag, as the popover's creator reads it.
    bool loadedOnce = false;
    std::function<bool()> hasLoadedModel() {
        // Captures the fixture, not the flag's value, so a test can change loadedOnce after
        // handing the function out.
        return [this] { return loadedOnce; };
    }
};

TEST_F(JobsPopoverTest, EmptyOnlyFailuresAndFiveHundredJobs) {
    auto backend = addBackend(*service, GenerationBackendID::comfyUI);
    auto& m = ready();
    GenerationJobsPopover popover(*service, m, project, "Renders", hasLoadedModel());
    popover.show();
    settle(popover);
    EXPECT_TRUE(popover.emptyState()->isVisible());
    EXPECT_FALSE(popover.cancelAllButton()->isVisible());
    EXPECT_FALSE(popover.timeLabel()->isVisible());
    saveScreenshots(popover, "jobs-popover-empty");

    add(GenerationJobStatus::failed("The server ran out of memory"), project, "a lighthouse at night");
    popover.refresh();
    EXPECT_FALSE(popover.emptyState()->isVisible());
    // A failed job gives a row but nothing to cancel, so the button stays hidden.
    EXPECT_FALSE(popover.cancelAllButton()->isVisible());
    ASSERT_EQ(popover.rows().size(), 1u);
    EXPECT_EQ(popover.rows().front()->statusLabel()->toolTip(), "The server ran out of memory");

    const QUuid other = QUuid::createUuid();
    // Job 0 runs at step 3 of 20 and the other 499 are queued. Even numbers belong to the
    // popover's project and odd ones to the other, 250 each, so rows 0 and 1 below show one
    // destination of each kind.
    for (int i = 0; i < 500; ++i)
        add(i == 0 ? GenerationJobStatus::running(3, 20) : GenerationJobStatus::queued(), i % 2 ? other : project,
            "portrait number " + std::to_string(i) + ", soft window light, film grain, shallow depth of field");
    popover.refresh();
    settle(popover);
    ASSERT_EQ(popover.rows().size(), 501u);
    // Live jobs first, the failure last; the running one shows its progress bar.
    EXPECT_TRUE(popover.rows().front()->job().status.isLive());
    EXPECT_FALSE(popover.rows().back()->job().status.isLive());
    EXPECT_TRUE(popover.rows().front()->progressBar()->isVisible());
    EXPECT_EQ(popover.rows().front()->progressBar()->value(), 3);
    EXPECT_EQ(popover.rows().front()->progressBar()->maximum(), 20);
    EXPECT_TRUE(popover.cancelAllButton()->isVisible());
    // 500 live jobs of 30 s are 15000 s, which is 250 min or 4 h 10 min; the failed job has no
    // share in it.
    EXPECT_EQ(popover.timeLabel()->text(), "about 4 h 10 min left");
    EXPECT_LE(popover.height(), 360);
    EXPECT_TRUE(popover.list()->verticalScrollBar()->isVisible()) << "501 rows scroll";
    EXPECT_EQ(popover.rows()[0]->destinationLabel()->toolTip(), "Renders / portraits / day 2");
    EXPECT_EQ(popover.rows()[1]->destinationLabel()->toolTip(), "Another project");
    for (JobRowView* row : popover.rows()) ASSERT_TRUE(row->removeButton()) << "every row can be removed";
    saveScreenshots(popover, "jobs-popover-500");

    // A row kept across updates is the same widget, so its spinner and bar run on.
    JobRowView* first = popover.rows().front();
    popover.refresh();
    EXPECT_EQ(popover.rows().front(), first);

    // The failure's remove control dismisses it.
    QTest::mouseClick(popover.rows().back()->removeButton(), Qt::LeftButton);
    // No refresh() here: the popover has to drop the row by itself, going from 501 to 500.
    ASSERT_TRUE(pumpUntil([&] { return popover.rows().size() == 500; }));
    EXPECT_TRUE(popover.rows().back()->job().status.isLive());

    // Cancel All cancels the jobs of both projects at once, without a question.
    popover.pressCancelAll();
    ASSERT_TRUE(pumpUntil([&] { return backend->cancelled.size() == 500; }));
    popover.refresh();
    EXPECT_TRUE(popover.emptyState()->isVisible());  // cancellations are not failures
}

TEST_F(JobsPopoverTest, RowsShowTheirStateAndTheFirstRunHintFollowsTheStoredFlag) {
    auto backend = addBackend(*service, GenerationBackendID::comfyUI);
    auto& m = ready();
    const QUuid first = add(GenerationJobStatus::queued(), project, "one");
    // The explicit std::nullopt keeps the default of 30 seconds away; this one job is enough to
    // hide the total time.
    add(GenerationJobStatus::queued(), project, "two", std::nullopt);
    GenerationJobsPopover popover(*service, m, project,
                                  "Renders of a very long project name that does not fit into the row at all", hasLoadedModel());
    popover.show();
    settle(popover);
    EXPECT_FALSE(popover.timeLabel()->isVisible());  // one job has no estimate
    ASSERT_EQ(popover.rows().size(), 2u);
    EXPECT_FALSE(popover.list()->verticalScrollBar()->isVisible()) << "two rows fit without scrolling";
    EXPECT_EQ(popover.rows()[1]->statusLabel()->text(), "Queued");
    // The destination is cut at its head, so the subfolder at its end stays visible.
    const QString shown = popover.rows()[0]->destinationLabel()->text();
    EXPECT_TRUE(shown.startsWith(QChar(0x2026))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith("day 2")) << shown.toStdString();

    service->jobLoadingModel(first);
    // The label has to change without a refresh(), from the service's report alone.
    ASSERT_TRUE(pumpUntil([&] { return popover.rows()[0]->statusLabel()->text() == "Loading model\u2026"; }));
    EXPECT_TRUE(popover.rows()[0]->hintLabel()->isVisible());
    EXPECT_EQ(popover.rows()[0]->hintLabel()->text(), "First run: loading takes longer the first time.");
    saveScreenshots(popover, "jobs-popover-loading");
    loadedOnce = true;
    {
        // The first job is still loading its model, so only the flag can be what hides the hint in
        // this second popover.
        GenerationJobsPopover again(*service, m, project, "Renders", hasLoadedModel());
        again.show();
        settle(again);
        EXPECT_FALSE(again.rows()[0]->hintLabel()->isVisible());
    }
    popover.pressCancelAll();
    // Both count: the job that is loading its model and the queued one.
    ASSERT_TRUE(pumpUntil([&] { return backend->cancelled.size() == 2; }));
}

}  // namespace jobs_popover_test
}  // namespace
