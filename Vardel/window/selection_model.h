#pragma once

// What is selected in one project window: the open media (the one record the viewer shows; with
// two or more ids selected, the compare view's record) and the selected ids (what the browser
// highlights), with an anchor for range selections, the order in which the browser shows the ids,
// and a settled copy of both that keyboard navigation updates only once it has paused for 100 ms.
//
// Assignments inside a batch announce one shownChange at the end of the outermost batch; outside
// a batch each assignment announces at once. An assignment counts even when the value is equal.
// GUI thread only; records are the view context's.

#include "Vardel/store/schema/media_change_feed_clock.h"
#include "Vardel/window/selection_rules.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vardel {

class ManagedObject;
class MediaEntity;

// Not deleted and still in a context.
bool isLive(const ManagedObject* object);

class SelectionModel : public QObject {
    Q_OBJECT
public:
    using MediaPtr = std::shared_ptr<MediaEntity>;
    using Order = selection_rules::Order;
    using Resolver = std::function<MediaPtr(const QUuid&)>;
    using BatchResolver = std::function<std::vector<MediaPtr>(const std::vector<QUuid>&)>;
    using SelectedMediaChange = std::function<void(const MediaPtr& before, const MediaPtr& after)>;
    // The open-media argument of select() and navigate(): absent keeps the open media; present
    // replaces it (a null record closes it).
    using OpenMedia = std::optional<MediaPtr>;

    static constexpr FeedClock::Duration settleDelay{100};

    explicit SelectionModel(std::shared_ptr<FeedClock> clock = FeedClock::system(), QObject* parent = nullptr);
    ~SelectionModel() override;

    const MediaPtr& selectedMedia() const { return selectedMedia_; }
    void setSelectedMedia(MediaPtr media);
    const QSet<QUuid>& selectedMediaIDs() const { return selectedMediaIDs_; }
    void setSelectedMediaIDs(QSet<QUuid> ids);
    const MediaPtr& settledSelectedMedia() const { return settledSelectedMedia_; }
    const QSet<QUuid>& settledSelectedMediaIDs() const { return settledSelectedMediaIDs_; }
    // The one record the settled selection shows, for the readers that follow one record (the
    // inspector and its tags): the settled open media; when nothing is open, the record of the
    // only settled id (a click in the grid or the table selects without opening). None for two
    // or more ids without open media, and for nothing selected.
    MediaPtr settledShownMedia() const;
    const std::optional<QUuid>& selectionAnchorID() const { return anchor_; }
    void setSelectionAnchorID(const std::optional<QUuid>& id) { anchor_ = id; }
    const Order& displayOrder() const { return displayOrder_; }
    void setDisplayOrder(Order order);

    // One batch; nested batches announce at the end of the outermost one.
    void performBatch(bool navigating, const std::function<void()>& body);
    void performBatch(const std::function<void()>& body) { performBatch(false, body); }

    // One id; navigate() is a keyboard step, whose settle waits.
    void select(const QUuid& id, OpenMedia media = std::nullopt);
    void navigate(const QUuid& id, OpenMedia media = std::nullopt);
    // Opens the record as the only selection; null clears both.
    void setOpenMedia(MediaPtr media);
    // Drops one id from a selection of two or more; false (and nothing changes) otherwise.
    bool removeFromSelection(const QUuid& id);
    // Empties the ids; the open media stays.
    void clearSelection();

    selection_rules::Toggle toggledSelection(const QUuid& id, const Order& order) const;
    std::optional<QSet<QUuid>> rangeIDs(const QUuid& target, const Order& order) const;
    // Keeps the selected ids that are shown (visible, else the order's ids); the open media stays.
    void pruneSelection(const Order& order, const std::optional<QSet<QUuid>>& visible = std::nullopt);
    std::optional<QUuid> primaryID(const QSet<QUuid>& ids, const Order& order) const;
    // The first position of the id in displayOrder.
    std::optional<std::size_t> displayPosition(const QUuid& id) const;

    // The selected record earliest in display order (any selected one when none is shown).
    MediaPtr firstSelectedMedia() const;
    // The selected records: shown ones in display order, then the others.
    std::vector<MediaPtr> selectedMediaInDisplayOrder() const;
    // What to open once the ids are gone.
    MediaPtr mediaAfterRemoving(const QSet<QUuid>& removing) const;
    static std::optional<QUuid> nearestRemainingID(const QSet<QUuid>& removing, const Order& order) {
        return selection_rules::nearestRemainingID(removing, order);
    }

    void setMediaResolver(Resolver resolver) { mediaResolver_ = std::move(resolver); }
    const Resolver& mediaResolver() const { return mediaResolver_; }
    void setMediaBatchResolver(BatchResolver resolver) { mediaBatchResolver_ = std::move(resolver); }
    void setOnSelectedMediaChange(SelectedMediaChange handler) { onSelectedMediaChange_ = std::move(handler); }

    bool isSettlePending() const { return settleTimer_ != 0; }
    int batchDepth() const { return batchDepth_; }

Q_SIGNALS:
    // What the selection shows changed (once per batch).
    void shownChange();
    // The settled copy was assigned.
    void settledChange();

private:
    void selectOne(const QUuid& id, const OpenMedia& media, bool navigating);
    void selectedMediaDidChange(const MediaPtr& before);
    void selectedMediaIDsDidChange();
    void displayOrderDidChange();
    void announceShownChange();
    void updateSettledState();
    void settle();
    void cancelSettle();
    MediaPtr resolve(const QUuid& id) const;

    std::shared_ptr<FeedClock> clock_;
    MediaPtr selectedMedia_;
    QSet<QUuid> selectedMediaIDs_;
    MediaPtr settledSelectedMedia_;
    QSet<QUuid> settledSelectedMediaIDs_;
    std::optional<QUuid> anchor_;
    Order displayOrder_;
    mutable std::optional<QHash<QUuid, std::size_t>> displayIndex_;
    int batchDepth_ = 0;
    bool hasPendingShownChange_ = false;
    Resolver mediaResolver_;
    BatchResolver mediaBatchResolver_;
    SelectedMediaChange onSelectedMediaChange_;
    // Not computed; computed with its answer (possibly none).
    mutable std::optional<MediaPtr> firstSelectedMediaCache_;
    bool isNavigatingSelection_ = false;
    FeedClock::TimerId settleTimer_ = 0;
};

}  // namespace vardel
