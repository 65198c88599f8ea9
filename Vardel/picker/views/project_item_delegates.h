#pragma once

// The start window's projects as an item model, and the delegates that paint them: cards of the
// grid (a mosaic of the three newest covers, badges, the name, the line that places the folder, the
// summary, the unavailable notice with "Locate…", the opening indicator) and rows of the list.
// Every picture comes from the thumbnail tiles, loaded only for the items that are painted.

#include "Vardel/picker/project_card_menu.h"

#include <QAbstractListModel>
#include <QHash>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace vardel {

class AppState;
class ProjectEntity;
class RecentProjectsViewModel;
class ThumbnailTileSource;
class ThumbnailTiles;

class ProjectItemModel : public QAbstractListModel {
    Q_OBJECT
public:
    static constexpr int idRole = Qt::UserRole + 1;
    // state: the project being opened, which the spoken label names as "Opening …".
    ProjectItemModel(RecentProjectsViewModel& model, const AppState* state = nullptr, QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    std::shared_ptr<ProjectEntity> project(const QModelIndex& index) const;
    QModelIndex indexOf(const QUuid& id) const;

private:
    RecentProjectsViewModel& model_;
    const AppState* state_ = nullptr;
    std::vector<std::shared_ptr<ProjectEntity>> rows_;
};

// What both delegates share: the model, the application state (the project being opened), the
// thumbnail tiles of each project's folder and the hit areas of the painted buttons.
class ProjectItemPainter : public QObject {
    Q_OBJECT
public:
    ProjectItemPainter(RecentProjectsViewModel& model, AppState& state, std::shared_ptr<ThumbnailTileSource> thumbnails,
                       QObject* parent = nullptr);
    ~ProjectItemPainter() override;

    RecentProjectsViewModel& model() const { return model_; }
    AppState& state() const { return state_; }
    bool showsCovers = true;
    // Whether the project area has keyboard focus (the selection ring shows).
    std::function<bool()> hasFocus;

    // The tiles of a project's folder, made on first use; none without a thumbnail source.
    ThumbnailTiles* tiles(const ProjectEntity& project);

Q_SIGNALS:
    void repaintNeeded();

private:
    RecentProjectsViewModel& model_;
    AppState& state_;
    std::shared_ptr<ThumbnailTileSource> thumbnails_;
    QHash<QUuid, std::shared_ptr<ThumbnailTiles>> tiles_;
};

class ProjectCardDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit ProjectCardDelegate(ProjectItemPainter& painter, QObject* parent = nullptr);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

    void setCardWidth(int width) { cardWidth_ = width; }
    int cardWidth() const { return cardWidth_; }
    // Where a card of rect draws its actions button and its "Locate…" button.
    static QRect actionsButtonRect(const QRect& card);
    QRect locateButtonRect(const QRect& card) const;
    int cardHeight() const;

Q_SIGNALS:
    void actionsRequested(const QUuid& id, const QPoint& globalPosition);
    void actionRequested(const QUuid& id, ProjectCardAction action);

private:
    ProjectItemPainter& painter_;
    int cardWidth_ = 260;
    mutable std::pair<int, int> cachedHeight_{0, 0};  // width, height
};

class ProjectRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int rowHeight = 60;
    explicit ProjectRowDelegate(ProjectItemPainter& painter, QObject* parent = nullptr);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    void setOpenedWidth(int width) { openedWidth_ = width; }
    void setRowWidth(int width) { rowWidth_ = width; }
    static QRect actionsButtonRect(const QRect& row);

Q_SIGNALS:
    void actionsRequested(const QUuid& id, const QPoint& globalPosition);
    void actionRequested(const QUuid& id, ProjectCardAction action);

private:
    ProjectItemPainter& painter_;
    int openedWidth_ = 90;
    int rowWidth_ = 600;
};

// The width of the list's Last opened column for its labels and its header, in the fonts of the
// rows and the header.
int openedColumnWidth(const QStringList& labels, const QFont& rowFont, const QFont& headerFont);

}  // namespace vardel
