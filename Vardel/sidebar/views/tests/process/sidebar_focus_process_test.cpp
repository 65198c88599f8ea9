// The real program under Xvfb with a private session bus and a temporary home, read through the
// accessibility bus as a screen reader reads it: a tile clicked, then Tab through the library window
// until the sidebar's tree takes the focus, then the arrows in the tree and Tab out of it. At every
// stop exactly one element of the program says it is focused, and it is the element the bus last
// announced; in the tree that is the current row (by name), not the tree as well. Each step is
// photographed.
#include "Vardel/shell/tests/accessible_tree.h"
#include "Vardel/shell/tests/program_session.h"

#include <QColor>
#include <QImage>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace vardel {
namespace {

namespace fs = std::filesystem;
using test::Child;

class SidebarFocusProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const QString missing = test::ProgramSession::missingTool({"Xvfb", "xdotool", "import", "dbus-daemon"});
            !missing.isEmpty())
            GTEST_SKIP() << missing.toStdString() << " is not installed";
        if (const auto why = test::PrivateBus::unavailable()) GTEST_SKIP() << *why;
        if (const auto why = test::AccessibleTree::unavailable()) GTEST_SKIP() << *why;
        ASSERT_TRUE(QFile::exists(test::vardelProgram())) << test::vardelProgram().toStdString();
        ASSERT_TRUE(session.startDisplay());
        ASSERT_TRUE(test::AccessibleTree::startBus(session));

        folder = session.home.root() / "home" / "Pictures" / "Harbour";
        fs::create_directories(folder / "boats");
        const auto picture = [](const fs::path& path, QColor colour) {
            QImage image(96, 64, QImage::Format_RGB32);
            image.fill(colour);
            return image.save(QString::fromStdString(path.string()));
        };
        ASSERT_TRUE(picture(folder / "harbour-1.png", QColor(40, 90, 160)));
        ASSERT_TRUE(picture(folder / "harbour-2.png", QColor(160, 90, 40)));
        ASSERT_TRUE(picture(folder / "boats" / "boat-1.png", QColor(40, 160, 90)));
    }

    void TearDown() override {
        if (HasFailure() && !log.empty()) {
            std::ifstream in(log);
            std::cerr << "---- " << log << "\n" << in.rdbuf() << "\n";
        }
    }

    void launch(Child& vardel) {
        log = fs::path(test::screenshotDirectory().toStdString()) / "sidebar-focus-process.log";
        vardel.process.setStandardErrorFile(QString::fromStdString(log.string()));
        vardel.start(test::vardelProgram(), {"--report-startup", QString::fromStdString(folder.string())},
                     session.environment);
        ASSERT_TRUE(vardel.waitForLine("vardel: window mainApp-")) << vardel.describe();
        window = session.findWindow("^Harbour");
        ASSERT_FALSE(window.isEmpty());
        pid = vardel.process.processId();
        // The window fills its grid and its sidebar after it shows (later in a sanitizer build).
        QThread::msleep(static_cast<unsigned long>(test::scaledWait(2500)));
        session.xdotool({"windowfocus", "--sync", window}, 20000, true);
    }

    // Every line of keys: one element says it is focused, the one last announced.
    static void expectOneFocus(const std::vector<QStringList>& lines) {
        for (const QStringList& line : lines) {
            ASSERT_GE(line.size(), 2) << line.join(" | ").toStdString();
            const QStringList focused = line.mid(2);
            EXPECT_EQ(focused.size(), 1) << "after " << line[0].toStdString()
                                         << ", focused: " << focused.join(", ").toStdString();
            EXPECT_FALSE(line[1].isEmpty()) << "no focus announced after " << line[0].toStdString();
            if (focused.size() == 1) {
                EXPECT_EQ(focused[0], line[1]) << "after " << line[0].toStdString();
            }
        }
    }

    test::ProgramSession session;
    test::AccessibleTree tree{session};
    fs::path folder;
    fs::path log;
    QString window;
    qint64 pid = 0;
};

TEST_F(SidebarFocusProcessTest, EveryStopIsTheOneFocusedElementAndTheTreesIsItsCurrentRow) {
    Child vardel;
    launch(vardel);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(tree.click(pid, "push button", "harbour-1.png*")) << tree.lines(pid).join("\n").toStdString();
    QThread::msleep(500);
    session.photograph("sidebar-focus-process-tile");

    // Tab from the grid through the toolbar, the inspector and the sidebar's controls to the tree.
    const auto walk = tree.keys(pid, QStringList(40, QStringLiteral("Tab")), QStringLiteral("table cell"));
    ASSERT_TRUE(walk);
    ASSERT_FALSE(walk->empty());
    expectOneFocus(*walk);
    const QStringList& inTree = walk->back();
    ASSERT_TRUE(inTree[1].startsWith("table cell:Harbour"))
        << "the tree's focus is its current row, the project's " << inTree.join(" | ").toStdString();
    EXPECT_GE(walk->size(), 5u) << "the tree came after the other stops";
    session.photograph("sidebar-focus-process-tree");

    // The arrows move the focus from row to row; Tab leaves the tree for the grid.
    const auto arrows = tree.keys(pid, {QStringLiteral("Down"), QStringLiteral("Up"), QStringLiteral("Tab")});
    ASSERT_TRUE(arrows);
    ASSERT_EQ(arrows->size(), 3u);
    expectOneFocus(*arrows);
    EXPECT_EQ((*arrows)[0][1], "table cell:boats, 1 item");
    EXPECT_EQ((*arrows)[1][1], inTree[1]);
    EXPECT_EQ((*arrows)[2][1], "list:Media");
    session.photograph("sidebar-focus-process-grid");

    vardel.signal(SIGTERM);
    EXPECT_EQ(vardel.waitForExit(30000), 0) << vardel.describe();
}

}  // namespace
}  // namespace vardel
