#include "Vardel/app/accessibility_labels.h"

#include "Vardel/support/color_label.h"
#include "Vardel/store/schema/media_entity.h"

#include <algorithm>

namespace vardel {

namespace {

QString counted(int n, const char* singular, const char* plural) {
    return QString::number(n) + " " + (n == 1 ? singular : plural);
}
QString items(int n) { return counted(n, "item", "items"); }

}  // namespace

QString mediaAccessibilityLabel(const QString& name, int rating, const std::optional<QString>& colorLabel,
                                int tagCount) {
    const QString ratingPart =
        rating < 1 ? QStringLiteral("unrated") : "rated " + QString::number(std::min(rating, 5)) + " of 5";
    QString labelPart = QStringLiteral("no label");
    if (colorLabel) {
        if (colorLabelFromRaw(colorLabel->toStdString())) {
            QString named = *colorLabel;
            named[0] = named[0].toUpper();
            labelPart = named + " label";
        }
    }
    const QString tagsPart = tagCount < 1 ? QStringLiteral("no tags") : counted(tagCount, "tag", "tags");
    return name + ", " + ratingPart + ", " + labelPart + ", " + tagsPart;
}

QString mediaAccessibilityLabel(MediaEntity& media) {
    const QString path = QString::fromStdString(media.relativePath());
    const QString name = path.section('/', -1);
    std::optional<QString> label;
    if (auto raw = media.colorLabel()) label = QString::fromStdString(*raw);
    return mediaAccessibilityLabel(name, media.rating(), label, static_cast<int>(media.tags().size()));
}

QString filterOptionAccessibilityLabel(const QString& title, std::optional<int> count) {
    return count ? title + ", " + items(*count) : title;
}

QString filtersButtonAccessibilityLabel(int activeCount) {
    return activeCount < 1 ? QStringLiteral("Filters") : "Filters, " + QString::number(activeCount) + " active";
}

QString duplicatesButtonAccessibilityLabel(int groupCount) {
    return groupCount < 1 ? QStringLiteral("Duplicates") : "Duplicates, " + counted(groupCount, "group", "groups");
}

QString folderRowAccessibilityLabel(const QString& name, std::optional<int> count, int total, bool isBroken) {
    const QString head = name + (isBroken ? ", broken folder, " : ", ");
    if (!count) return head + items(total);
    return head + QString::number(*count) + " of " + items(total);
}

QString folderItemAccessibilityLabel(const QString& name, int count, const std::optional<QString>& detail) {
    QString text = name + ", " + items(count);
    if (detail) text += ", " + *detail;
    return text;
}

QString compareCommandTitle(int count) {
    return count < 2 ? QStringLiteral("Compare Items") : "Compare " + QString::number(count) + " Items";
}

QString exportCommandTitle(int count) {
    return count < 2 ? QStringLiteral("Export…") : "Export " + QString::number(count) + " Items…";
}

}  // namespace vardel
