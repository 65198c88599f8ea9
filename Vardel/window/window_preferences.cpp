#include "Vardel/window/window_preferences.h"

#include "Vardel/library/project_scoped_defaults.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/window/window_rules.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace vardel {

namespace {

const QString activePanelName = QStringLiteral("activePanel");
const QString lastPanelName = QStringLiteral("lastPanel");
const QString sortFieldName = QStringLiteral("sortField");
const QString sortAscendingName = QStringLiteral("sortAscending");
const QString filterStateName = QStringLiteral("filterState");

}  // namespace

QString WindowPreferences::key(const QString& name) const { return ProjectScopedDefaults::scopedKey(name, projectID); }

std::optional<SidePanel> WindowPreferences::activePanel() const {
    const auto stored = defaults->stringValue(key(activePanelName));
    if (!stored) return SidePanel::metadata;
    if (*stored == QLatin1String("none")) return std::nullopt;
    return sidePanelFromRaw(*stored).value_or(SidePanel::metadata);
}

void WindowPreferences::setActivePanel(const std::optional<SidePanel>& panel) const {
    defaults->setString(key(activePanelName), panel ? rawValue(*panel) : QStringLiteral("none"));
}

SidePanel WindowPreferences::lastPanel() const {
    const auto stored = defaults->stringValue(key(lastPanelName));
    return stored ? sidePanelFromRaw(*stored).value_or(SidePanel::metadata) : SidePanel::metadata;
}

void WindowPreferences::setLastPanel(SidePanel panel) const { defaults->setString(key(lastPanelName), rawValue(panel)); }

MediaSortField WindowPreferences::sortField() const {
    const auto stored = defaults->stringValue(key(sortFieldName));
    if (!stored) return MediaSortField::dateModified;
    return mediaSortFieldFromRaw(stored->toStdString()).value_or(MediaSortField::dateModified);
}

void WindowPreferences::setSortField(MediaSortField field) const {
    defaults->setString(key(sortFieldName), QString::fromUtf8(rawValue(field)));
}

bool WindowPreferences::sortAscending() const {
    // A value stored under the field's key that is not a field's raw value (another text, or not a
    // text at all) makes the stored direction meaningless.
    bool fieldReadable = true;
    if (defaults->contains(key(sortFieldName))) {
        const auto stored = defaults->stringValue(key(sortFieldName));
        fieldReadable = stored && mediaSortFieldFromRaw(stored->toStdString()).has_value();
    }
    if (fieldReadable)
        if (const auto stored = defaults->boolValue(key(sortAscendingName))) return *stored;
    return window_rules::defaultSortAscending(sortField());
}

void WindowPreferences::setSortAscending(bool ascending) const { defaults->setBool(key(sortAscendingName), ascending); }

MediaFilterState WindowPreferences::filterState() const {
    const auto data = defaults->dataValue(key(filterStateName));
    if (!data) return {};
    const auto json = nlohmann::json::parse(data->constBegin(), data->constEnd(), nullptr, false);
    if (json.is_discarded()) return {};
    try {
        return MediaFilterState::fromJson(json);
    } catch (const std::exception&) {
        return {};
    }
}

void WindowPreferences::setFilterState(const MediaFilterState& filter) const {
    std::string text;
    try {
        text = filter.toJson().dump();
    } catch (const std::exception&) {
        return;
    }
    defaults->setValue(key(filterStateName), QByteArray::fromStdString(text));
}

namespace window_settings {

double storedGridTileSize(const AppSettings& defaults) {
    const auto stored = defaults.doubleValue(gridTileSizeKey);
    if (!stored || !std::isfinite(*stored)) return window_rules::fallbackTileSize;
    return window_rules::snappedTileSize(*stored);
}

bool storedFilmstripVisibility(const AppSettings& defaults) { return defaults.boolValue(filmstripVisibleKey, true); }

bool isGenerationVisible(const AppSettings& defaults) { return defaults.boolValue(generationVisibleKey, true); }

}  // namespace window_settings

}  // namespace vardel
