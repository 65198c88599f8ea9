// Settings' Local Generation section with the real upscale service's row: what the installed
// upscaler and a partial download take on the disk, "Remove…" behind its confirmation, refused
// while a download runs; light and dark screenshots of each state.
#ifndef VARDEL_SCREENSHOT_DIR
#define VARDEL_SCREENSHOT_DIR VARDEL_BINARY_DIR "/Vardel/upscale/views/screenshots"
#endif
#include "Vardel/components/tests/component_test_support.h"
#include "Vardel/localform/local_generation_panel_model.h"
#include "Vardel/localform/tests/fake_model_store.h"
#include "Vardel/localform/views/local_generation_settings_view.h"
#include "Vardel/support/file_digest.h"
#include "Vardel/upscale/local_upscale_service.h"
#include "Vardel/upscale/views/window_upscale_part.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

using namespace vardel;
namespace fs = std::filesystem;

namespace {

// Nothing is generated from the settings pane.
class NoQueue : public LocalJobQueue {
public:
    QFuture<std::optional<std::filesystem::path>> prepareStartingImage(const LocalGenerationRequest&) override {
        return {};
    }
    GenerationJob enqueue(const LocalGenerationRequest&, const QUuid&, const std::optional<std::string>&,
                          const std::optional<std::filesystem::path>&, const QUuid&, int, int) override {
        throw std::logic_error("not used");
    }
};

// Upscale jobs go nowhere: only the upscaler's files matter here.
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

void writeFile(const fs::path& path, std::size_t bytes, char fill) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, fill);
}

void settle() {
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

bool waitUntil(const std::function<bool()>& done) {
    QDeadlineTimer deadline(20000);
    while (!done() && !deadline.hasExpired()) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return done();
}

TEST(UpscalerStorageTest, TheSectionCountsTheUpscalerAndRemovesItBehindAConfirmation) {
    QTemporaryDir dir;
    const fs::path root = fs::path(dir.path().toStdString());
    // A hub that takes the connection and never answers: a download stays under way until stopped.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    ASSERT_EQ(::listen(listener, 4), 0);

    // Two pinned files: the first installed (3 MiB), the second missing, its download 1 MiB in.
    writeFile(root / "vae.bin", 3 * 1024 * 1024, 'v');
    Sink sink;
    QObject sinkObject;
    LocalWorkerGate gate;
    LocalUpscaleService::Dependencies d;
    d.events = &sink;
    d.eventsObject = &sinkObject;
    d.gate = &gate;
    d.rootDirectory = root / "LocalUpscalers";
    d.upscaler.displayName = "SeedVR2 3B";
    d.upscaler.files = {{"ema_vae_fp16.safetensors", 3 * 1024 * 1024, *sha256Hex(root / "vae.bin")},
                        {"seedvr2_ema_3b_fp16.safetensors", 4 * 1024 * 1024, std::string(64, 'b')}};
    d.checkSupport = [] { return true; };
    d.hubAddress = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    d.downloader.allowLoopbackHTTP = true;
    d.capacity = [](const fs::path&) -> std::int64_t { return std::int64_t{1} << 50; };
    fs::create_directories(d.rootDirectory / "seedvr2-3b");
    fs::copy_file(root / "vae.bin", d.rootDirectory / "seedvr2-3b" / "ema_vae_fp16.safetensors");
    writeFile(d.rootDirectory / "staging" / (std::string(64, 'b') + ".partial"), 1024 * 1024, 't');
    LocalUpscaleService service(std::move(d));
    ASSERT_EQ(service.installState(), LocalUpscaleService::InstallState::notInstalled());
    EXPECT_EQ(service.storageBytes(), 4 * 1024 * 1024) << "the installed file and the partial one";

    QSettings settings(QString::fromStdString((root / "settings.ini").string()), QSettings::IniFormat);
    test::FakeModelStore store;
    store.root = root / "LocalModels";
    store.bytesUsed = 7'800'000'000;
    NoQueue queue;
    LocalGenerationPanelModel::Dependencies m;
    m.store = &store;
    m.localGeneration = &queue;
    m.appDefaults = &settings;
    m.physicalMemory = std::uint64_t(64) << 30;
    LocalGenerationPanelModel model(std::move(m));
    QWidget pane;
    auto* column = new QVBoxLayout(&pane);
    column->setContentsMargins(20, 20, 20, 20);
    auto* section = new LocalGenerationSettingsView(&model, &pane);
    attachUpscalerStorage(section, service, nullptr);
    column->addWidget(section);
    column->addStretch(1);
    pane.resize(540, 300);
    pane.show();
    settle();

    QLabel* size = section->upscalerStorageLabel();
    QPushButton* remove = section->removeUpscalerButton();
    ASSERT_TRUE(size->isVisibleTo(&pane)) << "the row shows once the program hands the upscaler over";
    EXPECT_EQ(size->text(), QStringLiteral("SeedVR2 3B \u00b7 4.2 MB"));
    EXPECT_TRUE(remove->isEnabled());
    component_test::saveLightAndDark(pane, "settings-upscaler-installed", settle);

    // While a download runs nothing may go; stopped, the files may.
    service.downloadUpscaler();
    settle();
    ASSERT_TRUE(service.isDownloading());
    EXPECT_FALSE(remove->isEnabled());
    EXPECT_EQ(remove->toolTip().toStdString(), "The upscaler is downloading. Stop the download first.");
    EXPECT_EQ(service.removeUpscaler(), std::optional<std::string>("The upscaler is downloading. Stop the download first."));
    EXPECT_TRUE(fs::exists(service.installDirectory() / "ema_vae_fp16.safetensors")) << "a refused removal removes nothing";
    service.stopDownload();
    ASSERT_TRUE(waitUntil([&] { return !service.isDownloading(); }));
    settle();
    EXPECT_TRUE(remove->isEnabled());

    // "Remove…" asks first; Cancel keeps everything.
    remove->click();
    settle();
    QMessageBox* confirmation = section->pendingUpscalerConfirmation();
    ASSERT_TRUE(confirmation);
    EXPECT_EQ(confirmation->text(), QStringLiteral("Remove SeedVR2 3B?"));
    EXPECT_EQ(confirmation->informativeText(),
              QStringLiteral("Frees 4.2 MB. It is downloaded again the next time you upscale."));
    component_test::saveLightAndDark(*confirmation, "settings-upscaler-remove-confirmation", settle);
    const auto buttonOf = [](QMessageBox* box, const QString& text) -> QAbstractButton* {
        for (auto* b : box->buttons())
            if (b->text() == text) return b;
        return nullptr;
    };
    ASSERT_TRUE(buttonOf(confirmation, "Cancel"));
    buttonOf(confirmation, "Cancel")->click();
    settle();
    EXPECT_EQ(service.storageBytes(), 4 * 1024 * 1024);

    remove->click();
    settle();
    confirmation = section->pendingUpscalerConfirmation();
    ASSERT_TRUE(confirmation);
    ASSERT_TRUE(buttonOf(confirmation, "Remove"));
    buttonOf(confirmation, "Remove")->click();
    settle();
    EXPECT_FALSE(fs::exists(service.installDirectory()));
    EXPECT_FALSE(fs::exists(service.stagingDirectory() / (std::string(64, 'b') + ".partial")));
    EXPECT_EQ(service.storageBytes(), 0);
    EXPECT_EQ(service.installState(), LocalUpscaleService::InstallState::notInstalled());
    EXPECT_EQ(size->text(), QStringLiteral("SeedVR2 3B \u00b7 not downloaded"));
    EXPECT_FALSE(remove->isEnabled());
    EXPECT_FALSE(section->upscalerErrorLabel()->isVisibleTo(&pane));
    component_test::saveLightAndDark(pane, "settings-upscaler-removed", settle);
    ::close(listener);
}

}  // namespace
