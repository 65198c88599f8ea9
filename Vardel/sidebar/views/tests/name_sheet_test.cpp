// The name sheet: trimming, the confirm button's state, the failure text, Escape; and the sheet
// the sidebar's "Rename…" of a collection opens through the window's prompt.
#include "Vardel/components/appearance.h"
#include "Vardel/store/schema/collection_entity.h"
#include "Vardel/support/testing/screenshots.h"
#include "Vardel/sidebar/views/name_prompt_presenter.h"
#include "Vardel/sidebar/views/name_sheet.h"
#include "Vardel/sidebar/views/sidebar_view.h"
#include "Vardel/sidebar/tests/sidebar_fixture.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QMenu>
#include <QTest>

namespace vardel::test {
namespace {

// The commit callback's return value stands for the save: false makes the sheet report a failure,
// true clears it. Neither answer closes the sheet, since closing is left to its owner.
TEST(NameSheetTest, NamesAreTrimmedBlanksRefusedAndFailuresShownUntilTheNextEdit) {
    std::vector<QString> committed;
    bool accept = false;
    int cancelled = 0;
    // The third value is the hint, left out here, so a note under the field can only come from a
    // failed save.
    NameSheet sheet({"New Collection", "Create", std::nullopt, "The collection could not be saved. Try again."}, {},
                    [&](const QString& name) {
                        committed.push_back(name);
                        return accept;
                    },
                    [&] { ++cancelled; });
    sheet.show();
    // Return is pressed as well as the button checked, because a disabled button alone would not
    // show that the key is refused too.
    for (const char* blank : {"", "   ", "\t\n "}) {
        sheet.nameField()->setText(QString::fromUtf8(blank));
        EXPECT_FALSE(sheet.confirmButton()->isEnabled()) << blank;
        QTest::keyClick(sheet.nameField(), Qt::Key_Return);
    }
    EXPECT_TRUE(committed.empty());
    EXPECT_FALSE(sheet.noteLabel()->isVisible()) << "no hint, no failure: nothing under the field";
    // Only the outer spaces go: "  Best  of  May  " is committed as "Best  of  May", with its
    // double spaces inside kept. As accept is still false, the name is recorded and then refused.
    sheet.nameField()->setText("  Best  of  May  ");
    QTest::keyClick(sheet.nameField(), Qt::Key_Return);
    ASSERT_EQ(committed, std::vector<QString>{"Best  of  May"});
    EXPECT_TRUE(sheet.saveFailed());
    EXPECT_EQ(sheet.noteLabel()->text(), "The collection could not be saved. Try again.");
    // One typed character is enough to clear the failure; no new commit is needed.
    QTest::keyClicks(sheet.nameField(), "!");
    EXPECT_FALSE(sheet.saveFailed());
    // The callback holds accept by reference, so this changes the answer of the sheet already
    // built.
    accept = true;
    sheet.commit();
    EXPECT_FALSE(sheet.saveFailed());
    EXPECT_TRUE(sheet.isVisible()) << "the presenter closes the sheet, not the sheet itself";
    QTest::keyClick(&sheet, Qt::Key_Escape);
    EXPECT_EQ(cancelled, 1);
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class NamePromptTest : public SidebarFixture {};

TEST_F(NamePromptTest, RenamingACollectionOpensItsSheetAndSavesTheName) {
    open();
    auto collection = collectionService().create("Favourites", project->id(), {});
    drain();
    SidebarView view(*window, *container);
    view.resize(260, 400);
    view.show();
    pumpFor(50);
    const QModelIndex library = view.items()->index(0, 0);
    // Under Library, All Files is row 0, so with no saved views the only collection is row 1. The
    // name check below stops the test if that order changes.
    const QModelIndex row = view.items()->index(1, 0, library);
    ASSERT_EQ(row.data().toString(), "Favourites");
    QMenu* menu = view.menuFor(row);
    ASSERT_TRUE(menu);
    // The action is found by its visible text, ellipsis included. If none matches, nothing is
    // triggered and the wait for the sheet fails.
    for (QAction* a : menu->actions())
        if (a->text() == "Rename…") a->trigger();
    // A menu deletes itself once closed, but this one was never opened, so it is deleted by hand,
    // after the loop over its actions has ended.
    delete menu;
    ASSERT_TRUE(pumpUntil([&] { return view.namePrompts()->sheet() != nullptr; }, 5000));
    NameSheet* sheet = view.namePrompts()->sheet();
    EXPECT_EQ(sheet->windowTitle(), "Rename Collection");
    EXPECT_EQ(sheet->nameField()->text(), "Favourites");
    EXPECT_EQ(sheet->confirmButton()->text(), "Rename");
    for (Appearance look : {Appearance::light, Appearance::dark}) {
        applyAppearance(look);
        sheet->setPalette(QApplication::palette());
        pumpFor(20);
        saveScreenshot(*sheet, QStringLiteral("rename-collection-") + QString::fromLatin1(rawValue(look).data()));
    }
    // The appearance belongs to the whole application, so light is put back before going on.
    applyAppearance(Appearance::light);
    // The spaces show that trimming also holds on the way to the store: " Keepers " is saved as
    // "Keepers".
    sheet->nameField()->setText(" Keepers ");
    sheet->commit();
    ASSERT_TRUE(pumpUntil([&] { return view.namePrompts()->sheet() == nullptr; }, 5000));
    drain();
    EXPECT_EQ(collectionService().collection(collection->id())->name(), "Keepers");
    // The indexes are asked for again, since a QModelIndex must not be kept across changes to its
    // model.
    EXPECT_EQ(view.items()->index(1, 0, view.items()->index(0, 0)).data().toString(), "Keepers");
}

TEST_F(NamePromptTest, ACollectionRowsRenameActionStartsTheRenameAsItsMenuDoes) {
    open();
    auto collection = collectionService().create("Favourites", project->id(), {});
    drain();
    SidebarView view(*window, *container);
    view.resize(260, 400);
    view.show();
    pumpFor(50);
    // Read as an assistive tool reads the tree: one element per shown row.
    QAccessibleInterface* tree = QAccessible::queryAccessibleInterface(view.tree());
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->role(), QAccessible::Tree);
    // Searches the tree's present children at each call, so it can be used again after the rename;
    // null when no row has the name.
    const auto rowNamed = [&](const QString& name) -> QAccessibleInterface* {
        for (int i = 0; i < tree->childCount(); ++i)
            if (QAccessibleInterface* row = tree->child(i); row && row->text(QAccessible::Name) == name) return row;
        return nullptr;
    };
    QAccessibleInterface* row = rowNamed("Favourites");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->role(), QAccessible::TreeItem);
    // Two separate lookups of the same row must give the same position.
    EXPECT_EQ(tree->indexOfChild(row), tree->indexOfChild(rowNamed("Favourites")));
    ASSERT_TRUE(row->actionInterface());
    // Compares the whole list, so an extra action or another order fails too.
    EXPECT_EQ(row->actionInterface()->actionNames(),
              (QStringList{QAccessibleActionInterface::toggleAction(), QStringLiteral("Rename")}));
    // Rows of other kinds have no rename action of this kind.
    QAccessibleInterface* allFiles = tree->child(tree->indexOfChild(row) - 1);
    // The element just before the collection is All Files, which serves as the row of another
    // kind.
    ASSERT_TRUE(allFiles && allFiles->actionInterface());
    EXPECT_FALSE(allFiles->actionInterface()->actionNames().contains(QStringLiteral("Rename")))
        << allFiles->text(QAccessible::Name).toStdString();

    // Takes the accessibility route instead of the menu; the checks that follow expect the same
    // sheet, already filled with the current name.
    row->actionInterface()->doAction(QStringLiteral("Rename"));
    ASSERT_TRUE(pumpUntil([&] { return view.namePrompts()->sheet() != nullptr; }, 5000));
    NameSheet* sheet = view.namePrompts()->sheet();
    EXPECT_EQ(sheet->windowTitle(), "Rename Collection");
    EXPECT_EQ(sheet->nameField()->text(), "Favourites");
    for (Appearance look : {Appearance::light, Appearance::dark}) {
        applyAppearance(look);
        view.setPalette(QApplication::palette());
        pumpFor(20);
        saveScreenshot(view, QStringLiteral("sidebar-rename-by-action-") + QString::fromLatin1(rawValue(look).data()));
    }
    applyAppearance(Appearance::light);
    sheet->nameField()->setText("Keepers");
    sheet->commit();
    ASSERT_TRUE(pumpUntil([&] { return view.namePrompts()->sheet() == nullptr; }, 5000));
    drain();
    EXPECT_EQ(collectionService().collection(collection->id())->name(), "Keepers");
    // The renamed row is read under its new name, with the same actions.
    QAccessibleInterface* renamed = rowNamed("Keepers");
    ASSERT_TRUE(renamed && renamed->actionInterface());
    EXPECT_TRUE(renamed->actionInterface()->actionNames().contains(QStringLiteral("Rename")));
    // Toggle selects the row, as a click would.
    renamed->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    // Read without pumping events first, so the selection has to change within the action itself.
    EXPECT_TRUE(renamed->state().selected);
}

}  // namespace
}  // namespace vardel::test
