// The real program under Xvfb with a fresh home, against the loopback stand-in for the model hub
// (HF_ENDPOINT pointing at it). A development pin table names an upscaler of lumagen's tiny SeedVR2
// architecture whose files live in two repositories, as the real one's do: the weights and a small
// file the hub keeps in git in the conversion's repository, the embedding in the release's. What
// the program shows is read through the accessibility bus, and every step is photographed.
//
// An upscale asked for while the upscaler cannot be fetched (a connection the hub drops, then a
// refusal) fails with the cause on the sheet and in the job, as the Generate section shows it: the
// file, the repository, the host and what to do next. An upscaler installed with its file kept in
// git still counts as installed after a relaunch: the sheet offers "Upscale", and the upscale runs
// without a request to the hub.
#include "Vardel/modelstore/tests/hub_test_server.h"
#include "Vardel/shell/tests/accessible_tree.h"
#include "Vardel/shell/tests/program_session.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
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

constexpr const char* conversion = "numz/SeedVR2_comfyUI";
constexpr const char* conversionCommit = "c0ffee0123456789abcdef0123456789abcdef01";
constexpr const char* release = "ByteDance-Seed/SeedVR2-3B";
constexpr const char* releaseCommit = "5eed0123456789abcdef0123456789abcdef0123";

std::string readAll(const fs::path& path) {
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll().toStdString();
}

// Runs a helper program of the build to its end; its standard error when it failed, else empty.
QString runTool(const QString& program, const QStringList& arguments) {
    QProcess tool;
    tool.start(program, arguments);
    if (!tool.waitForFinished(static_cast<int>(test::scaledWait(120000)))) {
        tool.kill();
        tool.waitForFinished(2000);
        return program + " did not finish";
    }
    if (tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0)
        return program + ": " + QString::fromUtf8(tool.readAllStandardError());
    return {};
}

class UpscaleProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
#if !defined(VARDEL_UPSCALE_TINY_MODEL)
        GTEST_SKIP() << "built without the worker: no tiny upscaler to install";
#else
        if (const QString missing = test::ProgramSession::missingTool({"Xvfb", "xdotool", "import", "dbus-daemon"});
            !missing.isEmpty())
            GTEST_SKIP() << missing.toStdString() << " is not installed";
        if (const auto why = test::PrivateBus::unavailable()) GTEST_SKIP() << *why;
        if (const auto why = test::AccessibleTree::unavailable()) GTEST_SKIP() << *why;
        ASSERT_TRUE(QFile::exists(test::vardelProgram())) << test::vardelProgram().toStdString();
        ASSERT_TRUE(hub.running()) << hub.problem();
        ASSERT_TRUE(session.startDisplay());
        ASSERT_TRUE(test::AccessibleTree::startBus(session));

        // The upscaler's files on the hub: the tiny weights and a file kept in git in the
        // conversion's repository, the embedding in the release's.
        const fs::path tools = session.home.root() / "tools";
        fs::create_directories(tools);
        const QString weights = QString::fromStdString((tools / "upscaler").string());
        const QString embedding = QString::fromStdString((tools / "pos_emb.pt").string());
        ASSERT_EQ(runTool(VARDEL_UPSCALE_TINY_MODEL, {weights}), QString());
        ASSERT_EQ(runTool(VARDEL_UPSCALE_RELEASE_EMBEDDING, {embedding, "float32"}), QString());
        hub.addCommit(conversion, conversionCommit,
                      {{"ema_vae_fp16.safetensors", readAll(tools / "upscaler" / "ema_vae_fp16.safetensors")},
                       {"seedvr2_ema_3b_fp16.safetensors", readAll(tools / "upscaler" / "seedvr2_ema_3b_fp16.safetensors")},
                       {"config.json", "{\"tiny\": true}\n"}});
        hub.addCommit(release, releaseCommit, {{"pos_emb.pt", readAll(tools / "pos_emb.pt")}});
        hub.setMain(conversion, conversionCommit);
        hub.setMain(release, releaseCommit);

        // A development build's pin table: every size and digest comes from the hub's listing.
        const fs::path pins = session.home.root() / "upscaler-pins.json";
        std::ofstream(pins) << R"({"repository": ")" << conversion << R"(", "revision": "", "releaseRepository": ")"
                            << release << R"(", "releaseRevision": "", "files": [)"
                            << R"({"path": "ema_vae_fp16.safetensors", "size": 0, "sha256": ""},)"
                            << R"({"path": "seedvr2_ema_3b_fp16.safetensors", "size": 0, "sha256": ""},)"
                            << R"({"path": "config.json", "size": 0, "sha256": ""},)"
                            << R"({"path": "pos_emb.pt", "size": 0, "sha256": ""}]})";

        folder = session.home.root() / "home" / "Pictures" / "Sketches";
        fs::create_directories(folder);
        QImage picture(96, 64, QImage::Format_RGB32);
        picture.fill(QColor(40, 90, 160));
        QPainter painter(&picture);
        painter.fillRect(20, 12, 40, 30, QColor(230, 180, 60));
        painter.end();
        ASSERT_TRUE(picture.save(QString::fromStdString((folder / "sketch.png").string())));

        auto& e = session.environment;
        e.insert("HF_ENDPOINT", QString::fromStdString(hub.address()));
        e.insert("SSL_CERT_FILE", QString::fromStdString(hub.certificate().string()));
        e.insert("VARDEL_UPSCALER_PINS", QString::fromStdString(pins.string()));
        e.insert("VARDEL_WORKER_SEEDVR2_ARCHITECTURE", "tiny");
        e.insert("VARDEL_WORKER_THREADS", "2");
#endif
    }

    void TearDown() override {
        if (HasFailure())
            for (const auto& log : logs) std::cerr << "---- " << log << "\n" << readAll(log) << "\n";
    }

    // The look the program starts in ("light" or "dark"), as Settings keeps it.
    void useTheme(const char* theme) {
        const fs::path settings = session.home.root() / "config" / "Vardel" / "Vardel.json";
        fs::create_directories(settings.parent_path());
        std::ofstream(settings) << R"({"appearance.theme": ")" << theme << R"("})";
    }

    // Starts the program on the folder, its log (standard error) in a file of the screenshot folder.
    void launch(Child& vardel) {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        const fs::path log = fs::path(test::screenshotDirectory().toStdString()) /
                             (name + "-" + std::to_string(logs.size() + 1) + ".log");
        logs.push_back(log);
        vardel.process.setStandardErrorFile(QString::fromStdString(log.string()));
        vardel.start(test::vardelProgram(), {"--report-startup", QString::fromStdString(folder.string())},
                     session.environment);
        ASSERT_TRUE(vardel.waitForLine("vardel: window mainApp-")) << vardel.describe();
        window = session.findWindow("^Sketches");
        ASSERT_FALSE(window.isEmpty());
        pid = vardel.process.processId();
        // The window fills its grid after it shows (several times later in a sanitizer build).
        QThread::msleep(static_cast<unsigned long>(test::scaledWait(2500)));
    }

    // The Library section, the picture chosen, File ▸ Upscale…: the sheet.
    void openUpscaleSheet(const QString& shot) {
        ASSERT_TRUE(tree.click(pid, "check box", "Library")) << dump();
        QThread::msleep(500);
        ASSERT_TRUE(tree.click(pid, "push button", "sketch.png*")) << dump();
        QThread::msleep(400);
        ASSERT_TRUE(tree.press(pid, "menu item", "Upscale…")) << dump();
        ASSERT_FALSE(session.findWindow("^Upscale$").isEmpty()) << "no upscale sheet";
        QThread::msleep(static_cast<unsigned long>(test::scaledWait(800)));
        session.photograph(shot);
    }

    // What the program shows now, for a failure's message.
    std::string dump() { return tree.lines(pid).join("\n").toStdString(); }

    // Waits until some shown text contains fragment; false (with what was shown) otherwise.
    ::testing::AssertionResult shows(const QString& fragment, int timeoutMs = 30000) {
        QStringList last;
        if (tree.waitFor(pid, fragment, timeoutMs, &last)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "nothing shown reads \"" << fragment.toStdString() << "\"; shown:\n"
                                             << last.join("\n").toStdString();
    }

    std::vector<fs::path> upscaled() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename().string().starts_with("sketch upscaled")) found.push_back(entry.path());
        return found;
    }
    bool waitForUpscaled(std::size_t count, int timeoutMs) const {
        QElapsedTimer timer;
        timer.start();
        while (upscaled().size() < count && timer.elapsed() < test::scaledWait(timeoutMs)) QThread::msleep(200);
        return upscaled().size() >= count;
    }

    void quit(Child& vardel) {
        vardel.signal(SIGTERM);
        EXPECT_EQ(vardel.waitForExit(30000), 0) << vardel.describe();
    }

    test::ProgramSession session;
    test::TemporaryFolder hubFolder;
    test::HubTestServer hub{hubFolder.root()};
    test::AccessibleTree tree{session};
    fs::path folder;
    QString window;
    qint64 pid = 0;
    std::vector<fs::path> logs;
};

TEST_F(UpscaleProcessTest, AnUpscaleWhoseUpscalerCannotBeFetchedFailsWithTheCause) {
    // The hub drops the connection when the embedding is asked for.
    hub.setLies({{std::string(release) + "@" + releaseCommit, {{"reset", nlohmann::json::array({"pos_emb.pt"})}}}});
    // The failures' texts in red on the dark look (the other test shows the light one).
    useTheme("dark");
    Child vardel;
    launch(vardel);
    if (HasFatalFailure()) return;
    openUpscaleSheet("upscale-process-sheet");
    if (HasFatalFailure()) return;
    EXPECT_TRUE(shows("Requires the SeedVR2 3B model"));
    ASSERT_TRUE(tree.press(pid, "push button", "Download & Upscale")) << dump();

    const QString file = QStringLiteral("pos_emb.pt of ByteDance-Seed/SeedVR2-3B at revision 5eed01234567");
    // The connection was made and the hub ended it: told apart from a host that cannot be reached.
    const QString unreachable = QStringLiteral("The model hub at 127.0.0.1 closed the connection while sending ") + file;
    // The sheet stays with the cause above its buttons.
    EXPECT_TRUE(shows(unreachable, 60000));
    EXPECT_TRUE(shows("This computer reached it; the server ended the transfer."));
    session.photograph("upscale-process-unreachable-on-the-sheet");
    ASSERT_TRUE(tree.press(pid, "push button", "Cancel")) << dump();

    // The job it ended says the same in the Generate section.
    ASSERT_TRUE(tree.click(pid, "check box", "Generate")) << dump();
    EXPECT_TRUE(shows("The upscaler could not be downloaded. " + unreachable));
    session.photograph("upscale-process-unreachable-in-the-job");

    // The hub refuses the file now: the refusal and what to do about it.
    hub.setLies({{std::string(release) + "@" + releaseCommit, {{"refused", {{"pos_emb.pt", 403}}}}}});
    openUpscaleSheet("upscale-process-sheet-again");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(tree.press(pid, "push button", "Download & Upscale")) << dump();
    const QString refused = QStringLiteral("The model hub at 127.0.0.1 refused ") + file +
                            " (HTTP 403). The repository may need an access token (set HF_TOKEN), or this hub does "
                            "not serve it. Try again with a token, or use Settings \u203a Image Generation \u203a Install from "
                            "Files\u2026 for files you already have.";
    EXPECT_TRUE(shows(refused, 60000));
    session.photograph("upscale-process-refused-on-the-sheet");
    ASSERT_TRUE(tree.press(pid, "push button", "Cancel")) << dump();
    ASSERT_TRUE(tree.click(pid, "check box", "Generate")) << dump();
    EXPECT_TRUE(shows("The upscaler could not be downloaded. " + refused));
    session.photograph("upscale-process-refused-in-the-job");

    // Nothing was upscaled, and no bytes of the embedding came.
    EXPECT_TRUE(upscaled().empty());
    EXPECT_EQ(hub.count("files GET /files/ByteDance-Seed"), 0);
    quit(vardel);
}

TEST_F(UpscaleProcessTest, AnUpscalerWithAFileKeptInGitIsStillInstalledAfterARelaunch) {
    useTheme("light");
    {
        Child vardel;
        launch(vardel);
        if (HasFatalFailure()) return;
        openUpscaleSheet("upscale-process-install-sheet");
        if (HasFatalFailure()) return;
        ASSERT_TRUE(tree.press(pid, "push button", "Download & Upscale")) << dump();
        // Installed, then the upscale that waited for it runs.
        ASSERT_TRUE(waitForUpscaled(1, 180000)) << dump();
        // The new picture settles in the library, and the toast that announced it goes.
        QThread::msleep(static_cast<unsigned long>(test::scaledWait(6000)));
        session.photograph("upscale-process-installed-and-upscaled");
        quit(vardel);
    }
    ASSERT_EQ(hub.count("/resolve/" + std::string(conversionCommit) + "/config.json"), 1)
        << "the file kept in git was fetched once";

    hub.clearLog();
    Child vardel;
    launch(vardel);
    if (HasFatalFailure()) return;
    openUpscaleSheet("upscale-process-sheet-after-relaunch");
    if (HasFatalFailure()) return;
    // Installed: the sheet asks for no download.
    const QStringList shown = tree.lines(pid);
    EXPECT_FALSE(shown.filter("push button\tUpscale\t").isEmpty()) << shown.join("\n").toStdString();
    EXPECT_TRUE(shown.filter("Download & Upscale").isEmpty()) << shown.join("\n").toStdString();
    EXPECT_TRUE(shown.filter("Requires the").isEmpty()) << shown.join("\n").toStdString();
    ASSERT_TRUE(tree.press(pid, "push button", "Upscale")) << dump();
    ASSERT_TRUE(waitForUpscaled(2, 120000)) << dump();
    QThread::msleep(static_cast<unsigned long>(test::scaledWait(6000)));
    session.photograph("upscale-process-upscaled-after-relaunch");
    // Nothing of the upscaler was asked of the hub after the relaunch.
    EXPECT_EQ(hub.count(conversion), 0);
    EXPECT_EQ(hub.count(release), 0);
    quit(vardel);
}

}  // namespace
}  // namespace vardel
