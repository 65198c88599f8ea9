// What the Image Generation settings pane shows of local generation, for every availability, the
// store's reservations and the model's messages, over the fake store's published states.
#include "Vardel/localform/generation_settings_state.h"
#include "Vardel/localform/tests/panel_model_fixture.h"
#include "Vardel/support/byte_count_text.h"

namespace vardel::test {

namespace {

using State = LocalGenerationSettingsState;
// The same text is expected in the status line and in both tooltips while the store is reserved.
const std::string busy = State::busyText;

// Reducing the models to their ids lets one comparison check both which models are listed and
// their order.
std::vector<std::string> ids(const std::vector<LocalModelDescriptor>& models) {
    std::vector<std::string> out;
    for (const auto& m : models) out.push_back(m.id);
    return out;
}

}  // namespace

TEST_F(PanelModelTest, WithoutLocalGenerationTheSectionIsItsWarningHeaderOnly) {
    struct Case {
        bool cpu, worker;
        LocalGenerationAvailability expected;
    };
    for (const Case c : {Case{false, true, LocalGenerationAvailability::requiresAppleSilicon},
                         Case{false, false, LocalGenerationAvailability::requiresAppleSilicon},
                         Case{true, false, LocalGenerationAvailability::requiresNewerMacOS}}) {
        SCOPED_TRACE(testing::Message() << "cpu " << c.cpu << " worker " << c.worker);
        store.appleSilicon = c.cpu;
        store.workerRuntime = c.worker;
        // Even with a ready model and a message, nothing but the header shows.
        makeReady(klein);
        auto& m = make();
        // An error normally fills the status line. Here the status must stay none, because an
        // unavailable generator hides everything below the header.
        m.setError(std::string("An earlier failure"));
        const State s = State::of(m);
        EXPECT_EQ(s.hintKind, State::HintKind::warning);
        EXPECT_EQ(s.hintText, availabilityMessage(c.expected));
        EXPECT_FALSE(s.hintText.empty());
        EXPECT_FALSE(s.showsRows);
        EXPECT_TRUE(s.exportableModels.empty());
        EXPECT_FALSE(s.canExport);
        EXPECT_FALSE(s.canInstall);
        EXPECT_EQ(s.status, State::StatusKind::none);
    }
}

TEST_F(PanelModelTest, OnlyReadyCatalogueModelsCanBeExportedAndTheStorageTotalIsInTheFileStyle) {
    const auto& family = ImportableModelFamily::all().front();
    // The imported model joins the store's available models, so its absence from the export list
    // further down comes from its origin and not from the store leaving it out.
    store.imported.push_back(importedDescriptor(family));
    store.bytesUsed = 11'890'000'000;
    auto& m = make();

    // State::of takes a snapshot. It has to be called again after each change to the store or the
    // model.
    State s = State::of(m);
    EXPECT_EQ(s.hintKind, State::HintKind::info);
    EXPECT_EQ(s.hintText, "Images are generated on this computer. Models are downloaded only when you choose to.");
    EXPECT_TRUE(s.showsRows);
    EXPECT_EQ(s.storageText, fileSizeText(11'890'000'000));
    store.bytesUsed = 0;
    EXPECT_EQ(State::of(m).storageText, "None") << "nothing downloaded is not a size of zero";
    store.bytesUsed = 11'890'000'000;
    EXPECT_TRUE(s.exportableModels.empty());
    EXPECT_FALSE(s.canExport) << "nothing is ready";
    EXPECT_EQ(s.exportToolTip, "Save a copy of a downloaded model that Install from Files can install on another "
                               "computer or after reinstalling")
        << "the tooltip still explains what exporting does";
    EXPECT_TRUE(s.canInstall);
    EXPECT_EQ(s.status, State::StatusKind::none);

    // Ready: a catalogue model and the imported one; a failed and a downloading model.
    makeReady(base);
    makeReady(family.id);
    store.setState(klein, LocalModelState::failed("gone"));
    store.setState(turbo, LocalModelState::downloading(1, 4));
    s = State::of(m);
    // Four models have a state by now. The family is ready but imported, klein has failed and
    // turbo is still downloading, which leaves base alone.
    EXPECT_EQ(ids(s.exportableModels), std::vector<std::string>{base});
    EXPECT_TRUE(s.canExport);

    // These become ready after base, yet base is expected last, so the list does not follow the
    // order in which models became ready.
    makeReady(klein);
    makeReady(turbo);
    s = State::of(m);
    EXPECT_EQ(ids(s.exportableModels), (std::vector<std::string>{klein, turbo, base})) << "in the store's order";
}

TEST_F(PanelModelTest, TheStatusLineTakesTheFirstOfInstallingBusyErrorAndInfo) {
    makeReady(klein);
    auto& m = make();
    using Kind = LocalModelReservation::Kind;
    struct Case {
        const char* name;
        std::optional<Kind> reservation;
        std::optional<std::string> error, info;
        State::StatusKind status;
        std::string text;
    };
    // An import reservation shows as installing and the other kinds show as busy; both hide any
    // error or info. The install text names the model only if its id is known, so a missing id and
    // "mystery" give the same general wording.
    const Case cases[] = {
        {"nothing", std::nullopt, std::nullopt, std::nullopt, State::StatusKind::none, ""},
        {"info", std::nullopt, std::nullopt, "Saved to /tmp/x.", State::StatusKind::info, "Saved to /tmp/x."},
        {"error over info", std::nullopt, "Not enough space", "Exporting\u2026", State::StatusKind::error,
         "Not enough space"},
        {"download", Kind{LocalModelReservation::Download{turbo}}, "Not enough space", std::nullopt,
         State::StatusKind::busy, busy},
        {"verification", Kind{LocalModelReservation::Verifying{klein}}, std::nullopt, "Saved.",
         State::StatusKind::busy, busy},
        {"conversion", Kind{LocalModelReservation::Converting{"flux2-klein-9b-imported"}}, std::nullopt,
         std::nullopt, State::StatusKind::busy, busy},
        {"install of a known model", Kind{LocalModelReservation::Importing{base}}, "Old failure", std::nullopt,
         State::StatusKind::installing, "Installing Z-Image Base\u2026"},
        {"install not yet identified", Kind{LocalModelReservation::Importing{std::nullopt}}, std::nullopt,
         std::nullopt, State::StatusKind::installing, "Installing\u2026"},
        {"install of an unknown id", Kind{LocalModelReservation::Importing{std::string("mystery")}}, std::nullopt,
         std::nullopt, State::StatusKind::installing, "Installing\u2026"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One model and one store serve all the cases, so the reservation, the error and the info
        // are each set again, including to nothing.
        store.heldReservation.reset();
        if (c.reservation) store.heldReservation = LocalModelReservation{QUuid::createUuid(), *c.reservation};
        m.setError(c.error);
        // The info is set after the error and the error still has to win, so the choice goes by
        // kind and not by which message came last.
        m.setInfo(c.info);
        const State s = State::of(m);
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(s.statusText, c.text);
        // Any reservation blocks both buttons. Without one, exporting is possible because klein
        // was made ready at the start.
        const bool isBusy = c.reservation.has_value();
        EXPECT_EQ(s.canExport, !isBusy);
        EXPECT_EQ(s.canInstall, !isBusy);
        if (isBusy) {
            EXPECT_EQ(s.exportToolTip, busy);
            EXPECT_EQ(s.installToolTip, busy);
        } else {
            EXPECT_NE(s.installToolTip, busy);
        }
    }
}

TEST_F(PanelModelTest, AFailedExportIsReplacedByTheNextInstallsOutcome) {
    makeReady(klein);
    auto& m = make();
    store.exportFailure = std::make_exception_ptr(std::runtime_error("The folder is read-only."));
    auto exported = m.exportModel(klein, "/tmp/out");
    // The store's future is finished at once, but the panel model may handle it through the event
    // loop, so the test pumps events before reading the message.
    ASSERT_TRUE(pumpUntil([&] { return exported.isFinished(); }, 5000));
    State s = State::of(m);
    EXPECT_EQ(s.status, State::StatusKind::error);
    EXPECT_EQ(s.statusText, "The folder is read-only.");

    // Without this the fake would return "in", the last part of the path, which is no catalogue
    // id. Returning a known id lets the message use the display name.
    store.installResult = [](const std::filesystem::path&) { return std::string(base); };
    auto installed = m.installModel("/tmp/in");
    ASSERT_TRUE(pumpUntil([&] { return installed.isFinished(); }, 5000));
    s = State::of(m);
    // An error ranks above an info, so seeing the info here shows that the install cleared the
    // failed export's message.
    EXPECT_EQ(s.status, State::StatusKind::info);
    EXPECT_EQ(s.statusText, "Installed Z-Image Base.");
    EXPECT_EQ(exportFolderMessage(catalogModel(klein)), "Choose where to save a copy of FLUX.2 Klein 4B.");
}

}  // namespace vardel::test
