#include "Vardel/picker/project_search.h"

#include "Vardel/store/schema/project_entity.h"
#include "Vardel/support/text_folding.h"
#include "Vardel/picker/project_card_info.h"
#include "Vardel/app/app_state.h"

#include <algorithm>

namespace vardel {

namespace {

constexpr int matchOptions = foldCase | foldDiacritics;

// Later dates first; a date before none; two equal or absent leave it open (0).
int laterFirst(const std::optional<QDateTime>& a, const std::optional<QDateTime>& b) {
    if (a && b) {
        if (*a == *b) return 0;
        return *a > *b ? -1 : 1;
    }
    if (a) return -1;
    if (b) return 1;
    return 0;
}

}  // namespace

bool projectPrecedes(const ProjectEntity& a, const ProjectEntity& b, ProjectPickerSort sort) {
    if (a.isPinned() != b.isPinned()) return a.isPinned();
    if (sort == ProjectPickerSort::lastOpened) {
        if (int c = laterFirst(a.pinnedAt(), b.pinnedAt())) return c < 0;
        if (int c = laterFirst(a.lastOpenedAt(), b.lastOpenedAt())) return c < 0;
    }
    if (int c = localizedStandardCompare(a.name(), b.name())) return c < 0;
    return uuidText(a.id()) < uuidText(b.id());
}

std::vector<std::shared_ptr<ProjectEntity>> filteredProjects(const std::vector<std::shared_ptr<ProjectEntity>>& projects,
                                                             const QString& query, ProjectPickerSort sort) {
    const std::string needle = trimmedWhitespace(query.toStdString());
    std::vector<std::shared_ptr<ProjectEntity>> out;
    const std::string folded = foldText(needle, matchOptions);
    for (const auto& project : projects) {
        if (needle.empty()) {
            out.push_back(project);
            continue;
        }
        if (foldedTextContains(project->name(), folded, matchOptions)) {
            out.push_back(project);
            continue;
        }
        const auto path = project->folderPath();
        if (!path || path->empty()) continue;
        const QByteArray shown =
            ProjectCardText::abbreviatingHome(QByteArray::fromStdString(*path), ProjectCardText::homeDirectory());
        if (foldedTextContains(shown.toStdString(), folded, matchOptions)) out.push_back(project);
    }
    std::stable_sort(out.begin(), out.end(),
                     [sort](const auto& a, const auto& b) { return projectPrecedes(*a, *b, sort); });
    return out;
}

QString noMatchTitle(const QString& searchText) {
    return QStringLiteral("No projects match “") + QString::fromStdString(trimmedWhitespace(searchText.toStdString()))
           + QStringLiteral("”");
}

}  // namespace vardel
