// The search field's model against a real window: the pause before the window hears of typing,
// the copy back of the window's text, and the return point of a search.
#include "Vardel/sidebar/search_bar_view_model.h"
#include "Vardel/sidebar/tests/sidebar_fixture.h"
#include "Vardel/window/selection_model.h"

#include <QTimer>

namespace vardel::test {
namespace {

namespace fs = std::filesystem;

class SearchBarTest : public SidebarFixture {
protected:
    void SetUp() override {
        SidebarFixture::SetUp();
        window = makeWindow(project->id());
        // The window announces a change before making it: its text is read on the next turn.
        QObject::connect(window.get(), &ProjectWindowState::changed, window.get(), [this] {
            QTimer::singleShot(0, window.get(), [this] {
                if (window->searchText() != lastText) {
                    lastText = window->searchText();
                    texts.push_back(lastText);
                }
            });
        });
        search.attach(window.get());
        settled();
    }
    void settled() {
        ASSERT_TRUE(pumpUntil([&] { return !search.isSettlePending(); }, 5000));
        drain();
    }
    void type(const char* text) { search.setSearchText(QString::fromUtf8(text)); }

    SearchBarViewModel search;
    std::string lastText;
    std::vector<std::string> texts;
};

TEST_F(SearchBarTest, TypingWithinThePauseUpdatesTheWindowOnce) {
    type("a");
    type("ab");
    EXPECT_TRUE(texts.empty());
    settled();
    EXPECT_EQ(texts, std::vector<std::string>{"ab"});
    // The window's own change is copied back on the next turn and reaches the window as nothing new.
    window->setSearchText("");
    drain();
    EXPECT_EQ(search.searchText(), "");
    settled();
    EXPECT_EQ(texts, (std::vector<std::string>{"ab", ""}));
    // A second attach changes nothing.
    auto other = makeWindow(project->id());
    search.attach(other.get());
    type("c");
    settled();
    EXPECT_EQ(window->searchText(), "c");
    EXPECT_EQ(other->searchText(), "");
}

TEST_F(SearchBarTest, ClearingTheSearchReturnsToTheOpenItemUnlessTheUserWentElsewhere) {
    fs::create_directories(folder / "a");
    fs::create_directories(folder / "b");
    auto media = mediaFile(project, "a/cat.png");
    auto second = mediaFile(project, "a/dog.png");
    struct Case {
        const char* name;
        std::function<void()> meanwhile;
        bool returns;
    };
    const std::vector<Case> cases{
        {"nothing else", [] {}, true},
        {"another folder", [&] { window->showSubfolder(std::string("b")); }, false},
        {"a collection", [&] { window->selectScope(LibraryScope::all()); }, false},
        {"another item", [&] { window->selection().select(second->id(), second); }, false},
        {"several items", [&] { window->selection().setSelectedMediaIDs({media->id(), second->id()}); }, false},
        {"the item deleted", [&] { view().deleteObject(media); view().save(); }, false},
    };
    for (const auto& c : cases) {
        window->showSubfolder(std::string("a"));
        if (media->isDeleted()) media = mediaFile(project, "a/cat2.png");
        window->selection().select(media->id(), media);
        ASSERT_EQ(window->selection().selectedMedia(), media);
        type("cat");
        settled();
        EXPECT_FALSE(window->selection().selectedMedia()) << c.name << ": the viewer closes for the results";
        ASSERT_TRUE(search.returnPoint()) << c.name;
        c.meanwhile();
        type("");
        settled();
        EXPECT_EQ(window->searchText(), "") << c.name;
        EXPECT_FALSE(search.returnPoint()) << c.name;
        EXPECT_EQ(window->selection().selectedMedia() == media, c.returns) << c.name;
        window->selectScope(LibraryScope::all());
        window->showSubfolder(std::nullopt);
        window->selection().setSelectedMediaIDs({});
        window->selection().setSelectedMedia(nullptr);
    }
    // A search started with nothing open remembers nothing.
    type("dog");
    settled();
    EXPECT_FALSE(search.returnPoint());
}

}  // namespace
}  // namespace vardel::test
