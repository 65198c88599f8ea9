// Item views whose rows carry actions, as assistive tools read them: which one element of the
// window reports the keyboard focus (a field, the current row, the view itself), the numbering of
// a tree's elements (its header's sections, then its cells row by row, as the view's own events
// number them), and the rows' names, roles and selection while the focus moves.
#include "Vardel/components/item_view_accessibility.h"

#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <QListView>
#include <QStandardItemModel>
#include <QTest>
#include <QTreeView>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

namespace vardel {
namespace {

class ActionTree : public QTreeView, public AccessibleItemActions {
public:
    using QTreeView::QTreeView;
};
class ActionList : public QListView, public AccessibleItemActions {
public:
    using QListView::QListView;
};

enum class Shape { tree, twoColumnTree, list };

QString describe(QAccessibleInterface* element) {
    return QString::number(element->role()) + ":" + element->text(QAccessible::Name);
}

// Every element of the window (depth first) whose state says focused.
void collectFocused(QAccessibleInterface* element, QStringList& found, int depth = 0) {
    if (!element || depth > 12) return;
    if (element->state().focused) found << describe(element);
    for (int i = 0; i < element->childCount(); ++i) collectFocused(element->child(i), found, depth + 1);
}

// A window with a search field over a view of a small tree (or, for a list, of its top rows):
// "Library" with "All Files" and "Favourites", "Location" with "Harbour" holding "boats".
class ItemViewAccessibilityTest : public ::testing::TestWithParam<Shape> {
protected:
    void SetUp() override {
        installItemViewAccessibility();
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        field = new QLineEdit(window.get());
        field->setAccessibleName(QStringLiteral("Search"));
        layout->addWidget(field);
        const int columns = GetParam() == Shape::twoColumnTree ? 2 : 1;
        model = new QStandardItemModel(0, columns, window.get());
        model->setHorizontalHeaderLabels(QStringList{QStringLiteral("Name"), QStringLiteral("Count")}.mid(0, columns));
        const auto row = [&](QStandardItem* parent, const QString& name) {
            QList<QStandardItem*> cells{new QStandardItem(name)};
            if (columns == 2) cells << new QStandardItem(name + QStringLiteral(" count"));
            parent->appendRow(cells);
            return cells.front();
        };
        QStandardItem* root = model->invisibleRootItem();
        if (GetParam() == Shape::list) {
            for (const char* name : {"All Files", "Favourites", "Harbour"}) row(root, QString::fromLatin1(name));
            auto* list = new ActionList(window.get());
            view = list;
        } else {
            QStandardItem* library = row(root, QStringLiteral("Library"));
            row(library, QStringLiteral("All Files"));
            row(library, QStringLiteral("Favourites"));
            QStandardItem* harbour = row(row(root, QStringLiteral("Location")), QStringLiteral("Harbour"));
            row(harbour, QStringLiteral("boats"));
            auto* tree = new ActionTree(window.get());
            tree->setHeaderHidden(columns == 1);
            view = tree;
        }
        view->setModel(model);
        view->setAccessibleName(QStringLiteral("Sidebar"));
        if (auto* tree = qobject_cast<QTreeView*>(view)) tree->expandAll();
        layout->addWidget(view);
        window->resize(320, 360);
        window->show();
        QApplication::setActiveWindow(window.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        element = QAccessible::queryAccessibleInterface(view);
        ASSERT_TRUE(element);
    }
    void TearDown() override { window.reset(); }

    QModelIndex find(const QString& name) const {
        const QModelIndexList found =
            model->match(model->index(0, 0), Qt::DisplayRole, name, 1, Qt::MatchExactly | Qt::MatchRecursive);
        return found.isEmpty() ? QModelIndex() : found.front();
    }
    QStringList focused() const {
        QStringList found;
        collectFocused(QAccessible::queryAccessibleInterface(window.get()), found);
        return found;
    }
    QAccessible::Role rowRole() const {
        return GetParam() == Shape::list ? QAccessible::ListItem : QAccessible::TreeItem;
    }
    QString rowElement(const QString& name) const { return QString::number(rowRole()) + ":" + name; }
    // The element of the row of that name, looked for among the view's children.
    QAccessibleInterface* elementNamed(const QString& name) const {
        for (int i = 0; i < element->childCount(); ++i)
            if (QAccessibleInterface* child = element->child(i);
                child && child->role() == rowRole() && child->text(QAccessible::Name) == name)
                return child;
        return nullptr;
    }

    std::unique_ptr<QWidget> window;
    QLineEdit* field = nullptr;
    QStandardItemModel* model = nullptr;
    QAbstractItemView* view = nullptr;
    QAccessibleInterface* element = nullptr;
};

TEST_P(ItemViewAccessibilityTest, OnlyTheElementThatHasTheKeyboardFocusReportsIt) {
    view->setCurrentIndex(find(QStringLiteral("Favourites")));
    const QString fieldElement = QString::number(QAccessible::EditableText) + ":Search";

    field->setFocus();
    ASSERT_TRUE(field->hasFocus());
    EXPECT_EQ(focused(), QStringList{fieldElement}) << "the current row of an unfocused view reports no focus";
    EXPECT_EQ(element->focusChild(), nullptr);

    view->setFocus();
    ASSERT_TRUE(view->hasFocus());
    EXPECT_EQ(focused(), QStringList{rowElement("Favourites")}) << "the current row, and not the view as well";
    EXPECT_FALSE(element->state().focused);
    EXPECT_TRUE(element->state().focusable);
    ASSERT_TRUE(element->focusChild());
    EXPECT_EQ(element->focusChild(), elementNamed(QStringLiteral("Favourites")));

    view->setCurrentIndex(find(QStringLiteral("Harbour")));
    EXPECT_EQ(focused(), QStringList{rowElement("Harbour")});

    field->setFocus();
    EXPECT_EQ(focused(), QStringList{fieldElement});
}

TEST_P(ItemViewAccessibilityTest, AViewWithoutACurrentRowReportsTheFocusItself) {
    view->setFocus();
    ASSERT_TRUE(view->hasFocus());
    // Taking the focus makes the first row current; with no rows there is none.
    model->removeRows(0, model->rowCount());
    view->setCurrentIndex({});
    EXPECT_EQ(focused(), QStringList{describe(element)});
    EXPECT_TRUE(element->state().focused);
    EXPECT_EQ(element->focusChild(), nullptr);
}

TEST_P(ItemViewAccessibilityTest, RowsKeepTheirNamesRolesAndSelectionWhileTheFocusMoves) {
    view->selectionModel()->setCurrentIndex(find(QStringLiteral("Harbour")), QItemSelectionModel::ClearAndSelect);
    for (bool viewFocused : {false, true}) {
        if (viewFocused) view->setFocus();
        else field->setFocus();
        QAccessibleInterface* harbour = elementNamed(QStringLiteral("Harbour"));
        QAccessibleInterface* allFiles = elementNamed(QStringLiteral("All Files"));
        ASSERT_TRUE(harbour) << viewFocused;
        ASSERT_TRUE(allFiles) << viewFocused;
        EXPECT_TRUE(harbour->state().selected) << viewFocused;
        EXPECT_TRUE(harbour->state().selectable) << viewFocused;
        EXPECT_FALSE(allFiles->state().selected) << viewFocused;
        EXPECT_EQ(harbour->state().focused, viewFocused);
        EXPECT_FALSE(allFiles->state().focused) << viewFocused;
        EXPECT_EQ(harbour->parent(), element);
    }
}

// A tree's focus and selection events name cell (row + 1) × columns + column of its shown rows,
// the header's sections coming first whether shown or not: the elements are numbered so.
TEST_P(ItemViewAccessibilityTest, ChildrenAreNumberedAsTheViewsEventsNumberThem) {
    const bool tree = GetParam() != Shape::list;
    const int columns = GetParam() == Shape::twoColumnTree ? 2 : 1;
    const QStringList rows = tree ? QStringList{"Library", "All Files", "Favourites", "Location", "Harbour", "boats"}
                                  : QStringList{"All Files", "Favourites", "Harbour"};
    const int headers = tree ? columns : 0;
    ASSERT_EQ(element->childCount(), headers + static_cast<int>(rows.size()) * columns);
    for (int section = 0; section < headers; ++section) {
        QAccessibleInterface* header = element->child(section);
        ASSERT_TRUE(header) << section;
        EXPECT_EQ(header->role(), QAccessible::ColumnHeader);
        EXPECT_EQ(header->text(QAccessible::Name), section == 0 ? "Name" : "Count");
        EXPECT_EQ(header->state().invisible, columns == 1) << "a hidden header's sections are not shown";
        EXPECT_EQ(element->indexOfChild(header), section);
        EXPECT_EQ(header->parent(), element);
    }
    for (int r = 0; r < rows.size(); ++r)
        for (int column = 0; column < columns; ++column) {
            const int number = headers + r * columns + column;
            QAccessibleInterface* cell = element->child(number);
            ASSERT_TRUE(cell) << number;
            EXPECT_EQ(cell->text(QAccessible::Name), column == 0 ? rows[r] : rows[r] + " count") << number;
            EXPECT_EQ(cell->role(), rowRole());
            EXPECT_EQ(element->indexOfChild(cell), number);
            EXPECT_EQ(cell->parent(), element);
            EXPECT_EQ(element->child(number), cell) << "asked again, the same element";
        }
    EXPECT_EQ(element->child(element->childCount()), nullptr);
    EXPECT_EQ(element->child(-1), nullptr);

    // The focused row is the child of its number.
    const QModelIndex harbour = find(QStringLiteral("Harbour"));
    view->setCurrentIndex(harbour);
    view->setFocus();
    const int harbourNumber = headers + static_cast<int>(rows.indexOf("Harbour")) * columns;
    EXPECT_EQ(element->indexOfChild(element->focusChild()), harbourNumber);
    EXPECT_EQ(element->childAt(view->viewport()->mapToGlobal(view->visualRect(harbour).center()).x(),
                               view->viewport()->mapToGlobal(view->visualRect(harbour).center()).y()),
              element->child(harbourNumber));

    if (!tree) return;
    // A collapsed row's rows are no longer children; the numbers after them close up.
    static_cast<QTreeView*>(view)->collapse(find(QStringLiteral("Library")));
    ASSERT_EQ(element->childCount(), headers + 4 * columns);
    EXPECT_EQ(element->child(headers + 1 * columns)->text(QAccessible::Name), "Location");
    EXPECT_EQ(element->indexOfChild(element->focusChild()), headers + 2 * columns);
}

INSTANTIATE_TEST_SUITE_P(Views, ItemViewAccessibilityTest,
                         ::testing::Values(Shape::tree, Shape::twoColumnTree, Shape::list), [](const auto& info) {
                             switch (info.param) {
                             case Shape::tree: return std::string("Tree");
                             case Shape::twoColumnTree: return std::string("TwoColumnTree");
                             case Shape::list: return std::string("List");
                             }
                             return std::string();
                         });

}  // namespace
}  // namespace vardel
