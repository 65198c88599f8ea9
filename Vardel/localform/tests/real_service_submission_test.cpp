// Submission through the real local generation service (over the real generation service and
// library store), with the local backend's stand-in worker: the jobs of a batch as the service
// lists them, and the starting image prepared by the service itself.
#include "Vardel/local/tests/local_service_fixture.h"
#include "Vardel/localform/local_generation_panel_model.h"
#include "Vardel/localform/local_job_queue.h"
#include "Vardel/localform/tests/fake_model_store.h"

#include <QImage>

namespace vardel::test {

namespace {
namespace real_service_submission_test {

class RealServiceSubmission : public LocalServiceTest {
protected:
    // The order is fixed by what each step uses: the base fixture supplies the folder, the queue
    // wraps the service made just before it, and the form takes the queue.
    void SetUp() override {
        LocalServiceTest::SetUp();
        settings = std::make_unique<QSettings>(QString::fromStdString((base / "settings.ini").string()), QSettings::IniFormat);
        store.root = base / "LocalModels";
        // The state table alone is not enough, because submit also refuses a ready model whose
        // folder is gone.
        fs::create_directories(store.root / "models" / "flux2-klein-4b-q4");
        store.stateTable["flux2-klein-4b-q4"] = LocalModelState::ready();
        makeService([] { return standIn("deaf"); });
        queue = makeLocalJobQueue(*local);
        LocalGenerationPanelModel::Dependencies d;
        d.store = &store;
        d.localGeneration = queue.get();
        d.appDefaults = settings.get();
        d.clock = std::make_shared<ManualFeedClock>();
        model = std::make_unique<LocalGenerationPanelModel>(std::move(d));
        model->setParameterValues({{"prompt", "a lighthouse"}, {"seed", 42}, {"seed_mode", "fixed"}, {"steps", 4},
                                   {"size", "512\xC3\x97" "512"}});
    }
    // Takes things down in reverse: the form uses the queue and the queue refers to the service,
    // which has to be there until both are gone.
    void TearDown() override {
        model.reset();
        queue.reset();
        LocalServiceTest::TearDown();
    }
    std::vector<GenerationJob> localJobs() const {
        std::vector<GenerationJob> out;
        for (const auto& j : generation->jobs())
            if (j.backend == GenerationBackendID::localMLX) out.push_back(j);
        return out;
    }
    // A folder that cannot be opened counts as 0 files, so a result of 0 means either empty or
    // absent.
    std::size_t filesIn(const fs::path& folder) const {
        std::error_code ec;
        std::size_t n = 0;
        for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
        return n;
    }

    std::unique_ptr<QSettings> settings;
    // Declared above the form, which keeps a plain pointer to it, and so destroyed after it.
    FakeModelStore store;
    std::unique_ptr<LocalJobQueue> queue;
    std::unique_ptr<LocalGenerationPanelModel> model;
};

TEST_F(RealServiceSubmission, ABatchIsListedByTheServiceInSeedOrder) {
    model->submit(project, std::string("renders"), 3);
    EXPECT_FALSE(model->error()) << model->error().value_or("");
    const auto jobs = localJobs();
    ASSERT_EQ(jobs.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(jobs[std::size_t(i)].batchIndex, i + 1);
        EXPECT_EQ(jobs[std::size_t(i)].batchSize, 3);
        EXPECT_EQ(jobs[std::size_t(i)].batchID, jobs[0].batchID);
        EXPECT_EQ(jobs[std::size_t(i)].outputSubfolder, std::optional<std::string>("renders"));
        EXPECT_EQ(jobs[std::size_t(i)].templateID, std::optional<std::string>("flux2-klein-4b-q4"));
        const auto* seed = value(jobs[std::size_t(i)].resolvedValues, "seed");
        ASSERT_TRUE(seed && seed->asInt());
        // Fixed mode still gives each image its own seed: 42, 43 and 44.
        EXPECT_EQ(*seed->asInt(), 42 + i);
    }
    EXPECT_EQ(model->parameterValues().at("seed"), comfyui::AnyCodableValue(42)) << "fixed keeps the form's seed";
}

TEST_F(RealServiceSubmission, TheServicesPreparationOfAStartingImageEndsWithoutLeftovers) {
    // A file that is gone: the service's own refusal, nothing listed, Generate usable again.
    StartingImageSelection gone{QUuid::createUuid(), base / "gone.png", "gone.png", 512, 512, {}};
    std::optional<StartingImageSelection> chosen = gone;
    // Captures chosen by reference, so assigning a new selection further down changes the starting
    // image without setting the source again.
    model->setStartingImageSource([&] { return chosen; });
    model->submit(project, std::nullopt, 2);
    ASSERT_TRUE(pumpUntil([&] { return !model->isPreparingStartingImage(); }, 10000));
    // The file is never created, so the refusal comes from the service's preparation and has to
    // reach the form's error line as text.
    EXPECT_EQ(model->error(), StartingImageError::missing().description());
    EXPECT_TRUE(localJobs().empty());

    // A real picture: prepared once by the service, every job has its own copy, the batch copy goes.
    QImage picture(640, 480, QImage::Format_RGB32);
    picture.fill(QColor(30, 90, 160));
    const fs::path file = base / "harbour.png";
    ASSERT_TRUE(picture.save(QString::fromStdString(file.string())));
    chosen = StartingImageSelection{QUuid::createUuid(), file, "harbour.png", 640, 480, {}};
    model->submit(project, std::nullopt, 2);
    ASSERT_TRUE(pumpUntil([&] { return !model->isPreparingStartingImage(); }, 30000));
    // The first submission left an error behind, so this also shows that a new one clears it.
    EXPECT_FALSE(model->error()) << model->error().value_or("");
    // The refused submission listed nothing, so both jobs belong to the second one.
    EXPECT_EQ(localJobs().size(), 2u);
    EXPECT_EQ(filesIn(local->batchSourcesDirectory()), 0u) << "the batch's prepared copy is removed";
    EXPECT_TRUE(fs::exists(file));
}

}  // namespace real_service_submission_test
}  // namespace

}  // namespace vardel::test
