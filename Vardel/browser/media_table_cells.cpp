#include "Vardel/browser/media_table_cells.h"
#include "Vardel/support/date_text.h"

#include "Vardel/support/byte_count_text.h"

#include "Vardel/support/color_label.h"
#include "Vardel/store/schema/media_entity.h"

#include <algorithm>
#include <cmath>

namespace vardel {

QString dimensionsText(std::int32_t width, std::int32_t height) {
    if (width < 1) return QStringLiteral("\u2014");
    return QStringLiteral("%1 \u00d7 %2").arg(width).arg(height);
}

QString dateModifiedText(const std::optional<QDateTime>& date, const QLocale& locale, const QTimeZone& zone) {
    if (!date || !date->isValid()) return QStringLiteral("\u2014");
    const QDateTime local = date->toTimeZone(zone);
    return shortDateTimeText(local, locale);
}

QString ratingStars(int rating) { return QString(std::clamp(rating, 0, 5), QChar(0x2605)); }

QString ratingCellAccessibilityText(int rating) {
    if (rating <= 0) return {};
    return QString::fromStdString(ratingAccessibilityText(rating));
}

MediaTableCells MediaTableCells::from(const MediaEntity& media, const QLocale& locale, const QTimeZone& zone) {
    MediaTableCells cells;
    const std::string path = media.relativePath();
    const auto slash = path.rfind('/');
    cells.fileName = QString::fromStdString(slash == std::string::npos ? path : path.substr(slash + 1));
    cells.dimensions = dimensionsText(media.width(), media.height());
    cells.dateModified = dateModifiedText(media.fileDate(), locale, zone);
    cells.size = QString::fromStdString(fileSizeText(media.fileSize()));
    cells.stars = ratingStars(media.rating());
    cells.ratingAccessibility = ratingCellAccessibilityText(media.rating());
    if (auto raw = media.colorLabel(); raw && colorLabelFromRaw(*raw)) cells.colorLabel = *raw;
    return cells;
}

}  // namespace vardel
