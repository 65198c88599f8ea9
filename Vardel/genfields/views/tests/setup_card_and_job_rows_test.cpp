// The setup card in each stage and the job rows of every state, with their buttons and
// screenshots. The card reads the local model store through its own small reader; the one here
// keeps the store's states in memory (they are data; nothing runs behind them).

#include "Vardel/components/symbol_widgets.h"
#include "Vardel/genfields/views/generation_setup_card.h"
#include "Vardel/genfields/views/job_row.h"
#include "Vardel/support/testing/screenshots.h"

#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <map>

namespace vardel {
namespace {

using Kind = SetupModelState::Kind;

// Drives the setup card, the job rows and the view that switches between card and placeholder,
// with plain data in place of a model store. The reader answers from maps that a test fills, and
// Card connects it to a card model and view with callbacks that record what was asked for. A card
// test sets its state first, calls make(), then clicks buttons and reads both the widgets and the
// recorded ids. Job rows are built straight from GenerationJob values, and a changed job is handed
// back through setJob(). Along the way the tests save screenshots of what they show.
class MemoryModelReader final : public SetupModelReader {
public:
    // The sizes are in bytes. The last model has its flag set and no size, and the import case
    // below uses it.
    std::vector<SetupModelInfo> models{{"z-image-turbo", "Z-Image Turbo", "Fast, 8 steps", false, 6'100'000'000},
                                       {"flux2-klein-4b", "FLUX.2 klein 4B", "Sharper text", false, 8'300'000'000},
                                       {"flux2-klein-9b", "FLUX.2 klein 9B", "", true, 0}};
    std::map<std::string, SetupModelState> states;
    std::map<std::string, std::string> errors;
    std::vector<std::string> cancelled;
    std::vector<SetupModelInfo> allModels() const override { return models; }
    // Takes the first two by position, so models must keep at least two entries. The third is
    // listed by allModels() but is not in the catalog.
    std::vector<SetupModelInfo> catalog() const override { return {models[0], models[1]}; }
    std::optional<SetupModelState> state(const std::string& id) const override {
        // An id without an entry gives no state at all, which is how the cases that leave the map
        // empty reach the download offer.
        const auto f = states.find(id);
        return f == states.end() ? std::nullopt : std::optional(f->second);
    }
    std::optional<std::string> lastConversionError(const std::string& id) const override {
        const auto f = errors.find(id);
        return f == errors.end() ? std::nullopt : std::optional(f->second);
    }
    // Only notes the request; the state stays as the test set it, so a paused download still reads
    // as downloading.
    void cancelDownload(const std::string& id) override { cancelled.push_back(id); }
    std::optional<std::string> listingRefusal(const std::string& id) const override {
        const auto f = refusals.find(id);
        return f == refusals.end() ? std::nullopt : std::optional(f->second);
    }
    std::map<std::string, std::string> refusals;
};

struct Card {
    MemoryModelReader reader;
    std::vector<std::string> downloads;
    LocalAvailability availability = LocalAvailability::available;
    std::optional<std::string> error;
    std::vector<std::string> deletedPartials;
    // Added to the fixed start time of the clock below, so a test moves time on by setting it.
    int seconds = 0;
    // Members go away in reverse order: first the view, then the model, and only then the reader
    // and the fields their callbacks use.
    std::unique_ptr<GenerationSetupCardModel> model;
    std::unique_ptr<GenerationSetupCard> view;

    // Has to run after the first state is set and before model or view is used, since both are
    // null until then. The callbacks hold this and read the fields at each call, so later changes
    // are seen, but a Card must not be moved once made.
    void make() {
        SetupCardActions a;
        a.availability = [this] { return availability; };
        a.download = [this](const std::string& id) { downloads.push_back(id); };
        a.error = [this] { return error; };
        a.deletePartial = [this](const std::string& id) { deletedPartials.push_back(id); };
        a.memoryWarning = [](const SetupModelInfo& m) -> std::optional<std::string> {
            // Only one model gets a warning, so a banner on an offer can be traced to the model
            // picked.
            if (m.id != "flux2-klein-4b") return std::nullopt;
            return m.displayName + " uses about 24 GB of memory while generating; this computer may run short.";
        };
        // The clock is passed in so that the time left depends on the test's own seconds and not
        // on how fast it runs.
        model = std::make_unique<GenerationSetupCardModel>(reader, a, [this] {
            return QDateTime::fromSecsSinceEpoch(1700000000 + seconds, Qt::UTC);
        });
        view = std::make_unique<GenerationSetupCard>(*model);
    }
    void shoot(const QString& name) { test::saveScreenshots(*view, name, test::fitted(420)); }
};

TEST(GenerationSetupCard, EveryStageLooksAndActsAsItsModelSays) {
    {
        Card c;
        c.availability = LocalAvailability::requiresProcessor;
        c.make();
        EXPECT_EQ(c.view->primaryButton()->text(), QStringLiteral("Use a ComfyUI Server\u2026"));
        // The card itself is never shown here, so isVisible() would be false for every child;
        // isVisibleTo() tells whether the child would appear along with the card.
        EXPECT_FALSE(c.view->otherModelsButton()->isVisibleTo(c.view.get()));
        c.shoot("setup-card-unavailable");
    }
    {
        Card c;
        c.make();
        // Only the start is compared; the size that follows the dot is left open.
        EXPECT_TRUE(c.view->primaryButton()->text().startsWith(QStringLiteral("Download Model \u00b7 ")));
        EXPECT_FALSE(c.view->deletePartialButton()->isVisibleTo(c.view.get())) << "nothing on disk to delete";
        EXPECT_EQ(c.view->otherModelsMenu()->actions().size(), 5);  // three models, a divider, "Import Model…"
        c.shoot("setup-card-offer");
        // popup() returns at once, where exec() would block until the menu closed, so the test can
        // capture the menu and hide it itself.
        c.view->otherModelsMenu()->popup(QPoint(0, 0));
        test::saveScreenshots(*c.view->otherModelsMenu(), "setup-card-other-models", test::fitted());
        c.view->otherModelsMenu()->hide();
        // The first click only asks for confirmation. The single entry in downloads below shows
        // that nothing was requested before the second click.
        c.view->primaryButton()->click();
        EXPECT_TRUE(c.view->confirmButton()->isVisibleTo(c.view.get()));
        c.shoot("setup-card-confirm");
        c.view->confirmButton()->click();
        EXPECT_EQ(c.downloads, (std::vector<std::string>{"z-image-turbo"}));
        EXPECT_FALSE(c.view->confirmButton()->isVisibleTo(c.view.get()));
        // Another model from the menu: the card offers it, with its memory warning.
        c.view->otherModelsMenu()->actions()[1]->trigger();
        QApplication::processEvents();
        EXPECT_EQ(c.view->modelCaption()->text(), QStringLiteral("FLUX.2 klein 4B \u00b7 Sharper text"));
        ASSERT_EQ(c.view->bannerTexts().size(), 1);
        c.shoot("setup-card-offer-memory");
    }
    {
        Card c;
        // Not installed, but with 2.5 GB already on disk: that count turns the offer into a resume
        // and brings up the delete button.
        c.reader.states["z-image-turbo"] = SetupModelState::notInstalled(2'500'000'000);
        c.make();
        EXPECT_EQ(c.view->primaryButton()->text(), "Resume Download");
        EXPECT_TRUE(c.view->downloadedCaption()->isVisibleTo(c.view.get()));
        ASSERT_TRUE(c.view->deletePartialButton()->isVisibleTo(c.view.get()));
        EXPECT_EQ(c.view->deletePartialButton()->text(), QStringLiteral("Delete Partial Download"));
        c.shoot("setup-card-resume");
        c.view->deletePartialButton()->click();
        // Deleting the partial files acts on the first click, without the confirmation that a
        // download asks for.
        EXPECT_EQ(c.deletedPartials, (std::vector<std::string>{"z-image-turbo"}));
    }
    {
        Card c;
        c.reader.states["z-image-turbo"] = SetupModelState::failed("The download stopped: the server closed the connection.");
        c.error = "There is not enough free space on the disk for the model.";
        c.make();
        EXPECT_EQ(c.view->primaryButton()->text(), "Retry Download");
        // The failed state's message and the error from the actions are separate banners; neither
        // hides the other.
        EXPECT_EQ(c.view->bannerTexts().size(), 2);
        c.shoot("setup-card-failed");
    }
    {
        // The hub refused to list the model's files at start: the card says so, not only that the
        // size is not known.
        Card c;
        // A total of 0 means the size is not known, so the button below reads just "Download
        // Model", without the dot and size of the normal offer.
        c.reader.models[0].totalBytes = 0;
        c.reader.refusals["z-image-turbo"] =
            "Hugging Face refused to list the files of Z-Image Turbo (HTTP 403), so its size is not known. The "
            "repository may need an access token (set HF_TOKEN). Try again with a token, or use Settings \u203a Image "
            "Generation \u203a Install from Files\u2026 for files you already have.";
        c.make();
        EXPECT_EQ(c.view->primaryButton()->text(), "Download Model");
        ASSERT_EQ(c.view->bannerTexts().size(), 1);
        EXPECT_EQ(c.view->bannerTexts().front().toStdString(), c.reader.refusals["z-image-turbo"]);
        c.shoot("setup-card-listing-refused");
    }
    {
        Card c;
        c.reader.states["z-image-turbo"] = SetupModelState::underway(Kind::downloading, 1'830'000'000, 6'100'000'000);
        c.make();
        // One reading gives no speed, so there is nothing yet to work out the time from.
        EXPECT_EQ(c.view->timeLine()->text(), QStringLiteral("Estimating time left\u2026"));
        c.seconds = 4;
        // In 4 seconds 200 MB arrived, from 1,830 to 2,030 MB. At that plain rate of 50 MB a
        // second the remaining 4,070 MB would take about 81 seconds; the check asks only that some
        // time left is shown.
        c.reader.states["z-image-turbo"].completedBytes = 2'030'000'000;
        // Changing the map tells nobody, so the model has to be made to read the state and the
        // clock again.
        c.model->refresh();
        EXPECT_TRUE(c.view->timeLine()->text().contains(" left"));
        // QProgressBar counts in int, and 6,100,000,000 bytes would not fit. In units of 1024
        // bytes the maximum is 5,957,031.
        EXPECT_EQ(c.view->progressBar()->maximum(), 6'100'000'000 / 1024);
        c.shoot("setup-card-downloading");
        c.view->pauseButton()->click();
        // Pausing goes to the reader's cancelDownload() and not through the card's actions.
        EXPECT_EQ(c.reader.cancelled, (std::vector<std::string>{"z-image-turbo"}));
    }
    {
        Card c;
        c.reader.states["z-image-turbo"] = SetupModelState::underway(Kind::verifying, 3'000'000'000, 6'100'000'000);
        c.make();
        EXPECT_EQ(c.view->titleLabel()->text(), "Verifying Z-Image Turbo");
        EXPECT_TRUE(c.view->statusLine()->isVisibleTo(c.view.get()));
        c.shoot("setup-card-verifying");
    }
    {
        Card c;
        c.reader.states["flux2-klein-9b"] = SetupModelState::notInstalled();
        c.reader.errors["flux2-klein-9b"] = "The folder holds no transformer weights.";
        c.make();
        // The card starts on the first model, so the state and error set above show only once this
        // one is picked.
        c.model->pickModel("flux2-klein-9b");
        EXPECT_EQ(c.view->primaryButton()->text(), QStringLiteral("Import Model\u2026"));
        c.shoot("setup-card-import");
    }
}

// Each job gets an id of its own; whatever is not set here keeps the defaults of GenerationJob.
GenerationJob job(std::string prompt, GenerationJobStatus status, GenerationBackendID backend = GenerationBackendID::localMLX) {
    GenerationJob j;
    j.id = QUuid::createUuid();
    j.prompt = std::move(prompt);
    j.status = std::move(status);
    j.backend = backend;
    return j;
}

// A running job whose backend lost the way to its server says it waits, with nothing moving:
// no spinner, no bar with its last step; once the backend is back the row shows the step again.
TEST(JobRowView, AJobWaitingForItsServerSaysSoWithNothingMoving) {
    QWidget column;
    auto* layout = new QVBoxLayout(&column);
    layout->setSpacing(8);
    layout->setContentsMargins(8, 8, 8, 8);
    struct Case {
        GenerationJobStatus status;
        std::optional<std::string> waiting;
        JobStatusLine::Look look;
        QString text;
    };
    // The waiting text wins over a running step, whether 3 of 8 or not yet counted, but loses to a
    // failure.
    const Case cases[] = {
        {GenerationJobStatus::running(3, 8), "Waiting for ComfyUI\u2026", JobStatusLine::Look::waiting,
         QStringLiteral("Waiting for ComfyUI\u2026")},
        {GenerationJobStatus::running(0, 0), "Waiting for ComfyUI\u2026", JobStatusLine::Look::waiting,
         QStringLiteral("Waiting for ComfyUI\u2026")},
        {GenerationJobStatus::running(3, 8), std::nullopt, JobStatusLine::Look::progress, QStringLiteral("3/8")},
        // An ended job shows its end, whatever was waiting before.
        {GenerationJobStatus::failed("The ComfyUI server could not be reached"), "Waiting for ComfyUI\u2026",
         JobStatusLine::Look::failed, QStringLiteral("The ComfyUI server could not be reached")},
    };
    std::vector<JobRowView*> rows;
    for (const auto& c : cases) {
        auto j = job("portrait of an astronaut", c.status, GenerationBackendID::comfyUI);
        j.waitingText = c.waiting;
        auto* row = new JobRowView(j, QStringLiteral("Portraits"), true);
        // The layout makes the row a child of column, which deletes it; the pointers in rows are
        // only for looking things up.
        layout->addWidget(row);
        rows.push_back(row);
    }
    column.resize(300, column.sizeHint().height());
    column.show();
    test::saveScreenshots(column, "job-rows-waiting", test::fitted(300));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        const Case& c = cases[i];
        JobRowView* row = rows[i];
        EXPECT_EQ(row->statusLine().look, c.look);
        // The tool tip holds the full text, while the label itself may be cut to fit the 300-pixel
        // row.
        EXPECT_EQ(row->statusLabel()->toolTip(), c.text);
        const bool waiting = c.look == JobStatusLine::Look::waiting;
        // Covers both directions: the bar must show for the row in progress and be hidden for the
        // waiting and failed ones.
        EXPECT_EQ(row->progressBar()->isVisibleTo(row), c.look == JobStatusLine::Look::progress);
        if (waiting) {
            EXPECT_FALSE(row->spinner()->isVisibleTo(row)) << "nothing turns while the server is away";
            EXPECT_TRUE(row->statusSymbol()->isVisibleTo(row));
        }
    }
    // The server is back: the same row shows the step again.
    auto back = rows[0]->job();
    back.waitingText.reset();
    rows[0]->setJob(back);
    EXPECT_EQ(rows[0]->statusLine().look, JobStatusLine::Look::progress);
    EXPECT_TRUE(rows[0]->progressBar()->isVisibleTo(rows[0]));
}

TEST(JobRowView, EveryStateAndTheRemoveButton) {
    QWidget column;
    auto* layout = new QVBoxLayout(&column);
    layout->setSpacing(8);
    layout->setContentsMargins(8, 8, 8, 8);
    auto queued = job("a lighthouse at dusk", GenerationJobStatus::queued());
    queued.estimatedSeconds = 45;
    auto loading = job("a red fox in the snow, golden hour", GenerationJobStatus::loadingModel());
    // Running with a total of 0 has no step to show yet, so this row must have no bar.
    auto starting = job("isometric city", GenerationJobStatus::running(0, 0), GenerationBackendID::comfyUI);
    auto local = job("a watercolour of a harbour with many small boats and gulls over the water in the morning mist, "
                     "soft light, muted colours, a long prompt that needs more than two lines",
                     GenerationJobStatus::running(3, 8));
    // Appears only in the screenshot; no check below reads it.
    local.secondsLeft = 200;
    auto comfy = job("portrait of an astronaut", GenerationJobStatus::running(1, 8), GenerationBackendID::comfyUI);
    auto done = job("a bowl of ramen", GenerationJobStatus::completed());
    auto failed = job("a glass castle",
                      GenerationJobStatus::failed("The worker ended while loading the model: the computer ran out of memory "
                                                  "before the transformer was loaded"));
    // The rows ask for this through a callback that refers to the variable, so changing it later
    // changes their answer.
    bool loaded = false;
    std::vector<JobRowView*> rows;
    const QString longPath = QStringLiteral("My Project / renders / 2026 / december / night shots / harbour");
    // The checks below use these positions, so a job added in the middle would shift them and also
    // the 5 that marks the completed job.
    const std::vector<GenerationJob> jobs{queued, loading, starting, local, comfy, done, failed};
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const GenerationJob& j = jobs[i];
        // Jobs on this computer get the long path, which is what makes row 3 shorten its
        // destination.
        auto* row = new JobRowView(j, j.backend == GenerationBackendID::comfyUI ? std::optional<QString>("Another project")
                                                                                : std::optional<QString>(longPath),
                                   i != 5, [&] { return loaded; });
        layout->addWidget(row);
        rows.push_back(row);
    }
    column.resize(300, column.sizeHint().height());
    test::saveScreenshots(column, "job-rows", test::fitted(300));

    // The 45 estimated seconds are under a minute, so words are shown and not a number.
    EXPECT_EQ(rows[0]->statusLabel()->text(), QStringLiteral("Queued \u00b7 less than a minute"));
    // The hint needs both a job that is loading its model and a callback that still answers false.
    EXPECT_TRUE(rows[1]->hintLabel()->isVisibleTo(rows[1]));
    EXPECT_FALSE(rows[2]->progressBar()->isVisibleTo(rows[2]));
    EXPECT_EQ(rows[3]->progressBar()->maximum(), 8);
    EXPECT_EQ(rows[3]->progressBar()->value(), 3);
    EXPECT_EQ(rows[4]->statusLabel()->text(), "1/8");
    // A long destination keeps its end; a long failure is cut to one line.
    EXPECT_TRUE(rows[3]->destinationLabel()->text().endsWith("harbour"));
    EXPECT_TRUE(rows[3]->destinationLabel()->text().startsWith(QStringLiteral("\u2026")));
    EXPECT_TRUE(rows[6]->statusLabel()->text().endsWith(QStringLiteral("\u2026")));
    // Cutting the label must lose nothing, so the whole message stays in the tool tip.
    EXPECT_EQ(rows[6]->statusLabel()->toolTip().toStdString(), failed.status.message());
    // A row without a remove action has no remove button.
    EXPECT_FALSE(rows[5]->removeButton());
    QSignalSpy removed(rows[0], &JobRowView::removeRequested);
    rows[0]->removeButton()->click();
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(rows[0]->removeButton()->accessibleName(), "Remove job");
    // The first-run hint goes once a model has been loaded.
    loaded = true;
    // The same job is set again so that the row asks the callback once more.
    rows[1]->setJob(loading);
    EXPECT_FALSE(rows[1]->hintLabel()->isVisibleTo(rows[1]));
}

}  // namespace
}  // namespace vardel

namespace vardel {
namespace {

TEST(GenerationSetupView, ThePanelShowsThePlaceholderWhileTheCanvasShowsTheCard) {
    MemoryModelReader reader;
    // None of the actions is set, so the model and the card have to work with empty callbacks.
    GenerationSetupCardModel model(reader, SetupCardActions{});
    bool canvasEmpty = true;
    auto* backend = new QLabel(QStringLiteral("Runs on: This computer"));
    // The callback refers to canvasEmpty, so the view sees its current value whenever it asks.
    GenerationSetupView view(model, backend, [&] { return canvasEmpty; });
    // Already true before any refresh(), so the view makes its first choice while it is being
    // built.
    EXPECT_TRUE(view.showsPlaceholder());
    EXPECT_TRUE(view.placeholder()->isVisibleTo(&view));
    EXPECT_FALSE(view.card()->isVisibleTo(&view));
    test::saveScreenshots(view, "setup-view-placeholder", test::fitted(340));
    canvasEmpty = false;  // a job runs: the canvas follows it, the panel shows the card
    // The view is not told that the canvas changed; it has to be asked to choose again.
    view.refresh();
    EXPECT_FALSE(view.placeholder()->isVisibleTo(&view));
    EXPECT_TRUE(view.card()->isVisibleTo(&view));
    test::saveScreenshots(view, "setup-view-card", test::fitted(340));
}

}  // namespace
}  // namespace vardel
