#pragma once

// The text functions of a project window's title: the folder components of a relative path, the
// subtitle of the selection, the items of the title's path menu and the trail of a shown file.

#include <QString>
#include <QStringList>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vardel::window_title {

// Split at every "/", empty pieces dropped.
QStringList folderComponents(const std::optional<std::string>& path);

// "3 selected"; else "3 of 25 · a.png · 1024 × 768" (pieces left out when unknown); else the fallback.
QString subtitle(int selectedCount, const std::optional<QString>& fileName, std::optional<std::pair<int, int>> position,
                 std::optional<std::pair<int, int>> pixelSize, const std::optional<QString>& fallback);

struct PathItem {
    QString label;
    std::optional<std::string> path;  // none for the project's root
    friend bool operator==(const PathItem&, const PathItem&) = default;
};
// The root, then one item per folder level: "P", "P  ›  a", "P  ›  a  ›  b".
std::vector<PathItem> pathItems(const QString& projectName, const std::optional<std::string>& subfolder);
QString fileTrail(const QString& projectName, const std::optional<std::string>& folder, const QString& fileName);

}  // namespace vardel::window_title
