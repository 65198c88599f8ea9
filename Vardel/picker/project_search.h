#pragma once

// The shown list of the start window: the projects whose name or home-relative folder path
// contains the search text (case and accents not counted), pinned first, then by the chosen order.

#include "Vardel/picker/picker_preferences.h"

#include <QString>

#include <memory>
#include <vector>

namespace vardel {

class ProjectEntity;

std::vector<std::shared_ptr<ProjectEntity>> filteredProjects(const std::vector<std::shared_ptr<ProjectEntity>>& projects,
                                                             const QString& query, ProjectPickerSort sort);
// Pinned first; for lastOpened the later pin, then the later opening; then names in file-manager
// order ("Shot 2" before "Shot 10"); then the smaller upper-case id text.
bool projectPrecedes(const ProjectEntity& a, const ProjectEntity& b, ProjectPickerSort sort);
// "No projects match “text”", the text trimmed.
QString noMatchTitle(const QString& searchText);

}  // namespace vardel
