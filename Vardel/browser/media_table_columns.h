#pragma once

// The library table's six columns (Name, Dimensions, Date Modified, Size, Rating, Label): their
// titles, identifiers and widths, the window sort field each one stands for, what a click on a
// header asks of the window's sort, and the user's column layout (order, hidden columns, widths),
// one for the whole application, kept as JSON data under "list.columns". Name is never hidden.

#include "Vardel/browsing/media_sort_field.h"

#include <QByteArray>
#include <QString>

#include <map>
#include <optional>
#include <set>
#include <vector>

namespace vardel {

class AppSettings;

enum class MediaTableColumn { name, dimensions, dateModified, size, rating, label };

struct MediaTableColumnInfo {
    MediaTableColumn column;
    QString title;
    QString identifier;
    int minimumWidth;
    int idealWidth;
    MediaSortField sortField;
};

// In the default order.
const std::vector<MediaTableColumnInfo>& mediaTableColumns();
const MediaTableColumnInfo& columnInfo(MediaTableColumn column);
std::optional<MediaTableColumn> columnForIdentifier(const QString& identifier);
// The column that shows the window's sort field; none for date added, model and platform.
std::optional<MediaTableColumn> columnForSortField(MediaSortField field);

// A click on a column's header: the column's field, ascending when the window sorts by another
// field, the other direction when it already sorts by this one.
struct TableSortChoice {
    MediaSortField field;
    bool ascending;
    friend bool operator==(const TableSortChoice&, const TableSortChoice&) = default;
};
TableSortChoice headerClickSort(MediaTableColumn column, MediaSortField current, bool currentAscending);

struct MediaTableColumnLayout {
    std::vector<MediaTableColumn> order;  // every column once
    std::set<MediaTableColumn> hidden;    // never Name
    std::map<MediaTableColumn, int> widths;  // widths the user set; the ideal width elsewhere

    static MediaTableColumnLayout defaults();
    bool isHidden(MediaTableColumn column) const { return hidden.count(column) > 0; }
    int width(MediaTableColumn column) const;
    // Name stays shown whatever is asked.
    void setHidden(MediaTableColumn column, bool hide);

    QByteArray toJson() const;
    // None when the data is not a layout this code wrote (damaged, foreign or of another shape).
    static std::optional<MediaTableColumnLayout> fromJson(const QByteArray& data);

    friend bool operator==(const MediaTableColumnLayout&, const MediaTableColumnLayout&) = default;
};

inline constexpr auto listColumnsKey = "list.columns";
// The stored layout, or the defaults when none is stored or it cannot be read (not reported; the
// stored value stays until the next store).
MediaTableColumnLayout storedColumnLayout(const AppSettings& defaults);
void storeColumnLayout(AppSettings& defaults, const MediaTableColumnLayout& layout);

}  // namespace vardel
