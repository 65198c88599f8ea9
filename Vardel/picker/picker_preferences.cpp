#include "Vardel/picker/picker_preferences.h"

#include "Vardel/app/app_settings.h"

#include <system_error>

namespace vardel {

QString rawValue(ProjectPickerSort sort) {
    return sort == ProjectPickerSort::name ? QStringLiteral("name") : QStringLiteral("lastOpened");
}

QString rawValue(ProjectPickerViewMode mode) {
    return mode == ProjectPickerViewMode::list ? QStringLiteral("list") : QStringLiteral("grid");
}

ProjectPickerSort PickerPreferences::sort() const {
    return defaults_->stringValue(sortKey) == QStringLiteral("name") ? ProjectPickerSort::name
                                                                      : ProjectPickerSort::lastOpened;
}

ProjectPickerViewMode PickerPreferences::viewMode() const {
    return defaults_->stringValue(viewModeKey) == QStringLiteral("list") ? ProjectPickerViewMode::list
                                                                          : ProjectPickerViewMode::grid;
}

bool PickerPreferences::reopenLastProject() const { return defaults_->boolValue(reopenLastProjectKey, true); }

void PickerPreferences::setSort(ProjectPickerSort sort) { defaults_->setString(sortKey, rawValue(sort)); }

void PickerPreferences::setViewMode(ProjectPickerViewMode mode) {
    defaults_->setString(viewModeKey, rawValue(mode));
}

std::vector<std::filesystem::path> existingFolderURLs(const QList<QUrl>& urls) {
    std::vector<std::filesystem::path> folders;
    for (const QUrl& url : urls) {
        if (!url.isLocalFile()) continue;
        // Bytes as the file system has them: the URL's path is percent-decoded to its raw bytes.
        const QByteArray bytes = QByteArray::fromPercentEncoding(url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority
                                                                              | QUrl::RemoveQuery | QUrl::RemoveFragment));
        const std::filesystem::path path(bytes.toStdString());
        std::error_code ec;
        if (path.is_absolute() && std::filesystem::is_directory(path, ec)) folders.push_back(path);
    }
    return folders;
}

std::optional<std::filesystem::path> firstFolderURL(const QList<QUrl>& urls) {
    auto folders = existingFolderURLs(urls);
    if (folders.empty()) return std::nullopt;
    return folders.front();
}

}  // namespace vardel
