#pragma once

// A panel model over the fake store, a recording job queue, settings in a file of the test's own
// and a manual clock for the debounced save.

#include "Vardel/localform/local_generation_panel_model.h"
#include "Vardel/localform/tests/fake_model_store.h"
#include "Vardel/support/testing/event_pump.h"

#include <QPromise>
#include <QSettings>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace vardel::test {

// Records the jobs it is given. The real local generation service queues every job it can start
// and refuses only on platform or starting-image grounds, the same for every image of a batch; a
// refusal of exactly one image in the middle of a batch, and a preparation that is still running
// when the test acts, can only be staged.
class RecordingJobQueue : public LocalJobQueue {
public:
    struct Enqueued {
        LocalGenerationRequest request;
        QUuid projectID;
        std::optional<std::string> subfolder;
        std::optional<std::filesystem::path> prepared;
        QUuid batchID;
        int batchSize = 0;
        int batchIndex = 0;
    };
    std::vector<Enqueued> jobs;
    int enqueueCalls = 0;
    // Refuses the call with this number (1 is the first), with this text.
    std::optional<int> refuseCall;
    std::string refusal = "The worker cannot start";
    // Preparations wait for the test: their promises, oldest first.
    std::vector<std::shared_ptr<QPromise<std::optional<std::filesystem::path>>>> preparations;
    std::vector<LocalGenerationRequest> prepared;

    QFuture<std::optional<std::filesystem::path>> prepareStartingImage(const LocalGenerationRequest& request) override {
        prepared.push_back(request);
        auto promise = std::make_shared<QPromise<std::optional<std::filesystem::path>>>();
        promise->start();
        preparations.push_back(promise);
        return promise->future();
    }
    GenerationJob enqueue(const LocalGenerationRequest& request, const QUuid& projectID,
                          const std::optional<std::string>& subfolder,
                          const std::optional<std::filesystem::path>& preparedSource, const QUuid& batchID,
                          int batchSize, int batchIndex) override {
        ++enqueueCalls;
        if (refuseCall && *refuseCall == enqueueCalls) throw std::runtime_error(refusal);
        jobs.push_back({request, projectID, subfolder, preparedSource, batchID, batchSize, batchIndex});
        GenerationJob job;
        job.id = QUuid::createUuid();
        job.backend = GenerationBackendID::localMLX;
        return job;
    }
};

class PanelModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        settings = std::make_unique<QSettings>(dir.filePath("settings.ini"), QSettings::IniFormat);
        store.root = std::filesystem::path(dir.path().toStdString()) / "LocalModels";
    }
    void TearDown() override { model.reset(); }

    LocalGenerationPanelModel& make(std::optional<std::uint64_t> memory = std::uint64_t(64) << 30) {
        model.reset();
        LocalGenerationPanelModel::Dependencies d;
        d.store = &store;
        d.localGeneration = &queue;
        d.appDefaults = settings.get();
        d.clock = clock;
        d.physicalMemory = memory;
        d.flushNotifier = flushNotifier;
        model = std::make_unique<LocalGenerationPanelModel>(std::move(d));
        return *model;
    }

    // The values stored under a key, decoded.
    std::optional<GenerationValues> stored(const QString& key) const {
        const QVariant v = settings->value(key);
        if (!v.isValid()) return std::nullopt;
        const auto value = comfyui::AnyCodableValue::fromJSON(nlohmann::json::parse(v.toByteArray().toStdString()));
        return *value.asDictionary();
    }

    void makeReady(const std::string& id) { store.setState(id, LocalModelState::ready()); }

    std::filesystem::path writeFile(const std::string& name, const std::string& contents = "png") {
        const auto path = std::filesystem::path(dir.path().toStdString()) / name;
        std::ofstream(path) << contents;
        return path;
    }

    StartingImageSelection selection(const std::filesystem::path& url) {
        return {QUuid::createUuid(), url, url.filename().string(), 1024, 768, {}};
    }

    QTemporaryDir dir;
    std::unique_ptr<QSettings> settings;
    FakeModelStore store;
    RecordingJobQueue queue;
    std::shared_ptr<ManualFeedClock> clock = std::make_shared<ManualFeedClock>();
    QObject* flushNotifier = nullptr;
    std::unique_ptr<LocalGenerationPanelModel> model;
};

inline const std::string klein = "flux2-klein-4b-q4";
inline const std::string turbo = "z-image-turbo-q4";
inline const std::string base = "z-image-base-q4";

}  // namespace vardel::test
