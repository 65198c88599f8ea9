// The tag editor's model over a real store: chips and counts, additions as one step per name,
// suggestions, removal, large selections counted in the background.
#include "Vardel/inspector/tags_view_model.h"
#include "Vardel/inspector/tests/inspector_fixture.h"

namespace vardel::test {
namespace {

class TagsModelTest : public InspectorFixture {
public:
    std::unique_ptr<TagsViewModel> makeTags() {
        auto tagsModel = std::make_unique<TagsViewModel>(mediaService(), tags());
        tagsModel->setUndoStack(&undo);
        tagsModel->attach(*window);
        return tagsModel;
    }
    static std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> chips(const TagsViewModel& m) {
        std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> out;
        for (const auto& chip : m.tagChips()) out.emplace_back(chip.name, chip.count, chip.total);
        return out;
    }
};

TEST_F(TagsModelTest, ChipOrderAndCounts) {
    auto one = record("a.png", "x");
    tags().addTag("b", {one});
    tags().addTag("A", {one});
    select(one);
    auto m = makeTags();
    EXPECT_EQ(chips(*m), (decltype(chips(*m)){{"A", 1, 1}, {"b", 1, 1}}));

    auto two = record("b.png", "y");
    auto three = record("c.png", "z");
    tags().addTag("x", {one, two, three});
    tags().addTag("y", {two});
    selectMany({one, two, three});
    m->reloadTags();
    EXPECT_EQ(chips(*m), (decltype(chips(*m)){{"A", 1, 3}, {"b", 1, 3}, {"x", 3, 3}, {"y", 1, 3}}));
    EXPECT_TRUE(m->tagChips()[2].isFull());
    EXPECT_FALSE(m->tagChips()[3].isFull());
}

TEST_F(TagsModelTest, TypedNamesBecomeOneStepEach) {
    auto one = record("a.png", "x");
    select(one);
    auto m = makeTags();
    m->setNewTag(" cat, Dog,cat ,, ");
    m->addTag();
    EXPECT_EQ(m->newTag(), "");
    EXPECT_EQ(chips(*m), (decltype(chips(*m)){{"cat", 1, 1}, {"Dog", 1, 1}}));
    EXPECT_EQ(undo.count(), 2);
    EXPECT_EQ(undo.undoText(), QStringLiteral("Add Tag"));
    undo.undo();
    drain();
    EXPECT_EQ(chips(*m), (decltype(chips(*m)){{"cat", 1, 1}}));
}

// Names that could not be saved stay in the field, to be added again once the library can be
// written; no chip and no step comes of them.
TEST_F(TagsModelTest, NamesThatCannotBeSavedStayInTheField) {
    auto one = record("a.png", "x");
    select(one);
    auto m = makeTags();
    store().openConnection()->execute(
        "CREATE TRIGGER refused_tagging BEFORE INSERT ON media_tags BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;");
    m->setNewTag("sunset, beach");
    m->addTag();
    EXPECT_EQ(m->newTag(), "sunset, beach");
    EXPECT_TRUE(chips(*m).empty());
    EXPECT_EQ(undo.count(), 0);
    store().openConnection()->execute("DROP TRIGGER refused_tagging;");
    m->addTag();
    EXPECT_EQ(m->newTag(), "");
    EXPECT_EQ(chips(*m), (decltype(chips(*m)){{"beach", 1, 1}, {"sunset", 1, 1}}));
    EXPECT_EQ(undo.count(), 2);
}

TEST_F(TagsModelTest, SuggestionsSkipTypedAndUniversalTagsAndStopAtFive) {
    auto one = record("a.png", "x");
    auto two = record("b.png", "y");
    tags().addTag("blue", {two});
    tags().addTag("black", {one, two});
    for (const char* name : {"bl1", "bl2", "bl3", "bl4", "bl5", "bl6"}) tags().addTag(name, {two});
    selectMany({one, two});
    auto m = makeTags();
    m->setNewTag("red, bl");
    auto offered = m->suggestions();
    EXPECT_EQ(offered.size(), 5u);
    // black is on every selected item: never offered.
    EXPECT_EQ(std::count(offered.begin(), offered.end(), "black"), 0);
    m->setNewTag("red, bl,");
    EXPECT_TRUE(m->suggestions().empty());

    select(one);
    drain();
    m->setNewTag("red, bl");
    m->selectSuggestion("blue");
    EXPECT_EQ(m->newTag(), "");
    EXPECT_EQ(chips(*m), (decltype(chips(*m)){{"black", 1, 1}, {"blue", 1, 1}, {"red", 1, 1}}));
}

TEST_F(TagsModelTest, AHugePasteIsCappedNotStoredWhole) {
    auto one = record("a.png", "x");
    select(one);
    auto m = makeTags();
    m->setNewTag(std::string(1'000'000, 'q'));
    m->addTag();
    ASSERT_EQ(m->tagChips().size(), 1u);
    EXPECT_EQ(m->tagChips()[0].name.size(), TagsViewModel::maximumNameBytes);
}

TEST_F(TagsModelTest, RemoveAndNothingSelected) {
    auto one = record("a.png", "x");
    auto two = record("b.png", "y");
    tags().addTag("sky", {one, two});
    selectMany({one, two});
    auto m = makeTags();
    m->removeTag(m->tagChips().at(0).id);
    EXPECT_TRUE(m->tagChips().empty());
    EXPECT_EQ(undo.undoText(), QStringLiteral("Remove Tag"));

    window->selection().setOpenMedia(nullptr);
    drain();
    m->reloadTags();
    m->setNewTag("kept");
    m->addTag();
    EXPECT_EQ(m->newTag(), "kept");
    EXPECT_TRUE(m->tagChips().empty());
}

TEST_F(TagsModelTest, LargeSelectionsCountInTheBackground) {
    std::vector<std::shared_ptr<MediaEntity>> many;
    for (int i = 0; i < 1001; ++i) many.push_back(newMedia(project, "m/" + std::to_string(i) + ".png"));
    view().save();
    tags().addTag("all", many);
    selectMany(many);
    auto m = makeTags();
    EXPECT_TRUE(m->isLoadingTags());
    EXPECT_TRUE(m->tagChips().empty());
    m->removeTag(QUuid::createUuid());  // ignored while loading
    ASSERT_TRUE(pumpUntil([&] { return !m->isLoadingTags(); }));
    EXPECT_EQ(chips(*m), (decltype(chips(*m)){{"all", 1001, 1001}}));

    // A selection change while counting: the old count is never shown.
    selectMany(many);
    m->reloadTags();
    ASSERT_TRUE(m->isLoadingTags());
    select(many[0]);
    drain();
    QThreadPool::globalInstance()->waitForDone();
    drain();
    EXPECT_EQ(chips(*m), (decltype(chips(*m)){{"all", 1, 1}}));
}

}  // namespace
}  // namespace vardel::test
