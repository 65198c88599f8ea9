// The work notifications follow the real upscale service's install state: a download that ends
// while the program is not the active one is announced, once, by the upscaler's name.
#include "Vardel/generation/generation_backend.h"
#include "Vardel/shell/app_settings.h"
#include "Vardel/shell/work_notifications.h"
#include "Vardel/support/file_digest.h"
#include "Vardel/upscale/local_upscale_service.h"
#include "Vardel/upscale/views/window_upscale_part.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <fstream>

using namespace vardel;
namespace fs = std::filesystem;

namespace {

struct RecordingPoster : WorkNotificationPosting {
    void permission(std::function<void(NotificationPermission)> done) override { done(NotificationPermission::allowed); }
    void requestAuthorization(std::function<void(bool)> done) override { done(true); }
    void post(const WorkNotification& n) override { posted.push_back(n); }
    std::vector<WorkNotification> posted;
};

// Jobs go nowhere: only the install state matters here.
struct Sink : GenerationEventSink {
    const std::vector<GenerationJob>& jobs() const override { return list; }
    std::optional<GenerationJob> job(const QUuid&) const override { return std::nullopt; }
    std::optional<GenerationJob> liveJob(GenerationBackendID, std::string_view) const override { return std::nullopt; }
    bool hasLiveJob(GenerationBackendID) const override { return false; }
    void addJob(GenerationJob job) override { list.push_back(job); }
    void jobLoadingModel(const QUuid&) override {}
    void jobStarted(const QUuid&) override {}
    void jobProgress(const QUuid&, int, int) override {}
    void jobTimeLeft(const QUuid&, std::optional<double>) override {}
    void setPreview(std::optional<QImage>, const QUuid&) override {}
    QFuture<void> jobCompleted(const QUuid&, std::vector<GeneratedOutput>, GenerationValues) override {
        return QtFuture::makeReadyFuture();
    }
    void jobFailed(const QUuid&, const std::string&, bool) override {}
    std::vector<GenerationJob> list;
};

void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

bool waitUntil(const std::function<bool()>& done) {
    QDeadlineTimer deadline(20000);
    while (!done() && !deadline.hasExpired()) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return done();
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
        Sink sink;
        QObject sinkObject;
        LocalWorkerGate gate;
        LocalUpscaleService::Dependencies d;
        d.events = &sink;
        d.eventsObject = &sinkObject;
        d.gate = &gate;
        d.rootDirectory = root / "LocalUpscalers";
        d.upscaler.displayName = "Tiny Upscaler";
        d.upscaler.files = {{"weights.safetensors", static_cast<std::int64_t>(bytes.size()), *sha256Hex(root / "pinned.bin")}};
        d.checkSupport = [] { return true; };
        // Nothing listens on the discard port: a transfer fails at once, on this machine.
        d.hubAddress = "http://127.0.0.1:9";
        d.downloader.allowLoopbackHTTP = true;
        d.capacity = [](const fs::path&) -> std::int64_t { return std::int64_t{1} << 50; };
        LocalUpscaleService service(std::move(d));
        ASSERT_EQ(service.installState(), LocalUpscaleService::InstallState::notInstalled());

        AppSettings settings(root / "settings.json");
        auto poster = std::make_shared<RecordingPoster>();
        WorkNotificationService notices(poster, settings);
        notices.isAppActive = [&] { return c.appActive; };
        followUpscalerInstallState(service, notices);
        EXPECT_TRUE(poster->posted.empty()) << "a state that was never a download announces nothing";

        if (c.filesInPlace) writeFile(service.installDirectory() / "weights.safetensors", bytes);
        service.downloadUpscaler();
        ASSERT_TRUE(waitUntil([&] { return !service.isDownloading(); }));
        EXPECT_EQ(service.installState().kind, c.filesInPlace ? LocalUpscaleService::InstallState::Kind::ready
                                                              : LocalUpscaleService::InstallState::Kind::failed)
            << service.installState().message;
        std::vector<QString> titles;
        for (const auto& n : poster->posted) titles.push_back(n.title);
        EXPECT_EQ(titles, c.titles);
        // A later refresh that finds the same state announces nothing more.
        service.refreshInstallState();
        QApplication::processEvents();
        EXPECT_EQ(poster->posted.size(), c.titles.size());
    }
}

}  // namespace
