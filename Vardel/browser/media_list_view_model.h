#pragma once

// The model behind the filmstrip under the viewer: the media directly in the browsed folder (the
// project's top without one; everything that matches for a search or a library scope) in the
// query's order. Its first load runs on the GUI thread and may take the grid's rows (the seed);
// later loads run in the background when they can, and only the newest is applied. It hands its
// order to the selection and to the viewer's steps, and repairs the selection after every result:
// an open media that left a narrowed result gives way to its neighbour (or waits as the pending
// id), an open media reached only by a search that was just cleared takes the window to its folder.
// It never writes the library. GUI thread only.

#include "Vardel/browsing/browsing_query.h"
#include "Vardel/browsing/browsing_result_loader.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QUuid>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vardel {

class MediaEntity;
class ProjectEntity;
class ProjectWindowState;

struct MediaListResult {
    std::vector<BrowsingQueries::MediaRow> rows;
    BrowsingQuery query;
    QHash<QUuid, int> indexByID;  // last position of each id
    QSet<QUuid> idSet;
    std::vector<QUuid> order;

    static MediaListResult make(std::vector<BrowsingQueries::MediaRow> rows, const BrowsingQuery& query);
};

class MediaListViewModel : public QObject {
    Q_OBJECT
public:
    using Rows = std::vector<BrowsingQueries::MediaRow>;
    using Seed = std::function<std::optional<Rows>(const BrowsingQuery&)>;

    explicit MediaListViewModel(std::shared_ptr<FeedClock> clock = FeedClock::system(), QObject* parent = nullptr);
    ~MediaListViewModel() override;

    // The grid's rows for the first load, when they serve.
    void setSeed(Seed seed) { seed_ = std::move(seed); }
    void attach(ProjectWindowState& window, std::shared_ptr<ProjectEntity> project);
    bool isAttached() const { return !window_.isNull(); }

    void reload();
    void reloadIfNeeded();

    const Rows& rows() const { return rows_; }
    const std::vector<QUuid>& order() const { return order_; }
    std::optional<int> position(const QUuid& id) const;
    int shownQueryVersion() const { return shownQueryVersion_; }
    // Raised by every applied result.
    int resultSerial() const { return resultSerial_; }
    int reloadCount() const { return reloadCount_; }
    // Fetches made for results (a seeded result makes none).
    int fetchCount() const { return *fetchCount_; }
    bool isLoading() const { return loader_.isLoading(); }
    bool isShowingCurrentQuery() const { return loader_.shownQuery() && *loader_.shownQuery() == query_; }
    const BrowsingQuery& query() const { return query_; }

    std::shared_ptr<MediaEntity> media(const QUuid& id) const;
    std::shared_ptr<MediaEntity> selectedMedia() const;
    bool isSelected(const QUuid& id) const;

    void handleClick(const QUuid& id, Qt::KeyboardModifiers modifiers);
    void toggleSelection(const QUuid& id);
    void extendSelection(const QUuid& id);
    // Opens the media k rows from the open one, wrapping; the opened id, or none.
    std::optional<QUuid> step(int k);

    // Where the view is to scroll (centred); it clears it after scrolling.
    std::optional<QUuid> scrollTargetID;

Q_SIGNALS:
    // Rows or the selection flags changed.
    void changed();

private:
    void queryDelivered(const BrowsingQuery& query);
    void apply(MediaListResult result, std::optional<BrowsingQuery> previous);
    void reconcileSelection(const Rows& oldRows, const std::optional<BrowsingQuery>& previous);
    bool followSelectionOutOfSearch(const std::shared_ptr<MediaEntity>& open, const std::optional<BrowsingQuery>& previous);
    std::optional<BrowsingQueries::MediaRow> replacementRow(const QUuid& leaving, const std::vector<QUuid>& oldOrder) const;

    QPointer<ProjectWindowState> window_;
    std::shared_ptr<ProjectEntity> project_;
    BrowsingQuery query_;
    BrowsingResultLoader<MediaListResult> loader_;
    QMetaObject::Connection querySubscription_;
    Seed seed_;
    std::optional<BrowsingQuery> appliedQuery_;
    Rows rows_;
    std::vector<QUuid> order_;
    QHash<QUuid, int> indexByID_;
    QSet<QUuid> idSet_;
    int shownQueryVersion_ = 0;
    int resultSerial_ = 0;
    int reloadCount_ = 0;
    std::shared_ptr<std::atomic<int>> fetchCount_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vardel
