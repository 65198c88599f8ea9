#pragma once

// The Duplicates side panel: "Finding duplicates…" while a stale list loads, "No duplicates found"
// when there are none, else the panel header with the number of groups, one card per group of
// identical files (a header row with the group's remove button, then one row per file with its keep
// control) and the remove-all button. The groups are one list view over a flat item model painted
// by a delegate: a click on a row shows its file in the library, on the shield keeps that copy,
// on a group's remove button asks to trash the group's other copies.

#include "Vardel/thumbnails/views/thumbnail_tiles.h"

#include <QAbstractListModel>
#include <QStyledItemDelegate>
#include <QWidget>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QListView;
class QStackedLayout;

namespace vardel {

class DuplicatesPanelViewModel;
class PanelHeader;
class RowButton;

// One row per group header and per visible member.
class DuplicateRowsModel : public QAbstractListModel {
    Q_OBJECT
public:
    struct Row {
        int group = 0;
        int member = -1;  // -1: the group's header
    };
    enum Role { kindRole = Qt::UserRole + 1 };

    explicit DuplicateRowsModel(DuplicatesPanelViewModel& panel, QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    void rebuild();
    const Row& row(int index) const { return rows_[static_cast<std::size_t>(index)]; }
    DuplicatesPanelViewModel& panel() const { return panel_; }
    // What the thumbnail of a group's header shows: its first visible member, read at rebuild.
    const std::optional<TileRecord>& thumbnailRecord(int group) const;

private:
    DuplicatesPanelViewModel& panel_;
    std::vector<Row> rows_;
    std::vector<std::optional<TileRecord>> thumbnails_;
};

class DuplicateRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit DuplicateRowDelegate(DuplicateRowsModel& rows, QObject* parent = nullptr);
    // The pictures of the groups' thumbnails; without them the header shows a neutral symbol.
    void setThumbnails(ThumbnailTiles* tiles) { tiles_ = tiles; }
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

    // Where the controls of a row sit in its rectangle.
    static QRect keepRect(const QRect& row);
    QRect removeRect(const QRect& row, const QString& label, const QFont& font) const;
    QString removeLabel(int copies, int width, const QFont& font) const;
    // The header's remove label: the longest that fits beside the whole title "N identical files".
    QString headerRemoveLabel(const QStyleOptionViewItem& option, int members) const;

private:
    void paintHeader(QPainter& painter, const QStyleOptionViewItem& option, int group) const;
    void paintMember(QPainter& painter, const QStyleOptionViewItem& option, int group, int member) const;

    DuplicateRowsModel& rows_;
    ThumbnailTiles* tiles_ = nullptr;
};

class DuplicatesPanelView : public QWidget {
    Q_OBJECT
public:
    explicit DuplicatesPanelView(DuplicatesPanelViewModel& model, QWidget* parent = nullptr);
    void refresh();

    QListView* list() const { return list_; }
    RowButton* removeAllButton() const { return removeAll_; }
    PanelHeader* header() const { return header_; }
    QWidget* currentState() const;
    // Shown in place of "No duplicates found" while files still wait for their content hash.
    QWidget* checkingState() const { return checking_; }
    QLabel* checkingText() const { return checkingText_; }
    // Above the groups while hashes are still being made: the groups may still grow.
    QLabel* growingNote() const { return growingNote_; }
    // Shows each group's thumbnail from the thumbnail service, its files resolved in the folder.
    void setThumbnails(std::shared_ptr<ThumbnailTileSource> source, std::optional<std::filesystem::path> folder);
    ThumbnailTiles* tiles() const { return tiles_; }

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    DuplicatesPanelViewModel& model_;
    QStackedLayout* stack_;
    QWidget* loading_;
    QWidget* empty_;
    QWidget* checking_;
    QLabel* checkingText_;
    QLabel* growingNote_;
    QWidget* listState_;
    PanelHeader* header_;
    QListView* list_;
    DuplicateRowsModel* rows_;
    DuplicateRowDelegate* delegate_;
    ThumbnailTiles* tiles_ = nullptr;
    // The records whose thumbnails are in the tiles' band.
    std::vector<QUuid> shownThumbnails_;
    RowButton* removeAll_;
    bool refreshPosted_ = false;
    QLabel* checkingDetail_ = nullptr;
    void applySupportingColours();
};

}  // namespace vardel
