/*
 * Turns the form model and its store into one plain record for the settings pane. It reads both
 * afresh on each call and keeps nothing between calls. Availability decides first; the store's
 * reservation then gates export and installation together and also feeds the status line.
 */
#include "Vardel/localform/generation_settings_state.h"

#include "Vardel/localform/local_generation_panel_model.h"
#include "Vardel/support/byte_count_text.h"

namespace vardel {

LocalGenerationSettingsState LocalGenerationSettingsState::of(const LocalGenerationPanelModel& model) {
    LocalGenerationSettingsState s;
    const LocalModelStoreReading& store = model.store();
    const LocalGenerationAvailability availability = model.availability();
    // Returning here leaves the field defaults in force: no rows, no status line, both actions
    // off.
    if (availability != LocalGenerationAvailability::available) {
        s.hintKind = HintKind::warning;
        s.hintText = availabilityMessage(availability);
        return s;
    }
    s.hintText = "Images are generated on this computer. Models are downloaded only when you choose to.";
    s.showsRows = true;
    // Nothing on disk reads as such, not as a size of zero.
    s.storageText = store.storageBytes() > 0 ? fileSizeText(store.storageBytes()) : "None";

    // Held in one local variable so that find and end below refer to the same map.
    const auto states = store.states();
    for (const LocalModelDescriptor& m : store.availableModels()) {
        if (m.isImported()) continue;
        const auto it = states.find(m.id);
        // A model without an entry counts as not ready.
        if (it != states.end() && it->second.kind == LocalModelState::Kind::ready) s.exportableModels.push_back(m);
    }
    const bool busy = store.reservation().has_value();
    s.canExport = !busy && !s.exportableModels.empty();
    s.exportToolTip = busy ? busyText
                           : "Save a copy of a downloaded model that Install from Files can install on another "
                             "computer or after reinstalling";
    s.canInstall = !busy;
    s.installToolTip = busy ? busyText
                            : "Install a supported model from files you already have, such as an exported copy, "
                              "without downloading";

    // The first match wins: an installation replaces the plain busy text, and a held reservation
    // hides an error or info message until it is released.
    if (auto installing = model.installingStatus()) {
        s.status = StatusKind::installing;
        s.statusText = *installing;
    } else if (busy) {
        s.status = StatusKind::busy;
        s.statusText = busyText;
    } else if (model.error()) {
        s.status = StatusKind::error;
        s.statusText = *model.error();
    } else if (model.info()) {
        s.status = StatusKind::info;
        s.statusText = *model.info();
    }
    return s;
}

std::string exportFolderMessage(const LocalModelDescriptor& model) {
    return "Choose where to save a copy of " + model.displayName + ".";
}

}  // namespace vardel
