// The sidebar's view under the offscreen platform: rows, counts, menus, the inline rename by
// Return and by a click outside, drops with their highlight, the search field's focus, the
// section switch; screenshots of each state in every look.
#include "Vardel/components/appearance.h"
#include "Vardel/components/icon_segmented_switch.h"
#include "Vardel/browsing/folder_drag_provider.h"
#include "Vardel/support/testing/screenshots.h"
#include "Vardel/sidebar/views/sidebar_row_delegate.h"
#include "Vardel/sidebar/views/sidebar_view.h"
#include "Vardel/sidebar/tests/sidebar_fixture.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QFontMetrics>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QProxyStyle>
#include <QPushButton>
#include <QScrollBar>
#include <QStyleFactory>
#include <QTest>

#include <functional>

namespace vardel::test {
namespace {

namespace fs = std::filesystem;
using Kind = SidebarItemModel::Kind;

class SidebarViewTest : public SidebarFixture {
protected:
    void SetUp() override {
        SidebarFixture::SetUp();
        for (const char* d : {"Portraits/2024", "Portraits/2025", "Landscapes", "Upscaled/Large", "Drafts"})
            fs::create_directories(folder / d);
        mediaFile(project, "cover.png");
        mediaFile(project, "Portraits/2024/one.png");
        mediaFile(project, "Portraits/2025/two.png");
        mediaFile(project, "Landscapes/three.png");
        auto rated = mediaFile(project, "Landscapes/four.png");
        rated->setRating(5);
        view().save();
    }
    void TearDown() override {
        sidebarView.reset();
        SidebarFixture::TearDown();
        applyAppearance(Appearance::light);
    }
    // The view of the window; folderFound false: the project folder is gone, waited for as broken.
    SidebarView& show(bool folderFound = true) {
        window = makeWindow(project->id());
        window->collections().setUndoStack(&undo);
        auto& refresh = container->resolve<ProjectRefreshService>(services::projectRefreshService);
        coordinator = refresh.coordinator(project->id());
        coordinator->attachWindow();
        if (folderFound)
            EXPECT_TRUE(pumpUntil([&] { return coordinator->resolvedFolderURL().has_value() && !coordinator->isScanning(); }));
        else
            EXPECT_TRUE(pumpUntil([&] {
                return coordinator->folderStatus() == ProjectRefreshCoordinator::FolderStatus::broken;
            }));
        window->attachRefreshCoordinator(coordinator);
        drain();
        savedViewService().createSavedView("Best rated", SavedViewQuery{}, project->id());
        collectionService().create("Favourites", project->id(), {});
        sidebarView = std::make_unique<SidebarView>(*window, *container);
        sidebarView->setFileChooser([](QWidget*, const std::filesystem::path&, auto done) { done({}); });
        sidebarView->resize(260, 520);
        sidebarView->show();
        waitForTree();
        return *sidebarView;
    }
    void waitForTree() {
        EXPECT_TRUE(pumpUntil([&] {
            return !sidebarView->sidebar().countsTrigger().isCounting() && !sidebarView->sidebar().tree()->empty();
        }));
        pumpFor(50);
    }
    QModelIndex row(const std::string& path) { return sidebarView->items()->folderIndex(path); }
    void shoot(const QString& name) {
        for (Appearance look : {Appearance::light, Appearance::dark}) {
            applyAppearance(look);
            sidebarView->setPalette(QApplication::palette());
            sidebarView->refresh();
            pumpFor(30);
            saveScreenshot(*sidebarView, name + "-" + QString::fromLatin1(rawValue(look).data()));
        }
        applyAppearance(Appearance::light);
        sidebarView->setPalette(QApplication::palette());
    }
    QStringList menuTitles(const QModelIndex& index, bool enabledOnly = false) {
        QStringList titles;
        QMenu* menu = sidebarView->menuFor(index);
        if (!menu) return titles;
        for (QAction* a : menu->actions())
            if (!a->isSeparator() && (!enabledOnly || a->isEnabled())) titles << a->text();
        delete menu;
        return titles;
    }
    void trigger(const QModelIndex& index, const QString& title) {
        QMenu* menu = sidebarView->menuFor(index);
        ASSERT_TRUE(menu);
        for (QAction* a : menu->actions())
            if (a->text() == title) a->trigger();
        delete menu;
    }
    // Types a name over the field's text as a user does (setText would not count as an edit).
    static void typeName(QLineEdit* editor, const QString& name) {
        editor->selectAll();
        QTest::keyClicks(editor, name);
    }
    // A drag entering the tree over a row, then dropped there unless only hovering.
    void dropOn(const QModelIndex& index, QMimeData& data, bool drop = true) {
        auto* viewport = sidebarView->tree()->viewport();
        const QPoint at = sidebarView->tree()->visualRect(index).center();
        QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &enter);
        QDragMoveEvent move(at, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &move);
        if (!drop) return;
        QDropEvent dropped(at, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &dropped);
    }

    std::unique_ptr<SidebarView> sidebarView;
};

TEST_F(SidebarViewTest, RowsShowTheLibraryTheFoldersAndTheirCounts) {
    auto& v = show();
    auto* items = v.items();
    const QModelIndex library = items->index(0, 0);
    ASSERT_EQ(items->rowCount(library), 3);
    EXPECT_EQ(items->index(0, 0, library).data().toString(), "All Files");
    EXPECT_EQ(items->index(1, 0, library).data().toString(), "Best rated");
    EXPECT_EQ(items->index(2, 0, library).data().toString(), "Favourites");
    const QModelIndex projectRow = items->projectIndex();
    EXPECT_EQ(projectRow.data().toString(), "Renders");
    EXPECT_EQ(projectRow.data(SidebarItemModel::CountTextRole).toString(), "5");
    EXPECT_EQ(projectRow.data(Qt::AccessibleTextRole).toString(), "Renders, 5 items");
    EXPECT_EQ(row("Portraits").data(SidebarItemModel::CountTextRole).toString(), "2");
    EXPECT_EQ(row("Portraits/2024").data(Qt::AccessibleTextRole).toString(), "2024, 1 item");
    // The project folder's row is the one highlighted; choosing a row goes to the window later.
    EXPECT_EQ(v.tree()->currentIndex(), projectRow);
    QTest::mouseClick(v.tree()->viewport(), Qt::LeftButton, {}, v.tree()->visualRect(row("Landscapes")).center());
    pumpFor(20);
    EXPECT_EQ(window->selectedSubfolder(), std::optional<std::string>("Landscapes"));
    v.tree()->expand(row("Portraits"));
    pumpFor(20);
    shoot("library");

    MediaFilterState filter;
    filter.minimumRating = 4;
    window->setFilterState(filter);
    waitForTree();
    EXPECT_EQ(v.items()->projectIndex().data(SidebarItemModel::CountTextRole).toString(), "1/5");
    shoot("narrowed");
}

// Pixels of the branch area left of a row that differ from its background.
int markedPixels(QTreeView& tree, const QModelIndex& index) {
    const QImage image = tree.viewport()->grab().toImage();
    const QRect item = tree.visualRect(index);
    const QRect branch(item.left() - tree.indentation(), item.top(), tree.indentation(), item.height());
    const QRgb background = image.pixel(branch.left() + 1, branch.top() + 1);
    int marked = 0;
    for (int y = branch.top(); y <= branch.bottom(); ++y)
        for (int x = branch.left(); x <= branch.right(); ++x)
            if (image.rect().contains(x, y) && qGray(image.pixel(x, y)) + 24 < qGray(background)) ++marked;
    return marked;
}

// Every row that has rows below it shows a disclosure triangle, also where the platform's style
// draws no branch indicator (as the Fusion arrow under X11); a row without children shows none.
TEST_F(SidebarViewTest, EveryFolderWithSubfoldersShowsADisclosureTriangle) {
    auto& v = show();
    // A style that draws no branch indicators and no arrows.
    class NoIndicators : public QProxyStyle {
    public:
        using QProxyStyle::QProxyStyle;
        void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                           const QWidget* widget) const override {
            if (element == PE_IndicatorBranch || element == PE_IndicatorArrowRight || element == PE_IndicatorArrowDown)
                return;
            QProxyStyle::drawPrimitive(element, option, painter, widget);
        }
        // As the sidebar's own style: the selected row's branch area is not filled.
        int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                      QStyleHintReturn* data) const override {
            if (hint == SH_ItemView_ShowDecorationSelected) return 0;
            return QProxyStyle::styleHint(hint, option, widget, data);
        }
    };
    auto* style = new NoIndicators(QStyleFactory::create(QStringLiteral("Fusion")));
    style->setParent(v.tree());
    v.tree()->setStyle(style);
    v.tree()->collapse(row("Portraits"));
    pumpFor(20);
    saveScreenshot(*v.tree(), QStringLiteral("disclosure-collapsed"));
    const int collapsed = markedPixels(*v.tree(), row("Portraits"));
    EXPECT_GT(collapsed, 6) << "Portraits has 2024 and 2025 below it";
    EXPECT_GT(markedPixels(*v.tree(), v.items()->projectIndex()), 6) << "the project row holds folders";
    EXPECT_EQ(markedPixels(*v.tree(), row("Landscapes")), 0) << "Landscapes has no subfolder";
    EXPECT_EQ(markedPixels(*v.tree(), v.items()->index(0, 0, v.items()->index(0, 0))), 0) << "All Files";
    // Expanded, the triangle points down: other pixels are marked.
    const QImage before = v.tree()->viewport()->grab().toImage();
    v.tree()->expand(row("Portraits"));
    pumpFor(20);
    EXPECT_GT(markedPixels(*v.tree(), row("Portraits")), 6);
    EXPECT_EQ(markedPixels(*v.tree(), row("Portraits/2024")), 0) << "2024 has no subfolder";
    const QRect item = v.tree()->visualRect(row("Portraits"));
    const QRect branch(item.left() - v.tree()->indentation(), item.top(), v.tree()->indentation(), item.height());
    EXPECT_NE(before.copy(branch), v.tree()->viewport()->grab().toImage().copy(branch)) << "the triangle turned";
    saveScreenshot(*v.tree(), QStringLiteral("disclosure-expanded"));
}

TEST_F(SidebarViewTest, BusyRowsShowTheirWorkAndDisableTheirMenus) {
    auto& v = show();
    const FolderOperationTracker::Operation op{QUuid::createUuid(), project->id(), FolderOperationTracker::Kind::moving,
                                               {"Portraits"}};
    tracker().begin(op);
    v.tree()->expand(row("Portraits"));
    pumpFor(60);
    EXPECT_EQ(row("Portraits").data(SidebarItemModel::BusyVerbRole).toString(), "Moving…");
    EXPECT_EQ(row("Portraits/2024").data(SidebarItemModel::BusyVerbRole).toString(), "");
    EXPECT_FALSE(row("Landscapes").data(SidebarItemModel::BusyVerbRole).isValid());
    const QStringList enabled = menuTitles(row("Portraits/2024"), true);
    for (const char* off : {"New Folder", "Add Images…", "Rename", "Move to Trash"})
        EXPECT_FALSE(enabled.contains(off)) << off;
    EXPECT_TRUE(menuTitles(row("Landscapes"), true).contains("Rename"));
    shoot("busy");
    tracker().end(op);
}

TEST_F(SidebarViewTest, RenamesCommitOnReturnAndOnAClickOutside) {
    auto& v = show();
    QApplication::setActiveWindow(&v);
    trigger(row("Drafts"), "Rename");
    pumpFor(30);
    QLineEdit* editor = v.renameEditor();
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->text(), "Drafts");
    shoot("inline-editor");
    typeName(editor, "Sketches");
    QTest::keyClick(editor, Qt::Key_Return);
    ASSERT_TRUE(pumpUntil([&] { return fs::exists(folder / "Sketches"); }));
    waitForTree();
    EXPECT_FALSE(v.renameEditor());

    trigger(row("Landscapes"), "Rename");
    pumpFor(30);
    editor = v.renameEditor();
    ASSERT_TRUE(editor);
    typeName(editor, "Vistas");
    // A click into the field keeps editing; a click on another row commits. The tree of the first
    // rename may still arrive and make the field anew, with what was typed.
    editor = v.renameEditor();
    ASSERT_TRUE(editor);
    QTest::mouseClick(editor, Qt::LeftButton);
    pumpFor(20);
    EXPECT_TRUE(v.sidebar().renamingPath());
    QTest::mouseClick(v.searchField(), Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return fs::exists(folder / "Vistas"); }));
    EXPECT_FALSE(v.sidebar().renamingPath());
}

TEST_F(SidebarViewTest, DropsHighlightTheirRowAndMoveFolders) {
    auto& v = show();
    auto data = FolderDragProvider::mimeData(project->id(), "Drafts");
    dropOn(row("Landscapes"), *data, false);
    EXPECT_TRUE(row("Landscapes").data(SidebarItemModel::DropTargetRole).toBool());
    shoot("drop-highlight");
    dropOn(row("Landscapes"), *data);
    EXPECT_FALSE(row("Landscapes").data(SidebarItemModel::DropTargetRole).toBool());
    ASSERT_TRUE(pumpUntil([&] { return fs::exists(folder / "Landscapes/Drafts"); }));
    // A folder onto its own child is refused while hovering.
    waitForTree();
    auto self = FolderDragProvider::mimeData(project->id(), "Portraits");
    v.tree()->expand(row("Portraits"));
    pumpFor(20);
    dropOn(row("Portraits/2024"), *self, false);
    EXPECT_FALSE(row("Portraits/2024").data(SidebarItemModel::DropTargetRole).toBool());
}

TEST_F(SidebarViewTest, FindFocusesTheSearchFieldEveryTime) {
    auto& v = show();
    QApplication::setActiveWindow(&v);
    for (int i = 0; i < 2; ++i) {
        v.tree()->setFocus();
        pumpFor(10);
        window->setSearchFocusRequest(window->searchFocusRequest() + 1);
        pumpFor(10);
        EXPECT_TRUE(v.searchField()->hasFocus()) << i;
    }
    QTest::keyClicks(v.searchField(), "por");
    ASSERT_TRUE(pumpUntil([&] { return window->searchText() == "por"; }));
}

// A screen reader hears one focus: the search field's while it has it, the tree's current row
// (named, a tree item, selected) while the tree has it, and never the tree and its row together.
TEST_F(SidebarViewTest, OnlyTheTreesCurrentRowReportsTheFocusAndOnlyWhileTheTreeHasIt) {
    auto& v = show();
    QApplication::setActiveWindow(&v);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&v));
    v.tree()->setFocus();
    QTest::keyClick(v.tree(), Qt::Key_Down);
    waitForTree();
    const QModelIndex current = v.tree()->currentIndex();
    ASSERT_TRUE(current.isValid());
    const QString name = current.data(Qt::AccessibleTextRole).toString().isEmpty()
                             ? current.data().toString()
                             : current.data(Qt::AccessibleTextRole).toString();
    QAccessibleInterface* tree = QAccessible::queryAccessibleInterface(v.tree());
    ASSERT_TRUE(tree);
    QAccessibleInterface* whole = QAccessible::queryAccessibleInterface(&v);
    const auto focused = [&] {
        QStringList found;
        const std::function<void(QAccessibleInterface*, int)> walk = [&](QAccessibleInterface* element, int depth) {
            if (!element || depth > 12) return;
            if (element->state().focused) found << element->text(QAccessible::Name);
            for (int i = 0; i < element->childCount(); ++i) walk(element->child(i), depth + 1);
        };
        walk(whole, 0);
        return found.join(QStringLiteral(" | "));
    };

    v.searchField()->setFocus();
    pumpFor(10);
    ASSERT_TRUE(v.searchField()->hasFocus());
    EXPECT_EQ(focused(), v.searchField()->accessibleName()) << "the tree's current row reports no focus";

    v.tree()->setFocus();
    pumpFor(10);
    ASSERT_TRUE(v.tree()->hasFocus());
    EXPECT_EQ(focused(), name) << "the current row, and not the tree as well";
    QAccessibleInterface* row = tree->focusChild();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->text(QAccessible::Name), name);
    EXPECT_EQ(row->role(), QAccessible::TreeItem);
    EXPECT_EQ(row->state().selected, v.tree()->selectionModel()->isSelected(current));
    EXPECT_EQ(tree->child(tree->indexOfChild(row)), row);
    EXPECT_EQ(tree->text(QAccessible::Name), "Sidebar");
    EXPECT_TRUE(tree->state().focusable);
}

TEST_F(SidebarViewTest, TheSwitchShowsTheGenerateSection) {
    auto& v = show();
    EXPECT_EQ(v.searchField()->placeholderText(), "Search library");
    auto* generate = v.sectionSwitch()->segments().at(1);
    generate->click();
    pumpFor(20);
    EXPECT_EQ(window->section(), AppSection::generate);
    EXPECT_EQ(v.searchField()->placeholderText(), "Search history");
    EXPECT_FALSE(v.tree()->isVisible());
    QTest::keyClicks(v.searchField(), "sky");
    EXPECT_EQ(v.historySearchText(), "sky");
    EXPECT_EQ(window->searchText(), "");
    shoot("generate");
    v.sectionSwitch()->segments().at(0)->click();
    pumpFor(20);
    EXPECT_EQ(v.historySearchText(), "");
    EXPECT_TRUE(v.tree()->isVisible());
    // With generation off the switch is gone and the library shows whatever the section holds.
    settings().setBool(SidebarViewModel::generationVisibleKey, false);
    window->showSection(AppSection::generate);
    pumpFor(20);
    EXPECT_FALSE(v.sectionSwitch()->isVisible());
    EXPECT_EQ(v.searchField()->placeholderText(), "Search library");
}

TEST_F(SidebarViewTest, AMissingFolderKeepsTheProjectNameWholeBeforeItsNote) {
    fs::remove_all(folder);
    auto& v = show(false);
    v.resize(240, 520);
    pumpFor(30);
    const QModelIndex root = v.items()->projectIndex();
    ASSERT_TRUE(root.data(SidebarItemModel::BrokenRole).toBool());
    auto* delegate = qobject_cast<SidebarRowDelegate*>(v.tree()->itemDelegateForIndex(root));
    ASSERT_TRUE(delegate);
    QStyleOptionViewItem option;
    option.rect = v.tree()->visualRect(root);
    option.font = v.tree()->font();
    option.palette = v.tree()->palette();
    option.widget = v.tree();
    const auto shown = delegate->shownTexts(option, root);
    EXPECT_EQ(shown.name, "Renders");
    EXPECT_TRUE(shown.note.isEmpty() || shown.note == "Folder not found" ||
                (shown.note.startsWith("Folder") && shown.note.endsWith(QChar(0x2026))))
        << shown.note.toStdString();
    shoot("broken-folder");
    // Narrower, the note gives way first.
    v.resize(190, 520);
    pumpFor(30);
    option.rect = v.tree()->visualRect(root);
    EXPECT_EQ(delegate->shownTexts(option, root).name, "Renders");
    shoot("broken-folder-narrow");

    // The name is whole wherever it fits; the note shows whole, elided from its first word on, or
    // not at all; a name that does not fit is elided and shown alone.
    QFont nameFont = v.tree()->font();
    nameFont.setWeight(QFont::DemiBold);
    const QFont noteFont = v.tree()->font();
    const QString name = "Renders";
    const QString note = "Folder not found";
    const int nameWidth = QFontMetrics(nameFont).horizontalAdvance(name);
    const int noteWidth = QFontMetrics(noteFont).horizontalAdvance(note);
    const int firstWord = QFontMetrics(noteFont).horizontalAdvance(QStringLiteral("Folder\u2026"));
    const int gap = SidebarRowDelegate::noteGap;
    struct Case {
        int width;
        QString name;
        QString note;  // "~" : elided, starting with its first word
    };
    const Case cases[] = {
        {nameWidth + gap + noteWidth, name, note},
        {nameWidth + gap + noteWidth - 1, name, "~"},
        {nameWidth + gap + firstWord + 2, name, "~"},
        {nameWidth + gap + firstWord - 1, name, ""},
        {nameWidth, name, ""},
        {nameWidth - 1, "~", ""},
        {0, "~", ""},
    };
    for (const Case& c : cases) {
        const auto fit = SidebarRowDelegate::fitNameAndNote(name, nameFont, note, noteFont, c.width, gap);
        if (c.name == "~") {
            EXPECT_NE(fit.name, name) << c.width;
        } else {
            EXPECT_EQ(fit.name, c.name) << c.width;
        }
        if (c.note == "~") {
            EXPECT_TRUE(fit.note.startsWith("Folder") && fit.note.endsWith(QChar(0x2026))) << c.width << " " << fit.note.toStdString();
        } else {
            EXPECT_EQ(fit.note, c.note) << c.width;
        }
    }
}

// A search or a filter rebuilds the folder rows: the list stays where the user scrolled it, away
// from the highlighted row, so that the next click lands on the row under the pointer. A row the
// window highlights anew is still brought into view.
TEST_F(SidebarViewTest, ASearchOrFilterKeepsTheListWhereItWasScrolled) {
    for (int i = 0; i < 60; ++i) {
        const std::string name = "Batch " + std::to_string(100 + i);
        fs::create_directories(folder / name);
        auto media = mediaFile(project, name + "/shot.png");
        media->setPrompt(std::string(i % 2 ? "a red fox" : "a blue bird"));
        media->updateSearchableText();
    }
    view().save();
    auto& v = show();
    QScrollBar* bar = v.tree()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0) << "the rows fit: nothing to scroll";
    MediaFilterState rated;
    rated.minimumRating = 4;
    const QPoint pointer(10, v.tree()->viewport()->height() / 2);
    const auto pathAt = [&](QPoint at) { return v.items()->folderPath(v.tree()->indexAt(at)).value_or("?"); };
    const struct {
        const char* what;
        std::function<void()> narrow, widen;
        bool rowsStay;  // a search shows only the folders with matches; a filter shows them all
    } cases[] = {
        {"search", [&] { window->setSearchText("fox"); }, [&] { window->setSearchText(""); }, false},
        {"filter", [&] { window->setFilterState(rated); }, [&] { window->setFilterState({}); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The project's row is highlighted, at the top; the user scrolls to the end of the list.
        ASSERT_EQ(v.tree()->currentIndex(), v.items()->projectIndex());
        bar->setValue(bar->maximum());
        ASSERT_GT(bar->value(), 0);
        for (const auto& step : {c.narrow, c.widen}) {
            const int scrolled = bar->value();
            const std::string under = pathAt(pointer);
            const QString count = v.items()->projectIndex().data(SidebarItemModel::CountTextRole).toString();
            step();
            clock->advance(FeedClock::Duration(300));  // past the search delay
            waitForTree();
            ASSERT_NE(v.items()->projectIndex().data(SidebarItemModel::CountTextRole).toString(), count)
                << "the tree was not rebuilt";
            // Where it was, or as near as the new rows reach; not back at the highlighted row.
            EXPECT_EQ(bar->value(), std::min(scrolled, bar->maximum()));
            EXPECT_GT(bar->value(), 0);
            if (c.rowsStay) {
                EXPECT_EQ(pathAt(pointer), under);
            }
            EXPECT_EQ(v.tree()->currentIndex(), v.items()->projectIndex());
        }
        shoot(QStringLiteral("scrolled-after-") + QString::fromLatin1(c.what));
        bar->setValue(0);
    }
    // A folder the window goes to is shown, far as it is from where the list stands.
    v.sidebar().applyChoice(SidebarSelection{SidebarSelection::Folder{"Batch 159"}});
    pumpFor(50);
    const QModelIndex chosen = row("Batch 159");
    ASSERT_TRUE(chosen.isValid());
    EXPECT_EQ(v.tree()->currentIndex(), chosen);
    EXPECT_TRUE(v.tree()->viewport()->rect().contains(v.tree()->visualRect(chosen).center()));
}

TEST_F(SidebarViewTest, CollapsingLocationIsRemembered) {
    auto& v = show();
    v.tree()->collapse(v.items()->index(1, 0));
    pumpFor(20);
    EXPECT_FALSE(settings().boolValue(SidebarViewModel::locationExpandedKey, true));
    sidebarView.reset();
    sidebarView = std::make_unique<SidebarView>(*window, *container);
    sidebarView->show();
    pumpFor(30);
    EXPECT_FALSE(sidebarView->tree()->isExpanded(sidebarView->items()->index(1, 0)));
}

}  // namespace
}  // namespace vardel::test
