#include "Vardel/window/selection_memory.h"

#include "Vardel/store/schema/project_entity.h"
#include "Vardel/library/project_scoped_defaults.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/app/app_state.h"

namespace vardel {

QString SelectionMemory::subfolderKey() const {
    return ProjectScopedDefaults::scopedKey(QStringLiteral("selectedSubfolder"), projectID);
}

QString SelectionMemory::mediaKey() const {
    return ProjectScopedDefaults::scopedKey(QStringLiteral("selectedMedia"), projectID);
}

QString SelectionMemory::scopeKey() const {
    return ProjectScopedDefaults::scopedKey(QStringLiteral("selectedScope"), projectID);
}

void SelectionMemory::rememberScope(const std::optional<LibraryScope>& scope) const {
    QString text;
    if (scope) text = scope->isCollection() ? QStringLiteral("collection:") + uuidText(scope->collectionID) : QStringLiteral("all");
    defaults->setString(scopeKey(), text);
}

std::optional<LibraryScope> SelectionMemory::rememberedScope() const {
    const auto stored = defaults->stringValue(scopeKey());
    if (!stored) return std::nullopt;
    if (*stored == QLatin1String("all")) return LibraryScope::all();
    const QLatin1String collection("collection:");
    if (stored->startsWith(collection)) {
        const QUuid id = QUuid::fromString(stored->mid(collection.size()));
        if (!id.isNull()) return LibraryScope::collection(id);
    }
    return std::nullopt;
}

void SelectionMemory::rememberSubfolder(const std::optional<std::string>& path) const {
    defaults->setString(subfolderKey(), path ? QString::fromStdString(*path) : QString());
}

void SelectionMemory::rememberMediaID(const std::optional<QUuid>& id) const {
    defaults->setString(mediaKey(), id ? uuidText(*id) : QString());
}

std::optional<std::string> SelectionMemory::rememberedSubfolder(const ProjectEntity* project) const {
    std::optional<std::string> path;
    if (const auto stored = defaults->stringValue(subfolderKey()))
        path = stored->toStdString();
    else if (project)
        path = project->lastSelectedSubfolder();
    if (!path || path->empty()) return std::nullopt;
    return path;
}

std::optional<QUuid> SelectionMemory::rememberedMediaID(const ProjectEntity* project) const {
    if (const auto stored = defaults->stringValue(mediaKey())) {
        const QUuid id = QUuid::fromString(*stored);
        if (id.isNull()) return std::nullopt;
        return id;
    }
    return project ? project->lastSelectedImageID() : std::nullopt;
}

}  // namespace vardel
