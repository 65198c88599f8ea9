#include "Vardel/browsing/media_counts.h"

#include "Vardel/support/app_logger.h"
#include "Vardel/browsing/browsing_query.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"

namespace vardel {

ProjectMediaCount::ProjectMediaCount(ProjectEntity& project, std::shared_ptr<FeedClock> clock, QObject* parent)
    : QObject(parent), context_(project.managedObjectContext()), projectID_(project.id()),
      deleted_(project.isDeleted()) {
    count_ = read();
    if (context_ == nullptr) return;
    subscription_ = MediaChangeFeed::of(context_->store()).subscribe(projectID_, &ProjectMediaCount::isRelevant,
                                                                     std::move(clock));
    connect(subscription_.get(), &MediaChangeSubscription::triggered, this, &ProjectMediaCount::refresh);
    // A project that has no media yet (a folder opened for the first time) counts the first saved
    // records at once instead of after the burst of saves has ended: until then its window shows
    // the empty project's page in place of the grid. Later changes wait as before.
    connect(&MediaChangeFeed::of(context_->store()), &MediaChangeFeed::summaryPublished, this,
            [this](const MediaChangeSummary& summary) {
                if (count_ != 0) return;
                const auto change = summary.change(projectID_);
                if (change && change->hasInsertionsOrDeletions) refresh();
            });
}

ProjectMediaCount::~ProjectMediaCount() = default;

bool ProjectMediaCount::isRelevant(const MediaChange& change) {
    return change.hasInsertionsOrDeletions || change.hasUnknownKeys || change.changedKeys.count("project") != 0;
}

std::int64_t ProjectMediaCount::read() {
    if (context_ == nullptr || deleted_) return 0;
    try {
        const auto n = BrowsingQueries::mediaCount(projectID_, *context_);
        failure_.clear();
        return n;
    } catch (const std::exception& e) {
        AppLogger::coreData().error("Failed to count MediaEntity: {}", priv(std::string(e.what())));
        failure_ = e.what();
        return count_;
    }
}

void ProjectMediaCount::refresh() {
    const qint64 n = read();
    if (n == count_) return;
    count_ = n;
    emit changed();
}

}  // namespace vardel

#include "moc_media_counts.cpp"
