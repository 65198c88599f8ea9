// Item views whose rows carry actions, as assistive tools read them: which one element of the
// window reports the keyboard focus (a field, the current row or cell, the view itself), the
// numbering of a tree's and a table's elements (header sections first, then the cells row by row,
// as the view's own events number them), the rows' names, roles and selection while the focus
// moves, elements that follow their cells when rows go or move, and a table's rows, columns,
// headers and selection as its table interface gives them.
#include "Vardel/components/item_view_accessibility.h"
#include "Vardel/support/testing/accessibility.h"

#include <QAccessible>
#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QListView>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>
#include <QTreeView>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <map>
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
class ActionTable : public QTableView, public AccessibleItemActions {
public:
    using QTableView::QTableView;
};

enum class Shape { tree, twoColumnTree, list, table };

bool isTable(Shape shape) { return shape == Shape::table; }
bool isTree(Shape shape) { return shape == Shape::tree || shape == Shape::twoColumnTree; }
int columnsOf(Shape shape) { return shape == Shape::twoColumnTree || shape == Shape::table ? 2 : 1; }

// The number the view's own focus and selection events give a cell (a table's header row and
// header column being row and column -1): a list's rows in order; a tree's header sections, then
// its cells row by row; a table's corner, its column headers, then row by row its row header and
// its cells, both headers counted whether shown or not.
int numberOf(Shape shape, int row, int column) {
    const int columns = columnsOf(shape);
    if (isTable(shape)) return (row + 1) * (columns + 1) + column + 1;
    if (isTree(shape)) return (row + 1) * columns + column;
    return row;
}

QString describe(QAccessibleInterface* element) { return test::describeElement(element); }

// A window with a search field over a view of a small tree (or, for a list or a table, of its top
// rows): "Library" with "All Files" and "Favourites", "Location" with "Harbour" holding "boats".
// The table shows its column header and hides its row header, selecting whole rows.
class ItemViewAccessibilityTest : public ::testing::TestWithParam<Shape> {
protected:
    void SetUp() override {
        installItemViewAccessibility();
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        field = new QLineEdit(window.get());
        field->setAccessibleName(QStringLiteral("Search"));
        layout->addWidget(field);
        const int columns = columnsOf(GetParam());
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
        } else if (isTable(GetParam())) {
            for (const char* name : {"All Files", "Favourites", "Harbour"}) row(root, QString::fromLatin1(name));
            auto* table = new ActionTable(window.get());
            table->verticalHeader()->hide();
            table->setSelectionBehavior(QAbstractItemView::SelectRows);
            view = table;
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
    QStringList focused() const { return test::focusedElements(*window); }
    QAccessible::Role rowRole() const {
        if (isTable(GetParam())) return QAccessible::Cell;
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

// The view's focus and selection events name a cell by its number (numberOf): the elements are
// numbered so, the headers' sections taking their places whether shown or not.
TEST_P(ItemViewAccessibilityTest, ChildrenAreNumberedAsTheViewsEventsNumberThem) {
    const Shape shape = GetParam();
    const int columns = columnsOf(shape);
    const QStringList rows = isTree(shape)
                                 ? QStringList{"Library", "All Files", "Favourites", "Location", "Harbour", "boats"}
                                 : QStringList{"All Files", "Favourites", "Harbour"};
    struct Expected {
        QAccessible::Role role;
        QString name;
        bool invisible;
    };
    // Every child the view has, by number.
    std::map<int, Expected> expected;
    const QStringList titles{"Name", "Count"};
    if (isTable(shape)) {
        expected[numberOf(shape, -1, -1)] = {QAccessible::Pane, QString(), true};
        for (int r = 0; r < rows.size(); ++r)
            expected[numberOf(shape, r, -1)] = {QAccessible::RowHeader, QString::number(r + 1), true};
    }
    if (isTree(shape) || isTable(shape))
        for (int column = 0; column < columns; ++column)
            expected[numberOf(shape, -1, column)] = {QAccessible::ColumnHeader, titles[column],
                                                     shape == Shape::tree};  // a hidden header's sections are not shown
    for (int r = 0; r < rows.size(); ++r)
        for (int column = 0; column < columns; ++column)
            expected[numberOf(shape, r, column)] = {rowRole(), column == 0 ? rows[r] : rows[r] + " count", false};
    ASSERT_EQ(expected.rbegin()->first + 1, static_cast<int>(expected.size())) << "the numbers leave no gap";

    ASSERT_EQ(element->childCount(), static_cast<int>(expected.size()));
    for (const auto& [number, want] : expected) {
        QAccessibleInterface* child = element->child(number);
        ASSERT_TRUE(child) << number;
        EXPECT_EQ(child->role(), want.role) << number;
        EXPECT_EQ(child->text(QAccessible::Name), want.name) << number;
        EXPECT_EQ(child->state().invisible, want.invisible) << number;
        EXPECT_EQ(element->indexOfChild(child), number);
        EXPECT_EQ(child->parent(), element);
        EXPECT_EQ(element->child(number), child) << "asked again, the same element";
    }
    EXPECT_EQ(element->child(element->childCount()), nullptr);
    EXPECT_EQ(element->child(-1), nullptr);

    // The focused row is the child of its number.
    const QModelIndex harbour = find(QStringLiteral("Harbour"));
    view->setCurrentIndex(harbour);
    view->setFocus();
    const int harbourNumber = numberOf(shape, static_cast<int>(rows.indexOf("Harbour")), 0);
    EXPECT_EQ(element->indexOfChild(element->focusChild()), harbourNumber);
    EXPECT_EQ(element->childAt(view->viewport()->mapToGlobal(view->visualRect(harbour).center()).x(),
                               view->viewport()->mapToGlobal(view->visualRect(harbour).center()).y()),
              element->child(harbourNumber));

    if (isTable(shape)) {
        // With the row header shown, its sections and the corner are shown too.
        static_cast<QTableView*>(view)->verticalHeader()->show();
        EXPECT_FALSE(element->child(numberOf(shape, 1, -1))->state().invisible);
        EXPECT_FALSE(element->child(numberOf(shape, -1, -1))->state().invisible);
        EXPECT_FALSE(element->child(numberOf(shape, 1, -1))->rect().isEmpty());
    }
    if (!isTree(shape)) return;
    // A collapsed row's rows are no longer children; the numbers after them close up.
    static_cast<QTreeView*>(view)->collapse(find(QStringLiteral("Library")));
    ASSERT_EQ(element->childCount(), columns + 4 * columns);
    EXPECT_EQ(element->child(numberOf(shape, 1, 0))->text(QAccessible::Name), "Location");
    EXPECT_EQ(element->indexOfChild(element->focusChild()), numberOf(shape, 2, 0));
}

// An element stays with its cell while rows before it go and the rows are sorted; a row that went
// has no element among the children.
TEST_P(ItemViewAccessibilityTest, ElementsFollowTheirCellsWhenRowsGoOrMove) {
    QAccessibleInterface* harbour = elementNamed(QStringLiteral("Harbour"));
    QAccessibleInterface* favourites = elementNamed(QStringLiteral("Favourites"));
    ASSERT_TRUE(harbour);
    ASSERT_TRUE(favourites);
    const QModelIndex first = find(QStringLiteral("All Files"));
    ASSERT_TRUE(model->removeRow(first.row(), first.parent()));
    EXPECT_EQ(elementNamed(QStringLiteral("All Files")), nullptr);
    EXPECT_EQ(elementNamed(QStringLiteral("Harbour")), harbour);
    EXPECT_EQ(elementNamed(QStringLiteral("Favourites")), favourites);
    ASSERT_TRUE(harbour->isValid());
    EXPECT_EQ(element->child(element->indexOfChild(harbour)), harbour);
    EXPECT_EQ(harbour->text(QAccessible::Name), "Harbour");

    model->sort(0, Qt::DescendingOrder);
    EXPECT_EQ(elementNamed(QStringLiteral("Harbour")), harbour);
    EXPECT_EQ(elementNamed(QStringLiteral("Favourites")), favourites);
    const int harbourNumber = element->indexOfChild(harbour);
    const int favouritesNumber = element->indexOfChild(favourites);
    EXPECT_EQ(element->child(harbourNumber), harbour);
    EXPECT_EQ(element->child(favouritesNumber), favourites);
    if (!isTree(GetParam())) {
        EXPECT_LT(harbourNumber, favouritesNumber) << "sorted Z to A";
    }

    view->setCurrentIndex(find(QStringLiteral("Harbour")));
    view->setFocus();
    EXPECT_EQ(element->focusChild(), harbour);
    model->clear();
    EXPECT_EQ(element->childCount(), isTable(GetParam()) ? 1 : 0) << "a table keeps its corner";
    EXPECT_EQ(element->focusChild(), nullptr);
}

// A table gives its rows, columns, headers and selection through the table interface, and each
// cell its place and headers; a list or a tree claims no table interface.
TEST_P(ItemViewAccessibilityTest, ATableGivesItsCellsByRowAndColumn) {
    QAccessibleTableInterface* table = element->tableInterface();
    if (!isTable(GetParam())) {
        EXPECT_EQ(table, nullptr);
        ASSERT_TRUE(elementNamed(QStringLiteral("Harbour")));
        EXPECT_EQ(elementNamed(QStringLiteral("Harbour"))->tableCellInterface(), nullptr);
        return;
    }
    ASSERT_TRUE(table);
    EXPECT_EQ(table->rowCount(), 3);
    EXPECT_EQ(table->columnCount(), 2);
    EXPECT_EQ(table->columnDescription(0), "Name");
    EXPECT_EQ(table->columnDescription(1), "Count");
    EXPECT_EQ(table->rowDescription(2), "3");
    EXPECT_EQ(table->cellAt(3, 0), nullptr);
    EXPECT_EQ(table->cellAt(0, 2), nullptr);
    EXPECT_EQ(table->cellAt(-1, 0), nullptr);

    QAccessibleInterface* harbourCount = table->cellAt(2, 1);
    ASSERT_TRUE(harbourCount);
    EXPECT_EQ(harbourCount->text(QAccessible::Name), "Harbour count");
    EXPECT_EQ(element->indexOfChild(harbourCount), numberOf(GetParam(), 2, 1));
    QAccessibleTableCellInterface* cell = harbourCount->tableCellInterface();
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->rowIndex(), 2);
    EXPECT_EQ(cell->columnIndex(), 1);
    EXPECT_EQ(cell->rowExtent(), 1);
    EXPECT_EQ(cell->columnExtent(), 1);
    EXPECT_EQ(cell->table(), element);
    const QList<QAccessibleInterface*> headers = cell->columnHeaderCells();
    ASSERT_EQ(headers.size(), 1);
    EXPECT_EQ(headers.front(), element->child(numberOf(GetParam(), -1, 1)));
    EXPECT_EQ(headers.front()->text(QAccessible::Name), "Count");
    EXPECT_TRUE(cell->rowHeaderCells().isEmpty()) << "the row header is hidden";

    // Rows are selected whole; columns cannot be.
    EXPECT_TRUE(table->selectRow(1));
    EXPECT_TRUE(table->isRowSelected(1));
    EXPECT_FALSE(table->isRowSelected(2));
    EXPECT_EQ(table->selectedRows(), QList<int>{1});
    EXPECT_EQ(table->selectedRowCount(), 1);
    EXPECT_EQ(table->selectedCellCount(), 2);
    const QList<QAccessibleInterface*> selected = table->selectedCells();
    EXPECT_TRUE(selected.contains(table->cellAt(1, 0)) && selected.contains(table->cellAt(1, 1)));
    EXPECT_TRUE(table->cellAt(1, 1)->state().selected);
    EXPECT_TRUE(table->cellAt(1, 1)->tableCellInterface()->isSelected());
    EXPECT_FALSE(cell->isSelected());
    EXPECT_FALSE(table->selectColumn(0));
    EXPECT_EQ(table->selectedColumnCount(), 0);
    EXPECT_TRUE(table->unselectRow(1));
    EXPECT_EQ(table->selectedRowCount(), 0);
    EXPECT_FALSE(table->cellAt(1, 1)->state().selected);

    // A cell's toggle makes its row the selection and the cell current.
    ASSERT_TRUE(table->selectRow(1));
    QAccessibleActionInterface* actions = harbourCount->actionInterface();
    ASSERT_TRUE(actions);
    ASSERT_FALSE(actions->actionNames().isEmpty());
    EXPECT_EQ(actions->actionNames().front(), QAccessibleActionInterface::toggleAction());
    actions->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_EQ(table->selectedRows(), QList<int>{2});
    EXPECT_EQ(view->currentIndex(), model->index(2, 1));
}

INSTANTIATE_TEST_SUITE_P(Views, ItemViewAccessibilityTest,
                         ::testing::Values(Shape::tree, Shape::twoColumnTree, Shape::list, Shape::table),
                         [](const auto& info) {
                             switch (info.param) {
                             case Shape::tree: return std::string("Tree");
                             case Shape::twoColumnTree: return std::string("TwoColumnTree");
                             case Shape::list: return std::string("List");
                             case Shape::table: return std::string("Table");
                             }
                             return std::string();
                         });

}  // namespace
}  // namespace vardel
