#pragma once

// What the Image Generation settings pane shows of local generation, derived from the pane's own
// form model and its store: the section's hint, whether its rows show, the disk the models take,
// the models that can be exported, whether the export menu and the install button work and what
// their tooltips say, and the one status line. A plain record, remade whenever the model changes.

#include "Vardel/local/local_model_catalog.h"

#include <string>
#include <vector>

namespace vardel {

class LocalGenerationPanelModel;

struct LocalGenerationSettingsState {
    enum class HintKind { info, warning };
    enum class StatusKind { none, installing, busy, error, info };

    HintKind hintKind = HintKind::info;
    std::string hintText;
    // False when this computer cannot generate: the section shows its header only.
    bool showsRows = false;
    // The store's storage total in the file style.
    std::string storageText;
    // Catalogue models that are ready, in the store's order; imported models are never offered.
    std::vector<LocalModelDescriptor> exportableModels;
    bool canExport = false;
    std::string exportToolTip;
    bool canInstall = false;
    std::string installToolTip;
    StatusKind status = StatusKind::none;
    std::string statusText;

    static constexpr const char* busyText = "Available when the current download, import or verification finishes.";

    static LocalGenerationSettingsState of(const LocalGenerationPanelModel& model);
};

// "Choose where to save a copy of <name>." and the install panel's message.
std::string exportFolderMessage(const LocalModelDescriptor& model);
inline constexpr const char* installFolderMessage = "Choose a folder containing a supported model\u2019s files.";

}  // namespace vardel
