// The whole project window with the program's own sidebar, browser, viewer and inspector, in a
// real main window (offscreen): Tab goes through every stop of the window once, in reading order
// (toolbar, sidebar, content, inspector), each stop named and marked while it has the focus, and
// Shift+Tab goes back the same way. Each stop is photographed in both looks.
#include "Vardel/window/views/tests/views_fixture.h"

#include "Vardel/browser/views/library_browser_view.h"
#include "Vardel/browser/views/media_filmstrip_view.h"
#include "Vardel/browser/views/media_tile_grid.h"
#include "Vardel/components/appearance.h"
#include "Vardel/filters/views/project_inspector_view.h"
#include "Vardel/support/testing/screenshots.h"
#include "Vardel/sidebar/views/sidebar_view.h"
#include "Vardel/sidebar/sidebar_view_model.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/viewer/views/viewer_host_view.h"
#include "Vardel/window/selection_model.h"
#include "Vardel/window/views/project_toolbar.h"
#include "Vardel/window/views/project_window_view.h"

#include <QAccessible>
#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QMainWindow>
#include <QPainter>
#include <QTest>
#include <QToolButton>
#include <QUndoStack>

namespace vardel::test {
namespace {

// The parts the program gives every project window.
ProjectWindowParts programParts() {
    ProjectWindowParts parts;
    parts.sidebar = [](ProjectWindowPartContext& c) -> QWidget* {
        auto* sidebar = new SidebarView(c.state, c.container, c.parent);
        sidebar->sidebar().setUndoStack(c.undoStack);
        return sidebar;
    };
    parts.grid = [](ProjectWindowPartContext& c) -> QWidget* {
        auto* browser = new LibraryBrowserView(c.state, c.container, c.parent);
        browser->setUndoStack(c.undoStack);
        return browser;
    };
    parts.filmstrip = [](ProjectWindowPartContext& c) -> QWidget* {
        auto* filmstrip = new MediaFilmstripView(c.state, c.container, c.parent);
        filmstrip->setUndoStack(c.undoStack);
        return filmstrip;
    };
    parts.viewer = [](ProjectWindowPartContext& c) -> QWidget* {
        return new ViewerHostView(c.state, c.container, c.undoStack, c.parent);
    };
    parts.inspector = [](ProjectWindowPartContext& c) -> QWidget* {
        return new ProjectInspectorView(c.state, c.container, c.dialogs, c.undoStack, c.parent);
    };
    return parts;
}

QString describe(QWidget* w) {
    QString text = QString::fromLatin1(w->metaObject()->className());
    if (!w->objectName().isEmpty()) text += QStringLiteral(" #") + w->objectName();
    if (QAccessibleInterface* element = QAccessible::queryAccessibleInterface(w))
        text += QStringLiteral(" \"") + element->text(QAccessible::Name) + QStringLiteral("\"");
    return text;
}

class ProjectWindowFocusTest : public ViewsFixture {
public:
    ~ProjectWindowFocusTest() override {
        mainWindow.reset();
        applyAppearance(Appearance::light);
    }

    void picture(const std::string& name, QColor colour) {
        const auto path = folderOf(project) / name;
        std::filesystem::create_directories(path.parent_path());
        QImage image(320, 240, QImage::Format_RGB32);
        image.fill(colour);
        ASSERT_TRUE(image.save(QString::fromStdString(path.string()), "PNG"));
        auto media = newMedia(project, name);
        media->setWidth(320);
        media->setHeight(240);
        media->setPrompt(std::string("a harbour at dawn, ") + name);
        media->setFileSize(static_cast<std::int64_t>(std::filesystem::file_size(path)));
        WindowFixture::view().save();
        records.push_back(media);
    }

    void makeWindowView() {
        window = makeWindow(project->id());
        ProjectViewModel::Dependencies deps{*refresh, projects(), [](const QUuid&) {}, [](const AlertText&) {},
                                            root() / "home"};
        mainWindow = std::make_unique<QMainWindow>();
        ProjectWindowViewSetup setup{*window, *container, &undo, deps, programParts(), &dialogs,
                                     [](QWidget*, std::function<void(std::optional<std::filesystem::path>)> done) {
                                         done(std::nullopt);
                                     },
                                     [] {}};
        auto* v = new ProjectWindowView(std::move(setup), mainWindow.get());
        mainWindow->setCentralWidget(v);
        mainWindow->addToolBar(v->toolbar());
        mainWindow->resize(1280, 760);
        mainWindow->show();
        view = v;
        view->appear();
        ASSERT_TRUE(pumpUntil([&] { return view->model().folderStatus() != ProjectRefreshCoordinator::FolderStatus::unknown; }));
        scans.finish(0, result(0));
        ASSERT_TRUE(pumpUntil([&] {
            clock->advance(std::chrono::milliseconds(500));
            return view->shownContent() == ContentKind::library;
        }, 5000));
        mainWindow->activateWindow();
        QApplication::setActiveWindow(mainWindow.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(mainWindow.get()));
    }

    // 0 toolbar, 1 sidebar, 2 content, 3 inspector; -1 elsewhere.
    int regionOf(QWidget* w) const {
        if (view->toolbar()->isAncestorOf(w)) return 0;
        if (view->sidebar()->isAncestorOf(w)) return 1;
        if (view->inspector()->isAncestorOf(w)) return 3;
        if (view->isAncestorOf(w)) return 2;
        return -1;
    }

    // Presses key (Tab or Shift+Tab) from start until the focus comes back to it; every focus on the way.
    std::vector<QWidget*> walk(QWidget* start, bool forward, const QString& shots = {}) {
        std::vector<QWidget*> visited{start};
        // Into start by the keyboard, as a user comes to it: a step away and back.
        start->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(start, Qt::Key_Tab);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
        pumpFor(20);
        EXPECT_EQ(QApplication::focusWidget(), start);
        for (int i = 0; i < 200; ++i) {
            QWidget* focus = QApplication::focusWidget();
            if (!shots.isEmpty()) saveScreenshot(*mainWindow, shots + QStringLiteral("-%1").arg(i, 2, 10, QLatin1Char('0')));
            const QImage marked = focus ? focus->grab().toImage() : QImage();
            if (forward) QTest::keyClick(focus, Qt::Key_Tab);
            else QTest::keyClick(focus, Qt::Key_Backtab, Qt::ShiftModifier);
            pumpFor(20);
            // A stop looks different while it has the focus.
            if (focus && QApplication::focusWidget() != focus && focus->grab().toImage() == marked)
                unmarked.insert(describe(focus));
            QWidget* now = QApplication::focusWidget();
            if (!now || now == start) break;
            visited.push_back(now);
        }
        return visited;
    }

    QUndoStack undo;
    RecordingDialogs dialogs;
    std::unique_ptr<QMainWindow> mainWindow;
    ProjectWindowView* view = nullptr;
    std::vector<std::shared_ptr<MediaEntity>> records;
    std::set<QString> unmarked;
};

TEST_F(ProjectWindowFocusTest, TabWalksEveryStopOnceInReadingOrderAndShiftTabWalksBack) {
    picture("harbour-1.png", QColor(60, 110, 180));
    picture("harbour-2.png", QColor(200, 120, 60));
    picture("boats/harbour-3.png", QColor(70, 160, 90));
    makeWindowView();
    if (!window->isSidePanelShown()) window->toggleSidePanel();
    window->selectMedia({records[0]->id()});
    pumpFor(300);
    ASSERT_TRUE(view->inspector()->isVisible());

    const std::vector<QWidget*> stops = view->tabStops();
    ASSERT_GT(stops.size(), 8u);
    // Start in the content (the grid).
    QWidget* start = nullptr;
    for (QWidget* w : stops)
        if (!start && regionOf(w) == 2) start = w;
    ASSERT_TRUE(start);

    const std::vector<QWidget*> forward = walk(start, true);
    ASSERT_EQ(QApplication::focusWidget(), start) << "Tab never came back to where it started";
    QStringList order;
    for (QWidget* w : forward) order.push_back(describe(w));
    SCOPED_TRACE(order.join(QStringLiteral("\n")).toStdString());

    // Every stop once, and nothing but stops.
    EXPECT_EQ(std::set<QWidget*>(forward.begin(), forward.end()).size(), forward.size());
    EXPECT_EQ(std::set<QWidget*>(forward.begin(), forward.end()), std::set<QWidget*>(stops.begin(), stops.end()));
    // Reading order: from the first toolbar stop on, the regions never go back.
    auto first = std::find_if(forward.begin(), forward.end(), [&](QWidget* w) { return regionOf(w) == 0; });
    ASSERT_NE(first, forward.end()) << "no toolbar button is reached";
    std::vector<QWidget*> read(first, forward.end());
    read.insert(read.end(), forward.begin(), first);
    int region = 0;
    for (QWidget* w : read) {
        EXPECT_GE(regionOf(w), region) << describe(w).toStdString();
        region = std::max(region, regionOf(w));
    }
    EXPECT_EQ(region, 3) << "the inspector is never reached";
    // Every button the toolbar shows and enables is a stop.
    for (QAction* action : view->toolbar()->actions()) {
        auto* button = qobject_cast<QToolButton*>(view->toolbar()->widgetForAction(action));
        if (!button || !button->isVisible() || !button->isEnabled()) continue;
        EXPECT_NE(std::find(forward.begin(), forward.end(), button), forward.end())
            << "toolbar button " << describe(button).toStdString() << " is never reached";
    }
    // Each stop is named for assistive tools and marked while focused.
    for (QWidget* w : forward) {
        QAccessibleInterface* element = QAccessible::queryAccessibleInterface(w);
        ASSERT_TRUE(element);
        EXPECT_FALSE(element->text(QAccessible::Name).trimmed().isEmpty()) << "unnamed stop " << describe(w).toStdString();
    }
    EXPECT_TRUE(unmarked.empty()) << "stops without a visible focus: "
                                  << QStringList(unmarked.begin(), unmarked.end()).join(", ").toStdString();

    // Shift+Tab: the same stops the other way round.
    const std::vector<QWidget*> backward = walk(start, false);
    std::vector<QWidget*> expected{start};
    expected.insert(expected.end(), forward.rbegin(), forward.rend() - 1);
    EXPECT_EQ(backward, expected);

    // The whole walk in both looks, for people to look at.
    for (Appearance look : {Appearance::light, Appearance::dark}) {
        applyAppearance(look);
        mainWindow->setPalette(QApplication::palette());
        pumpFor(250);
        walk(start, true, QStringLiteral("focus-walk-") + QString::fromLatin1(rawValue(look).data()));
    }
}

// Down or Return in the search field goes on to the results, the first of them selected, as in a
// file manager; typing goes on in the field until then.
TEST_F(ProjectWindowFocusTest, DownOrReturnInTheSearchFieldMovesToTheResultsWithTheFirstSelected) {
    picture("harbour-1.png", QColor(60, 110, 180));
    picture("harbour-2.png", QColor(200, 120, 60));
    picture("meadow-2.png", QColor(70, 160, 90));
    makeWindowView();
    auto* field = view->sidebar()->findChild<QLineEdit*>(QStringLiteral("sidebarSearch"));
    ASSERT_TRUE(field);
    struct Case {
        Qt::Key key;
        QString text;
        std::string expected;  // the file of the one result
    };
    const Case cases[] = {{Qt::Key_Down, "harbour-2", "harbour-2.png"}, {Qt::Key_Return, "meadow", "meadow-2.png"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        field->setFocus(Qt::ShortcutFocusReason);
        field->selectAll();
        QTest::keyClicks(field, c.text);
        EXPECT_EQ(QApplication::focusWidget(), field) << "typing stays in the field";
        QTest::keyClick(field, c.key);
        // At once, without the pause after typing: the window searches what was typed.
        EXPECT_EQ(window->searchText(), c.text.toStdString());
        // The focus moves at once; the selection follows when the new results are shown (until
        // then the last search's result may still be selected), so wait for the result itself.
        const auto selectedFile = [&] {
            const auto& ids = window->selection().selectedMediaIDs();
            if (ids.size() != 1) return std::string();
            for (const auto& media : records)
                if (media->id() == *ids.begin()) return media->relativePath();
            return std::string();
        };
        const bool arrived = pumpUntil(
            [&] {
                clock->advance(std::chrono::milliseconds(50));
                return qobject_cast<MediaTileGrid*>(QApplication::focusWidget()) && selectedFile() == c.expected;
            },
            5000);
        ASSERT_TRUE(arrived) << "focus: "
                             << (QApplication::focusWidget() ? describe(QApplication::focusWidget()).toStdString()
                                                             : "none")
                             << ", selected: " << selectedFile();
        const QUuid selected = *window->selection().selectedMediaIDs().begin();
        ASSERT_FALSE(window->selection().displayOrder().empty());
        EXPECT_EQ(selected, window->selection().displayOrder().front());
        EXPECT_EQ(field->text(), c.text) << "the search stays";
    }
    for (Appearance look : {Appearance::light, Appearance::dark}) {
        applyAppearance(look);
        mainWindow->setPalette(QApplication::palette());
        pumpFor(250);
        saveScreenshot(*mainWindow, QStringLiteral("search-to-results-") + QString::fromLatin1(rawValue(look).data()));
    }
}

}  // namespace
}  // namespace vardel::test
