/*
 * Tests the snippet popover and the snippet editor against an in-memory store. Snippets are
 * created through the service, reach the popover through the view model, and what the user does
 * comes back through callbacks that the tests record. Deleting goes through an undo stack, so the
 * first test can take it back and look at the same list again.
 */
#include "Vardel/genpanel/prompt_library_popover_view_model.h"
#include "Vardel/genpanel/views/prompt_library_popover_view.h"
#include "Vardel/support/testing/screenshots.h"
#include "Vardel/library/prompt_library_service.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/prompt_snippet_entity.h"

#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QUndoStack>

#include <gtest/gtest.h>

using namespace vardel;
using namespace vardel::test;

namespace {
namespace snippet_views_test {

// Store, service and model are each built from the one before, so their declaration order must
// stay. GoogleTest makes a new fixture for each test, so the recorded calls start empty.
class SnippetViewsTest : public ::testing::Test {
protected:
    std::shared_ptr<LibraryStore> store = LibraryStore::openInMemory();
    PromptLibraryService service{store->viewContext()};
    PromptLibraryPopoverViewModel model{service};
    QUndoStack undo;
    QString prompt = "a fox in the snow";
    std::vector<std::pair<QString, bool>> inserted;
    int dismissed = 0;
    std::vector<std::string> requests;

    // The callbacks capture the fixture, so a view must not outlive it. The text callback reads
    // prompt when it is called, which lets a test change the prompt under an open view.
    PromptLibraryPopoverView::Actions actions() {
        PromptLibraryPopoverView::Actions a;
        a.text = [this] { return prompt; };
        a.insert = [this](const QString& body, bool replacing) { inserted.emplace_back(body, replacing); };
        a.dismiss = [this] { ++dismissed; };
        a.edit = [this](const PromptEditorRequest& r) { requests.push_back(r.id()); };
        return a;
    }
};

TEST_F(SnippetViewsTest, EmptyStatesSearchInsertDeleteAndUndo) {
    {
        // The block destroys this popover before any snippet exists, so the next one starts on a
        // filled store.
        PromptLibraryPopoverView empty(model, std::string("positive"), actions(), &undo);
        empty.show();
        EXPECT_TRUE(empty.emptyState()->isVisible());
        EXPECT_EQ(empty.emptyTitle()->text(), "No snippets");
        saveScreenshots(empty, "snippets-empty");
    }
    service.createSnippet("Golden hour", "warm light, long shadows, low sun", std::string("positive"));
    service.createSnippet("Film look", "35mm film, grain, muted colours", std::string("positive"));
    // This one belongs to another category, which is why two rows are expected from three
    // snippets.
    service.createSnippet("Not here", "other category", std::string("negative"));
    PromptLibraryPopoverView view(model, std::string("positive"), actions(), &undo);
    view.show();
    settle(view);
    EXPECT_EQ(view.list()->model()->rowCount(), 2);
    saveScreenshots(view, "snippets-list");

    view.searchField()->setText("100%");
    EXPECT_TRUE(view.emptyState()->isVisible());
    EXPECT_EQ(view.emptyTitle()->text(), "No Results for \u201C100%\u201D");
    // The word stands only in the body of one snippet, so the search must look beyond titles.
    view.searchField()->setText("grain");
    ASSERT_EQ(view.list()->model()->rowCount(), 1);

    // One insert has three effects, checked below: the body is handed over with the replacing
    // flag, the popover is dismissed once, and the usage count goes from 0 to 1.
    view.insertRow(0, true);
    ASSERT_EQ(inserted.size(), 1u);
    EXPECT_EQ(inserted.front(), std::make_pair(QString("35mm film, grain, muted colours"), true));
    EXPECT_EQ(dismissed, 1);
    EXPECT_EQ(model.snippets().front()->usageCount(), 1);

    view.searchField()->clear();
    ASSERT_EQ(view.list()->model()->rowCount(), 2);
    EXPECT_EQ(model.snippets().front()->title(), "Film look");  // used once, so first
    view.deleteRow(0);
    EXPECT_EQ(view.list()->model()->rowCount(), 1);
    // Undo must bring back the same snippet with its usage count, and the open view must show it
    // without a call to refresh().
    undo.undo();
    EXPECT_EQ(view.list()->model()->rowCount(), 2);
    EXPECT_EQ(model.snippets().front()->usageCount(), 1);

    // A prompt of nothing but white space counts as empty. The view is not told of the change, so
    // refresh() makes it ask again.
    prompt = "  \n ";
    view.refresh();
    EXPECT_FALSE(view.saveCurrentButton()->isEnabled());
}

TEST_F(SnippetViewsTest, TheEditorSavesOnlyATitleAndABodyTrimmed) {
    std::vector<std::pair<QString, QString>> saved;
    int cancelled = 0;
    // Trimming removes the outer line breaks and spaces but keeps the comma, so the saved body is
    // "a fox in the snow,".
    PromptSnippetEditView editor(false, "", "\n\n  a fox in the snow, \n\n", [&](const QString& t, const QString& b) {
        saved.emplace_back(t, b);
    }, [&] { ++cancelled; });
    editor.show();
    EXPECT_EQ(editor.heading()->text(), "New Snippet");
    EXPECT_FALSE(editor.saveButton()->isEnabled());
    // Three spaces trim to nothing, so the title still counts as missing.
    editor.titleField()->setText("   ");
    EXPECT_FALSE(editor.saveButton()->isEnabled());
    editor.titleField()->setText("  Fox  ");
    EXPECT_TRUE(editor.saveButton()->isEnabled());
    saveScreenshots(editor, "snippet-editor");
    QTest::keyClick(editor.titleField(), Qt::Key_Return);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved.front(), std::make_pair(QString("Fox"), QString("a fox in the snow,")));
    // The title is still filled in here, so the blank body alone disables saving.
    editor.setBody("\n \n");
    EXPECT_FALSE(editor.saveButton()->isEnabled());
    PromptSnippetEditView edit(true, "Fox", "body", {}, [&] { ++cancelled; });
    EXPECT_EQ(edit.heading()->text(), "Edit Snippet");
}

}  // namespace snippet_views_test
}  // namespace
