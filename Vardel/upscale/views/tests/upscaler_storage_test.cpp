// Settings' Local Generation section with the real upscale service's row: what the installed
// upscaler and a partial download take on the disk, "Remove…" behind its confirmation, refused
// while a download runs; light and dark screenshots of each state.
#include "Vardel/localform/tests/no_job_queue.h"
#include "Vardel/support/testing/component_test_support.h"
#include "Vardel/localform/local_generation_panel_model.h"
#include "Vardel/localform/tests/fake_model_store.h"
#include "Vardel/localform/views/local_generation_settings_view.h"
#include "Vardel/support/file_digest.h"
#include "Vardel/upscale/local_upscale_service.h"
#include "Vardel/upscale/tests/upscale_test_support.h"
#include "Vardel/upscale/views/window_upscale_part.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <gtest/gtest.h>


#include <fstream>

using namespace vardel;
namespace fs = std::filesystem;

namespace {

using NoQueue = test::NoJobQueue;


// Fills the file with one repeated character, so two files of equal size still get different
// digests when their fill differs.
void writeFile(const fs::path& path, std::size_t bytes, char fill) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, fill);
}

// Several passes, because handling one event can post another, such as a layout request followed
// by a repaint. It does not wait for work on other threads; the tests use waitUntil where a state
// takes time to arrive.
void settle() {
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
}


// One service and one settings row go through four states in turn: partly installed, downloading,
// asked about removal, and removed. Each step starts from the files the step before left, so the
// order matters.
TEST(UpscalerStorageTest, TheSectionCountsTheUpscalerAndRemovesItBehindAConfirmation) {
    QTemporaryDir dir;
    const fs::path root = fs::path(dir.path().toStdString());
    // A hub that takes the connection and never answers: a download stays under way until stopped.
    test::SilentHub hub;
    ASSERT_TRUE(hub.listening());

    // Two pinned files: the first installed (3 MiB), the second missing, its download 1 MiB in.
    writeFile(root / "vae.bin", 3 * 1024 * 1024, 'v');
    // These three are passed by address and outlive the service, being declared before it.
    test::ListSink sink;
    QObject sinkObject;
    LocalWorkerGate gate;
    LocalUpscaleService::Dependencies d;
    d.events = &sink;
    d.eventsObject = &sinkObject;
    d.gate = &gate;
    d.rootDirectory = root / "LocalUpscalers";
    d.upscaler.displayName = "SeedVR2 3B";
    // The first digest is taken from the real file. The second is sixty-four 'b's, and the partial
    // file below takes its name from that same string.
    d.upscaler.files = {{"ema_vae_fp16.safetensors", 3 * 1024 * 1024, *sha256Hex(root / "vae.bin")},
                        {"seedvr2_ema_3b_fp16.safetensors", 4 * 1024 * 1024, std::string(64, 'b')}};
    d.checkSupport = [] { return true; };
    d.hubAddress = hub.address();
    d.downloader.allowLoopbackHTTP = true;
    d.capacity = [](const fs::path&) -> std::int64_t { return std::int64_t{1} << 50; };
    // The files are laid out before the service is made, so they are already there when it first
    // reports its state. The later check through installDirectory() relies on this folder being
    // the one the service uses.
    fs::create_directories(d.rootDirectory / "seedvr2-3b");
    fs::copy_file(root / "vae.bin", d.rootDirectory / "seedvr2-3b" / "ema_vae_fp16.safetensors");
    writeFile(d.rootDirectory / "staging" / (std::string(64, 'b') + ".partial"), 1024 * 1024, 't');
    LocalUpscaleService service(std::move(d));
    // One of two pinned files does not count as an installation, though its bytes do count as
    // storage: 3 MiB installed and 1 MiB partial give 4,194,304 bytes.
    ASSERT_EQ(service.installState(), LocalUpscaleService::InstallState::notInstalled());
    EXPECT_EQ(service.storageBytes(), 4 * 1024 * 1024) << "the installed file and the partial one";

    QSettings settings(QString::fromStdString((root / "settings.ini").string()), QSettings::IniFormat);
    test::FakeModelStore store;
    store.root = root / "LocalModels";
    // The models' 7.8 GB must stay out of the upscaler's row, which is expected to show its own
    // bytes alone.
    store.bytesUsed = 7'800'000'000;
    NoQueue queue;
    LocalGenerationPanelModel::Dependencies m;
    m.store = &store;
    m.localGeneration = &queue;
    m.appDefaults = &settings;
    m.physicalMemory = std::uint64_t(64) << 30;
    LocalGenerationPanelModel model(std::move(m));
    // The pane owns the section and is declared after the model and the service, so the widgets go
    // before the objects they were given.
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

    // The same label and button are read through all the states below, so the row has to be
    // updated in place and not rebuilt.
    QLabel* size = section->upscalerStorageLabel();
    QPushButton* remove = section->removeUpscalerButton();
    ASSERT_TRUE(size->isVisibleTo(&pane)) << "the row shows once the program hands the upscaler over";
    // The label counts in decimal units: 4,194,304 bytes divided by 1,000,000 is 4.19, shown as
    // 4.2 MB.
    EXPECT_EQ(size->text(), QStringLiteral("SeedVR2 3B \u00b7 4.2 MB"));
    EXPECT_TRUE(remove->isEnabled());
    component_test::saveLightAndDark(pane, "settings-upscaler-installed", settle);

    // While a download runs nothing may go; stopped, the files may.
    service.downloadUpscaler();
    settle();
    // The silent hub keeps the download from ending by itself, so the checks up to stopDownload()
    // do not race against it.
    ASSERT_TRUE(service.isDownloading());
    EXPECT_FALSE(remove->isEnabled());
    EXPECT_EQ(remove->toolTip().toStdString(), "The upscaler is downloading. Stop the download first.");
    // The service refuses by itself, with the sentence the tooltip shows, so a caller that does
    // not go through the disabled button is turned down too.
    EXPECT_EQ(service.removeUpscaler(), std::optional<std::string>("The upscaler is downloading. Stop the download first."));
    EXPECT_TRUE(fs::exists(service.installDirectory() / "ema_vae_fp16.safetensors")) << "a refused removal removes nothing";
    service.stopDownload();
    // Stopping may take a moment to finish, and the button is expected back only once the download
    // has really ended.
    ASSERT_TRUE(test::waitUntil([&] { return !service.isDownloading(); }));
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
    // Finds a button by its exact visible text and gives null when there is none, which is why
    // each lookup is asserted before its click.
    const auto buttonOf = [](QMessageBox* box, const QString& text) -> QAbstractButton* {
        for (auto* b : box->buttons())
            if (b->text() == text) return b;
        return nullptr;
    };
    ASSERT_TRUE(buttonOf(confirmation, "Cancel"));
    buttonOf(confirmation, "Cancel")->click();
    settle();
    // The byte count covers both the installed and the partial file, so one comparison shows that
    // Cancel kept them both.
    EXPECT_EQ(service.storageBytes(), 4 * 1024 * 1024);

    remove->click();
    settle();
    // Fetched again, because the first box was dismissed by Cancel and its pointer must not be
    // used for the second question.
    confirmation = section->pendingUpscalerConfirmation();
    ASSERT_TRUE(confirmation);
    ASSERT_TRUE(buttonOf(confirmation, "Remove"));
    buttonOf(confirmation, "Remove")->click();
    settle();
    // Removal takes the installed folder and the partial download together; leaving either would
    // keep the storage count above zero.
    EXPECT_FALSE(fs::exists(service.installDirectory()));
    EXPECT_FALSE(fs::exists(service.stagingDirectory() / (std::string(64, 'b') + ".partial")));
    EXPECT_EQ(service.storageBytes(), 0);
    EXPECT_EQ(service.installState(), LocalUpscaleService::InstallState::notInstalled());
    // With no bytes left the row says so in words instead of showing a size of zero, and the
    // button is disabled because nothing remains to remove.
    EXPECT_EQ(size->text(), QStringLiteral("SeedVR2 3B \u00b7 not downloaded"));
    EXPECT_FALSE(remove->isEnabled());
    EXPECT_FALSE(section->upscalerErrorLabel()->isVisibleTo(&pane));
    component_test::saveLightAndDark(pane, "settings-upscaler-removed", settle);
}

// Three installs go through the same button: the upscaler's folder with one wrong file, the same
// folder with the right files, and a model's folder. modelInstalls shows which of them reached the
// model store.
TEST(UpscalerStorageTest, InstallFromFilesTakesAFolderOfTheUpscalersFilesAndLeavesAnyOtherToTheModels) {
    QTemporaryDir dir;
    const fs::path root = fs::path(dir.path().toStdString());
    // The upscaler's two files as the user has them, and a folder of a model's files.
    const fs::path mine = root / "Downloads" / "SeedVR2";
    // Both files have the pinned names and sizes. Only the content of the second differs from its
    // pin, so the refusal has to come from the digest.
    writeFile(mine / "ema_vae_fp16.safetensors", 300'000, 'v');
    writeFile(mine / "seedvr2_ema_3b_fp16.safetensors", 500'000, 't');
    writeFile(root / "Klein" / "model_index.json", 40, '{');
    test::ListSink sink;
    QObject sinkObject;
    LocalWorkerGate gate;
    LocalUpscaleService::Dependencies d;
    d.events = &sink;
    d.eventsObject = &sinkObject;
    d.gate = &gate;
    d.rootDirectory = root / "LocalUpscalers";
    d.upscaler.displayName = "SeedVR2 3B";
    d.upscaler.files = {{"ema_vae_fp16.safetensors", 300'000, *sha256Hex(mine / "ema_vae_fp16.safetensors")},
                        {"seedvr2_ema_3b_fp16.safetensors", 500'000, std::string(64, 'b')}};
    d.checkSupport = [] { return true; };
    d.hubAddress = "https://127.0.0.1:9";
    d.capacity = [](const fs::path&) -> std::int64_t { return std::int64_t{1} << 50; };
    // Held by pointer because the service is replaced halfway by one with other pins.
    auto service = std::make_unique<LocalUpscaleService>(std::move(d));

    QSettings settings(QString::fromStdString((root / "settings.ini").string()), QSettings::IniFormat);
    test::FakeModelStore store;
    store.root = root / "LocalModels";
    std::vector<fs::path> modelInstalls;
    // Records each folder the section passes to the model store and answers with a model's
    // identifier, as a successful install would.
    store.installResult = [&](const fs::path& from) {
        modelInstalls.push_back(from);
        return std::string("flux2-klein-4b-q4");
    };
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
    fs::path chosen;
    // Stands in for the folder dialog. chosen is captured by reference, so assigning it before a
    // click decides what that click installs.
    section->setFolderChooser([&](QWidget*, const LocalGenerationSettingsView::FolderRequest&) { return std::optional(chosen); });
    attachUpscalerStorage(section, *service, nullptr);
    column->addWidget(section);
    column->addStretch(1);
    pane.resize(540, 320);
    pane.show();
    settle();
    auto* install = section->findChild<QPushButton*>("installFromFiles");
    ASSERT_TRUE(install);
    QLabel* note = section->upscalerErrorLabel();

    // The second file is not the pinned one: refused in red, nothing installed, no model asked.
    chosen = root / "Downloads";
    // The chosen folder is the parent, Downloads, while the files lie in its SeedVR2 subfolder.
    // The message below names that subfolder, so the search has to go down a level.
    install->click();
    // The click may return before the files are checked, so the result is read only after the
    // service reports that it is done.
    ASSERT_TRUE(test::waitUntil([&] { return !service->isInstallingFromFolder(); }));
    settle();
    EXPECT_TRUE(modelInstalls.empty()) << "the upscaler's folder is not handed to the model store";
    ASSERT_TRUE(note->isVisibleTo(&pane));
    EXPECT_EQ(note->text().toStdString(),
              "The upscaler could not be installed: seedvr2_ema_3b_fp16.safetensors in " + mine.string() +
                  " is not SeedVR2 3B's file: its SHA-256 differs from the one pinned for it.");
    EXPECT_EQ(service->installState(), LocalUpscaleService::InstallState::notInstalled());
    // The first file matched its pin and still must not be left behind: an install puts all the
    // files in place or none.
    EXPECT_FALSE(fs::exists(service->installDirectory() / "ema_vae_fp16.safetensors"));
    component_test::saveLightAndDark(pane, "settings-upscaler-install-refused", settle);

    // With the pinned file it installs, and the row counts it.
    writeFile(mine / "seedvr2_ema_3b_fp16.safetensors", 500'000, 'u');
    // The old service is gone before another is made over the same root and gate. The section is
    // not clicked until the new one is attached.
    service.reset();
    LocalUpscaleService::Dependencies again;
    again.events = &sink;
    again.eventsObject = &sinkObject;
    again.gate = &gate;
    again.rootDirectory = root / "LocalUpscalers";
    again.upscaler.displayName = "SeedVR2 3B";
    again.upscaler.files = {{"ema_vae_fp16.safetensors", 300'000, *sha256Hex(mine / "ema_vae_fp16.safetensors")},
                            {"seedvr2_ema_3b_fp16.safetensors", 500'000,
                             *sha256Hex(mine / "seedvr2_ema_3b_fp16.safetensors")}};
    again.checkSupport = [] { return true; };
    again.hubAddress = "https://127.0.0.1:9";
    again.capacity = [](const fs::path&) -> std::int64_t { return std::int64_t{1} << 50; };
    service = std::make_unique<LocalUpscaleService>(std::move(again));
    // Attaching a second time has to point the existing row and button at the new service; the
    // pointers fetched earlier stay in use.
    attachUpscalerStorage(section, *service, nullptr);
    settle();
    install->click();
    ASSERT_TRUE(test::waitUntil([&] { return !service->isInstallingFromFolder(); }));
    settle();
    EXPECT_EQ(service->installState(), LocalUpscaleService::InstallState::ready());
    // The label that carried the refusal now carries the success, so the old error must not
    // linger.
    EXPECT_EQ(note->text(), QStringLiteral("SeedVR2 3B is installed."));
    // 300,000 and 500,000 bytes make 800,000, which is 800 KB in decimal units.
    EXPECT_EQ(section->upscalerStorageLabel()->text(), QStringLiteral("SeedVR2 3B \u00b7 800 KB"));
    EXPECT_TRUE(install->isEnabled());
    EXPECT_TRUE(modelInstalls.empty());
    component_test::saveLightAndDark(pane, "settings-upscaler-installed-from-files", settle);

    // A folder of anything else is a model's to install.
    chosen = root / "Klein";
    // This folder holds neither of the upscaler's file names, so the section passes it on. The
    // list compared below has exactly one entry, which also shows that the two earlier clicks
    // added none.
    install->click();
    settle();
    EXPECT_EQ(modelInstalls, std::vector<fs::path>{root / "Klein"});
}

}  // namespace
