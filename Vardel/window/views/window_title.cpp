#include "Vardel/window/views/window_title.h"

namespace vardel::window_title {

namespace {
const QString separator = QStringLiteral("  \u203A  ");
}

QStringList folderComponents(const std::optional<std::string>& path) {
    if (!path) return {};
    return QString::fromStdString(*path).split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

QString subtitle(int selectedCount, const std::optional<QString>& fileName, std::optional<std::pair<int, int>> position,
                 std::optional<std::pair<int, int>> pixelSize, const std::optional<QString>& fallback) {
    if (selectedCount >= 2) return QStringLiteral("%1 selected").arg(selectedCount);
    if (!fileName) return fallback.value_or(QString());
    QStringList pieces;
    if (position && position->second >= 1)
        pieces << QStringLiteral("%1 of %2").arg(position->first + 1).arg(position->second);
    pieces << *fileName;
    if (pixelSize && pixelSize->first > 0 && pixelSize->second > 0)
        pieces << QStringLiteral("%1 × %2").arg(pixelSize->first).arg(pixelSize->second);
    return pieces.join(QStringLiteral(" · "));
}

std::vector<PathItem> pathItems(const QString& projectName, const std::optional<std::string>& subfolder) {
    std::vector<PathItem> items{{projectName, std::nullopt}};
    const QStringList parts = folderComponents(subfolder);
    for (qsizetype k = 1; k <= parts.size(); ++k) {
        const QStringList first = parts.first(k);
        items.push_back({projectName + separator + first.join(separator), first.join(QLatin1Char('/')).toStdString()});
    }
    return items;
}

QString fileTrail(const QString& projectName, const std::optional<std::string>& folder, const QString& fileName) {
    QStringList pieces{projectName};
    pieces << folderComponents(folder);
    pieces << fileName;
    return pieces.join(separator);
}

}  // namespace vardel::window_title
