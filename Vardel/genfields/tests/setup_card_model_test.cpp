// The setup card's model: the offered model, its stage and everything each stage says and does.
// The local model store is read through the card's own small interface; the reader below is a
// plain in-memory implementation of it (the store's states are data, nothing runs behind them).

#include "Vardel/genfields/setup_card_model.h"

#include "Vardel/support/byte_count_text.h"

#include <QSignalSpy>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <map>

namespace vardel {
namespace {

using Kind = SetupModelState::Kind;
using Stage = SetupCardContent::Stage;

// Answers from plain containers that a test edits directly, then calls refresh() so that the card
// reads them again. The two calls that would act on the store, cancelDownload and readSize, only
// record the id.
class MemoryModelReader final : public SetupModelReader {
public:
    // The menu is built from this list and the offer from the catalogue below. They are separate
    // copies, so a test that changes a model's size has to change it in both.
    std::vector<SetupModelInfo> models;
    std::vector<SetupModelInfo> catalogModels;
    // An id missing here means that the store has no entry for the model, which is a different
    // case from an entry that says it is not installed.
    std::map<std::string, SetupModelState> states;
    std::map<std::string, std::string> conversionErrors;
    std::vector<std::string> cancelled;

    std::vector<SetupModelInfo> allModels() const override { return models; }
    std::vector<SetupModelInfo> catalog() const override { return catalogModels; }
    std::optional<SetupModelState> state(const std::string& id) const override {
        const auto found = states.find(id);
        if (found == states.end()) return std::nullopt;
        return found->second;
    }
    std::optional<std::string> lastConversionError(const std::string& id) const override {
        const auto found = conversionErrors.find(id);
        if (found == conversionErrors.end()) return std::nullopt;
        return found->second;
    }
    // The model's state is left alone, so after a pause the test itself has to put the paused
    // state into the map.
    void cancelDownload(const std::string& id) override { cancelled.push_back(id); }
    void readSize(const std::string& id) override { sizeReads.push_back(id); }
    std::optional<std::string> listingRefusal(const std::string& id) const override {
        const auto found = refusals.find(id);
        if (found == refusals.end()) return std::nullopt;
        return found->second;
    }
    std::vector<std::string> sizeReads;
    std::map<std::string, std::string> refusals;
};

// After id, name and detail come the flag for a model that can only be imported and the total size
// in bytes. A size of 0 stands for one that is not known.
const SetupModelInfo kTurbo{"z-image-turbo", "Z-Image Turbo", "Fast, 8 steps", false, 6'000'000'000};
const SetupModelInfo kKlein{"flux2-klein-4b", "FLUX.2 klein 4B", "", false, 8'000'000'000};
const SetupModelInfo kImported{"flux2-klein-9b", "FLUX.2 klein 9B", "Import only", true, 0};

// Holds what the card reads and counts what it triggers. The actions capture this object by
// address, so it must outlive the card's model and must not be moved.
struct Harness {
    MemoryModelReader reader;
    std::vector<std::string> downloads;
    int imports = 0;
    int comfy = 0;
    LocalAvailability availability = LocalAvailability::available;
    std::optional<std::string> error;
    std::optional<std::string> memory;
    // A fixed time, so that a test of the time estimate moves the clock itself and does not depend
    // on how fast it runs.
    QDateTime now = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);

    Harness() {
        reader.models = {kTurbo, kKlein, kImported};
        // The import-only model is left out of the catalogue but stays in the full list, so it
        // appears in the menu without being a candidate for the offer.
        reader.catalogModels = {kTurbo, kKlein};
    }
    // The callbacks read the harness when they are called, so an error or a warning set later
    // reaches the card at its next refresh. downloadLatest and deletePartial are not set here;
    // tests that need them add them.
    SetupCardActions actions() {
        SetupCardActions a;
        a.availability = [this] { return availability; };
        // The form's model is deliberately not the catalogue's first, so a test can see whether
        // the offer came from the catalogue or from the form.
        a.selectedModel = [] { return std::optional<SetupModelInfo>(kKlein); };
        a.download = [this](const std::string& id) { downloads.push_back(id); };
        a.memoryWarning = [this](const SetupModelInfo&) { return memory; };
        a.error = [this] { return error; };
        a.openComfyUISettings = [this] { ++comfy; };
        a.importModel = [this] { ++imports; };
        return a;
    }
};

TEST(SetupCardModel, UnavailableOffersOnlyComfyUI) {
    const struct {
        LocalAvailability availability;
        std::string description;
    } cases[] = {
        {LocalAvailability::requiresProcessor,
         "Local generation requires a processor with the vector extensions Vardel\u2019s worker was built for."},
        {LocalAvailability::requiresWorker,
         "Local generation requires Vardel\u2019s worker (lumagen), which is not installed beside Vardel."},
    };
    // The title, symbol and button are the same for both causes; the description alone tells them
    // apart. The reader has downloadable models here, yet none of them is offered.
    for (const auto& c : cases) {
        Harness h;
        h.availability = c.availability;
        GenerationSetupCardModel model(h.reader, h.actions());
        EXPECT_EQ(model.content().stage, Stage::unavailable);
        EXPECT_EQ(model.content().title, "Generating on this computer isn\u2019t available");
        EXPECT_EQ(model.content().symbol, "exclamationmark.triangle");
        EXPECT_EQ(model.content().description, c.description);
        EXPECT_EQ(model.content().primaryTitle, "Use a ComfyUI Server\u2026");
        model.useComfyUI();
        EXPECT_EQ(h.comfy, 1);
        EXPECT_TRUE(h.downloads.empty());
    }
}

TEST(SetupCardModel, OfferWithoutAStoreEntryAsksBeforeDownloading) {
    Harness h;
    GenerationSetupCardModel model(h.reader, h.actions());
    const SetupCardContent& c = model.content();
    EXPECT_EQ(c.stage, Stage::offer);
    EXPECT_EQ(c.title, "Generate images on this computer");
    EXPECT_EQ(c.primaryTitle, "Download Model \u00b7 " + fileSizeText(6'000'000'000));
    EXPECT_TRUE(c.downloadedCaption.empty());
    EXPECT_EQ(c.modelCaption, "Z-Image Turbo \u00b7 Fast, 8 steps");
    // The assertion stops the test before the indexing below could reach past the end of a shorter
    // menu.
    ASSERT_EQ(c.menu.size(), 3u);
    EXPECT_TRUE(c.menu[0].checked);
    // A model that can only be imported shows "Import" in the place where the others show their
    // size.
    EXPECT_EQ(c.menu[2].title, "FLUX.2 klein 9B \u00b7 Import");
    EXPECT_TRUE(c.banners.empty());
    // The spy starts after construction, so the single signal expected below belongs to the button
    // press.
    QSignalSpy changed(&model, &GenerationSetupCardModel::changed);
    model.pressPrimary();
    // Pressing the button only sets the pending download. The download action runs in
    // confirmDownload, which also clears the pending one.
    EXPECT_TRUE(h.downloads.empty());
    ASSERT_TRUE(model.content().pendingDownload);
    EXPECT_EQ(model.content().pendingDownload->id, kTurbo.id);
    EXPECT_EQ(changed.count(), 1);
    model.confirmDownload();
    EXPECT_EQ(h.downloads, (std::vector<std::string>{kTurbo.id}));
    EXPECT_FALSE(model.content().pendingDownload);
}

TEST(SetupCardModel, ResumeStartsAtOnceRetryAsksFirst) {
    Harness h;
    // An entry in the store turns the offer into a resume. With as many bytes on disk as the total
    // there is no remainder to show, so the caption stays empty although the button says resume.
    h.reader.states[kTurbo.id] = SetupModelState::notInstalled(6'000'000'000);  // as many bytes as the model
    GenerationSetupCardModel model(h.reader, h.actions());
    EXPECT_EQ(model.content().primaryTitle, "Resume Download");
    EXPECT_TRUE(model.content().downloadedCaption.empty());  // needs fewer bytes than the total
    model.pressPrimary();
    EXPECT_EQ(h.downloads, (std::vector<std::string>{kTurbo.id}));
    EXPECT_FALSE(model.content().pendingDownload);

    h.reader.states[kTurbo.id] = SetupModelState::notInstalled(2'000'000'000);
    // The card does not watch the store; a changed state becomes visible with refresh().
    model.refresh();
    EXPECT_EQ(model.content().downloadedCaption,
              fileSizeText(2'000'000'000) + " of " + fileSizeText(6'000'000'000) + " downloaded");

    h.reader.states[kTurbo.id] = SetupModelState::failed("The download stopped: the connection closed.");
    h.error = "Not enough disk space.";
    h.memory = "Z-Image Turbo uses about 20 GB of memory while generating; this computer may run short.";
    model.refresh();
    EXPECT_EQ(model.content().primaryTitle, "Retry Download");
    // The order is fixed: the failed download first, then the error from the actions, then the
    // memory warning.
    ASSERT_EQ(model.content().banners.size(), 3u);
    EXPECT_EQ(model.content().banners[0], (SetupBanner{SetupBanner::Kind::error, "The download stopped: the connection closed."}));
    EXPECT_EQ(model.content().banners[1], (SetupBanner{SetupBanner::Kind::error, "Not enough disk space."}));
    EXPECT_EQ(model.content().banners[2].kind, SetupBanner::Kind::warning);
    model.pressPrimary();
    // The one entry is the resume from the start of this test; the retry has added nothing yet.
    EXPECT_EQ(h.downloads.size(), 1u);  // asks first
    EXPECT_TRUE(model.content().pendingDownload);
    model.dismissConfirmation();
    EXPECT_FALSE(model.content().pendingDownload);
    EXPECT_EQ(h.downloads.size(), 1u);
}

TEST(SetupCardModel, AFailedDownloadWithBytesOnDiskIsOfferedAsAResumeThatNeedsNoConfirmation) {
    Harness h;
    // The second argument is the number of bytes kept on disk. With it a failure counts as a
    // resume, and the amount stands on the button itself instead of in the caption.
    h.reader.states[kTurbo.id] = SetupModelState::failed("The hub closed the connection.", 2'000'000'000);
    GenerationSetupCardModel model(h.reader, h.actions());
    EXPECT_EQ(model.content().primaryTitle,
              "Resume Download (" + fileSizeText(2'000'000'000) + " of " + fileSizeText(6'000'000'000) + ")");
    model.pressPrimary();
    EXPECT_EQ(h.downloads, (std::vector<std::string>{kTurbo.id}));
    EXPECT_FALSE(model.content().pendingDownload) << "a resume is not confirmed as a new download";

    // From the status indicator too.
    model.retryFromStatus();
    // The harness records the download without changing the state, so the model is still a failure
    // with kept bytes and the second attempt also starts at once.
    EXPECT_EQ(h.downloads.size(), 2u);
    EXPECT_FALSE(model.content().pendingDownload);

    // Nothing kept: a new download, confirmed first.
    h.reader.states[kTurbo.id] = SetupModelState::failed("The hub closed the connection.");
    model.refresh();
    EXPECT_EQ(model.content().primaryTitle, "Retry Download");
    // With no bytes kept, the same call now leads to the confirmation, so the count stays at 2.
    model.retryFromStatus();
    EXPECT_EQ(h.downloads.size(), 2u);
    EXPECT_TRUE(model.content().pendingDownload);
}

TEST(SetupCardModel, APinnedVersionGoneFromTheHubOffersTheLatestVersionAfterAConfirmation) {
    Harness h;
    std::vector<std::string> latest;
    auto actions = h.actions();
    actions.downloadLatest = [&latest](const std::string& id) { latest.push_back(id); };
    auto gone = SetupModelState::failed("The version of Z-Image Turbo this build pins is no longer on the model hub.",
                                        2'000'000'000);
    // Two gigabytes are on disk, which would otherwise make this a resume. The missing version
    // takes precedence, since those bytes belong to a version that can no longer be completed from
    // the hub.
    gone.pinnedVersionGone = true;
    h.reader.states[kTurbo.id] = gone;
    GenerationSetupCardModel model(h.reader, std::move(actions));
    EXPECT_EQ(model.content().primaryTitle, "Download Latest Version\u2026") << "no Retry that cannot work";
    // The first round goes through the card's button and the second through the status indicator.
    // Both must ask first and then fetch the latest version.
    for (int from = 0; from < 2; ++from) {
        if (from == 0) model.pressPrimary();
        else model.retryFromStatus();
        ASSERT_TRUE(model.content().pendingDownload);
        EXPECT_NE(model.content().confirmationText.find("latest version of Z-Image Turbo"), std::string::npos)
            << model.content().confirmationText;
        // In the second round the list already holds the entry from the first, so emptiness is
        // checked in the first round alone.
        EXPECT_TRUE(latest.empty() || from == 1) << "nothing before the user agrees";
        model.confirmDownload();
        EXPECT_EQ(latest.size(), static_cast<std::size_t>(from + 1));
        EXPECT_TRUE(h.downloads.empty()) << "the pinned version is not retried";
    }
    model.pressPrimary();
    model.dismissConfirmation();
    // Dismissing leaves the count at the two downloads confirmed in the loop.
    EXPECT_EQ(latest.size(), 2u);
}

TEST(SetupCardModel, AfterARelaunchThePartialDownloadIsOfferedWithResumeAndDelete) {
    // The catalogue's first model cannot be downloaded; the second was partly downloaded before a quit.
    struct Case {
        const char* what;
        std::map<std::string, SetupModelState> states;
        std::string offered;
    };
    const SetupModelInfo importOnly{"z-image-base", "Z-Image Base", "", true, 0};
    // The offer goes to a model on its way first, then to a partly downloaded one, then to the
    // first of the catalogue that can be downloaded. The import-only model at the head of the
    // catalogue is passed over.
    const std::vector<Case> cases = {
        {"nothing on disk: the first that downloads", {}, kTurbo.id},
        {"a partial download of the second", {{kKlein.id, SetupModelState::notInstalled(3'000'000'000)}}, kKlein.id},
        {"one on its way outranks a partial one",
         {{kKlein.id, SetupModelState::notInstalled(3'000'000'000)},
          {kTurbo.id, SetupModelState::underway(Kind::downloading, 1, 2)}},
         kTurbo.id},
    };
    for (const auto& c : cases) {
        Harness h;
        h.reader.models = {importOnly, kTurbo, kKlein};
        h.reader.catalogModels = {importOnly, kTurbo, kKlein};
        h.reader.states = c.states;
        std::vector<std::string> deleted;
        auto actions = h.actions();
        actions.deletePartial = [&deleted](const std::string& id) { deleted.push_back(id); };
        GenerationSetupCardModel model(h.reader, std::move(actions));
        ASSERT_TRUE(model.offeredModel()) << c.what;
        EXPECT_EQ(model.offeredModel()->id, c.offered) << c.what;
        const bool partial = c.offered == kKlein.id;
        EXPECT_EQ(model.content().deletePartialTitle, partial ? "Delete Partial Download" : "") << c.what;
        // Called in every case: without a partial download on offer it must do nothing, which the
        // empty list below checks.
        model.deletePartial();
        EXPECT_EQ(deleted, partial ? std::vector<std::string>{kKlein.id} : std::vector<std::string>{}) << c.what;
        if (partial) {
            EXPECT_EQ(model.content().primaryTitle, "Resume Download");
            EXPECT_EQ(model.content().downloadedCaption,
                      fileSizeText(3'000'000'000) + " of " + fileSizeText(8'000'000'000) + " downloaded");
        }
    }
}

TEST(SetupCardModel, AnImportOnlyModelImportsAndShowsItsImportFailure) {
    Harness h;
    // A failed download state is set along with the import error to show that the text "checksum"
    // does not reach the card; a model without a download reports its import failure alone.
    h.reader.states[kImported.id] = SetupModelState::failed("checksum");
    h.reader.conversionErrors[kImported.id] = "The folder holds no transformer.";
    GenerationSetupCardModel model(h.reader, h.actions());
    // Picking replaces the offer. Without this call the card would offer Z-Image Turbo, because
    // the imported model is not in the catalogue.
    model.pickModel(kImported.id);
    const SetupCardContent& c = model.content();
    EXPECT_EQ(c.primaryTitle, "Import Model\u2026");
    EXPECT_EQ(c.description, "FLUX.2 klein 9B has no download. Import it from your files.");
    EXPECT_EQ(c.modelCaption, "FLUX.2 klein 9B");
    ASSERT_EQ(c.banners.size(), 1u);  // no failure banner for a model without a download
    EXPECT_EQ(c.banners[0].text, "Import failed: The folder holds no transformer.");
    EXPECT_TRUE(c.menu[2].checked);
    // An import starts right away, without the confirmation that a new download asks for.
    model.pressPrimary();
    EXPECT_EQ(h.imports, 1);
    EXPECT_TRUE(h.downloads.empty());
}

TEST(SetupCardModel, AModelOnItsWayIsOfferedAndFollowed) {
    Harness h;
    h.reader.states[kKlein.id] = SetupModelState::underway(Kind::downloading, 1'000'000'000, 8'000'000'000);
    int seconds = 0;
    // The clock reads the captured variable at each call, so setting seconds moves the time the
    // card sees.
    GenerationSetupCardModel model(h.reader, h.actions(), [&] { return h.now.addSecs(seconds); });
    EXPECT_EQ(model.offeredModel()->id, kKlein.id);  // not the catalogue's first
    EXPECT_EQ(model.content().stage, Stage::progress);
    EXPECT_EQ(model.content().title, "Downloading FLUX.2 klein 4B");
    EXPECT_EQ(model.content().description, "You can keep using Vardel while the model downloads.");
    EXPECT_TRUE(model.content().showsDownloadProgress);
    // One reading gives no speed, so the line says that it is still estimating.
    EXPECT_EQ(model.content().timeLine, "Estimating time left\u2026");
    seconds = 2;
    // 200 MB in two seconds is 100 MB/s by plain division, which would leave 68 seconds for the
    // remaining 6.8 GB. The checks below look for a speed and a remaining time without fixing the
    // figures.
    h.reader.states[kKlein.id].completedBytes = 1'200'000'000;
    model.refresh();
    EXPECT_NE(model.content().timeLine, "Estimating time left\u2026");
    EXPECT_NE(model.content().timeLine.find("/s"), std::string::npos);
    EXPECT_NE(model.content().timeLine.find(" left"), std::string::npos);
    model.pause();
    EXPECT_EQ(h.reader.cancelled, (std::vector<std::string>{kKlein.id}));

    // Paused: the model is back in the offer; a resumed download starts its estimate anew.
    h.reader.states[kKlein.id] = SetupModelState::notInstalled(1'200'000'000);
    model.refresh();
    EXPECT_EQ(model.content().stage, Stage::offer);
    // The earlier readings must not count: measured from them, the pause would pass as download
    // time and give a speed that is far too low.
    h.reader.states[kKlein.id] = SetupModelState::underway(Kind::downloading, 1'300'000'000, 8'000'000'000);
    seconds = 10;
    model.refresh();
    EXPECT_EQ(model.content().timeLine, "Estimating time left\u2026");

    for (const auto& [kind, title] : std::vector<std::pair<Kind, std::string>>{
             {Kind::verifying, "Verifying FLUX.2 klein 4B"}, {Kind::importing, "Importing FLUX.2 klein 4B"},
             {Kind::converting, "Importing FLUX.2 klein 4B"}, {Kind::validating, "Importing FLUX.2 klein 4B"}}) {
        // The state is replaced on the same model, so the title has to follow each refresh.
        // Importing, converting and validating share one title, and none of these stages shows the
        // download's description or progress.
        h.reader.states[kKlein.id] = SetupModelState::underway(kind, 10, 20);
        model.refresh();
        EXPECT_EQ(model.content().title, title);
        EXPECT_TRUE(model.content().description.empty());
        EXPECT_FALSE(model.content().showsDownloadProgress);
    }
}

TEST(SetupCardModel, EveryModelOfTheMenuHasItsSizeAskedForOnceAndShownWhenKnown) {
    Harness h;
    const SetupModelInfo unsizedTurbo{"z-image-turbo", "Z-Image Turbo", "Fast, 8 steps", false, 0};
    const SetupModelInfo unsizedKlein{"flux2-klein-4b", "FLUX.2 klein 4B", "Sharper text", false, 0};
    h.reader.models = {unsizedTurbo, unsizedKlein, kImported};
    h.reader.catalogModels = h.reader.models;
    // The sizes are asked for during construction, before the first refresh.
    GenerationSetupCardModel model(h.reader, h.actions());
    // The offered model first, then the others; an imported model has no listing to read.
    EXPECT_EQ(h.reader.sizeReads, (std::vector<std::string>{unsizedTurbo.id, unsizedKlein.id}));
    EXPECT_EQ(model.content().menu[1].title, "FLUX.2 klein 4B");
    model.refresh();
    EXPECT_EQ(h.reader.sizeReads.size(), 2u) << "each listing is asked for once";

    // The size is set in both lists, because the reader keeps the menu's models and the catalogue
    // as separate copies.
    h.reader.models[1].totalBytes = 9'300'000'000;
    h.reader.catalogModels[1].totalBytes = 9'300'000'000;
    model.refresh();
    EXPECT_EQ(model.content().menu[1].title, "FLUX.2 klein 4B \u00b7 " + fileSizeText(9'300'000'000));
    EXPECT_EQ(h.reader.sizeReads.size(), 2u);
}

TEST(SetupCardModel, AHubThatRefusedTheListingIsSaidOnTheCardUntilTheSizeIsKnown) {
    Harness h;
    const SetupModelInfo unsized{"z-image-turbo", "Z-Image Turbo", "Fast, 8 steps", false, 0};
    h.reader.models = {unsized, kKlein};
    h.reader.catalogModels = {unsized, kKlein};
    const std::string refusal = "Hugging Face refused to list the files of Z-Image Turbo (HTTP 403), so its size is not known.";
    h.reader.refusals[unsized.id] = refusal;
    GenerationSetupCardModel model(h.reader, h.actions());
    // The refusal appears as a warning, not as an error: the model can still be downloaded, and
    // the button press below leads to the confirmation as usual.
    EXPECT_EQ(model.content().banners, (std::vector<SetupBanner>{{SetupBanner::Kind::warning, refusal}}));
    model.pressPrimary();
    EXPECT_EQ(model.content().confirmationText,
              "Download Z-Image Turbo? Its size is not known: the model hub refused to list its files. It is saved on "
              "this computer and can be removed in Settings.");
    // A refused listing has its own wording. The usual remark about a size not yet known would
    // suggest that the size is still on its way.
    EXPECT_EQ(model.content().confirmationText.find("size not yet known"), std::string::npos);
    model.dismissConfirmation();

    // A failed download says its own cause, not the listing's.
    h.reader.states[unsized.id] = SetupModelState::failed("The download failed.");
    model.refresh();
    // The list is compared as a whole, so the error has to stand alone: the refusal is still in
    // the reader but gives way to the failed download.
    EXPECT_EQ(model.content().banners, (std::vector<SetupBanner>{{SetupBanner::Kind::error, "The download failed."}}));
    h.reader.states.erase(unsized.id);

    // The listing succeeds later: the size is known and the refusal is gone from the card.
    h.reader.refusals.clear();
    h.reader.models[0].totalBytes = 6'000'000'000;
    h.reader.catalogModels[0].totalBytes = 6'000'000'000;
    model.refresh();
    EXPECT_TRUE(model.content().banners.empty());
    EXPECT_EQ(model.content().primaryTitle, "Download Model \u00b7 " + fileSizeText(6'000'000'000));

    // A refusal for a model whose size is known already changes nothing.
    h.reader.refusals[unsized.id] = refusal;
    // The size is already known from the models, so the refusal that is back in the reader has
    // nothing left to explain and no banner appears.
    model.refresh();
    EXPECT_TRUE(model.content().banners.empty());
}

TEST(SetupCardModel, AModelWhoseSizeTheHubGivesLaterIsOfferedWithoutOne) {
    Harness h;
    const SetupModelInfo unsized{"z-image-turbo", "Z-Image Turbo", "Fast, 8 steps", false, 0};
    h.reader.models = {unsized, kKlein};
    h.reader.catalogModels = {unsized, kKlein};
    GenerationSetupCardModel model(h.reader, h.actions());
    EXPECT_EQ(model.content().primaryTitle, "Download Model");
    EXPECT_EQ(model.content().menu[0].title, "Z-Image Turbo");
    EXPECT_EQ(model.content().menu[1].title, "FLUX.2 klein 4B \u00b7 " + fileSizeText(8'000'000'000));
    // FLUX.2 klein 4B comes with a size, so no request is made for it.
    EXPECT_EQ(h.reader.sizeReads, std::vector<std::string>{"z-image-turbo"}) << "the offered model's size is asked for";
    model.pressPrimary();
    EXPECT_EQ(model.content().confirmationText,
              "Download Z-Image Turbo (size not yet known)? It is saved on this computer and can be removed in Settings.");
    model.dismissConfirmation();

    // While its file list is read the download shows no byte total, never "Zero KB".
    h.reader.states[unsized.id] = SetupModelState::underway(Kind::downloading, 0, 0);
    model.refresh();
    EXPECT_EQ(model.content().bytesLine, "Size not yet known");
    h.reader.states.erase(unsized.id);

    // Once the store knows it, the size is on the button and in the confirmation.
    h.reader.models[0].totalBytes = 6'000'000'000;
    h.reader.catalogModels[0].totalBytes = 6'000'000'000;
    // Emptied so that the next check sees new requests alone. Now that the size is known,
    // refresh() must make none.
    h.reader.sizeReads.clear();
    model.refresh();
    EXPECT_TRUE(h.reader.sizeReads.empty());
    EXPECT_EQ(model.content().primaryTitle, "Download Model \u00b7 " + fileSizeText(6'000'000'000));
    model.pressPrimary();
    EXPECT_EQ(model.content().confirmationText, "Download Z-Image Turbo (" + fileSizeText(6'000'000'000) +
                                                    ")? It is saved on this computer and can be removed in Settings.");
}

TEST(SetupCardModel, TinyTotalsCountAsOneByte) {
    Harness h;
    for (std::int64_t total : {0, 1}) {
        // A total of 0 is raised to 1 and a total of 1 stays as it is, so a share of the total can
        // be computed without dividing by zero.
        h.reader.states[kTurbo.id] = SetupModelState::underway(Kind::downloading, 0, total);
        GenerationSetupCardModel model(h.reader, h.actions());
        EXPECT_EQ(model.content().total, 1);
    }
}

TEST(SetupCardModel, AnEmptyCatalogueOffersTheFormsModel) {
    Harness h;
    h.reader.models.clear();
    h.reader.catalogModels.clear();
    GenerationSetupCardModel model(h.reader, h.actions());
    ASSERT_TRUE(model.offeredModel());
    // Neither list contains this model; it comes from the selectedModel action, which the card
    // falls back to when the catalogue has nothing to offer.
    EXPECT_EQ(model.offeredModel()->id, kKlein.id);
    // A pick that names no model of the list is ignored.
    model.pickModel("gone");
    EXPECT_EQ(model.offeredModel()->id, kKlein.id);
}

}  // namespace
}  // namespace vardel
