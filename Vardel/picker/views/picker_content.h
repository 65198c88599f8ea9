#pragma once

// The project picker as the start window's content of the program.

#include "Vardel/shell/start_window_content.h"

#include <memory>

namespace vardel {

class PickerDialogs;

// Fills the start window with the project picker; dialogs default to window-modal message boxes.
StartWindowContent projectPickerContent(std::shared_ptr<PickerDialogs> dialogs = nullptr);

// Asks for a project's new folder: "Select the new location for "name"", prompt "Relink".
void chooseRelinkLocation(QWidget* parent, const QString& projectName,
                          std::function<void(std::optional<std::filesystem::path>)> done);

}  // namespace vardel
