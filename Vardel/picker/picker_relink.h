#pragma once

// Relinking a recent project to a folder the user chose: the one flow both of the start window's
// models run (ask for the folder, relink, restart the project's refresh, hand on the outcome).

#include "Vardel/library/project_service_failures.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

class QObject;

namespace vardel {

class ProjectEntity;
class ProjectRefreshService;
class ProjectService;

// Relinks the project and, when that worked, restarts its refresh (refreshService may be null).
// True when relinked. A refusal the user must see lands in refusal; any other error is logged.
bool relinkToChosenFolder(ProjectService& projects, ProjectRefreshService* refreshService,
                          const std::shared_ptr<ProjectEntity>& project, const std::filesystem::path& folder,
                          std::optional<RelinkFailure>& refusal);

// Asks for the project's new folder; done gets none when cancelled.
using RelinkLocationChooser =
    std::function<void(const ProjectEntity&, std::function<void(std::optional<std::filesystem::path>)>)>;

// Asks choose for the project's new folder and relinks the project to it. relinked gets the project
// after a relink, refused a refusal the user must see; a cancelled choice, a project gone meanwhile
// or another error hands on nothing. Nothing happens once owner is gone: the services are reached
// only while it lives. Does nothing without a chooser or a project.
void relinkThroughChooser(QObject* owner, const RelinkLocationChooser& choose, ProjectService& projects,
                          ProjectRefreshService* refreshService, const std::shared_ptr<ProjectEntity>& project,
                          std::function<void(const std::shared_ptr<ProjectEntity>&)> relinked,
                          std::function<void(RelinkFailure)> refused);

}  // namespace vardel
