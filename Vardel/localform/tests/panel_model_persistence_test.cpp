// The model choice and the form's values kept per model and per project.
#include "Vardel/library/project_scoped_defaults.h"
#include "Vardel/localform/tests/panel_model_fixture.h"

namespace vardel::test {

namespace {

using comfyui::AnyCodableValue;

// Plain settings key for one model's values. The project tests wrap this same key with scopedKey,
// so a change to the prefix moves both.
QString params(const std::string& id) {
    return QString::fromStdString("generation.local.params." + id);
}

}  // namespace

// Goes from klein to turbo and back. Steps, seed and mode belong to a model and return with it,
// while the prompt follows the user across the switch.
TEST_F(PanelModelTest, SwitchingBackRestoresEveryValueButCarriesThePromptTyped) {
    auto& m = make();
    ASSERT_EQ(m.selectedModelID(), klein) << "the first catalogue model when nothing is stored";
    m.setParameterValues({{"prompt", "a lighthouse"}, {"steps", 6}, {"seed", 42}, {"seed_mode", "increment"}});
    // Switching writes A's values at once, before the debounced save ran.
    m.setSelectedModelID(turbo);
    ASSERT_TRUE(stored(params(klein)));
    EXPECT_EQ((*stored(params(klein)))["steps"], AnyCodableValue(6));
    EXPECT_EQ(m.parameterValues().at("prompt"), AnyCodableValue("a lighthouse"));
    EXPECT_EQ(m.parameterValues().count("steps"), 0u) << "B has no saved values of its own";
    // The increment set on klein does not leak over: a model without stored values starts in
    // random mode.
    EXPECT_EQ(m.parameterValues().at("seed_mode"), AnyCodableValue("random"));
    // Retyped while turbo is selected, so the prompt stored for klein ("a lighthouse") is now the
    // older text. The switch back has to prefer what was typed over what was stored.
    m.setParameterValue("prompt", AnyCodableValue("a harbour at night"));
    m.setParameterValue("steps", AnyCodableValue(9));
    m.setSelectedModelID(klein);
    EXPECT_EQ(m.parameterValues().at("steps"), AnyCodableValue(6));
    EXPECT_EQ(m.parameterValues().at("seed"), AnyCodableValue(42));
    EXPECT_EQ(m.parameterValues().at("seed_mode"), AnyCodableValue("increment"));
    EXPECT_EQ(m.parameterValues().at("prompt"), AnyCodableValue("a harbour at night"));
    // Nothing flushed turbo's values by hand, so the 9 got here through the second switch.
    EXPECT_EQ((*stored(params(turbo)))["steps"], AnyCodableValue(9));
    EXPECT_EQ(settings->value("generation.local.modelID").toString().toStdString(), klein);
}

// Values are stored under a key scoped to the project, and a project without its own entry reads
// the last ones written elsewhere. Both projects use different models, so a mix-up of scopes shows
// in the model as well as in the values.
TEST_F(PanelModelTest, ProjectsKeepTheirOwnValuesAndFallBackToTheLastWritten) {
    const QUuid a = QUuid::createUuid(), b = QUuid::createUuid();
    auto& m = make();
    m.setProjectID(a);
    m.setSelectedModelID(turbo);
    m.setParameterValues({{"prompt", "project A"}, {"steps", 5}, {"seed", 1}, {"seed_mode", "fixed"}});
    // Writes without moving the clock. The reads of the scoped keys below depend on it, as the
    // save would still be waiting otherwise.
    m.flushPendingSave();
    const QString scopedA = ProjectScopedDefaults::scopedKey(params(turbo), a);
    ASSERT_TRUE(stored(scopedA));
    EXPECT_EQ((*stored(scopedA))["prompt"], AnyCodableValue("project A"));
    EXPECT_EQ(settings->value(ProjectScopedDefaults::scopedKey("generation.local.modelID", a)).toString().toStdString(),
              turbo);

    // B has stored nothing: it takes the model and values written last in any project.
    m.setProjectID(b);
    EXPECT_EQ(m.selectedModelID(), turbo);
    EXPECT_EQ(m.parameterValues().at("prompt"), AnyCodableValue("project A"));
    m.setSelectedModelID(base);
    // Deliberately not flushed: these values are still pending when the project changes on the
    // next line.
    m.setParameterValues({{"prompt", "project B"}, {"steps", 30}, {"seed", 2}, {"seed_mode", "fixed"}});
    m.setProjectID(a);  // a pending save goes into B's scope first
    // The order matters here. A save made after the project had changed would file B's values
    // under A's key.
    EXPECT_EQ((*stored(ProjectScopedDefaults::scopedKey(params(base), b)))["prompt"], AnyCodableValue("project B"));
    EXPECT_EQ(m.selectedModelID(), turbo) << "A keeps its own model";
    EXPECT_EQ(m.parameterValues().at("prompt"), AnyCodableValue("project A"));
    // A gets its own 5 back and not the 30 written last in B, so the fallback applies just to
    // projects that have stored nothing.
    EXPECT_EQ(m.parameterValues().at("steps"), AnyCodableValue(5));
    EXPECT_FALSE(m.hasPendingSave()) << "restoring never schedules a save";
}

TEST_F(PanelModelTest, WithoutAProjectOnlyPlainKeysAreWritten) {
    auto& m = make();
    m.setParameterValue("prompt", AnyCodableValue("plain"));
    // 299 ms and then 1 ms more pin the delay from both sides: a shorter one fails the first
    // check, a longer one the second.
    clock->advance(std::chrono::milliseconds(299));
    EXPECT_FALSE(stored(params(klein))) << "not before 0.3 s of quiet";
    clock->advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(stored(params(klein)));
    // The text of a UUID has four hyphens, so a key with a dot and at least four hyphens is taken
    // for a scoped one. An id such as flux2-klein-4b-q4 has three and passes; a model id with four
    // of its own would trip this check.
    for (const QString& key : settings->allKeys()) EXPECT_FALSE(key.contains('.') && key.count('-') >= 4) << key.toStdString();
}

// Unreadable data is dropped as a whole, but an unusable size costs the size alone: the seed of 7
// beside it survives.
TEST_F(PanelModelTest, StoredValuesThatCannotBeUsedGiveWayToDefaults) {
    struct Case {
        const char* name;
        std::optional<QByteArray> data;
        // True when nothing of the stored data may be used, so the form holds a fresh seed and the
        // random mode and no other value.
        bool defaults;           // random seed and mode
        std::optional<std::string> size;  // kept size
    };
    // The literals are split after \x97 because a hex escape takes in every hex digit that
    // follows; joined up, the 7 of 768 or the 8 of 864 would become part of the escape.
    const Case cases[] = {
        {"corrupt JSON", QByteArray("{\"prompt\": \"cut sh"), true, std::nullopt},
        {"a JSON list", QByteArray("[1, 2]"), true, std::nullopt},
        {"a null inside", QByteArray("{\"prompt\": null}"), true, std::nullopt},
        {"not UTF-8", QByteArray("{\"prompt\": \"\xff\xfe\"}"), true, std::nullopt},
        {"an unoffered size", QByteArray("{\"size\": \"1024\xC3\x97" "768\", \"seed\": 7}"), false, std::nullopt},
        {"an offered size", QByteArray("{\"size\": \"1152\xC3\x97" "864\", \"seed\": 7}"), false, "1152\xC3\x97" "864"},
        {"a size that is not text", QByteArray("{\"size\": 1024, \"seed\": 7}"), false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings->clear();
        // Stored before make(), as the values are already expected to be loaded when it returns.
        if (c.data) settings->setValue(params(klein), *c.data);
        auto& m = make();
        const auto& v = m.parameterValues();
        if (c.defaults) {
            EXPECT_EQ(v.size(), 2u);
            EXPECT_EQ(v.at("seed_mode"), AnyCodableValue("random"));
            ASSERT_TRUE(v.at("seed").isInt());
            EXPECT_GE(*v.at("seed").asInt(), 0);
            // 2^31 is 2147483648, so the largest drawn seed is 2147483647. The shift is done on a
            // 64-bit one because the result does not fit a 32-bit int.
            EXPECT_LT(*v.at("seed").asInt(), std::int64_t(1) << 31);
        } else {
            EXPECT_EQ(v.at("seed_mode"), AnyCodableValue("fixed")) << "saved values without a mode are fixed";
            EXPECT_EQ(v.at("seed"), AnyCodableValue(7));
            if (c.size) {
                EXPECT_EQ(v.at("size"), AnyCodableValue(*c.size));
            } else if (v.count("size")) {
                // The numeric size may be dropped or kept as a number, and both pass. It must not
                // turn into text, which would look like a chosen size.
                EXPECT_FALSE(v.at("size").isString());
            }
        }
        if (!c.size) {
            EXPECT_EQ(m.selectedSize(), (ImageSize{1024, 1024})) << "the model's default size shows";
        }
    }
}

// The id is checked when the model is built. Unknown and empty ids end at the first catalogue
// model, whereas an importable one stays selected without being installed.
TEST_F(PanelModelTest, AStoredModelIDIsKeptOnlyWhenItCanBeUsed) {
    struct Case {
        const char* stored;
        std::string expected;
    };
    const Case cases[] = {
        {"z-image-base-q4", base},
        {"no-such-model", klein},
        {"flux2-klein-9b-imported", "flux2-klein-9b-imported"},  // importable: kept though absent
        {"", klein},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        settings->clear();
        settings->setValue("generation.local.modelID", QString::fromLatin1(c.stored));
        auto& m = make();
        EXPECT_EQ(m.selectedModelID(), c.expected);
        EXPECT_EQ(m.selectedModel().id, c.expected);
        const auto choices = m.modelChoices();
        EXPECT_TRUE(std::any_of(choices.begin(), choices.end(), [&](const auto& d) { return d.id == c.expected; }))
            << "the picker can always show the current choice";
    }
    // A model the store no longer knows at all falls back to the first available one.
    settings->clear();
    auto& m = make();
    // Here the unknown id comes in through the setter and not from the settings, so the fallback
    // has to work after construction too.
    m.setSelectedModelID("vanished");
    EXPECT_EQ(m.selectedModel().id, klein);
    EXPECT_EQ(m.modelChoices().back().id, klein);
}

// Stands in for the shell's notifications object: the signal the application posts before quitting.
class FlushRelay : public QObject {
    Q_OBJECT
Q_SIGNALS:
    // The class is defined in a .cpp file, so its meta-object code comes from the .moc include at
    // the end; without that include the signal has no definition to link to.
    void flushPendingSaves();
};

TEST_F(PanelModelTest, PendingValuesAreWrittenOnTheFlushNotification) {
    FlushRelay relay;
    // Set before make(), so that the model can be connected while it is built.
    flushNotifier = &relay;
    auto& m = make();
    m.setParameterValue("prompt", AnyCodableValue("quitting"));
    EXPECT_FALSE(stored(params(klein)));
    Q_EMIT relay.flushPendingSaves();
    ASSERT_TRUE(stored(params(klein)));
    EXPECT_EQ((*stored(params(klein)))["prompt"], AnyCodableValue("quitting"));
    EXPECT_FALSE(m.hasPendingSave());
    // With the key removed, a second write would show up as the key coming back.
    settings->remove(params(klein));
    Q_EMIT relay.flushPendingSaves();
    EXPECT_FALSE(stored(params(klein))) << "nothing pending, nothing written";
}

// The clock is not advanced and no notification is emitted, so the stored prompt can come only
// from the model's destruction. After the reset m refers to a deleted object; the checks below
// read the settings and the clock instead.
TEST_F(PanelModelTest, PendingValuesAreWrittenWhenTheModelGoesAway) {
    auto& m = make();
    m.setParameterValue("prompt", AnyCodableValue("closing the window"));
    EXPECT_TRUE(m.hasPendingSave());
    model.reset();  // the window closes before the 0.3 s have passed
    ASSERT_TRUE(stored(params(klein)));
    EXPECT_EQ((*stored(params(klein)))["prompt"], AnyCodableValue("closing the window"));
    EXPECT_EQ(clock->pendingTimers(), 0u) << "no save left behind to run against a deleted model";
}

}  // namespace vardel::test

#include "panel_model_persistence_test.moc"
