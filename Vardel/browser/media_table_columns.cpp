#include "Vardel/browser/media_table_columns.h"

#include "Vardel/app/app_settings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace vardel {

const std::vector<MediaTableColumnInfo>& mediaTableColumns() {
    static const std::vector<MediaTableColumnInfo> columns = {
        {MediaTableColumn::name, QStringLiteral("Name"), QStringLiteral("name"), 180, 320, MediaSortField::name},
        {MediaTableColumn::dimensions, QStringLiteral("Dimensions"), QStringLiteral("dimensions"), 80, 100,
         MediaSortField::dimensions},
        {MediaTableColumn::dateModified, QStringLiteral("Date Modified"), QStringLiteral("dateModified"), 120, 160,
         MediaSortField::dateModified},
        {MediaTableColumn::size, QStringLiteral("Size"), QStringLiteral("size"), 60, 80, MediaSortField::size},
        {MediaTableColumn::rating, QStringLiteral("Rating"), QStringLiteral("rating"), 60, 80, MediaSortField::rating},
        {MediaTableColumn::label, QStringLiteral("Label"), QStringLiteral("label"), 60, 80, MediaSortField::colorLabel},
    };
    return columns;
}

const MediaTableColumnInfo& columnInfo(MediaTableColumn column) {
    return mediaTableColumns()[static_cast<std::size_t>(column)];
}

std::optional<MediaTableColumn> columnForIdentifier(const QString& identifier) {
    for (const auto& info : mediaTableColumns())
        if (info.identifier == identifier) return info.column;
    return std::nullopt;
}

std::optional<MediaTableColumn> columnForSortField(MediaSortField field) {
    for (const auto& info : mediaTableColumns())
        if (info.sortField == field) return info.column;
    return std::nullopt;
}

TableSortChoice headerClickSort(MediaTableColumn column, MediaSortField current, bool currentAscending) {
    const MediaSortField field = columnInfo(column).sortField;
    if (field == current) return {field, !currentAscending};
    return {field, true};
}

MediaTableColumnLayout MediaTableColumnLayout::defaults() {
    MediaTableColumnLayout layout;
    for (const auto& info : mediaTableColumns()) layout.order.push_back(info.column);
    return layout;
}

int MediaTableColumnLayout::width(MediaTableColumn column) const {
    const auto it = widths.find(column);
    return it == widths.end() ? columnInfo(column).idealWidth : it->second;
}

void MediaTableColumnLayout::setHidden(MediaTableColumn column, bool hide) {
    if (hide && column != MediaTableColumn::name) hidden.insert(column);
    else hidden.erase(column);
}

QByteArray MediaTableColumnLayout::toJson() const {
    QJsonArray orderArray;
    for (MediaTableColumn c : order) orderArray.append(columnInfo(c).identifier);
    QJsonArray hiddenArray;
    for (MediaTableColumn c : hidden) hiddenArray.append(columnInfo(c).identifier);
    QJsonObject widthObject;
    for (const auto& [c, w] : widths) widthObject.insert(columnInfo(c).identifier, w);
    const QJsonObject object{{QStringLiteral("order"), orderArray},
                             {QStringLiteral("hidden"), hiddenArray},
                             {QStringLiteral("widths"), widthObject}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<MediaTableColumnLayout> MediaTableColumnLayout::fromJson(const QByteArray& data) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue orderValue = object.value(QStringLiteral("order"));
    const QJsonValue hiddenValue = object.value(QStringLiteral("hidden"));
    const QJsonValue widthsValue = object.value(QStringLiteral("widths"));
    if (!orderValue.isArray() || !hiddenValue.isArray() || !widthsValue.isObject()) return std::nullopt;

    MediaTableColumnLayout layout;
    for (const QJsonValue& v : orderValue.toArray()) {
        if (!v.isString()) return std::nullopt;
        const auto c = columnForIdentifier(v.toString());
        // A column this version does not know is left out; one named twice makes no layout.
        if (!c) continue;
        if (std::find(layout.order.begin(), layout.order.end(), *c) != layout.order.end()) return std::nullopt;
        layout.order.push_back(*c);
    }
    // Columns the stored order does not name keep their default places at the end.
    for (const auto& info : mediaTableColumns())
        if (std::find(layout.order.begin(), layout.order.end(), info.column) == layout.order.end())
            layout.order.push_back(info.column);
    for (const QJsonValue& v : hiddenValue.toArray()) {
        if (!v.isString()) return std::nullopt;
        if (const auto c = columnForIdentifier(v.toString())) layout.setHidden(*c, true);
    }
    const QJsonObject widthObject = widthsValue.toObject();
    for (auto it = widthObject.begin(); it != widthObject.end(); ++it) {
        const auto c = columnForIdentifier(it.key());
        if (!c) continue;
        const double w = it.value().toDouble(-1);
        if (!it.value().isDouble() || w < 1 || w > 100000) return std::nullopt;
        layout.widths[*c] = std::max(static_cast<int>(w), columnInfo(*c).minimumWidth);
    }
    return layout;
}

MediaTableColumnLayout storedColumnLayout(const AppSettings& defaults) {
    const auto data = defaults.dataValue(QString::fromLatin1(listColumnsKey));
    if (!data) return MediaTableColumnLayout::defaults();
    return MediaTableColumnLayout::fromJson(*data).value_or(MediaTableColumnLayout::defaults());
}

void storeColumnLayout(AppSettings& defaults, const MediaTableColumnLayout& layout) {
    defaults.setValue(QString::fromLatin1(listColumnsKey), layout.toJson());
}

}  // namespace vardel
