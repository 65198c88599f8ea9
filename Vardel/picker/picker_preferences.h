#pragma once

// The start window's stored choices (order, cards or list, reopening the last project at launch),
// its keyboard-focus targets, and which dragged items count as a folder to open.

#include <QList>
#include <QString>
#include <QUrl>

#include <array>
#include <filesystem>
#include <optional>
#include <vector>

namespace vardel {

class AppSettings;

enum class ProjectPickerSort { lastOpened, name };
enum class ProjectPickerViewMode { grid, list };
enum class PickerFocus { search, projects, chooseFolder };

inline constexpr std::array<ProjectPickerSort, 2> allProjectPickerSorts{ProjectPickerSort::lastOpened,
                                                                        ProjectPickerSort::name};
inline constexpr std::array<ProjectPickerViewMode, 2> allProjectPickerViewModes{ProjectPickerViewMode::grid,
                                                                                ProjectPickerViewMode::list};

QString rawValue(ProjectPickerSort sort);
QString rawValue(ProjectPickerViewMode mode);

// Reads and writes over the application's settings; nothing is cached.
class PickerPreferences {
public:
    static constexpr auto sortKey = "picker.sort";
    static constexpr auto viewModeKey = "picker.viewMode";
    static constexpr auto reopenLastProjectKey = "picker.reopenLastProject";

    explicit PickerPreferences(AppSettings& defaults) : defaults_(&defaults) {}

    // Only "name" (exactly) reads name; anything else, or nothing, reads lastOpened.
    ProjectPickerSort sort() const;
    // Only "list" (exactly) reads list.
    ProjectPickerViewMode viewMode() const;
    // A stored Boolean, else true.
    bool reopenLastProject() const;

    void setSort(ProjectPickerSort sort);
    void setViewMode(ProjectPickerViewMode mode);
    AppSettings& defaults() const { return *defaults_; }

private:
    AppSettings* defaults_;
};

// The local paths among urls that are folders now, in their order.
std::vector<std::filesystem::path> existingFolderURLs(const QList<QUrl>& urls);
// The first of them; none when no dragged item is an existing folder.
std::optional<std::filesystem::path> firstFolderURL(const QList<QUrl>& urls);

}  // namespace vardel
