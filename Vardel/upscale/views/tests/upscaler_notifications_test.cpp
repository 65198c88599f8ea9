// The work notifications follow the real upscale service's install state: a download that ends
// while the program is not the active one is announced, once, by the upscaler's name.
#include "Vardel/app/app_settings.h"
#include "Vardel/app/work_notifications.h"
#include "Vardel/support/file_digest.h"
#include "Vardel/upscale/local_upscale_service.h"
#include "Vardel/upscale/tests/upscale_test_support.h"
#include "Vardel/upscale/views/window_upscale_part.h"

#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>

using namespace vardel;
namespace fs = std::filesystem;

namespace {

// Both callbacks run before the call returns, so a notice that asks for permission first is
// recorded without another turn of the event loop. posted keeps the notices in the order they
// came.
struct RecordingPoster : WorkNotificationPosting {
    void permission(std::function<void(NotificationPermission)> done) override { done(NotificationPermission::allowed); }
    void requestAuthorization(std::function<void(bool)> done) override { done(true); }
    void post(const WorkNotification& n) override { posted.push_back(n); }
    std::vector<WorkNotification> posted;
};


// An ofstream makes no directories, so the parent comes first. The unnamed stream closes at the
// end of its statement, which puts the bytes on disk before the caller hashes the file.
void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}


TEST(UpscalerNotificationsTest, ADownloadThatEndsInTheBackgroundIsAnnouncedByTheUpscalersName) {
    struct Case {
        const char* name;
        bool filesInPlace;  // verified in place: the download ends ready without a transfer
        bool appActive;
        std::vector<QString> titles;
    };
    const Case cases[] = {
        {"ends ready in the background", true, false, {"Tiny Upscaler is ready"}},
        {"fails in the background", false, false, {"Tiny Upscaler could not be downloaded"}},
        {"ends while the program is active", true, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const fs::path root = fs::path(dir.path().toStdString());
        const std::string bytes = "upscaler weights";
        writeFile(root / "pinned.bin", bytes);
        // The sink, its object and the gate are handed over by address. Declared before the
        // service, they are destroyed after it.
        test::ListSink sink;
        QObject sinkObject;
        LocalWorkerGate gate;
        LocalUpscaleService::Dependencies d;
        d.events = &sink;
        d.eventsObject = &sinkObject;
        d.gate = &gate;
        d.rootDirectory = root / "LocalUpscalers";
        d.upscaler.displayName = "Tiny Upscaler";
        // The size and digest come from a copy outside the service's root, so the pins are right
        // while the service still starts as not installed.
        d.upscaler.files = {{"weights.safetensors", static_cast<std::int64_t>(bytes.size()), *sha256Hex(root / "pinned.bin")}};
        d.checkSupport = [] { return true; };
        // Nothing listens on the discard port: a transfer fails at once, on this machine.
        d.hubAddress = "http://127.0.0.1:9";
        d.downloader.allowLoopbackHTTP = true;
        // Answers 2^50 bytes for every path, so the outcome does not hang on the free space of the
        // machine running the test.
        d.capacity = [](const fs::path&) -> std::int64_t { return std::int64_t{1} << 50; };
        LocalUpscaleService service(std::move(d));
        ASSERT_EQ(service.installState(), LocalUpscaleService::InstallState::notInstalled());

        AppSettings settings(root / "settings.json");
        auto poster = std::make_shared<RecordingPoster>();
        WorkNotificationService notices(poster, settings);
        notices.isAppActive = [&] { return c.appActive; };
        // Connected before the download starts, so the follower sees the starting state as well as
        // the later change.
        followUpscalerInstallState(service, notices);
        EXPECT_TRUE(poster->posted.empty()) << "a state that was never a download announces nothing";

        // Written only after the not-installed state was asserted. Without the file the download
        // has to use the hub address, and fails there.
        if (c.filesInPlace) writeFile(service.installDirectory() / "weights.safetensors", bytes);
        service.downloadUpscaler();
        ASSERT_TRUE(test::waitUntil([&] { return !service.isDownloading(); }));
        EXPECT_EQ(service.installState().kind, c.filesInPlace ? LocalUpscaleService::InstallState::Kind::ready
                                                              : LocalUpscaleService::InstallState::Kind::failed)
            << service.installState().message;
        // Comparing the whole list catches a repeated or unexpected notice as well as a missing
        // one; the active case expects an empty list.
        std::vector<QString> titles;
        for (const auto& n : poster->posted) titles.push_back(n.title);
        EXPECT_EQ(titles, c.titles);
        // A later refresh that finds the same state announces nothing more.
        service.refreshInstallState();
        // Lets events queued by the refresh run before the count, or a late second notice would go
        // unseen.
        QApplication::processEvents();
        EXPECT_EQ(poster->posted.size(), c.titles.size());
    }
}

}  // namespace
