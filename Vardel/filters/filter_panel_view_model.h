#pragma once

// The model behind a project window's Filters panel. It counts, for the whole project, how many
// media carry each value of each facet (off the GUI thread on a background context of the store,
// newest request only), keeps the counts current after library saves (300 ms after the feed's last
// signal), derives the option lists the panel shows, and applies the panel's edits to the window's
// filter state. GUI thread only; the window state and the project are held weakly.

#include "Vardel/filters/filter_option_counts.h"
#include "Vardel/browsing/date_range_option.h"
#include "Vardel/browsing/latest_only_loader.h"
#include "Vardel/store/schema/media_change_feed.h"
#include "Vardel/support/media_kind.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vardel {

class LibraryStore;
class ProjectEntity;
class ProjectWindowState;

class FilterPanelViewModel : public QObject {
    Q_OBJECT
public:
    // The text facets a plain toggle changes.
    enum class Facet { mediaTypes, platforms, models, samplers, colorLabels };

    // Count one project on a pool thread; each gets the project's id.
    using OptionCountsQuery = std::function<FilterOptionCounts(const QUuid& projectID)>;
    using TagCountsQuery = std::function<TagCounts(const QUuid& projectID)>;

    // A change of these can add or remove option values or tags: options and tags are recounted.
    static const std::set<std::string>& listChangeKeys();
    // A change of only these changes numbers but no tags: only the options are recounted.
    static const std::set<std::string>& countChangeKeys();
    static constexpr FeedClock::Duration recountDelay{300};

    explicit FilterPanelViewModel(std::shared_ptr<FeedClock> clock = FeedClock::system(), QObject* parent = nullptr);
    ~FilterPanelViewModel() override;

    // Binds the model once to its window (a second call while the window lives does nothing) and
    // starts counting in the background (on the project's context while it is not saved).
    void attach(ProjectWindowState& window, std::shared_ptr<ProjectEntity> project);
    bool isAttached() const { return !window_.isNull(); }

    // Replace the background counts (the defaults read the project's store).
    void setOptionCountsQuery(OptionCountsQuery query) { optionCountsQuery_ = std::move(query); }
    void setTagCountsQuery(TagCountsQuery query) { tagCountsQuery_ = std::move(query); }

    const FilterOptionCounts& optionCounts() const { return optionCounts_; }
    // True until option counts and tag counts have both been delivered once; never true again.
    bool isLoadingCounts() const { return isLoadingCounts_; }
    const std::vector<std::string>& availablePlatforms() const { return availablePlatforms_; }
    const std::vector<std::string>& availableModels() const { return availableModels_; }
    const std::vector<std::string>& availableSamplers() const { return availableSamplers_; }
    const std::vector<std::string>& availableTags() const { return availableTags_; }

    // The options the panel lists: the values present in the project plus the selected ones.
    std::vector<MediaKind> mediaTypeOptions() const;
    std::vector<std::string> platformOptions() const;
    std::vector<std::string> modelOptions() const;
    std::vector<std::string> samplerOptions() const;
    std::vector<std::string> tagOptions() const;

    // Count descending (a missing key counts 0); ties in the file-manager order of the names.
    static bool orderedByCount(const std::string& a, const std::string& b,
                               const std::map<std::string, std::int64_t>& counts);
    // The available list with the selected values it lacks, sorted as a whole when any were added.
    static std::vector<std::string> mergedOptions(const std::vector<std::string>& available,
                                                  const std::set<std::string>& selected, bool ignoringCase);
    // The non-empty keys in the file-manager order.
    static std::vector<std::string> sortedOptionValues(const std::map<std::string, std::int64_t>& counts);

    // Edits of the window's filter state; each writes once and does nothing without the window.
    void clearAll();
    void toggleTag(const std::string& name);
    void setDateRange(DateRangeOption option);
    void setCustomDateFrom(const std::optional<QDateTime>& date);
    void setCustomDateTo(const std::optional<QDateTime>& date);
    void setIncludesHigherRatings(bool includes);
    void toggleRating(int rating, bool orHigher);
    void toggle(const std::string& value, Facet facet);
    void toggleUnrated();
    void toggleNoLabel();

    // Whether a library change asks for both counts, or for the option counts alone.
    static bool needsFullRecount(const MediaChange& change);
    static bool needsOptionRecount(const MediaChange& change);

    // Starts a count: in the background when the project is saved, on its context otherwise.
    void refreshOptionCounts();
    void refreshTagCounts();
    void refreshOptionCountsNow();
    void refreshTagCountsNow();
    // Results of a count; dropped unless generation is the newest request's.
    void applyOptionCounts(FilterOptionCounts counts, int generation);
    void applyTagCounts(TagCounts counts, int generation);

    int countsGeneration() const { return countsGeneration_; }
    int tagCountsGeneration() const { return tagCountsGeneration_; }
    int synchronousCountRefreshes() const { return synchronousCountRefreshes_; }
    bool isCounting() const { return countsLoader_.isRunning() || tagCountsLoader_.isRunning(); }

Q_SIGNALS:
    // Counts, lists or the loading flag changed.
    void changed();

private:
    void observeChanges();
    void scheduleRecount(FeedClock::TimerId& timer, bool full);
    void markCountsLoaded(bool options, bool tags);
    void optionCountsDidChange(const FilterOptionCounts& old);
    template <typename Change>
    void editFilter(Change change);

    std::shared_ptr<FeedClock> clock_;
    QPointer<ProjectWindowState> window_;
    std::weak_ptr<ProjectEntity> project_;
    std::vector<std::string> availablePlatforms_;
    std::vector<std::string> availableModels_;
    std::vector<std::string> availableSamplers_;
    std::vector<std::string> availableTags_;
    FilterOptionCounts optionCounts_;
    bool isLoadingCounts_ = true;
    bool hasOptionCounts_ = false;
    bool hasTagCounts_ = false;
    std::unique_ptr<MediaChangeSubscription> fullRecounts_;
    std::unique_ptr<MediaChangeSubscription> optionRecounts_;
    FeedClock::TimerId fullTimer_ = 0;
    FeedClock::TimerId optionTimer_ = 0;
    LatestOnlyLoader<FilterOptionCounts> countsLoader_;
    int countsGeneration_ = 0;
    int synchronousCountRefreshes_ = 0;
    OptionCountsQuery optionCountsQuery_;
    LatestOnlyLoader<TagCounts> tagCountsLoader_;
    int tagCountsGeneration_ = 0;
    TagCountsQuery tagCountsQuery_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vardel
