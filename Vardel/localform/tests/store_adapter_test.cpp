// The form over the application's real model store: what it reads before anything is installed,
// and a refused download reaching the form's error line.
#include "Vardel/localform/local_model_store_adapter.h"
#include "Vardel/localform/tests/panel_model_fixture.h"
#include "Vardel/modelstore/local_model_store.h"

namespace vardel::test {

TEST_F(PanelModelTest, OverTheRealStoreTheFormAsksForADownloadAndShowsARefusal) {
    LocalModelStore::Dependencies d;
    d.rootDirectory = store.root;
    d.processorSupported = true;
    d.workerPresent = true;
    LocalModelStore real(std::move(d));
    auto reading = makeLocalModelStoreReading(real, nullptr);
    LocalGenerationPanelModel::Dependencies md;
    md.store = reading.get();
    md.localGeneration = &queue;
    md.appDefaults = settings.get();
    md.clock = clock;
    LocalGenerationPanelModel m(std::move(md));
    m.startObserving();
    EXPECT_EQ(m.availability(), LocalGenerationAvailability::available);
    EXPECT_EQ(m.selectedModelState(), LocalModelState::notInstalled(0));
    EXPECT_EQ(m.statusMessage(), std::optional<std::string>("Download FLUX.2 Klein 4B to generate."));
    EXPECT_EQ(reading->allModels().size(), LocalModelDescriptor::catalog().size() + ImportableModelFamily::all().size());
    EXPECT_TRUE(reading->descriptor("flux2-klein-9b-imported"));

    // A name the store does not know is refused with its own text, and nothing else changes.
    auto done = m.downloadModel("no-such-model");
    ASSERT_TRUE(pumpUntil([&] { return done.isFinished(); }, 10000));
    EXPECT_EQ(m.error(), LocalModelStoreError::description(LocalModelStoreError::Case::unknownModel));
    EXPECT_FALSE(m.info());
    EXPECT_FALSE(m.isModelWorkInProgress());
}

}  // namespace vardel::test
