// The form's tables that need no store: sizes and orientations, the status row and icon of every
// state, and the memory warning.
#include "Vardel/local/local_generation_timing.h"
#include "Vardel/support/byte_count_text.h"
#include "Vardel/localform/local_form_sizes.h"
#include "Vardel/localform/local_model_status.h"
#include "Vardel/localform/tests/panel_model_fixture.h"

namespace vardel::test {

namespace {

using comfyui::AnyCodableValue;
using AR = ImageSize::AspectRatio;
using O = ImageSize::Orientation;

// Works on a copy of a shipped model, so the size rules can be checked against lists that do not
// change with the catalogue.
LocalModelDescriptor withSizes(std::vector<ImageSize> sizes, ImageSize defaultSize) {
    LocalModelDescriptor d = catalogModel(klein);
    d.controls.sizes = std::move(sizes);
    d.controls.defaultSize = defaultSize;
    return d;
}

}  // namespace

TEST(LocalFormSizes, OrientationsAndSizeListsFollowTheModelsSizes) {
    const auto square = withSizes({{1024, 1024}, {768, 768}}, {1024, 1024});
    // With only square sizes there is one orientation to choose from, and so nothing to pick.
    EXPECT_EQ(orientationChoices(square), (std::vector<O>{O::square})) << "no Aspect Ratio picker";
    EXPECT_EQ(sizeChoices(square, O::square), (std::vector<ImageSize>{{1024, 1024}, {768, 768}}));

    // 1216 by 832 covers more pixels than 1024 by 768 (1,011,712 against 786,432) and still comes
    // second among the landscape sizes, so the order of the ratios counts before the area. Its
    // quotient is about 1.46, which is grouped under 3:2 without being exactly 1.5.
    const auto mixed = withSizes({{1024, 1024}, {1024, 768}, {768, 1024}, {1216, 832}}, {1024, 1024});
    EXPECT_EQ(orientationChoices(mixed), (std::vector<O>{O::square, O::landscape, O::portrait}));
    EXPECT_EQ(sizeChoices(mixed, O::landscape), (std::vector<ImageSize>{{1024, 768}, {1216, 832}}))
        << "4:3 first, then 3:2";
    // The ratios come in an order of their own: portrait stands before landscape here, while the
    // sizes above list landscape first and orientationChoices puts landscape ahead of portrait.
    EXPECT_EQ(aspectRatios(mixed), (std::vector<AR>{AR::square, AR::portrait, AR::landscape, AR::landscape3x2}));
    EXPECT_EQ((ImageSize{1024, 768}).aspectLabel(), "1024 \xC3\x97 768 (4:3)");

    // The shipped sizes: each group largest first.
    const auto& catalog = catalogModel(klein);
    const auto landscape = sizeChoices(catalog, O::landscape);
    ASSERT_FALSE(landscape.empty());
    EXPECT_EQ(landscape.front(), (ImageSize{1152, 864}));
    // The bytes C3 97 are the multiplication sign in UTF-8. The literal is split after them
    // because a hex escape swallows every hex digit that follows, so the digits of the height
    // would otherwise become part of the escape.
    EXPECT_EQ(size(catalog, "1152\xC3\x97" "864"), (ImageSize{1152, 864}));
    // Three ways to get no size: a well-formed text the model does not offer, a letter x in place
    // of the multiplication sign, and a missing height.
    EXPECT_FALSE(size(catalog, "1024\xC3\x97" "768")) << "not offered";
    EXPECT_FALSE(size(catalog, "1152x864"));
    EXPECT_FALSE(size(catalog, "1152\xC3\x97"));
    // Classes count down from the largest, with 0 for the biggest sizes. The orientation test
    // below uses them to find a counterpart when turning a size is not enough.
    EXPECT_EQ(sizeClass({1024, 1024}), 0);
    EXPECT_EQ(sizeClass({768, 768}), 1);
    EXPECT_EQ(sizeClass({640, 480}), 2);
}

TEST_F(PanelModelTest, ChangingTheOrientationTurnsTheSizeOrPicksOneOfTheSameClass) {
    struct Case {
        const char* name;
        std::string start;
        O to;
        ImageSize expected;
    };
    // Turning 1152 by 864 gives 864 by 1152, which is offered, so it is taken directly. A square
    // stays square when turned, so 1024 by 1024 needs a landscape size of its class and gets 1152
    // by 864. Asking for the orientation already selected must leave the size alone, as 1280 by
    // 720 shows.
    const Case cases[] = {
        {"landscape turned to portrait", "1152\xC3\x97" "864", O::portrait, {864, 1152}},
        {"square to landscape, class 0", "1024\xC3\x97" "1024", O::landscape, {1152, 864}},
        {"small square to landscape, class 2", "512\xC3\x97" "512", O::landscape, {640, 480}},
        {"already landscape", "1280\xC3\x97" "720", O::landscape, {1280, 720}},
        {"portrait 9:16 to square, class 1", "432\xC3\x97" "768", O::square, {512, 512}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& m = make();
        // The size goes in first, because setOrientation derives the new size from the one
        // currently selected.
        m.setParameterValue("size", AnyCodableValue(c.start));
        m.setOrientation(c.to);
        EXPECT_EQ(m.selectedSize(), c.expected);
        EXPECT_EQ(m.selectedOrientation(), c.to);
    }
    auto& m = make();
    m.setParameterValue("size", AnyCodableValue("999\xC3\x97" "999"));
    EXPECT_EQ(m.selectedSize(), (ImageSize{1024, 1024})) << "an unoffered size shows the default";
}

TEST(LocalModelStatus, AFailedDownloadThatKeptBytesOffersToResumeFromThem) {
    const auto catalogue = pinned(catalogModel(klein), 4'000'000'000);
    // Taken from the descriptor and not from the 4'000'000'000 above, since pinned rounds each
    // file's share down and the real total can be a little lower.
    const std::string T = fileSizeText(catalogue.totalBytes());
    const std::int64_t half = catalogue.totalBytes() / 2;
    struct Case {
        const char* name;
        std::int64_t onDisk;
        std::string button;
    };
    // Resuming is offered only for a byte count strictly between zero and the total. At both ends
    // the button reads "Retry". The action is download in all three cases; only the wording
    // changes.
    for (const Case& c : {Case{"half on disk", half, "Resume Download (" + fileSizeText(half) + " of " + T + ")"},
                          Case{"nothing on disk", 0, "Retry"},
                          Case{"everything on disk, to be checked again", catalogue.totalBytes(), "Retry"}}) {
        SCOPED_TRACE(c.name);
        const auto row = localModelStatusRow(
            catalogue, LocalModelState::failed("The hub closed the connection.", c.onDisk), std::nullopt, false);
        EXPECT_EQ(row.label.value_or(""), "Download failed");
        EXPECT_EQ(row.buttonTitle.value_or(""), c.button);
        EXPECT_EQ(row.buttonAction, LocalModelStatusAction::download);
        EXPECT_EQ(row.reason.value_or(""), "The hub closed the connection.");
    }
}

TEST(LocalModelStatus, APinnedVersionGoneFromTheHubOffersTheLatestVersionNotARetry) {
    const auto catalogue = pinned(catalogModel(klein), 4'000'000'000);
    auto gone = LocalModelState::failed("The version of FLUX.2 klein this build pins is no longer on the model hub.",
                                        catalogue.totalBytes() / 2);
    // Half the bytes are on disk, which without this flag would give a "Resume Download" button as
    // in the test above. The flag has to win, because resuming needs a version the hub no longer
    // has.
    gone.pinnedVersionGone = true;
    const auto row = localModelStatusRow(catalogue, gone, std::nullopt, false);
    EXPECT_EQ(row.label.value_or(""), "Download failed");
    EXPECT_EQ(row.buttonTitle.value_or(""), "Download Latest Version\u2026");
    EXPECT_EQ(row.buttonAction, LocalModelStatusAction::downloadLatest);
    EXPECT_EQ(row.reason.value_or(""), gone.message);
    const auto icon = localModelStatusIcon(catalogue, gone, std::nullopt);
    EXPECT_EQ(icon.action, LocalModelStatusAction::downloadLatest);
    // The spoken label leaves out the ellipsis that the button title carries.
    EXPECT_EQ(icon.accessibilityLabel, "Download Latest Version");
    EXPECT_EQ(icon.help, gone.message + " Click to download the latest version.");
}

TEST(LocalModelStatus, EveryStateImportedOrNotWithAndWithoutAConversionError) {
    const auto catalogue = pinned(catalogModel(klein), 4'000'000'000);
    const auto imported = importedDescriptor(ImportableModelFamily::all().front());
    const std::string T = fileSizeText(catalogue.totalBytes());
    const std::string half = fileSizeText(catalogue.totalBytes() / 2);
    using S = LocalModelState;
    using A = LocalModelStatusAction;
    // One line of the table checks the row and the icon for the same state, so the two cannot
    // drift apart unnoticed.
    struct Case {
        const char* name;
        bool isImported;
        S state;
        std::optional<std::string> conversionError;
        // Passed to the row only. When true, an idle model's row just names its status and has no
        // action; when false, the row itself carries the download button. The icon takes no such
        // argument, so its expected help and action are the same in both variants.
        bool beside;
        std::string rowText;  // label or button title
        A rowAction;
        std::string iconHelp;  // empty: no icon
        A iconAction;
    };
    const std::string dash = "\xE2\x80\x94";
    const std::string dot = "\xC2\xB7";
    // A resumable count of 0, -5 or the full total reads as a plain download; only the half-way
    // count offers to resume. For an imported model the recorded conversion error decides the
    // text, not the failed state: "Gone." without a record shows as not installed. A running
    // conversion hides an old error, and a ready model keeps its installed text while the icon
    // reports the later failure.
    const Case cases[] = {
        {"nothing recorded, beside", false, S::notInstalled(0), {}, true, "Not installed", A::none, "Download " + dot + " " + T, A::download},
        {"nothing recorded", false, S::notInstalled(0), {}, false, "Download " + dot + " " + T, A::download, "Download " + dot + " " + T, A::download},
        {"partial download", false, S::notInstalled(catalogue.totalBytes() / 2), {}, false,
         "Resume Download (" + half + " of " + T + ")", A::download, "Resume download (" + half + " of " + T + ")", A::download},
        {"partial download, beside", false, S::notInstalled(catalogue.totalBytes() / 2), {}, true,
         "Partly downloaded " + dot + " " + half + " of " + T, A::none, "Resume download (" + half + " of " + T + ")", A::download},
        {"resumable bytes all there", false, S::notInstalled(catalogue.totalBytes()), {}, false, "Download " + dot + " " + T, A::download, "Download " + dot + " " + T, A::download},
        {"negative resumable bytes", false, S::notInstalled(-5), {}, false, "Download " + dot + " " + T, A::download, "Download " + dot + " " + T, A::download},
        {"downloading", false, S::downloading(0, 0), {}, false, "Pause", A::cancel,
         "Downloading (size not yet known). Click to pause; the download can be resumed later.", A::cancel},
        {"verifying", false, S::verifying(1000, 2000), {}, true, "", A::none, "Verifying 1 KB of 2 KB", A::none},
        {"failed download", false, S::failed("Network down."), {}, false, "Download failed", A::download, "Network down. Click to retry.", A::download},
        {"validating", false, S::validating(), {}, true, "", A::none, "Checking files", A::none},
        {"ready", false, S::ready(), {}, true, "Installed " + dot + " " + T, A::none, "", A::none},
        {"imported, never", true, S::notInstalled(0), {}, true, "Not installed", A::none, "Not installed " + dash + " import it to use", A::none},
        {"imported, never, alone", true, S::notInstalled(0), {}, false, "Not installed " + dash + " import it to use", A::none, "Not installed " + dash + " import it to use", A::none},
        {"imported, failed import", true, S::failed("Bad files."), std::string("Bad files."), false,
         "Import failed " + dash + " import it to use", A::none, "Import failed: Bad files.", A::none},
        {"imported, failed state, no record", true, S::failed("Gone."), {}, true, "Not installed", A::none, "Not installed " + dash + " import it to use", A::none},
        {"imported ready, later import failed", true, S::ready(), std::string("Bad files."), true,
         "Installed " + dot + " " + fileSizeText(0), A::none, "Import failed: Bad files. The installed copy still works.", A::none},
        {"imported converting with an error", true, S::converting(5, 10), std::string("Old."), true, "", A::none, "Importing 5 bytes of 10 bytes", A::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& model = c.isImported ? imported : catalogue;
        const auto row = localModelStatusRow(model, c.state, c.conversionError, c.beside);
        // The label wins over the button title when a row has both.
        const std::string rowText = row.label ? *row.label : row.buttonTitle.value_or("");
        // An empty expected text skips the comparison only when the row shows progress. A row with
        // neither text nor progress is still compared.
        if (!c.rowText.empty() || !row.progress) {
            EXPECT_EQ(rowText, c.rowText);
        }
        EXPECT_EQ(row.buttonAction, c.rowAction);
        const auto icon = localModelStatusIcon(model, c.state, c.conversionError);
        // Help text and visibility go together: a ready model without a conversion error has no
        // icon, so its expected help is empty.
        EXPECT_EQ(icon.isVisible(), !c.iconHelp.empty());
        EXPECT_EQ(icon.help, c.iconHelp);
        EXPECT_EQ(icon.action, c.iconAction);
        // Busy and ready states are left out, which leaves the idle ones, where a download button
        // would otherwise be the natural offer.
        if (c.isImported && !c.state.isBusy() && c.state.kind != S::Kind::ready) {
            EXPECT_NE(row.buttonAction, A::download) << "an imported model is never downloaded";
            EXPECT_NE(icon.action, A::download);
        }
        if (row.progress) {
            // The downloading(0, 0) case passes a total of zero. A bar that divides the bytes done
            // by the total needs at least 1 here.
            EXPECT_GE(row.progress->total, 1) << "never a zero total";
        }
    }
    // A model that names no hub repository says so and offers no download.
    auto unpinned = catalogModel(klein);
    // A default Catalog origin has no repository, so there is nothing to download from, and the
    // row's label is the descriptor's own refusal text.
    unpinned.origin = LocalModelDescriptor::Catalog{};
    const auto refusal = localModelStatusRow(unpinned, S::notInstalled(0), {}, false);
    EXPECT_EQ(refusal.label, unpinned.downloadRefusal());
    EXPECT_EQ(refusal.buttonAction, A::none);
    EXPECT_EQ(localModelStatusIcon(unpinned, S::notInstalled(0), {}).action, A::none);
    EXPECT_EQ(localModelStatusIcon(unpinned, S::notInstalled(0), {}).help,
              "FLUX.2 Klein 4B cannot be downloaded by this build: it names no repository on the model hub. You can "
              "import it from a folder that holds its files.");

    // Before the hub's listing is read a catalogue model's size is not known: never shown as zero.
    const auto unlisted = catalogModel(klein);
    // The catalogue entry has no file sizes until something such as pinned fills them in. The
    // expectations that follow depend on this, so the test stops here if it does not hold.
    ASSERT_FALSE(unlisted.isSizeKnown());
    EXPECT_EQ(localModelStatusRow(unlisted, S::notInstalled(0), {}, false).buttonTitle, std::optional<std::string>("Download"));
    EXPECT_EQ(localModelStatusIcon(unlisted, S::notInstalled(0), {}).help, "Download \xC2\xB7 size not yet known");
    EXPECT_EQ(modelSizeText(unlisted), "size not yet known");
    EXPECT_EQ(modelSizeText(catalogue), T);
    // A total of 0 means the size is unknown. The bytes done are still shown once there are some,
    // and the "of" part appears only with a known total.
    EXPECT_EQ(downloadDetailText(0, 0), "Downloading (size not yet known)");
    EXPECT_EQ(downloadDetailText(1'500'000, 0), "Downloading 1.5 MB (size not yet known)");
    EXPECT_EQ(downloadDetailText(1'500'000, 3'000'000), "Downloading 1.5 MB of 3 MB");

    // The hub refused to list its files: said on the row and in the icon's help, while the size is
    // not known; once it is, the refusal is no more shown.
    const std::string refused = "Hugging Face refused to list the files of FLUX.2 Klein 4B (HTTP 403).";
    // The refusal is a reason under the row, so it must appear whichever way the row is laid out.
    for (const bool beside : {true, false})
        EXPECT_EQ(localModelStatusRow(unlisted, S::notInstalled(0), {}, beside, refused).reason,
                  std::optional<std::string>(refused));
    EXPECT_EQ(localModelStatusIcon(unlisted, S::notInstalled(0), {}, refused).help, "Download. " + refused);
    // `catalogue` has pinned sizes, so the same refusal is dropped and the normal size text
    // returns.
    EXPECT_FALSE(localModelStatusRow(catalogue, S::notInstalled(0), {}, true, refused).reason);
    EXPECT_EQ(localModelStatusIcon(catalogue, S::notInstalled(0), {}, refused).help, "Download \xC2\xB7 " + T);
    // A failed download's own cause stands.
    EXPECT_EQ(localModelStatusRow(unlisted, S::failed("The download failed."), {}, true, refused).reason,
              std::optional<std::string>("The download failed."));

    // A failed download shows its cause on the row, not only behind the hint.
    const auto failedRow = localModelStatusRow(catalogue, S::failed("The model hub at hub.example refused it."), {}, true);
    EXPECT_EQ(failedRow.label, std::optional<std::string>("Download failed"));
    EXPECT_EQ(failedRow.reason, std::optional<std::string>("The model hub at hub.example refused it."));
    EXPECT_FALSE(localModelStatusRow(catalogue, S::notInstalled(0), {}, true).reason);

    // The row has room for a short line only; the cause, "Bad files.", appears in the icon's help,
    // as the table above expects.
    const auto warned = localModelStatusRow(imported, S::ready(), std::string("Bad files."), true);
    EXPECT_EQ(warned.warningLine, std::optional<std::string>("Import failed; the installed copy still works"));
    EXPECT_EQ(warned.warningTone, LocalModelStatusTone::red);

    // A model imported while the hub did not answer says so under its row, quietly; once the hub
    // has checked it the note is gone.
    auto unchecked = catalogue;
    unchecked.checkedAgainstHub = false;
    const auto noted = localModelStatusRow(unchecked, S::ready(), {}, true);
    // The note is an addition: the label has to stay identical to that of a checked model. Its
    // secondary tone sets it apart from the red of a failed import.
    EXPECT_EQ(noted.label, localModelStatusRow(catalogue, S::ready(), {}, true).label);
    EXPECT_EQ(noted.warningLine, std::optional<std::string>("Not checked against the model hub"));
    EXPECT_EQ(noted.warningHint, std::optional<std::string>(uncheckedModelHint));
    EXPECT_EQ(noted.warningTone, LocalModelStatusTone::secondary);
    EXPECT_FALSE(localModelStatusRow(catalogue, S::ready(), {}, true).warningLine);
    EXPECT_EQ(localModelStatusRow(catalogue, S::importing(1, 2), {}, true).detail,
              std::optional<std::string>("Importing and verifying 1 byte of 2 bytes"));
    // The label is in title case, while the help for the same state reads "Checking files".
    EXPECT_EQ(localModelStatusIcon(catalogue, S::validating(), {}).accessibilityLabel, "Checking Files");
}

TEST_F(PanelModelTest, TheMemoryWarningComparesMeasuredPeaksWithThisComputersMemory) {
    struct Case {
        std::uint64_t memory;
        std::int64_t peak;
        bool warns;
    };
    // Both limits noted below lie 4e9 above the peak. By the same margin a peak of 12.5e9 needs
    // 16.5e9, more than the 16e9 present, so it warns. A peak of 12e9 needs exactly 16e9, and an
    // exact fit does not warn.
    const Case cases[] = {
        {std::uint64_t(16) << 30, 17'000'000'000, true},  // 17.2e9 below 21e9
        {std::uint64_t(16) << 30, 10'900'000'000, false},  // 17.2e9 from 14.9e9 up
        {std::uint64_t(64) << 30, 17'000'000'000, false},
        {16'000'000'000, 12'500'000'000, true},
        {16'000'000'000, 12'000'000'000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.memory) + " bytes, peak " + std::to_string(c.peak));
        auto& m = make(c.memory);
        auto model = catalogModel(turbo);
        // Set on a copy, so the cases do not depend on the figure the catalogue ships for this
        // model.
        model.measuredPeakMemoryBytes = c.peak;
        const auto warning = m.memoryWarning(model);
        EXPECT_EQ(warning.has_value(), c.warns);
        if (warning) {
            EXPECT_EQ(*warning, "Z-Image Turbo uses about " + memoryByteCountText(c.peak) +
                                    " of memory while generating; this computer may run short.");
        }
    }
    // Memory is counted in units of 2^30: 12.5e9 / 1,073,741,824 is about 11.64, shown as 11.6.
    // File sizes use powers of ten instead, so the two formatters are not interchangeable.
    EXPECT_EQ(memoryByteCountText(12'500'000'000), "11.6 GB");
    EXPECT_EQ(memoryByteCountText(std::int64_t(16) << 30), "16.0 GB");
}

TEST_F(PanelModelTest, AvailabilityTakesTheProcessorFirstThenTheWorker) {
    struct Case {
        bool cpu, worker;
        LocalGenerationAvailability expected;
    };
    // When both are lacking, the processor is the one reported, since a newer system would not
    // help on the wrong processor.
    const Case cases[] = {{true, true, LocalGenerationAvailability::available},
                          {false, true, LocalGenerationAvailability::requiresAppleSilicon},
                          {false, false, LocalGenerationAvailability::requiresAppleSilicon},
                          {true, false, LocalGenerationAvailability::requiresNewerMacOS}};
    for (const auto& c : cases) {
        store.appleSilicon = c.cpu;
        store.workerRuntime = c.worker;
        auto& m = make();
        EXPECT_EQ(m.availability(), c.expected);
        // The available state has an empty message of its own. As the store has no model
        // installed, the status then asks for the download of the default one.
        EXPECT_EQ(m.statusMessage().value_or(""), availabilityMessage(c.expected).empty()
                                                      ? std::string("Download FLUX.2 Klein 4B to generate.")
                                                      : availabilityMessage(c.expected));
    }
}

TEST_F(PanelModelTest, ProgressTicksDoNotRepublishButAChangeOfStateDoes) {
    auto& m = make();
    m.startObserving();
    // The second call must do nothing. A doubled connection could count each change twice, and a
    // second start could refresh the store again, which the last check would catch.
    m.startObserving();
    int changes = 0;
    QObject::connect(&m, &LocalGenerationPanelModel::changed, [&] { ++changes; });
    // Going from nothing recorded to downloading is a change of kind and is published; the two
    // later ticks change only the byte counts.
    store.setState(klein, LocalModelState::downloading(10, 100));
    EXPECT_EQ(changes, 1);
    store.setState(klein, LocalModelState::downloading(20, 100));
    store.setState(klein, LocalModelState::downloading(90, 100));
    EXPECT_EQ(changes, 1) << "progress alone";
    store.setState(klein, LocalModelState::verifying(0, 100));
    EXPECT_EQ(changes, 2);
    store.bytesUsed = 5;
    // The signal is sent twice for the same value of 5, and only the first may publish, so the
    // count goes from 2 to 3.
    Q_EMIT store.storageBytesChanged();
    Q_EMIT store.storageBytesChanged();
    EXPECT_EQ(changes, 3);
    // The refresh may arrive through the event loop, so the test waits for the first one and then
    // checks that there was exactly one.
    pumpUntil([&] { return store.refreshes > 0; }, 2000);
    EXPECT_EQ(store.refreshes, 1) << "observation starts once";
}

}  // namespace vardel::test
