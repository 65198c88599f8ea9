// The upscale sheet over its real model and a real upscale service in each install state: texts,
// segments, buttons and their actions; screenshots of each state in every look.
#include "Vardel/components/appearance.h"
#include "Vardel/generation/generation_backend.h"
#include "Vardel/support/testing/screenshots.h"
#include "Vardel/upscale/tests/upscale_test_support.h"
#include "Vardel/upscale/views/upscale_sheet.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace vardel;
namespace fs = std::filesystem;

namespace {

// Drives the upscale sheet through its widgets, or its model alone, against a real
// LocalUpscaleService whose surroundings are fixed by the fixture. A test calls service() for an
// install state, request() for images of given sizes and sheet() to join them into a shown view;
// clicks then end in the asked and closed members, or in the service's install state. The service
// must outlive the views and models built on it, since they keep a reference to it. Download
// states change through the event loop, so those tests wait and process events before reading
// texts. A separate test at the end checks the filmstrip's placeholder tiles by their pixels.
class UpscaleSheetTest : public ::testing::Test {
protected:
    void SetUp() override { applyAppearance(Appearance::light); }

    // installed: no files to fetch; otherwise the built-in upscaler, whose files are missing here.
    LocalUpscaleService& service(bool installed, std::uint64_t memory = 32'000'000'000ull,
                                 std::optional<LocalUpscalerDescriptor> upscalerFiles = std::nullopt,
                                 std::string hub = "http://127.0.0.1:9") {
        LocalUpscaleService::Dependencies d;
        d.events = &sink;
        d.eventsObject = &sinkObject;
        d.gate = &gate;
        d.rootDirectory = fs::path(dir.path().toStdString()) / "LocalUpscalers";
        if (upscalerFiles) d.upscaler = *upscalerFiles;
        // Comes after the descriptor is chosen, so installed wins over any upscalerFiles passed:
        // with an empty file list nothing can be missing, and the service counts as installed
        // without a file on disk.
        if (installed) d.upscaler.files.clear();
        d.checkSupport = [] { return true; };
        d.hubAddress = hub;
        d.downloader.allowLoopbackHTTP = true;
        // Reports 2^50 bytes free for any path, so a 7.28 GB download is never turned down because
        // of the disk the test runs on.
        d.capacity = [](const fs::path&) -> std::int64_t { return std::int64_t{1} << 50; };
        // The fixture holds one service at a time: a second call in the same test destroys the
        // first, and a reference or model from the earlier call must not be used after that.
        upscaler = std::make_unique<LocalUpscaleService>(std::move(d));
        // Fixed so that memory texts don't depend on the machine running the test; with the
        // default 32 GB, tripling a 1000 × 750 image gives no memory notice.
        upscaler->physicalMemory = memory;
        return *upscaler;
    }

    // Makes one item per width and height pair, unchecked, so {0, 600} stands for an image of
    // unusable size. The files need not exist. Names count from 1, which is why a single image
    // yields "heron 1 upscaled …" in the save-as text.
    UpscaleSheetRequest request(std::vector<std::pair<int, int>> sizes, int skipped = 0) {
        UpscaleSheetRequest r;
        r.projectID = QUuid::createUuid();
        r.projectName = "Birds";
        r.skippedCount = skipped;
        int n = 0;
        for (const auto& [w, h] : sizes) {
            UpscaleSheetRequest::Item item;
            item.mediaID = QUuid::createUuid();
            item.source = fs::path("/photos/Birds") / ("heron " + std::to_string(++n) + ".png");
            item.pixelWidth = w;
            item.pixelHeight = h;
            r.items.push_back(item);
        }
        return r;
    }

    // The view takes over the model, so a reference from view->model() lasts only as long as the
    // returned view. Showing it and processing events comes first because isVisible() is false for
    // the children of a hidden window.
    std::unique_ptr<UpscaleSheet> sheet(UpscaleSheetRequest r, LocalUpscaleService& s) {
        auto model = std::make_unique<UpscaleSheetModel>(
            std::move(r), s,
            [this](LocalUpscaleSize size, double softness) {
                // Recorded before the answer is given, so a request that accept = false refuses
                // still appears in asked.
                asked.emplace_back(size, softness);
                return accept;
            },
            [this] { ++closed; });
        auto view = std::make_unique<UpscaleSheet>(std::move(model));
        view->show();
        QApplication::processEvents();
        return view;
    }

    // The label's text without its markup. Tags are removed before the entity is decoded, and only
    // &amp; is decoded; a text with another entity would keep it as written.
    static QString plain(QLabel* label) {
        QString text = label->text();
        text.remove(QRegularExpression("<[^>]*>"));
        return text.replace("&amp;", "&");
    }

    QTemporaryDir dir;
    test::ListSink sink;
    QObject sinkObject;
    LocalWorkerGate gate;
    // Declared after the folder, sink, sink object and gate, so it is destroyed before them; the
    // service is given raw pointers to the last three.
    std::unique_ptr<LocalUpscaleService> upscaler;
    std::vector<std::pair<LocalUpscaleSize, double>> asked;
    bool accept = true;
    int closed = 0;
};

TEST_F(UpscaleSheetTest, TwoImagesOfOneSizeReadyToUpscale) {
    auto& s = service(true);
    auto view = sheet(request({{1024, 1024}, {1024, 1024}}, 1), s);
    auto& m = view->model();
    EXPECT_EQ(view->titleLabel()->text(), "Upscale 2 images");
    EXPECT_EQ(plain(view->resultLabel()), QStringLiteral("1024 \u00d7 1024 \u2192 2048 \u00d7 2048 \u00b7 4.2 MP each"));
    EXPECT_EQ(plain(view->saveAsLabel()), QStringLiteral("name upscaled x2.png \u00b7 next to each original"));
    EXPECT_FALSE(view->notice()->isVisible());
    EXPECT_TRUE(view->skippedLabel()->isVisible());
    EXPECT_EQ(view->skippedLabel()->text(), "1 selected item is not a still image that can be upscaled and is left out.");
    EXPECT_EQ(view->buttonCount(), 2);
    EXPECT_EQ(view->button(0)->text(), "Cancel");
    EXPECT_EQ(view->button(1)->text(), "Upscale 2 Images");
    // Four times 1024 is exactly 4096, the largest long edge the sheet allows, so ×4 is still
    // offered.
    EXPECT_TRUE(view->segment(UpscaleSizeChoice::quadrupleSize)->isEnabled());
    test::saveScreenshots(*view, "sheet-two-ready");

    // The slider's middle sends softness 0.5; "Sharper" 0.
    view->button(1)->click();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].first, LocalUpscaleSize::factor(2));
    EXPECT_DOUBLE_EQ(asked[0].second, 0.5);
    // The close callback only counts, so the view is still there for the second click below.
    EXPECT_EQ(closed, 1);
    // The slider's upper end is detail 1.0, and softness is 1.0 - detail, hence 0.0.
    view->detailSlider()->setValue(1000);
    accept = false;
    view->button(1)->click();
    EXPECT_DOUBLE_EQ(asked.back().second, 0.0);
    EXPECT_EQ(closed, 1) << "refused: the sheet stays";
    EXPECT_DOUBLE_EQ(m.softness(), 0.0);
}

TEST_F(UpscaleSheetTest, ALargeImageOpensOnCustomAndACustomEdgeBelowTheImageIsRefused) {
    auto& s = service(true, 8'000'000'000ull);
    auto view = sheet(request({{3000, 2000}}), s);
    // The model starts on ×2, but 2 × 3000 = 6000 exceeds the 4096 limit, so showing the sheet
    // moves the choice to Custom.
    EXPECT_EQ(view->model().choice(), UpscaleSizeChoice::custom);
    for (auto c : {UpscaleSizeChoice::doubleSize, UpscaleSizeChoice::tripleSize, UpscaleSizeChoice::quadrupleSize})
        EXPECT_FALSE(view->segment(c)->isEnabled());
    EXPECT_TRUE(view->longEdgeField()->isVisible());
    EXPECT_EQ(view->longEdgeField()->value(), 4096);
    // A long edge of 4096 would give a short side of 2730.7; the result has 2720 = 170 × 16 and
    // keeps the 3:2 shape with 4080. 4080 × 2720 is 11,097,600 pixels, shown as 11.1 MP.
    EXPECT_EQ(plain(view->resultLabel()), QStringLiteral("3000 \u00d7 2000 \u2192 4080 \u00d7 2720 \u00b7 11.1 MP"));
    EXPECT_EQ(view->button(1)->text(), "Upscale");
    // The factor in the name comes from the edge asked for, 4096 / 3000 = 1.365, and not from the
    // 4080 result, which would read 1.36.
    EXPECT_EQ(plain(view->saveAsLabel()), QStringLiteral("heron 1 upscaled x1.37.png \u00b7 next to the original"));
    test::saveScreenshots(*view, "sheet-custom-memory");
    // Equal to the image's own long edge: the custom size must be strictly larger.
    view->longEdgeField()->setValue(3000);
    EXPECT_EQ(plain(view->resultLabel()), "Choose a size larger than the image, up to 4096 px on the long edge");
    EXPECT_FALSE(view->saveAsLabel()->isVisible());
    EXPECT_FALSE(view->button(1)->isEnabled());
    test::saveScreenshots(*view, "sheet-custom-refused");
}

TEST_F(UpscaleSheetTest, MixedSizesShowTheLargestResult) {
    auto& s = service(true);
    auto view = sheet(request({{800, 600}, {1000, 750}, {512, 768}}), s);
    // The 1000 × 750 image gives the largest result. Doubled it would be 2000 × 1500; the short
    // side comes down to 1488 = 93 × 16 and the long side follows at 4:3 to 1984.
    EXPECT_EQ(plain(view->resultLabel()), QStringLiteral("Up to 1984 \u00d7 1488 \u00b7 each image by the same setting"));
    view->segment(UpscaleSizeChoice::tripleSize)->click();
    // 2250 comes down to 2240 = 140 × 16, and 2240 × 4/3 = 2986.67 is cut to 2986, so the long
    // side need not be a multiple of 16.
    EXPECT_EQ(plain(view->resultLabel()), QStringLiteral("Up to 2986 \u00d7 2240 \u00b7 each image by the same setting"));
    EXPECT_EQ(plain(view->saveAsLabel()), QStringLiteral("name upscaled x3.png \u00b7 next to each original"));
    EXPECT_EQ(view->button(1)->text(), "Upscale 3 Images");
}

TEST_F(UpscaleSheetTest, TheDownloadNoticeAndAQueuedDownload) {
    // A hub that takes the connection and never answers: the download stays under way until stopped.
    test::SilentHub hub;
    ASSERT_TRUE(hub.listening());
    LocalUpscalerDescriptor pinned = LocalUpscalerDescriptor::seedVR2_3B();
    // Gives every file a size and a digest, so nothing has to be looked up on the hub before the
    // download. The 4096 bytes filled in are too few to alter the 7.28 GB in the notice, and the
    // digests are never compared because no file arrives.
    for (auto& f : pinned.files) {
        if (f.size == 0) f.size = 4096;
        f.sha256 = std::string(64, 'a');
    }
    auto& s = service(false, 32'000'000'000ull, pinned,
                      hub.address());
    ASSERT_EQ(s.installState(), LocalUpscaleService::InstallState::notInstalled());
    auto view = sheet(request({{832, 1216}}), s);
    EXPECT_TRUE(view->notice()->isVisible());
    EXPECT_EQ(view->noticeTitle()->text(), "Requires the SeedVR2 3B model");
    EXPECT_EQ(view->noticeDetail()->text(), "One-time 7.28 GB download (Apache-2.0). Runs offline afterwards.");
    // Qt reads a single & in a button's text as a shortcut mark, so the doubled one is what shows
    // as "Download & Upscale".
    EXPECT_EQ(view->button(1)->text(), "Download && Upscale");
    test::saveScreenshots(*view, "sheet-needs-download");

    view->button(1)->click();
    EXPECT_EQ(s.installState().kind, LocalUpscaleService::InstallState::Kind::downloading);
    EXPECT_TRUE(view->model().isQueued());
    EXPECT_FALSE(view->longEdgeField()->parentWidget()->parentWidget()->isEnabled()) << "the options are off";
    EXPECT_EQ(view->button(0)->text(), "Stop Download");
    EXPECT_EQ(view->button(1)->text(), "Done");
    EXPECT_EQ(view->noticeTitle()->text(), QStringLiteral("Downloading SeedVR2 3B\u2026"));
    EXPECT_EQ(view->noticeDetail()->text(),
              "Upscaling starts automatically when the download finishes. You can close this and keep working.");
    test::saveScreenshots(*view, "sheet-downloading");

    // "Stop Download": the state leaves downloading, the queued upscale ends, the button returns.
    view->button(0)->click();
    // Stopping finishes later than the click, so the test waits for the service and then lets
    // pending events update the model and the buttons.
    test::waitUntil([&] { return !s.isDownloading(); });
    QApplication::processEvents();
    EXPECT_EQ(s.installState(), LocalUpscaleService::InstallState::notInstalled());
    EXPECT_FALSE(view->model().isQueued());
    EXPECT_EQ(view->button(1)->text(), "Download && Upscale");
    EXPECT_EQ(closed, 0);
}

TEST_F(UpscaleSheetTest, AFailedDownloadShowsItsMessage) {
    auto& s = service(false);
    auto view = sheet(request({{832, 1216}}), s);
    // The built-in upscaler's pins come from the hub, and this hub is not https: its download fails at once.
    view->button(1)->click();
    test::waitUntil([&] { return !s.isDownloading(); });
    QApplication::processEvents();
    EXPECT_EQ(s.installState().kind, LocalUpscaleService::InstallState::Kind::failed);
    EXPECT_FALSE(view->model().isQueued());
    EXPECT_EQ(view->model().noticeFailure(), "The model hub's address is not an https address.");
    EXPECT_EQ(view->button(1)->text(), "Download && Upscale");
    test::saveScreenshots(*view, "sheet-download-failed");
}

TEST_F(UpscaleSheetTest, AnUpscalerWhoseSizesTheHubGivesLaterIsOfferedWithoutASize) {
    LocalUpscalerDescriptor unsized = LocalUpscalerDescriptor::seedVR2_3B();
    for (auto& f : unsized.files) f.size = 0;
    auto& s = service(false, 32'000'000'000ull, unsized);
    // Built without a view or callbacks: only texts are read, and no button may be pressed on such
    // a model.
    UpscaleSheetModel model(request({{832, 1216}}), s, {}, {});
    EXPECT_EQ(model.noticeDetail(), QStringLiteral("One-time download (Apache-2.0). Runs offline afterwards."));
}

TEST_F(UpscaleSheetTest, SheetModelTexts) {
    auto& s = service(true);
    UpscaleSheetModel one(request({{1000, 750}}), s, {}, {});
    one.setChoice(UpscaleSizeChoice::tripleSize);
    // A run given only its text is secondary and not bold; the resulting size alone is bold and
    // primary.
    std::vector<UpscaleSheetModel::Run> expected = {{QStringLiteral("1000 \u00d7 750 \u2192 ")},
                                                    {QStringLiteral("2986 \u00d7 2240"), true, false},
                                                    {QStringLiteral(" \u00b7 6.7 MP")}};
    EXPECT_EQ(one.resultLine(), expected);
    // A figure that would round to nothing is given as less than the smallest one shown.
    const struct {
        int side;
        const char* megapixels;
    } small[] = {{32, " \u00b7 <0.1 MP"}, {100, " \u00b7 <0.1 MP"}, {112, " \u00b7 0.1 MP"}, {200, " \u00b7 0.2 MP"}};
    // Doubled, 32 gives 64 × 64, about 0.004 MP, and 100 stays near 0.04 MP, both below what
    // rounds to 0.1. 112 gives 224 × 224 = 50,176 pixels, just enough for 0.1, and 200 gives 0.16
    // MP, shown as 0.2.
    for (const auto& c : small) {
        UpscaleSheetModel tiny(request({{c.side, c.side}}), s, {}, {});
        tiny.setChoice(UpscaleSizeChoice::doubleSize);
        ASSERT_EQ(tiny.resultLine().size(), 3u) << c.side;
        EXPECT_EQ(tiny.resultLine()[2].text, QString::fromUtf8(c.megapixels)) << c.side;
    }
    EXPECT_EQ(one.skippedText(), std::nullopt);
    EXPECT_EQ(one.memoryNotice(), std::nullopt);
    UpscaleSheetModel zero(request({{0, 600}}), s, {}, {});
    for (auto c : {UpscaleSizeChoice::doubleSize, UpscaleSizeChoice::tripleSize, UpscaleSizeChoice::quadrupleSize})
        EXPECT_FALSE(zero.isAvailable(c));
    EXPECT_TRUE(zero.isAvailable(UpscaleSizeChoice::custom));
    // shown() was not called, so the choice is still ×2, which this image cannot take. Custom
    // stays selectable even here, but that alone does not enable "Upscale".
    EXPECT_FALSE(zero.canUpscale());
    EXPECT_FALSE(zero.isEnabled(UpscaleSheetModel::Button::upscale));
    EXPECT_TRUE(zero.isEnabled(UpscaleSheetModel::Button::cancel));
    // A running download started elsewhere: the notice waits, the row still offers "Upscale".
    auto& downloading = service(false);
    UpscaleSheetModel waiting(request({{512, 512}}), downloading, {}, {});
    // Started on the service and not by the model's button, so the model has nothing queued and
    // keeps its usual buttons. The checks follow without processing events, before this hub's
    // address can turn the download into a failure.
    downloading.downloadUpscaler();
    EXPECT_EQ(waiting.notice(), UpscaleSheetModel::Notice::downloading);
    EXPECT_EQ(waiting.waitingText(), "An upscale waits for the download to finish.");
    EXPECT_EQ(waiting.buttons(), (std::vector{UpscaleSheetModel::Button::cancel, UpscaleSheetModel::Button::upscale}));
    EXPECT_EQ(waiting.progress(), (std::pair{0.0, 7'284'343'622.0}));
}

}  // namespace

#include "Vardel/generation/views/upscale_placeholder_tile.h"

#include <QHBoxLayout>
#include <QPainter>

namespace {

TEST(UpscalePlaceholderTile, WaitingAndRunningTiles) {
    applyAppearance(Appearance::light);
    QImage thumbnail(96, 64, QImage::Format_RGB32);
    QPainter painter(&thumbnail);
    QLinearGradient gradient(0, 0, 96, 64);
    gradient.setColorAt(0, QColor(20, 60, 200));
    gradient.setColorAt(1, QColor(240, 120, 40));
    painter.fillRect(thumbnail.rect(), gradient);
    painter.end();
    QWidget strip;
    auto* row = new QHBoxLayout(&strip);
    row->setContentsMargins(8, 8, 8, 8);
    row->setSpacing(8);
    // No progress value means the tile is waiting; 0.3 below means 30% done. The strip owns both
    // tiles as their parent.
    auto* waiting = new UpscalePlaceholderTile({QUuid::createUuid(), "a.png", std::nullopt}, thumbnail, &strip);
    auto* running = new UpscalePlaceholderTile({QUuid::createUuid(), "a.png", 0.3}, thumbnail, &strip);
    row->addWidget(waiting);
    row->addWidget(running);
    strip.show();
    QApplication::processEvents();
    EXPECT_EQ(waiting->toolTip(), "Upscaling a.png");
    EXPECT_EQ(running->accessibleName(), "Upscaling a.png");
    EXPECT_EQ(running->size(), QSize(72, 72));
    // The running tile's arc covers 30% of the ring: its top right shows the highlight, its left not.
    const QImage image = running->grab().toImage();
    // Compared with the tile's own palette, so the check holds whatever the highlight colour is;
    // the tolerance of 40 per channel allows for smoothed edges.
    const QColor highlight = running->palette().color(QPalette::Highlight);
    const auto near = [&](QColor c) {
        return std::abs(c.red() - highlight.red()) < 40 && std::abs(c.green() - highlight.green()) < 40 &&
               std::abs(c.blue() - highlight.blue()) < 40;
    };
    // The tile is 72 wide, so its centre is 36, 36 at a device pixel ratio of 1. Clockwise from
    // the top, 30% ends at 108°: this point lies at about 48°, the next at 270°, both about 12
    // pixels from the centre.
    EXPECT_TRUE(near(image.pixelColor(36 + 9, 36 - 8)));   // about 1 o'clock, on the ring
    EXPECT_FALSE(near(image.pixelColor(36 - 12, 36)));     // 9 o'clock: the track only
    test::saveScreenshots(strip, "filmstrip-placeholders");
}

}  // namespace
