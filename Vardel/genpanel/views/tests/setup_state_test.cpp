// The panel's first-run setup over the real local model store: the setup card offers the model,
// asks before downloading, follows the store's download from a loopback server with its progress,
// rate and time left, shows a failed download with Retry, and gives way to the form for this
// computer once the model is ready.
#include "Vardel/components/panels.h"
#include "Vardel/genfields/views/generation_setup_card.h"
#include "Vardel/genpanel/panel_setup_card.h"
#include "Vardel/genpanel/tests/panel_fixture.h"
#include "Vardel/genpanel/views/generation_panel_view.h"
#include "Vardel/support/testing/screenshots.h"
#include "Vardel/localform/local_model_store_adapter.h"
#include "Vardel/modelstore/tests/store_test_catalog.h"
#include "Vardel/support/byte_count_text.h"
#include "Vardel/support/testing/plenty_of_room.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <optional>

#include <gtest/gtest.h>

using namespace vardel;
using namespace vardel::test;
using B = GenerationBackendID;
using State = GenerationPanelView::MainState;
using Kind = LocalModelState::Kind;

namespace {
namespace setup_state_test {

class SetupStateTest : public PanelTest {
protected:
    static void SetUpTestSuite() {
        serverFolder_ = new TemporaryFolder();
        nginx_ = new NginxServer(serverFolder_->root() / "nginx");
    }
    static void TearDownTestSuite() {
        delete nginx_;
        delete serverFolder_;
        nginx_ = nullptr;
        serverFolder_ = nullptr;
    }

    void SetUp() override {
        PanelTest::SetUp();
        if (!nginx_->running()) GTEST_SKIP() << "nginx did not start: " << nginx_->errorLog();
        catalog_.publish(nginx_->root() / "hub", catalog_.alpha);
    }
    void TearDown() override {
        view_.reset();
        PanelTest::TearDown();
        reading_.reset();
        store_.reset();
        hub_.reset();
    }

    // The application's store over the test catalogue, its hub at the address given, read by the
    // local form through the program's own adapter.
    GenerationPanelViewModel& makeOverStore(const std::string& hub) {
        hub_ = std::make_unique<ScopedHub>(hub);
        LocalModelStore::Dependencies d;
        d.rootDirectory = storeFolder_.root() / "LocalModels";
        d.catalog = catalog_.catalog();
        d.processorSupported = true;
        d.workerPresent = true;
        d.embeddedRuntime = LocalRuntimeKind::native;
        d.downloader.allowLoopbackHTTP = true;
        d.downloader.idleTimeout = std::chrono::seconds(20);
        // The test models' files are far smaller than a real write piece: written in small pieces,
        // a slowly served file shows its progress (and its rate) while it arrives.
        d.downloader.writePieceBytes = 16 * 1024;
        d.sources.allowLoopbackHTTP = true;
        store_ = std::make_unique<LocalModelStore>(std::move(d));
        store_->availableCapacity = plentyOfRoom;
        reading_ = makeLocalModelStoreReading(*store_, nullptr);
        model.reset();
        GenerationPanelViewModel::Dependencies p;
        p.comfyUI = comfy;
        p.generationService = service.get();
        p.loadTemplates = [this] { return templateList; };
        p.appDefaults = &settings();
        p.clock = clock;
        p.makeLocal = [this] {
            LocalGenerationPanelModel::Dependencies l;
            l.store = reading_.get();
            l.localGeneration = &queue;
            l.appDefaults = &settings();
            l.clock = clock;
            l.physicalMemory = std::uint64_t(64) << 30;
            return std::make_unique<LocalGenerationPanelModel>(std::move(l));
        };
        model = std::make_unique<GenerationPanelViewModel>(std::move(p));
        model->startObserving();
        model->setProject(project, {});
        EXPECT_TRUE(waitFor(store_->refresh()));
        return *model;
    }

    GenerationPanelView& show(GenerationPanelViewModel& m) {
        GenerationPanelView::Environment env;
        env.appDefaults = &settings();
        env.openComfyUISettings = [this] { ++settingsOpened; };
        view_ = std::make_unique<GenerationPanelView>(m, project, "Portraits", env);
        view_->resize(340, 720);
        view_->show();
        settle(*view_);
        view_->refresh();
        settle(*view_);
        return *view_;
    }

    // The panel as the lifecycle keeps it: the available backends follow the model's readiness.
    void follow(GenerationPanelViewModel& m) {
        const auto available = m.availableBackends(false);
        m.setProject(project, available);
        view_->refresh();
        settle(*view_);
    }

    GenerationSetupCard& card() {
        auto* setup = view_->setupView();
        EXPECT_TRUE(setup);
        return *setup->card();
    }

    static inline TemporaryFolder* serverFolder_ = nullptr;
    static inline NginxServer* nginx_ = nullptr;
    TemporaryFolder storeFolder_;
    StoreCatalog catalog_;
    std::unique_ptr<ScopedHub> hub_;
    std::unique_ptr<LocalModelStore> store_;
    std::unique_ptr<LocalModelStoreReading> reading_;
    std::unique_ptr<GenerationPanelView> view_;
    int settingsOpened = 0;
};

TEST_F(SetupStateTest, TheCardDownloadsThroughTheStoreAndGivesWayToTheFormWhenReady) {
    auto& m = makeOverStore(nginx_->url("hub/"));
    auto& v = show(m);
    ASSERT_EQ(v.mainState(), State::setup);
    EXPECT_FALSE(v.header()->isVisible());  // one backend at most: no header
    ASSERT_TRUE(v.setupView()->isVisible());
    EXPECT_FALSE(v.setupView()->showsPlaceholder());
    GenerationSetupCard& c = card();
    EXPECT_EQ(c.titleLabel()->text(), "Generate images on this computer");
    const QString size = QString::fromStdString(fileSizeText(catalog_.alpha.totalBytes()));
    EXPECT_EQ(c.primaryButton()->text(), "Download Model \u00b7 " + size);
    EXPECT_EQ(c.modelCaption()->text(), "Alpha 10 \u00b7 A test model");
    saveScreenshots(v, "panel-setup-offer");

    // The download asks first, then goes to the application's store.
    QTest::mouseClick(c.primaryButton(), Qt::LeftButton);
    settle(v);
    ASSERT_TRUE(c.confirmButton()->isVisible());
    EXPECT_EQ(store_->state("alpha").kind, Kind::notInstalled);
    saveScreenshots(v, "panel-setup-confirm");
    QTest::mouseClick(c.confirmButton(), Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return store_->state("alpha").kind == Kind::ready; }, 60000))
        << "the download did not finish: " << store_->state("alpha").message;
    EXPECT_EQ(m.local().selectedModelID(), "alpha");
    EXPECT_TRUE(m.local().hasReadyModel());
    follow(m);
    // Ready: the setup is over and the form for this computer shows.
    EXPECT_EQ(v.mainState(), State::local);
    EXPECT_FALSE(v.setupView()->isVisible());
}

TEST_F(SetupStateTest, ASlowDownloadShowsItsProgressRateAndTimeLeftAndAFailureOffersToResume) {
    // A server that sends the model's first file 1 KiB every 10 ms, for every file it is asked for:
    // the first arrives slowly and whole, the second is not what the catalogue pins.
    const std::string& firstFile = catalog_.bytes.at(catalog_.alpha.catalogOrigin()->files.front().sha256);
    FaultServer slow(firstFile, FaultServer::Fault::slow);
    auto& m = makeOverStore(slow.url(""));
    auto& v = show(m);
    GenerationSetupCard& c = card();
    QTest::mouseClick(c.primaryButton(), Qt::LeftButton);
    settle(v);
    QTest::mouseClick(c.confirmButton(), Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return store_->state("alpha").kind == Kind::downloading; }));
    ASSERT_EQ(v.mainState(), State::setup);

    // While it downloads: the title, the bar, the byte counts, and once the rate is known, the rate
    // with the time left. The card is read the moment the rate shows: the first file ends about a
    // second later, and on a loaded machine the events after it may already be waiting.
    struct Seen {
        QString title, description, bytes, time;
        bool barShown = false, pauseShown = false;
        int bar = 0, barMaximum = 0;
    };
    std::optional<Seen> seen;
    ASSERT_TRUE(pumpUntil(
        [&] {
            if (!c.timeLine()->text().contains("/s")) return false;
            seen = Seen{c.titleLabel()->text(),         c.descriptionLabel()->text(), c.bytesLine()->text(),
                        c.timeLine()->text(),          c.progressBar()->isVisible(), c.pauseButton()->isVisible(),
                        c.progressBar()->value(),      c.progressBar()->maximum()};
            return true;
        },
        20000))
        << c.timeLine()->text().toStdString();
    EXPECT_EQ(seen->title, "Downloading Alpha 10");
    EXPECT_EQ(seen->description, "You can keep using Vardel while the model downloads.");
    EXPECT_TRUE(seen->barShown);
    EXPECT_GT(seen->bar, 0);
    EXPECT_LT(seen->bar, seen->barMaximum);
    EXPECT_TRUE(seen->bytes.contains(" of ")) << seen->bytes.toStdString();
    EXPECT_TRUE(seen->time.contains("left")) << seen->time.toStdString();
    EXPECT_TRUE(seen->pauseShown);

    // The second file comes back as the first one's bytes: the download fails, and the card offers
    // to go on from the first file, which is kept, with the store's reason.
    ASSERT_TRUE(pumpUntil([&] { return store_->state("alpha").kind == Kind::failed; }, 60000));
    settle(v);
    EXPECT_EQ(v.mainState(), State::setup);
    const auto kept = store_->state("alpha").resumableBytes;
    EXPECT_EQ(kept, static_cast<std::int64_t>(firstFile.size()));
    EXPECT_EQ(c.primaryButton()->text(),
              QString::fromStdString("Resume Download (" + fileSizeText(kept) + " of " +
                                     fileSizeText(store_->descriptor("alpha")->totalBytes()) + ")"));
    const QStringList banners = c.bannerTexts();
    ASSERT_FALSE(banners.isEmpty());
    EXPECT_EQ(banners.front().toStdString(), store_->state("alpha").message);
    saveScreenshots(v, "panel-setup-failed");
}

TEST_F(SetupStateTest, PauseKeepsWhatWasDownloadedAndOffersToResume) {
    const std::string& firstFile = catalog_.bytes.at(catalog_.alpha.catalogOrigin()->files.front().sha256);
    FaultServer slow(firstFile, FaultServer::Fault::slow);
    auto& m = makeOverStore(slow.url(""));
    auto& v = show(m);
    GenerationSetupCard& c = card();
    QTest::mouseClick(c.primaryButton(), Qt::LeftButton);
    settle(v);
    QTest::mouseClick(c.confirmButton(), Qt::LeftButton);
    // A quarter of the first file sent (the store counts bytes once they are written, in large blocks).
    ASSERT_TRUE(pumpUntil([&] { return slow.slowBytesSent() > 50000; }, 20000));
    settle(v);
    ASSERT_TRUE(c.pauseButton()->isVisible());
    EXPECT_EQ(c.titleLabel()->text(), "Downloading Alpha 10");
    saveScreenshots(v, "panel-setup-downloading");
    ASSERT_EQ(store_->state("alpha").kind, Kind::downloading);  // both looks show the download
    QTest::mouseClick(c.pauseButton(), Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return store_->state("alpha").kind == Kind::notInstalled; }, 20000));
    settle(v);
    EXPECT_GT(store_->state("alpha").resumableBytes, 0);
    EXPECT_EQ(c.primaryButton()->text(), "Resume Download");
    EXPECT_TRUE(c.downloadedCaption()->isVisible());
    EXPECT_TRUE(c.downloadedCaption()->text().endsWith(" downloaded")) << c.downloadedCaption()->text().toStdString();
    saveScreenshots(v, "panel-setup-paused");
}

TEST_F(SetupStateTest, WithoutTheWorkerTheCardSaysSoAndOffersComfyUI) {
    auto& m = makeOverStore(nginx_->url("hub/"));
    store_->workerIsPresent = false;
    auto& v = show(m);
    ASSERT_EQ(v.mainState(), State::setup);
    GenerationSetupCard& c = card();
    EXPECT_EQ(c.titleLabel()->text().toStdString(), setupUnavailableTitle());
    EXPECT_EQ(c.primaryButton()->text(), "Use a ComfyUI Server\u2026");
    QTest::mouseClick(c.primaryButton(), Qt::LeftButton);
    EXPECT_EQ(settingsOpened, 1);
    saveScreenshots(v, "panel-setup-unavailable");
}

// While the canvas is empty it shows the setup card (made by the panel over the same setup model),
// and the panel says "No Settings Yet" in its place; the canvas's card acts as the panel's would.
TEST_F(SetupStateTest, TheEmptyCanvasCarriesTheCardAndThePanelItsPlaceholder) {
    auto& m = makeOverStore(nginx_->url("hub/"));
    store_->workerIsPresent = false;
    auto& v = show(m);
    ASSERT_EQ(v.mainState(), State::setup);
    EXPECT_TRUE(v.needsSetup());
    bool canvasShowsCard = true;
    v.setCanvasShowsSetupCard([&] { return canvasShowsCard; });
    settle(v);
    EXPECT_TRUE(v.setupView()->showsPlaceholder());
    EXPECT_TRUE(v.setupView()->placeholder()->isVisible());
    EXPECT_FALSE(v.setupView()->card()->isVisible());
    QStringList texts;
    for (QLabel* label : v.setupView()->placeholder()->findChildren<QLabel*>()) texts << label->text();
    EXPECT_TRUE(texts.contains("No Settings Yet")) << texts.join(" | ").toStdString();
    EXPECT_TRUE(texts.contains("Settings appear here once a model is downloaded.")) << texts.join(" | ").toStdString();
    saveScreenshots(v, "panel-setup-placeholder");

    QWidget canvas;
    canvas.resize(700, 500);
    auto* card = qobject_cast<GenerationSetupCard*>(v.makeCanvasSetupCard(&canvas));
    ASSERT_TRUE(card);
    card->move(140, 40);
    card->resize(420, 400);
    canvas.show();
    settle(canvas);
    EXPECT_EQ(card->primaryButton()->text(), "Use a ComfyUI Server\u2026");
    QTest::mouseClick(card->primaryButton(), Qt::LeftButton);
    EXPECT_EQ(settingsOpened, 1) << "the canvas's card opens Settings at the ComfyUI tab";
    saveScreenshots(canvas, "canvas-setup-card-unavailable");

    // A job on the canvas: the card is back in the panel.
    canvasShowsCard = false;
    v.refresh();
    settle(v);
    EXPECT_FALSE(v.setupView()->showsPlaceholder());
    EXPECT_TRUE(v.setupView()->card()->isVisible());
}

TEST(PanelSetupCardTable, TheStoresModelsAndStatesAsTheCardReadsThem) {
    const LocalModelDescriptor& unpinned = LocalModelDescriptor::catalog().front();
    const SetupModelInfo info = setupModelInfo(unpinned);
    EXPECT_EQ(info.id, unpinned.id);
    EXPECT_EQ(info.displayName, unpinned.displayName);
    // A catalogue model whose files this build does not pin cannot be downloaded: the card offers
    // its import instead of "Download Model · Zero KB".
    EXPECT_EQ(info.isImported, !unpinned.isDownloadable());
    const StoreCatalog catalog;
    EXPECT_FALSE(setupModelInfo(catalog.alpha).isImported);
    EXPECT_EQ(setupModelInfo(catalog.alpha).totalBytes, catalog.alpha.totalBytes());
    EXPECT_TRUE(setupModelInfo(importedDescriptor(ImportableModelFamily::all().front())).isImported);

    using S = SetupModelState;
    const struct {
        LocalModelState from;
        S to;
    } states[] = {
        {LocalModelState::notInstalled(0), S::notInstalled()},
        {LocalModelState::notInstalled(500), S::notInstalled(500)},
        {LocalModelState::downloading(10, 90), S::underway(S::Kind::downloading, 10, 90)},
        {LocalModelState::verifying(5, 9), S::underway(S::Kind::verifying, 5, 9)},
        {LocalModelState::importing(1, 2), S::underway(S::Kind::importing, 1, 2)},
        {LocalModelState::converting(3, 4), S::underway(S::Kind::converting, 3, 4)},
        {LocalModelState::validating(), S::underway(S::Kind::validating, 0, 0)},
        {LocalModelState::failed("The disk is full"), S::failed("The disk is full")},
        {LocalModelState::ready(), S::ready()},
    };
    for (const auto& s : states) EXPECT_EQ(setupModelState(s.from), s.to);
    EXPECT_EQ(setupAvailability(LocalGenerationAvailability::available), LocalAvailability::available);
    EXPECT_EQ(setupAvailability(LocalGenerationAvailability::requiresAppleSilicon), LocalAvailability::requiresProcessor);
    EXPECT_EQ(setupAvailability(LocalGenerationAvailability::requiresNewerMacOS), LocalAvailability::requiresWorker);
}

}  // namespace setup_state_test
}  // namespace
