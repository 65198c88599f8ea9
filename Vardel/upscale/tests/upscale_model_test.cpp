/*
 * Drives UpscaleModel from a selection to the sheet request and on to queued jobs. The model sees
 * the window only through a link of callbacks, which here read the fixture's vectors, so a test
 * changes the selection, the order or the records by editing those members. Preparation finishes
 * while the event loop is pumped, so results are read after waiting for it. The last test checks
 * the request's texts and size rules alone, without model, service or files.
 */
#include "Vardel/upscale/upscale_model.h"
#include "Vardel/upscale/tests/upscale_test_support.h"

#include "Vardel/support/testing/event_pump.h"
#include "Vardel/upscale/local_upscale_service.h"
#include "Vardel/upscale/tests/png_test_files.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vardel::test {
namespace {

namespace fs = std::filesystem;

// The model over a window of hand-made records whose files lie in a real project folder, and a
// real upscale service whose upscaler counts as installed (no files) and which makes no worker.
class UpscaleModelTest : public ::testing::Test {
protected:
    // The folder is built on the canonical temporary path because tests compare full source paths;
    // a symbolic link in the temporary path could otherwise make equal files look different.
    void SetUp() override {
        folder = fs::canonical(fs::path(dir.path().toStdString())) / "Birds";
        fs::create_directories(folder);
        LocalUpscaleService::Dependencies d;
        d.events = &sink;
        d.eventsObject = &sinkObject;
        d.gate = &gate;
        d.rootDirectory = fs::path(dir.path().toStdString()) / "LocalUpscalers";
        d.upscaler.files.clear();
        // Reads the member at each call, so a test can withdraw support after the service has been
        // built.
        d.checkSupport = [this] { return supported; };
        service = std::make_unique<LocalUpscaleService>(std::move(d));
        model = std::make_unique<UpscaleModel>(service.get());
        UpscaleWindowLink link;
        link.actionTargetIDs = [this] { return targets; };
        link.lookup = [this](const QUuid& id) -> std::optional<UpscaleCandidate> {
            for (const auto& r : records)
                if (r.mediaID == id) return r;
            return std::nullopt;
        };
        // Answers in record order, whatever the order of the ids, so the display order of a
        // request has to come from displayOrder.
        link.fetch = [this](const std::vector<QUuid>& ids) {
            std::vector<UpscaleCandidate> out;
            for (const auto& r : records)
                if (std::find(ids.begin(), ids.end(), r.mediaID) != ids.end()) out.push_back(r);
            return out;
        };
        link.displayOrder = [this] { return order; };
        link.activeProjectID = [this] { return std::optional(project); };
        link.projectFolder = [this] { return std::optional(folder); };
        link.showStatus = [this](const QString& text) { toasts.push_back(text); };
        model->setWindow(std::move(link));
    }

    // Adds a record, selects it and puts it last in the display order. The returned reference
    // points into a vector and the next add may invalidate it, so callers that need the record
    // later copy it. Without writeFile the record names a file that does not exist.
    UpscaleCandidate& add(const std::string& path, std::optional<std::string> type, int w, int h, bool writeFile = true,
                          std::optional<QUuid> inProject = std::nullopt) {
        UpscaleCandidate c;
        c.mediaID = QUuid::createUuid();
        c.relativePath = path;
        c.mediaType = std::move(type);
        c.projectID = inProject ? inProject : std::optional(project);
        c.projectName = "Birds";
        c.width = w;
        c.height = h;
        // A real picture of the stated size with a text chunk, so that size and metadata can be
        // read from the file itself.
        if (writeFile) writeBytes(folder / path, pngParts(w, h).with(textChunk("parameters", "a heron\nSteps: 4")));
        records.push_back(c);
        targets.insert(c.mediaID);
        order.push_back(c.mediaID);
        return records.back();
    }

    // Starts a preparation from the current targets and pumps events until it ends, for at most
    // ten seconds. An empty result means that no sheet would be shown.
    std::optional<UpscaleSheetRequest> prepared() {
        model->upscaleSelection(std::nullopt);
        pumpUntil([&] { return !model->isPreparing(); }, 10'000);
        return model->request();
    }

    // A sink with no jobs: the model tests need no generation service.
    using NoJobs = test::ListSink;

    // Members are destroyed in reverse order: the model goes before the service it points to, the
    // service before its sink and gate, and the temporary folder last.
    QTemporaryDir dir;
    fs::path folder;
    NoJobs sink;
    QObject sinkObject;
    LocalWorkerGate gate;
    bool supported = true;
    std::unique_ptr<LocalUpscaleService> service;
    std::unique_ptr<UpscaleModel> model;
    QUuid project = QUuid::createUuid();
    std::vector<UpscaleCandidate> records;
    QSet<QUuid> targets;
    std::vector<QUuid> order;
    std::vector<QString> toasts;
};

TEST_F(UpscaleModelTest, TheCommandIsOfferedForStillImagesAndForSeveralItems) {
    EXPECT_FALSE(model->canUpscaleSelection()) << "nothing targeted";
    // A copy, since the next add may move the records.
    const auto video = add("clip.mp4", "video", 640, 480, false);
    EXPECT_FALSE(model->canUpscaleSelection());
    add("a.png", std::nullopt, 64, 48);
    EXPECT_TRUE(model->canUpscaleSelection()) << "two of any kind";
    // Back to the video alone: the same item that passed as one of two is refused by itself.
    targets = {video.mediaID};
    EXPECT_FALSE(model->canUpscaleSelection());
    EXPECT_FALSE(model->isSupported(video));
    UpscaleCandidate unknown = video;
    unknown.mediaType = "sticker";
    EXPECT_TRUE(model->isSupported(unknown)) << "an unknown type counts as an image";
    supported = false;
    targets = QSet<QUuid>(order.begin(), order.end());
    EXPECT_FALSE(model->canUpscaleSelection());
}

TEST_F(UpscaleModelTest, TheRequestKeepsTheStillImagesOfTheProjectInDisplayOrder) {
    const auto b = add("b.png", "image", 64, 48);
    add("sub/a.png", "image", 32, 32);
    add("song.mp3", "audio", 0, 0, false);
    add("clip.mp4", "video", 0, 0, false);
    add("other.png", "image", 64, 48, true, QUuid::createUuid());  // another project: ignored, not counted
    add("gone.png", "image", 0, 0, false);                          // no file, no stored size: skipped
    add("stored.png", "image", 80, 60, false);                      // no file, stored size known: kept
    add("../outside.png", "image", 64, 48, false);                  // leads out of the project: skipped
    // Display order now differs from record order, so a request that merely followed the records
    // would fail below.
    std::rotate(order.begin(), order.begin() + 1, order.end());      // b.png comes last in the display
    const auto request = prepared();
    ASSERT_TRUE(request);
    ASSERT_EQ(request->items.size(), 3u);
    // Eight records were added: three are kept, four are skipped (the song, the clip, the missing
    // file without a size and the path outside) and the one from another project appears in
    // neither number.
    EXPECT_EQ(request->items[0].source, folder / "sub" / "a.png");
    EXPECT_EQ(request->items[0].relativeFolder, "sub");
    EXPECT_EQ(request->items[1].source, folder / "stored.png");
    // There is no file to measure, so this size can only come from the record.
    EXPECT_EQ(std::pair(request->items[1].pixelWidth, request->items[1].pixelHeight), std::pair(80, 60));
    EXPECT_EQ(request->items[2].mediaID, b.mediaID);
    EXPECT_EQ(request->items[2].relativeFolder, "");
    // Read back from the text chunk that add() wrote into the file.
    EXPECT_EQ(request->items[2].metadata.parameters, std::optional<std::string>("a heron\nSteps: 4"));
    EXPECT_EQ(request->skippedCount, 4);
    EXPECT_EQ(request->projectName, "Birds");
    EXPECT_EQ(UpscaleSheetRequest::skippedText(request->skippedCount),
              "4 selected items are not still images that can be upscaled and are left out.");
}

TEST_F(UpscaleModelTest, NothingToUpscale) {
    add("clip.mp4", "video", 0, 0, false);
    EXPECT_FALSE(prepared());
    EXPECT_TRUE(toasts.empty()) << "one video: nothing happens";
    add("clip2.mp4", "video", 0, 0, false);
    EXPECT_FALSE(prepared());
    // Comparing the whole list also proves that the message was shown once, and that the single
    // video before it added none.
    EXPECT_EQ(toasts, (std::vector<QString>{UpscaleModel::noStillImageText}));
    // The display order keeps the ids of the removed records, so the model also meets ids that are
    // no longer targeted.
    records.clear();
    targets.clear();
    add("gone.png", "image", 0, 0, false);
    EXPECT_FALSE(prepared()) << "the only image has no size";
}

TEST_F(UpscaleModelTest, OnlyTheNewestPreparationShowsASheet) {
    add("a.png", "image", 64, 48);
    // No events are pumped between the two calls, so the second one starts while the first, which
    // covers a.png alone, is still pending.
    model->upscaleSelection(std::nullopt);
    add("b.png", "image", 64, 48);
    model->upscaleSelection(std::nullopt);
    int published = 0;
    QObject::connect(model.get(), &UpscaleModel::requestChanged, [&] { ++published; });
    pumpUntil([&] { return !model->isPreparing(); }, 10'000);
    // Gives a late result of the first preparation time to arrive; without this wait a second
    // publication could go unnoticed.
    pumpFor(50);
    ASSERT_TRUE(model->request());
    // Two items identify the second preparation, as the first saw only one target.
    EXPECT_EQ(model->request()->items.size(), 2u);
    EXPECT_EQ(published, 1);
}

TEST_F(UpscaleModelTest, StartingQueuesOneUpscalePerImage) {
    add("a.png", "image", 64, 48);
    add("b.png", "image", 64, 48);
    const auto request = prepared();
    ASSERT_TRUE(request);
    EXPECT_TRUE(model->startUpscale(*request, LocalUpscaleSize::factor(2), 0.5));
    ASSERT_EQ(sink.list.size(), 2u);
    // Follows a queued job's id back to the service's request, which shows that jobs are queued in
    // the order of the items.
    EXPECT_EQ(service->requests().at(sink.list[0].id).sourceMediaID, std::optional(request->items[0].mediaID));
    // Factor 1 is not an upscale for any size, so no image is accepted and the call reports false.
    EXPECT_FALSE(model->startUpscale(*request, LocalUpscaleSize::factor(1), 0.5)) << "the service takes none";
    EXPECT_FALSE(model->startUpscale(UpscaleSheetRequest{}, LocalUpscaleSize::factor(2), 0.5));
}

// The path needs no real file: the texts are made from the name and the given size.
UpscaleSheetRequest::Item item(const std::string& name, int w, int h) {
    UpscaleSheetRequest::Item i;
    i.source = fs::path("/p") / name;
    i.pixelWidth = w;
    i.pixelHeight = h;
    return i;
}

TEST(UpscaleSheetRequest, Texts) {
    UpscaleSheetRequest one;
    one.items = {item("a.jpg", 832, 1216)};
    EXPECT_EQ(one.title(), QStringLiteral("Upscale \u201ca.jpg\u201d"));
    EXPECT_EQ(one.subtitle(), QStringLiteral("832 \u00d7 1216 \u00b7 JPG"));
    EXPECT_EQ(one.outputNamePreview(LocalUpscaleSize::factor(2)), "a upscaled x2.png");
    // The scale is the long edge over the longer side, 3000 / 1216 = 2.467, shown as 2.47. The
    // result is a PNG although the source is a JPG.
    EXPECT_EQ(one.outputNamePreview(LocalUpscaleSize::longEdge(3000)), "a upscaled x2.47.png");

    UpscaleSheetRequest same;
    same.projectName = "Birds";
    same.items = {item("a.png", 1024, 1024), item("b.png", 1024, 1024), item("c.png", 1024, 1024)};
    EXPECT_EQ(same.title(), "Upscale 3 images");
    EXPECT_EQ(same.subtitle(), QStringLiteral("Birds \u00b7 all 1024 \u00d7 1024"));
    // With several images the word "name" stands in for the file name, and the scale can still be
    // shown because all sizes agree: 3000 / 1024 = 2.93.
    EXPECT_EQ(same.outputNamePreview(LocalUpscaleSize::longEdge(3000)), "name upscaled x2.93.png");

    UpscaleSheetRequest mixed;
    mixed.items = {item("a.png", 1024, 1024), item("b.png", 512, 512), item("c.png", 800, 600), item("d.png", 600, 800)};
    EXPECT_EQ(mixed.subtitle(), QStringLiteral("512 \u00d7 512 to 1024 \u00d7 1024"));
    EXPECT_EQ(mixed.commonPixelSize(), std::nullopt);
    // One long edge means a different scale for each size here, so an ellipsis replaces the
    // number; a factor is the same for all and stays.
    EXPECT_EQ(mixed.outputNamePreview(LocalUpscaleSize::longEdge(3000)), QStringLiteral("name upscaled x\u2026.png"));
    EXPECT_EQ(mixed.outputNamePreview(LocalUpscaleSize::factor(3)), "name upscaled x3.png");
    // The largest side, 1024, lands exactly on the limit of 4096.
    EXPECT_TRUE(mixed.accepts(LocalUpscaleSize::factor(4)));
    // 1025 × 4 is 4100, and that single item makes the whole request unacceptable.
    mixed.items.push_back(item("e.png", 1025, 100));
    EXPECT_FALSE(mixed.accepts(LocalUpscaleSize::factor(4))) << "one item past 4096";
    // An empty request accepts nothing, instead of passing because no item objects.
    EXPECT_FALSE(UpscaleSheetRequest{}.accepts(LocalUpscaleSize::factor(2)));
    EXPECT_EQ(UpscaleSheetRequest{}.title(), QStringLiteral("Upscale \u201c\u201d"));
    EXPECT_EQ(UpscaleSheetRequest::skippedText(1), "1 selected item is not a still image that can be upscaled and is left out.");
}

}  // namespace
}  // namespace vardel::test
