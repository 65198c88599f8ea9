// The panel's ComfyUI batch against the real ComfyUI service and the loopback test server.
#include "Vardel/comfyui/tests/comfyui_fixture.h"
#include "Vardel/genpanel/comfyui_panel_backend.h"
#include "Vardel/genpanel/generation_panel_view_model.h"
#include "Vardel/localform/local_generation_panel_model.h"
#include "Vardel/localform/tests/panel_model_fixture.h"

#include <gtest/gtest.h>

using namespace vardel;
using namespace vardel::test;

namespace {
namespace real_comfyui_batch_test {

// The inherited fixture supplies the service, the generation service, the settings and the
// project. This class adds what the panel's local side asks for, so a test varies just the
// connection and the parameter values.
class RealComfyUIBatchTest : public ComfyUIFixture {
protected:
    std::unique_ptr<GenerationPanelViewModel> makePanel() {
        GenerationPanelViewModel::Dependencies d;
        d.comfyUI = makeComfyUIPanelBackend(service);
        d.generationService = generation.get();
        d.loadTemplates = [] { return std::vector<WorkflowTemplate>{lighthouseTemplate()}; };
        d.appDefaults = &settings->settings();
        // The factory captures this, and the dependencies hold raw pointers to fixture members, so
        // a panel must not outlive the fixture. Each test keeps its panel in a local variable,
        // which is destroyed first.
        d.makeLocal = [this] {
            LocalGenerationPanelModel::Dependencies l;
            l.store = &modelStore;
            l.localGeneration = &queue;
            l.appDefaults = &settings->settings();
            // 64 GiB, fixed so that the result does not depend on the machine running the test.
            // The cast comes before the shift because 64 << 30 does not fit in a 32-bit int.
            l.physicalMemory = std::uint64_t(64) << 30;
            return std::make_unique<LocalGenerationPanelModel>(std::move(l));
        };
        auto panel = std::make_unique<GenerationPanelViewModel>(std::move(d));
        panel->startObserving();
        panel->setProject(project, {GenerationBackendID::comfyUI});
        panel->loadTemplatesIfNeeded();
        return panel;
    }

    FakeModelStore modelStore;
    RecordingJobQueue queue;
};

TEST_F(RealComfyUIBatchTest, ABatchQueuesOneJobPerImageWithAdvancingSeeds) {
    ASSERT_TRUE(connectNow());
    auto panel = makePanel();
    ASSERT_EQ(panel->selectedTemplateID(), "test.lighthouse");
    panel->setParameterValues({{"prompt", V("a lighthouse in fog")}, {"seed", V(100)}, {"seed_mode", V("increment")}});
    ASSERT_TRUE(panel->canGenerate()) << panel->validationMessage().value_or("");
    panel->submit(project, std::nullopt, 3);
    // Taken after submit, so that it is the future of the batch just started.
    QFuture<void> batch = panel->comfyUIBatch();
    ASSERT_TRUE(pumpUntil([&] { return batch.isFinished(); }));
    EXPECT_FALSE(panel->comfyUIIsSubmitting());
    EXPECT_EQ(panel->error(), std::nullopt);

    std::vector<std::int64_t> seeds;
    std::vector<int> indexes;
    for (const GenerationJob& job : generation->jobs()) {
        // Stops the test before the next line dereferences the values.
        ASSERT_TRUE(job.resolvedValues);
        seeds.push_back(*job.resolvedValues->at("seed").asInt());
        indexes.push_back(job.batchIndex);
        EXPECT_EQ(job.batchSize, 3);
    }
    EXPECT_EQ(seeds, (std::vector<std::int64_t>{100, 101, 102}));
    EXPECT_EQ(indexes, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(requestsTo("/prompt").size(), 3u);
    // The field moves past the last seed sent: 100 + 3 images = 103, so another batch would not
    // repeat 102.
    EXPECT_EQ(panel->parameterValues().at("seed"), V(103));
}

TEST_F(RealComfyUIBatchTest, WithoutAConnectionTheFirstImageFailsWithTheServicesText) {
    auto panel = makePanel();
    panel->setParameterValues({{"prompt", V("a lighthouse in fog")}, {"seed", V(5)}, {"seed_mode", V("increment")}});
    // Being disconnected does not block generating: the message is set while canGenerate stays
    // true. The failure therefore shows up through the batch and its error.
    EXPECT_TRUE(panel->canGenerate());
    EXPECT_EQ(panel->validationMessage(), "ComfyUI isn\u2019t connected. Connect to generate.");
    panel->submit(project, std::nullopt, 2);
    QFuture<void> batch = panel->comfyUIBatch();
    ASSERT_TRUE(pumpUntil([&] { return batch.isFinished(); }));
    ASSERT_TRUE(panel->error());
    EXPECT_FALSE(panel->error()->empty());
    EXPECT_TRUE(generation->jobs().empty());
    EXPECT_EQ(panel->parameterValues().at("seed"), V(5));  // nothing was sent, nothing moves on
}

}  // namespace real_comfyui_batch_test
}  // namespace
