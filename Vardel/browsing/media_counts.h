#pragma once

// The number of media records of one project, kept current from the media change feed: refreshed
// only for changes that can alter it (insertions, deletions, unknown keys or a changed "project"),
// with changed() fired when the number differs. While the number is 0, a save that inserts records
// of the project is counted at once; otherwise changes are counted once their burst has ended.

#include "Vardel/store/schema/media_change_feed.h"

#include <QObject>
#include <QUuid>

#include <cstdint>
#include <memory>
#include <string>

namespace vardel {

class ObjectContext;
class ProjectEntity;

class ProjectMediaCount : public QObject {
    Q_OBJECT
    Q_PROPERTY(qint64 count READ count NOTIFY changed)
public:
    // Counts on the project's context (the main context); a project without one, or a deleted one,
    // counts 0.
    explicit ProjectMediaCount(ProjectEntity& project, std::shared_ptr<FeedClock> clock = FeedClock::system(),
                               QObject* parent = nullptr);
    ~ProjectMediaCount() override;

    qint64 count() const { return count_; }
    // The store's description when the last count could not be read; the count then keeps its
    // previous value. Empty after a successful count.
    const std::string& failure() const { return failure_; }

    // Whether a change can alter the number of a project's media.
    static bool isRelevant(const MediaChange& change);

signals:
    void changed();

private:
    void refresh();
    std::int64_t read();

    ObjectContext* context_;
    QUuid projectID_;
    bool deleted_;
    qint64 count_ = 0;
    std::string failure_;
    std::unique_ptr<MediaChangeSubscription> subscription_;
};

}  // namespace vardel
