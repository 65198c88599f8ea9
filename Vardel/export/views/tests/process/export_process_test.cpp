// The real program under Xvfb with a private session bus and a temporary home: three generated
// images selected in the grid, Export… from the keyboard, the sheet confirmed with a recipe of JPEG
// at a long edge of 1024 with metadata stripped, a new folder typed into the folder chooser; the
// copies are there at their sizes and carry no generation text; and a 16-bit PNG exported with the
// sheet's defaults keeps every sample. Each step is photographed.
#include "Vardel/export/export_recipe.h"
#include "Vardel/export/tests/export_test_files.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/shell/tests/program_session.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

namespace vardel {
namespace {

namespace fs = std::filesystem;
using test::Child;

// Starts the program on the folder, selects every item, confirms the export sheet with Return and
// types out into the folder chooser; each step is photographed under its prefix.
void exportEverything(test::ProgramSession& session, Child& vardel, const fs::path& folder, const QString& windowName,
                      int count, const fs::path& out, const QString& prefix) {
    vardel.start(test::vardelProgram(), {"--report-startup", QString::fromStdString(folder.string())}, session.environment);
    ASSERT_TRUE(vardel.waitForLine("vardel: window mainApp-")) << vardel.describe();
    const QString window = session.findWindow(windowName);
    ASSERT_FALSE(window.isEmpty());
    // The window fills its grid after it shows (several times later in a sanitizer build).
    QThread::msleep(static_cast<unsigned long>(test::scaledWait(2500)));
    session.xdotool({"windowfocus", "--sync", window}, 20000, true);
    session.xdotool({"mousemove", "--window", window, "330", "170", "click", "1"}, 20000, true);
    session.xdotool({"key", "--clearmodifiers", "ctrl+a"}, 20000, true);
    QThread::msleep(400);
    session.photograph(prefix + "-selection");

    session.xdotool({"key", "--clearmodifiers", "ctrl+shift+e"}, 20000, true);
    const QString sheet = session.findWindow("^Export$", 20000);
    ASSERT_FALSE(sheet.isEmpty()) << "no export sheet";
    QThread::msleep(static_cast<unsigned long>(test::scaledWait(1500)));
    session.photograph(prefix + "-sheet");
    // The sheet takes the key only once it has the focus, which on a loaded machine can come later
    // than its window.
    session.xdotool({"windowfocus", "--sync", sheet}, 20000, true);
    session.xdotool({"key", "--clearmodifiers", "Return"}, 20000, true);

    const QString title = count == 1 ? QStringLiteral("^Choose a folder for the copy")
                                     : QStringLiteral("^Choose a folder for the %1 copies").arg(count);
    const QString chooser = session.findWindow(title, 20000);
    ASSERT_FALSE(chooser.isEmpty()) << "no folder chooser";
    QThread::msleep(static_cast<unsigned long>(test::scaledWait(800)));
    session.xdotool({"windowfocus", "--sync", chooser}, 20000, true);
    session.xdotool({"key", "--clearmodifiers", "ctrl+a"}, 20000, true);
    session.xdotool({"type", "--delay", "20", QString::fromStdString(out.string())}, 20000, true);
    QThread::msleep(300);
    session.photograph(prefix + "-chooser");
    session.xdotool({"key", "--clearmodifiers", "Return"}, 20000, true);
}

// The files in folder whose extension is extension, sorted.
std::vector<fs::path> filesIn(const fs::path& folder, const char* extension) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().extension() == extension) found.push_back(e.path());
    std::sort(found.begin(), found.end());
    return found;
}

// A virtual display and a private session bus for the program, in a temporary home.
class ExportProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const QString missing = test::ProgramSession::missingTool({"Xvfb", "xdotool", "import", "dbus-daemon"});
            !missing.isEmpty())
            GTEST_SKIP() << missing.toStdString() << " is not installed";
        if (const auto why = test::PrivateBus::unavailable()) GTEST_SKIP() << *why;
        ASSERT_TRUE(QFile::exists(test::vardelProgram())) << test::vardelProgram().toStdString();
        ASSERT_TRUE(session.startDisplay());
        ASSERT_TRUE(session.startBus());
    }
    test::ProgramSession session;
};

TEST_F(ExportProcessTest, ThreeImagesExportedAsJpegAtALongEdgeOf1024WithoutTheirGenerationText) {

    const fs::path folder = session.home.root() / "work" / "Renders";
    fs::create_directories(folder);
    const QByteArray parameters = "a lighthouse at dusk\nSteps: 20, Sampler: Euler a, Seed: 42";
    const std::pair<int, int> sizes[] = {{2000, 1500}, {1200, 1600}, {3000, 1000}};
    for (int i = 0; i < 3; ++i) {
        const QByteArray png = test::withChunks(test::save(test::halves(sizes[i].first, sizes[i].second), ".png"),
                                                test::textChunk("parameters", parameters));
        test::writeAll(folder / ("render-" + std::to_string(i) + ".png"), png);
    }
    const fs::path out = session.home.root() / "work" / "For Client";
    fs::create_directories(out);

    // The recipe as the sheet last saved it.
    {
        AppSettings settings(fs::path(session.home.path("config").toStdString()) / "Vardel" / "Vardel.json");
        ExportRecipe recipe;
        recipe.format = ExportFormat::jpeg;
        recipe.size = ExportSize::longestEdge(1024);
        recipe.metadata = ExportMetadata::strip;
        settings.setValue(exportRecipeKey, *recipe.toJson());
        ASSERT_TRUE(settings.sync());
    }

    Child vardel;
    exportEverything(session, vardel, folder, "^Renders", 3, out, "export-xvfb");
    if (testing::Test::HasFatalFailure()) return;

    QElapsedTimer timer;
    timer.start();
    auto copies = [&] { return filesIn(out, ".jpg"); };
    while (copies().size() < 3 && timer.elapsed() < test::scaledWait(30000)) QThread::msleep(100);
    QThread::msleep(800);
    session.photograph("export-xvfb-done");
    const auto files = copies();
    ASSERT_EQ(files.size(), 3u);
    const std::pair<int, int> expected[] = {{1024, 768}, {768, 1024}, {1024, 341}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(files[i].filename(), "render-" + std::to_string(i) + ".jpg");
        const QByteArray bytes = test::readAll(files[i]);
        const vips::VImage image = test::load(bytes);
        EXPECT_EQ(image.width(), expected[i].first) << files[i];
        EXPECT_EQ(image.height(), expected[i].second) << files[i];
        EXPECT_FALSE(bytes.contains("lighthouse")) << files[i];
        EXPECT_FALSE(bytes.contains("Steps: 20")) << files[i];
        EXPECT_TRUE(test::exiv2Read(bytes).exif.empty()) << files[i];
    }
    // Nothing else in the folder: no temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 3);

    vardel.signal(SIGTERM);
    EXPECT_EQ(vardel.waitForExit(30000), 0) << vardel.describe();
}


// The sheet's defaults (format and size "Original") on a 16-bit PNG: the copy is a 16-bit PNG
// with every sample of the source.
TEST_F(ExportProcessTest, ASixteenBitPngExportedWithTheDefaultsKeepsEverySample) {

    const fs::path folder = session.home.root() / "work" / "Deep";
    fs::create_directories(folder);
    using vips::VImage;
    // Samples that use all 16 bits: no two neighbours share their low byte.
    const VImage x = VImage::xyz(97, 61).extract_band(0), y = VImage::xyz(97, 61).extract_band(1);
    const VImage source = (x * 673 + y * 4099)
                              .bandjoin(x * 131 + y * 257 + 11)
                              .bandjoin(x * 977 + y * 31 + 4000)
                              .remainder_const({65536})
                              .cast(VIPS_FORMAT_USHORT)
                              .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16))
                              .copy_memory();
    test::writeAll(folder / "deep.png", test::save(source, ".png"));
    ASSERT_EQ(test::load(test::readAll(folder / "deep.png")).format(), VIPS_FORMAT_USHORT);
    const fs::path out = session.home.root() / "work" / "Copies";
    fs::create_directories(out);

    Child vardel;
    exportEverything(session, vardel, folder, "^Deep", 1, out, "export-xvfb-16-bit");
    if (testing::Test::HasFatalFailure()) return;
    QElapsedTimer timer;
    timer.start();
    while (filesIn(out, ".png").empty() && timer.elapsed() < test::scaledWait(30000)) QThread::msleep(100);
    QThread::msleep(500);
    session.photograph("export-xvfb-16-bit-done");
    const auto files = filesIn(out, ".png");
    ASSERT_EQ(files.size(), 1u);
    const VImage copy = test::load(test::readAll(files[0]));
    ASSERT_EQ(copy.format(), VIPS_FORMAT_USHORT);
    ASSERT_EQ(copy.bands(), 3);
    ASSERT_EQ(copy.width(), 97);
    ASSERT_EQ(copy.height(), 61);
    EXPECT_EQ((copy.cast(VIPS_FORMAT_INT) - source.cast(VIPS_FORMAT_INT)).abs().max(), 0) << "every sample equal";

    vardel.signal(SIGTERM);
    EXPECT_EQ(vardel.waitForExit(30000), 0) << vardel.describe();
}

}  // namespace
}  // namespace vardel
