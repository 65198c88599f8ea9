#pragma once

// The model behind a project window's media grid: it follows the window's browsing query, loads
// the query's rows (off the GUI thread when it can, on it when the window's context holds unsaved
// media edits or the project is not saved yet), groups them by folder, publishes the groups for
// the grid and hands the base group's display order to the window's selection. Only the newest
// load is ever applied. It never writes the library. GUI thread only.

#include "Vardel/browser/media_grid_groups.h"
#include "Vardel/browsing/browsing_result_loader.h"

#include <QObject>
#include <QPointer>

#include <memory>
#include <optional>

namespace vardel {

class MediaEntity;
class ProjectEntity;
class ProjectWindowState;

class MediaGridViewModel : public QObject {
    Q_OBJECT
public:
    using Rows = std::vector<BrowsingQueries::MediaRow>;

    explicit MediaGridViewModel(std::shared_ptr<FeedClock> clock = FeedClock::system(), QObject* parent = nullptr);
    ~MediaGridViewModel() override;

    // Binds the model to its window the first time the grid shows: installs the window's media
    // lookup, follows its query (which loads at once unless suspended) and the library's changes.
    // Bound already: only the project is replaced, and the model reloads.
    void attach(ProjectWindowState& window, std::shared_ptr<ProjectEntity> project);
    bool isAttached() const { return !window_.isNull(); }

    // Loads the current query (nothing without a project or its context).
    void reload();
    // Reloads when the changes gathered since the last decision concern what is shown.
    void reloadIfNeeded();

    // While suspended (the grid off screen) queries are stored, not loaded, and changes wait.
    void setSuspended(bool suspended) { suspended_ = suspended; }
    bool isSuspended() const { return suspended_; }
    void resume();

    const std::vector<MediaGroup>& groups() const { return groups_; }
    // Every group but the base folder's own.
    std::vector<MediaGroup> subfolderGroups() const;
    bool isNarrowed() const { return narrowed_; }
    int shownVersion() const { return shownVersion_; }
    const std::string& basePath() const { return basePath_; }
    const BrowsingQuery& query() const { return query_; }
    const std::vector<QUuid>& shownOrder() const { return shownOrder_; }
    const QSet<QUuid>& shownOrderSet() const { return shownOrderSet_; }
    const QSet<QUuid>& shownIDs() const { return shownIDs_; }
    const Rows& shownRows() const { return shownRows_; }
    // Position of a base-group media in shownOrder.
    std::optional<int> position(const QUuid& id) const;

    bool hasShownResult() const { return loader_.shownQuery().has_value(); }
    bool isShowingCurrentQuery() const { return loader_.shownQuery() && *loader_.shownQuery() == query_; }
    bool isLoading() const { return loader_.isLoading(); }
    int reloadCount() const { return reloadCount_; }

    // The rows the list of the same window can show for its query without fetching again: none
    // unless this model shows that query, no load runs, no change waits and no media edit is unsaved.
    std::optional<Rows> reusableRows(const BrowsingQuery& query) const;

    // The record of a base-group media, resolved now; null when it is not shown or gone.
    std::shared_ptr<MediaEntity> media(const QUuid& id) const;
    // The first limit records of a group that resolve, in the group's order (folder previews).
    std::vector<std::shared_ptr<MediaEntity>> previewMedia(const MediaGroup& group, std::size_t limit) const;
    // Whether the window's selection holds the record.
    bool isSelected(const QUuid& id) const;

    // Where the grid view is to scroll; it clears them after scrolling. A result of another query
    // than the one shown before asks for the selection (the open record, else the first selected
    // one in display order) when the result holds it.
    std::optional<QUuid> scrollTargetID;
    std::optional<std::string> scrollTargetFolderPath;

    // Clicks and keys. Navigation runs along one line: the folder tiles first, then the base
    // group's media; ranges use the media only.
    void select(const QUuid& id);                 // plain click
    void toggleSelection(const QUuid& id);        // Ctrl+click
    void extendSelection(const QUuid& id);        // Shift+click
    void openMedia(const std::shared_ptr<MediaEntity>& media);  // double click
    void openFolder(const std::string& path);     // folder tile, Return; "" is the project's top
    void selectAll();
    void openFirstSelected();
    void move(int step, bool extending);          // arrows

    // The moving end of the last range, while the selection is still as it was recorded.
    std::optional<QUuid> currentRangeEnd() const;

Q_SIGNALS:
    // The shown result (groups, order, flags) changed.
    void changed();

private:
    std::shared_ptr<MediaEntity> resolve(const QUuid& id) const;
    void queryDelivered(const BrowsingQuery& query);
    void apply(MediaGridResult result);
    void pushDisplayOrder();
    void followSelection();
    bool pendingChangeIsClean() const;
    void stepSelection(const QUuid& id);
    void setRangeEnd(const std::optional<QUuid>& id);
    // Writes anchor and ids as one change of the selection.
    void writeSelection(const std::optional<QUuid>& anchor, QSet<QUuid> ids);

    struct RangeEnd {
        QUuid id;
        QUuid anchor;
        QSet<QUuid> ids;
    };
    std::optional<RangeEnd> rangeEnd_;

    void resultsFocusMayHaveChanged();
    void selectFirstResultWhenShown();

    QPointer<ProjectWindowState> window_;
    std::shared_ptr<ProjectEntity> project_;
    BrowsingQuery query_;
    // The query of the result shown last.
    std::optional<BrowsingQuery> appliedQuery_;
    BrowsingResultLoader<MediaGridResult> loader_;
    QMetaObject::Connection querySubscription_;
    bool suspended_ = false;
    bool narrowed_ = false;
    int shownVersion_ = 0;
    int reloadCount_ = 0;
    // A save brought the first records while the empty grid was loading: load again once it ends.
    bool firstRecordsPending_ = false;
    // Whether the project's scan was running when the window last changed.
    bool scanWasRunning_ = false;
    // The window's requests that the results take the focus: the last one seen, and whether its
    // first result is still to be selected (once the current query's result shows).
    int seenResultsFocus_ = 0;
    bool firstResultPending_ = false;
    bool resultsFocusCheckQueued_ = false;
    std::string basePath_;
    std::vector<MediaGroup> groups_;
    Rows shownRows_;
    QSet<QUuid> shownIDs_;
    std::vector<QUuid> shownOrder_;
    QSet<QUuid> shownOrderSet_;
    QHash<QUuid, int> indexByID_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vardel
