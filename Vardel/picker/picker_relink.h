#pragma once

// Relinking a recent project to a folder the user chose: the one step both of the start window's
// models take when the chooser answers.

#include "Vardel/library/project_service_failures.h"

#include <filesystem>
#include <memory>
#include <optional>

namespace vardel {

class ProjectEntity;
class ProjectRefreshService;
class ProjectService;

// Relinks the project and, when that worked, restarts its refresh (refreshService may be null).
// True when relinked. A refusal the user must see lands in refusal; any other error is logged.
bool relinkToChosenFolder(ProjectService& projects, ProjectRefreshService* refreshService,
                          const std::shared_ptr<ProjectEntity>& project, const std::filesystem::path& folder,
                          std::optional<RelinkFailure>& refusal);

}  // namespace vardel
