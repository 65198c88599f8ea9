// Reusing a history entry's values, the reset to the model's defaults, the model actions with
// the messages they leave, and the edits that come from the form's fields.
#include "Vardel/localform/tests/panel_model_fixture.h"

#include "Vardel/modelstore/local_model_store_error.h"

namespace vardel::test {

namespace {

using comfyui::AnyCodableValue;

}  // namespace

// Covers applyReusedSettings() when the model is still offered. Values the model accepts are taken
// over, those out of its range are left out with a note, and the seed's mode becomes fixed even if
// the entry has no seed.
TEST_F(PanelModelTest, AHistoryEntryComesBackWithItsSeedFixedAndNotesForWhatIsNoLongerOffered) {
    // The expected map is compared as a whole, so a key missing from it must be missing from the
    // form as well. That is how a default shows: a refused size, guidance or step count leaves no
    // entry behind.
    struct Case {
        const char* name;
        std::optional<std::string> modelID;
        GenerationValues entry;
        std::vector<std::string> notes;
        GenerationValues expected;
    };
    // The UTF-8 bytes of the multiplication sign. An entry keeps width and height apart while the
    // form holds one text, so 1152 and 864 have to come back as "1152×864".
    const std::string times = "\xC3\x97";
    // Only a number outside the range earns a note. Steps of "thirty" and a seed of "12" are text
    // where a number belongs, and they are dropped silently. Base gets an empty negativePrompt
    // when the entry has none, whereas turbo, which has no guidance, gets no such key and loses
    // the entry's value without a note.
    const Case cases[] = {
        {"everything in range", base,
         {{"prompt", "dunes"}, {"seed", 1234}, {"width", 1152}, {"height", 864}, {"steps", 30}, {"guidance", 3.5},
          {"negativePrompt", "blur"}, {"denoise", 0.4}},
         {},
         {{"seed_mode", "fixed"}, {"prompt", "dunes"}, {"seed", 1234}, {"size", "1152" + times + "864"}, {"steps", 30},
          {"guidance", 3.5}, {"negativePrompt", "blur"}, {"denoise", 0.4}}},
        {"out of range, in the order guidance, steps, size", base,
         {{"prompt", "dunes"}, {"width", 1024}, {"height", 768}, {"steps", 60}, {"guidance", 7}},
         {"A guidance of 7 is outside Z-Image Base's range, so its default is used.",
          "60 steps is outside Z-Image Base's range, so its default is used.",
          "1024 \xC3\x97 768 is no longer offered, so the default size is used."},
         {{"seed_mode", "fixed"}, {"prompt", "dunes"}, {"negativePrompt", ""}}},
        {"a non-whole guidance and values of the wrong kind", base,
         {{"prompt", "dunes"}, {"steps", "thirty"}, {"seed", "12"}, {"guidance", 5.25}},
         {"A guidance of 5.25 is outside Z-Image Base's range, so its default is used."},
         {{"seed_mode", "fixed"}, {"prompt", "dunes"}, {"negativePrompt", ""}}},
        {"a model without guidance drops both", turbo, {{"prompt", "dunes"}, {"guidance", 3.0}, {"negativePrompt", "x"}},
         {}, {{"seed_mode", "fixed"}, {"prompt", "dunes"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& m = make();
        // Put in first to show that the entry replaces what is on screen.
        m.setParameterValue("prompt", AnyCodableValue("on screen before"));
        const auto result = m.applyReusedSettings(c.modelID, "Whatever", c.entry);
        ASSERT_TRUE(result.succeeded);
        EXPECT_EQ(result.notes, c.notes);
        EXPECT_EQ(m.selectedModelID(), *c.modelID);
        EXPECT_EQ(m.parameterValues(), c.expected);
        // Nothing here moves the manual clock forward, so the debounced save is still waiting.
        EXPECT_TRUE(m.hasPendingSave());
    }
}

// Field edits arrive as text. applyFieldEdit() turns them into numbers where the parameter is
// numeric and the whole text is a valid number, and otherwise keeps the text as typed, so that a
// later check can complain about what the user really wrote.
TEST_F(PanelModelTest, AFieldEditKeepsTypedNumbersAsNumbersAndLeavesTheOtherValuesAlone) {
    struct Case {
        const char* name;
        GenerationValues edited;
        GenerationValues expected;  // over {"prompt": "p", "seed": 5, "seed_mode": "fixed", "size": "1024×1024"}
    };
    const std::string times = "\xC3\x97";
    const GenerationValues before{{"prompt", "p"}, {"seed", 5}, {"seed_mode", "fixed"}, {"size", "1024" + times + "1024"}};
    // Builds an expectation from the starting values with just the named keys replaced or added,
    // so each case also checks that all the others were left alone.
    const auto with = [&](GenerationValues changes) {
        GenerationValues v = before;
        for (auto& [k, value] : changes) v.insert_or_assign(k, value);
        return v;
    };
    // " 4.5 " loses its spaces and becomes 4.5, but "12.5" stays text because steps are whole, and
    // so does "-3" as a seed. A negativePrompt of "12" is text by nature and is never converted.
    // The last case sends only keys outside the advanced fields, so nothing may change.
    const Case cases[] = {
        {"typed numbers become numbers", {{"steps", "30"}, {"guidance", " 4.5 "}, {"seed", "123"}},
         with({{"steps", 30}, {"guidance", 4.5}, {"seed", 123}})},
        {"a whole guidance is a decimal", {{"guidance", "4"}}, with({{"guidance", 4.0}})},
        {"text that is no number stays for the checks",
         {{"steps", "12.5"}, {"guidance", "4,5x"}, {"seed", "-3"}, {"negativePrompt", "12"}},
         with({{"steps", "12.5"}, {"guidance", "4,5x"}, {"seed", "-3"}, {"negativePrompt", "12"}})},
        {"empty fields stay empty", {{"steps", ""}, {"guidance", ""}, {"seed", ""}},
         with({{"steps", ""}, {"guidance", ""}, {"seed", ""}})},
        {"the seed's mode goes with the seed", {{"seed_mode", "decrement"}}, with({{"seed_mode", "decrement"}})},
        {"values of fields not shown are not taken", {{"prompt", "stale"}, {"size", "1" + times + "1"}, {"denoise", 0.1}},
         before},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& m = make();
        // Base is used because it has guidance and a negative prompt, which together with steps
        // and seed make the four fields asserted below. seed_mode is not counted among them; it is
        // accepted along with the seed.
        m.setSelectedModelID(base);
        m.setParameterValues(before);
        const auto advanced = m.advancedParameters();
        ASSERT_EQ(advanced.size(), 4u);
        m.applyFieldEdit(c.edited, advanced);
        EXPECT_EQ(m.parameterValues(), c.expected);
    }
}

// The reuse is all or nothing: without a model neither the prompt nor the seed is taken. The name
// passed in serves only for the message. Both ids run on the same model, so the second round would
// also reveal a change left by the first.
TEST_F(PanelModelTest, AnEntryWhoseModelIsGoneChangesNothing) {
    auto& m = make();
    m.setParameterValues({{"prompt", "kept"}, {"seed", 3}});
    const auto before = m.parameterValues();
    for (const auto& id : std::vector<std::optional<std::string>>{std::nullopt, std::string("retired-model")}) {
        const auto result = m.applyReusedSettings(id, "Old Model 2", {{"prompt", "other"}, {"seed", 9}});
        EXPECT_FALSE(result.succeeded);
        EXPECT_EQ(result.failure, "The model it used (Old Model 2) is no longer available.");
        EXPECT_EQ(m.selectedModelID(), klein);
        EXPECT_EQ(m.parameterValues(), before);
    }
}

// Just three values survive a reset: the prompt, the seed's mode and a new seed. Size and steps
// are removed rather than written, and the selected model's defaults of 1024×1024 and 4 steps show
// through.
TEST_F(PanelModelTest, ResetKeepsThePromptAndDrawsANewRandomSeed) {
    auto& m = make();
    // The size's literal is split after \x97 because a hex escape takes in every hex digit that
    // follows; joined, the 480 would become part of the escape.
    m.setParameterValues({{"prompt", "harbour"}, {"seed", 77}, {"seed_mode", "fixed"}, {"steps", 6},
                          {"size", "640\xC3\x97" "480"}});
    m.resetToModelDefaults();
    const auto& v = m.parameterValues();
    EXPECT_EQ(v.size(), 3u);
    EXPECT_EQ(v.at("prompt"), AnyCodableValue("harbour"));
    EXPECT_EQ(v.at("seed_mode"), AnyCodableValue("random"));
    ASSERT_TRUE(v.at("seed").isInt());
    // A drawn seed stays below 2,147,483,648.
    EXPECT_LT(*v.at("seed").asInt(), std::int64_t(1) << 31);
    EXPECT_EQ(m.selectedSize(), (ImageSize{1024, 1024}));
    EXPECT_EQ(m.effectiveSteps(), 4);
    // Replaces the whole map, prompt included, so the second reset has no prompt to carry over and
    // must not add an empty one.
    m.setParameterValues({{"seed", 1}});
    m.resetToModelDefaults();
    EXPECT_FALSE(m.parameterValues().count("prompt")) << "an empty form stays without a prompt";
}

// Each action returns a future, and its message is complete once that has finished. Deletes and
// downloads wait in the store until finishOldest() ends them; exports and installs take their
// outcome from the callbacks or the failure set beforehand. The actions share one error and one
// info, so their order matters: each step checks what the one before left behind.
TEST_F(PanelModelTest, ModelActionsLeaveTheirOutcomeInErrorAndInfo) {
    auto& m = make();
    // A failed delete keeps the store's text; a later success clears it.
    auto deletion = m.deleteModel(turbo);
    ASSERT_EQ(store.operations.back().name, "delete");
    store.finishOldest(std::make_exception_ptr(LocalModelStoreError(LocalModelStoreError::Case::modelInUse)));
    ASSERT_TRUE(pumpUntil([&] { return deletion.isFinished(); }, 5000));
    EXPECT_EQ(m.error(), std::optional<std::string>("The model is being used for a generation"));
    // Set by hand so that there is an info text for the download to leave untouched.
    m.setInfo(std::string("Installed Z-Image Turbo."));
    auto download = m.downloadModel(turbo);
    store.finishOldest();
    ASSERT_TRUE(pumpUntil([&] { return download.isFinished(); }, 5000));
    EXPECT_FALSE(m.error());
    EXPECT_EQ(m.info(), std::optional<std::string>("Installed Z-Image Turbo.")) << "a download leaves info alone";

    // Export: "Exporting…" at once, then where it went.
    store.exportResult = [](const std::string& id, const std::filesystem::path& to) { return to / (id + " 2"); };
    auto exported = m.exportModel(turbo, "/home/user/Models");
    // Read before any event is pumped, so the text must be set by the call itself.
    EXPECT_EQ(m.info(), std::optional<std::string>("Exporting\xE2\x80\xA6"));
    ASSERT_TRUE(pumpUntil([&] { return exported.isFinished(); }, 5000));
    // The message names the path the store returned, here with " 2" added to the id, and not
    // merely the folder that was asked for.
    EXPECT_EQ(m.info(), std::optional<std::string>("Saved to /home/user/Models/z-image-turbo-q4 2."));
    // On failure the "Exporting…" text has to go, or the form would show work in progress beside
    // the error.
    store.exportFailure = std::make_exception_ptr(std::runtime_error(
        "This model's licence does not allow redistributing its files, so it cannot be exported"));
    exported = m.exportModel("flux2-klein-9b-imported", "/home/user/Models");
    ASSERT_TRUE(pumpUntil([&] { return exported.isFinished(); }, 5000));
    EXPECT_FALSE(m.info());
    EXPECT_EQ(m.error(), std::optional<std::string>(
                             "This model's licence does not allow redistributing its files, so it cannot be exported"));

    // Install: the model's name, or its id when the store has no descriptor for it.
    store.installResult = [](const std::filesystem::path&) { return std::string("z-image-base-q4"); };
    auto installed = m.installModel("/media/usb/export");
    // The failed export's error is gone as soon as the install starts, before its outcome is
    // known.
    EXPECT_FALSE(m.error());
    ASSERT_TRUE(pumpUntil([&] { return installed.isFinished(); }, 5000));
    EXPECT_EQ(m.info(), std::optional<std::string>("Installed Z-Image Base."));
    store.installResult = [](const std::filesystem::path&) { return std::string("mystery-model"); };
    installed = m.installModel("/media/usb/other");
    ASSERT_TRUE(pumpUntil([&] { return installed.isFinished(); }, 5000));
    EXPECT_EQ(m.info(), std::optional<std::string>("Installed mystery-model."));
    // A model the hub could not check says so.
    for (auto& model : store.catalogModels)
        if (model.id == "z-image-base-q4") model.checkedAgainstHub = false;
    // Set again because the callback before it still answers with the unknown id. The same install
    // as the first now gives the longer text, as only the checkedAgainstHub flag differs.
    store.installResult = [](const std::filesystem::path&) { return std::string("z-image-base-q4"); };
    installed = m.installModel("/media/usb/fetched");
    ASSERT_TRUE(pumpUntil([&] { return installed.isFinished(); }, 5000));
    EXPECT_EQ(m.info(), std::optional<std::string>(
                            "Installed Z-Image Base. The model hub could not be asked to check its files, so only their "
                            "own headers were checked; they are checked against the hub when Vardel can reach it."));
}

// The setup card's model is picked in this order: an id given by the caller, then the model named
// by the work in progress, then the first in the catalogue.
TEST_F(PanelModelTest, WorkInProgressAndTheSetupCardsModel) {
    auto& m = make();
    EXPECT_FALSE(m.isModelWorkInProgress());
    EXPECT_EQ(m.setupModel(std::nullopt).id, klein) << "the first catalogue model";
    store.heldReservation = LocalModelReservation{QUuid::createUuid(), LocalModelReservation::Download{base}};
    store.stateTable[base] = LocalModelState::downloading(1, 2);
    EXPECT_TRUE(m.isModelWorkInProgress());
    // A download counts as work in progress but not as installing. Only an Importing reservation
    // gives that status, with the model's name if it carries an id and without one if not.
    EXPECT_FALSE(m.installingStatus());
    EXPECT_EQ(m.setupModel(std::nullopt).id, base) << "the model being worked on";
    EXPECT_EQ(m.setupModel(std::string(turbo)).id, turbo);
    store.heldReservation = LocalModelReservation{QUuid::createUuid(), LocalModelReservation::Importing{std::string(base)}};
    EXPECT_EQ(m.installingStatus(), std::optional<std::string>("Installing Z-Image Base\xE2\x80\xA6"));
    store.heldReservation = LocalModelReservation{QUuid::createUuid(), LocalModelReservation::Importing{std::nullopt}};
    EXPECT_EQ(m.installingStatus(), std::optional<std::string>("Installing\xE2\x80\xA6"));
    m.selectAndDownloadModel(turbo);
    EXPECT_EQ(m.selectedModelID(), turbo);
    // The selection changes at once, but the download may reach the store only after events have
    // run, so the test waits for the operation to appear before it looks at it.
    ASSERT_TRUE(pumpUntil([&] { return !store.operations.empty(); }, 5000));
    EXPECT_EQ(store.operations.back().id, turbo);
    store.finishOldest();
}

}  // namespace vardel::test
