#include "Vardel/genpanel/tests/panel_fixture.h"
#include "Vardel/genpanel/views/generation_jobs_popover.h"
#include "Vardel/genpanel/views/tests/panel_screenshots.h"
#include "Vardel/shell/shell_dialogs.h"

#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace vardel;
using namespace vardel::test;

namespace {

// Records the confirmations asked for and answers them as the test says (the dialogs interface's
// test side).
class AnsweringDialogs : public ShellDialogs {
public:
    bool answer = true;
    std::vector<ConfirmationText> asked;
    void showAlert(const AlertText&, std::function<void()> closed) override { closed(); }
    void confirm(const ConfirmationText& text, std::function<void(bool)> done) override {
        asked.push_back(text);
        done(answer);
    }
};

class JobsPopoverTest : public PanelTest {
protected:
    QUuid add(GenerationJobStatus status, QUuid projectID, std::string prompt, std::optional<double> estimate = 30) {
        GenerationJob job;
        job.id = QUuid::createUuid();
        job.backend = GenerationBackendID::comfyUI;
        job.backendJobID = job.id.toString().toStdString();
        job.projectID = projectID;
        job.prompt = std::move(prompt);
        job.estimatedSeconds = estimate;
        job.outputSubfolder = "portraits//./day 2";
        service->addJob(job);
        if (status.kind() == GenerationJobStatus::Kind::failed) service->markEnded(job.id, status);
        else if (status.isRunning()) service->jobProgress(job.id, status.step(), status.total());
        return job.id;
    }
    AnsweringDialogs dialogs;
};

}  // namespace

TEST_F(JobsPopoverTest, EmptyOnlyFailuresAndFiveHundredJobs) {
    auto backend = addBackend(*service, GenerationBackendID::comfyUI);
    auto& m = ready();
    GenerationJobsPopover popover(*service, m, project, "Renders", &dialogs);
    popover.show();
    settle(popover);
    EXPECT_TRUE(popover.emptyState()->isVisible());
    EXPECT_FALSE(popover.cancelAllButton()->isVisible());
    EXPECT_FALSE(popover.timeLabel()->isVisible());
    saveScreenshots(popover, "jobs-popover-empty");

    add(GenerationJobStatus::failed("The server ran out of memory"), project, "a lighthouse at night");
    popover.refresh();
    EXPECT_FALSE(popover.emptyState()->isVisible());
    EXPECT_FALSE(popover.cancelAllButton()->isVisible());
    EXPECT_EQ(popover.rows().rowCount(), 1);

    const QUuid other = QUuid::createUuid();
    for (int i = 0; i < 500; ++i)
        add(i == 0 ? GenerationJobStatus::running(3, 20) : GenerationJobStatus::queued(), i % 2 ? other : project,
            "portrait number " + std::to_string(i) + ", soft window light, film grain, shallow depth of field");
    popover.refresh();
    settle(popover);
    ASSERT_EQ(popover.rows().rowCount(), 501);
    // Live jobs first, the failure last.
    EXPECT_TRUE(popover.rows().rows().front().status.isLive());
    EXPECT_FALSE(popover.rows().rows().back().status.isLive());
    EXPECT_TRUE(popover.cancelAllButton()->isVisible());
    EXPECT_EQ(popover.timeLabel()->text(), "about 4 h 10 min left");
    EXPECT_LE(popover.height(), 360);
    EXPECT_EQ(popover.rows().index(0).data(GenerationJobListModel::destinationRole).toString(), "Renders / portraits / day 2");
    EXPECT_EQ(popover.rows().index(1).data(GenerationJobListModel::destinationRole).toString(), "Another project");
    saveScreenshots(popover, "jobs-popover-500");

    // The failure's remove control dismisses it.
    popover.removeRow(500);
    popover.refresh();
    EXPECT_EQ(popover.rows().rowCount(), 500);
    EXPECT_TRUE(popover.rows().rows().back().status.isLive());

    // Cancel All reaches another project's jobs only after asking.
    dialogs.answer = false;
    popover.pressCancelAll();
    ASSERT_EQ(dialogs.asked.size(), 1u);
    EXPECT_EQ(dialogs.asked.front().message, "Cancel All also cancels 250 jobs of other projects, including any that are running.");
    EXPECT_TRUE(backend->cancelled.empty());
    dialogs.answer = true;
    popover.pressCancelAll();
    ASSERT_TRUE(pumpUntil([&] { return backend->cancelled.size() == 500; }));
    popover.refresh();
    EXPECT_TRUE(popover.emptyState()->isVisible());  // cancellations are not failures
}

TEST_F(JobsPopoverTest, CancelAllOfThisProjectAloneAsksNothing) {
    auto backend = addBackend(*service, GenerationBackendID::comfyUI);
    auto& m = ready();
    add(GenerationJobStatus::running(1, 4), project, "one");
    add(GenerationJobStatus::queued(), project, "two", std::nullopt);
    GenerationJobsPopover popover(*service, m, project, "Renders", &dialogs);
    EXPECT_FALSE(popover.timeLabel()->isVisible());  // one job has no estimate
    popover.pressCancelAll();
    EXPECT_TRUE(dialogs.asked.empty());
    ASSERT_TRUE(pumpUntil([&] { return backend->cancelled.size() == 2; }));
}
