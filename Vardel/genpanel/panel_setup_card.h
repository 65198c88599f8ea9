#pragma once

// The first-run setup card of the generation panel over the local form: the card's model reads the
// local form's model store (in the program, the application's one store) through a reader of its
// own, acts through the local form model (its download selects the model and goes to the store),
// and follows the store's states, its import failures and the form's changes as they happen.
//
// GUI thread only. The local form model and its store must outlive it.

#include "Vardel/genfields/setup_card_model.h"
#include "Vardel/localform/local_generation_panel_model.h"

#include <QObject>

#include <functional>
#include <memory>

namespace vardel {

// The store's descriptor as the card reads it. A catalogue model that names no hub repository has
// no download: like an imported model, only an import from files brings it.
SetupModelInfo setupModelInfo(const LocalModelDescriptor& model);
SetupModelState setupModelState(const LocalModelState& state);
LocalAvailability setupAvailability(LocalGenerationAvailability availability);

class LocalSetupModelReader final : public SetupModelReader {
public:
    explicit LocalSetupModelReader(LocalModelStoreReading& store) : store_(store) {}
    std::vector<SetupModelInfo> allModels() const override;
    std::vector<SetupModelInfo> catalog() const override;
    std::optional<SetupModelState> state(const std::string& modelID) const override;
    std::optional<std::string> lastConversionError(const std::string& modelID) const override;
    void cancelDownload(const std::string& modelID) override;
    void readSize(const std::string& modelID) override;
    std::optional<std::string> listingRefusal(const std::string& modelID) const override;

private:
    LocalModelStoreReading& store_;
};

class PanelSetupCard : public QObject {
    Q_OBJECT
public:
    struct Actions {
        // Opens the settings on their ComfyUI tab.
        std::function<void()> openComfyUISettings;
        // Opens the import of a model from the user's files.
        std::function<void()> importModel;
    };

    PanelSetupCard(LocalGenerationPanelModel& local, Actions actions, GenerationSetupCardModel::Clock clock = {},
                   QObject* parent = nullptr);
    ~PanelSetupCard() override;

    GenerationSetupCardModel& model() const { return *model_; }

private:
    LocalSetupModelReader reader_;
    std::unique_ptr<GenerationSetupCardModel> model_;
};

}  // namespace vardel
