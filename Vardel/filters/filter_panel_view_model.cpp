/*
 * Keeps the filter panel's option counts and lists up to date and turns the user's choices into
 * edits of the window's filter. After attach, media changes start a delayed recount; a background
 * query then delivers its result to applyOptionCounts or applyTagCounts. Options and tags have
 * separate generation numbers, and a result is applied only while its number is still the latest.
 * New counts pass through optionCountsDidChange, which sorts a list again when its values change,
 * and changed() tells the views. The filter itself stays in the window: the option getters read it
 * there, and editFilter writes it back.
 */
#include "Vardel/filters/filter_panel_view_model.h"

#include "Vardel/browsing/browsing_query.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/support/text_folding.h"
#include "Vardel/window/project_window_state.h"

#include <algorithm>

namespace vardel {
namespace {

// A changed key may be a path: "tags.name" is looked up as "tags".
bool meets(const std::set<std::string>& changed, const std::set<std::string>& keys) {
    for (const auto& key : changed)
        if (keys.count(prefixBeforeFirstDot(key))) return true;
    return false;
}

bool sameIgnoringCase(const std::string& a, const std::string& b) {
    return foldText(a, foldCase) == foldText(b, foldCase);
}

std::set<std::string> keysOf(const std::map<std::string, std::int64_t>& counts) {
    std::set<std::string> keys;
    for (const auto& entry : counts) keys.insert(entry.first);
    return keys;
}

// The day is taken in the filter clock's zone, not the date's own. 23:30 UTC on 3 May, with the
// clock two hours ahead of UTC, is 01:30 on 4 May and gives 00:00 on 4 May.
QDateTime startOfDay(const QDateTime& date) {
    const FilterClock clock = FilterClock::current();
    return QDateTime(date.toTimeZone(clock.zone).date(), QTime(0, 0), clock.zone);
}

}  // namespace

// Changes to these can add or remove an option, or change the tag counts, so they lead to a full
// recount.
const std::set<std::string>& FilterPanelViewModel::listChangeKeys() {
    static const std::set<std::string> keys{"sourcePlatform", "model", "sampler", "tags"};
    return keys;
}

// Changes to these move option numbers but no tag counts, so the tag query is spared.
const std::set<std::string>& FilterPanelViewModel::countChangeKeys() {
    static const std::set<std::string> keys{"mediaType", "rating", "colorLabel"};
    return keys;
}

FilterPanelViewModel::FilterPanelViewModel(std::shared_ptr<FeedClock> clock, QObject* parent)
    : QObject(parent), clock_(std::move(clock)) {}

FilterPanelViewModel::~FilterPanelViewModel() {
    *alive_ = false;
    // The clock is shared and may outlive the model, while the timer callbacks hold this and a
    // reference to the timer member.
    clock_->cancelTimer(fullTimer_);
    clock_->cancelTimer(optionTimer_);
}

void FilterPanelViewModel::attach(ProjectWindowState& window, std::shared_ptr<ProjectEntity> project) {
    // Attaching happens once; a later call changes nothing.
    if (window_) return;
    window_ = &window;
    project_ = project;
    if (project && project->managedObjectContext()) {
        std::shared_ptr<LibraryStore> store = project->managedObjectContext()->store().shared_from_this();
        // The queries hold the store weakly, so a stored or waiting query does not keep it open.
        // Once the store is gone they give empty counts.
        std::weak_ptr<LibraryStore> weakStore = store;
        // A query that was set before attach is kept.
        if (!optionCountsQuery_)
            optionCountsQuery_ = [weakStore](const QUuid& id) {
                auto s = weakStore.lock();
                return s ? filter_counts::countOptionsInStore(*s, id) : FilterOptionCounts{};
            };
        if (!tagCountsQuery_)
            tagCountsQuery_ = [weakStore](const QUuid& id) {
                auto s = weakStore.lock();
                return s ? filter_counts::countTagsInStore(*s, id) : TagCounts{};
            };
    }
    // Observing starts before the first counts, so that a change made while they run leads to a
    // recount.
    observeChanges();
    // The store's reads see saved records only, also on the window's own context, so the first
    // counts run in the background like every later one; only a project that is not saved yet
    // is counted on its context.
    refreshOptionCounts();
    refreshTagCounts();
}

// Counting.

void FilterPanelViewModel::observeChanges() {
    auto project = project_.lock();
    if (!project || !project->managedObjectContext()) return;
    MediaChangeFeed& feed = MediaChangeFeed::of(project->managedObjectContext()->store());
    // The two conditions exclude each other: needsOptionRecount refuses whatever needsFullRecount
    // accepts, so one change does not ask for both recounts.
    fullRecounts_ = feed.reloadTriggers(project->id(), &FilterPanelViewModel::needsFullRecount, clock_);
    optionRecounts_ = feed.subscribe(project->id(), &FilterPanelViewModel::needsOptionRecount, clock_);
    connect(fullRecounts_.get(), &MediaChangeSubscription::triggered, this,
            [this] { scheduleRecount(fullTimer_, true); });
    connect(optionRecounts_.get(), &MediaChangeSubscription::triggered, this,
            [this] { scheduleRecount(optionTimer_, false); });
}

// Each trigger restarts its timer, so a burst of changes ends in one recount, recountDelay after
// the last. The two timers are separate: a run of rating changes does not put off a waiting full
// recount. timer must be a member, because the callback writes to it later.
void FilterPanelViewModel::scheduleRecount(FeedClock::TimerId& timer, bool full) {
    clock_->cancelTimer(timer);
    std::weak_ptr<bool> alive = alive_;
    timer = clock_->startTimer(recountDelay, [this, alive, &timer, full] {
        // Comes before the write to timer, which is a member of the model too.
        if (alive.expired()) return;
        timer = 0;
        refreshOptionCounts();
        if (full) refreshTagCounts();
    });
}

bool FilterPanelViewModel::needsFullRecount(const MediaChange& change) {
    if (change.hasUnknownKeys || change.hasInsertionsOrDeletions) return true;
    return meets(change.changedKeys, listChangeKeys());
}

// Changed keys "rating" and "tags" together are left to the full recount, "rating" alone is
// accepted here, and "prompt" alone starts neither.
bool FilterPanelViewModel::needsOptionRecount(const MediaChange& change) {
    if (change.hasUnknownKeys || change.hasInsertionsOrDeletions) return false;
    if (meets(change.changedKeys, listChangeKeys())) return false;
    return meets(change.changedKeys, countChangeKeys());
}

void FilterPanelViewModel::refreshOptionCounts() {
    auto project = project_.lock();
    if (!project || !project->managedObjectContext()) return;
    // A background read would not find a project that is not saved yet, so it is counted on its
    // own context.
    if (project->isInserted() || !optionCountsQuery_) {
        refreshOptionCountsNow();
        return;
    }
    // Raising the number makes results of earlier requests stale, whatever order they arrive in.
    const int generation = ++countsGeneration_;
    std::weak_ptr<bool> alive = alive_;
    // The work captures copies of the query and the id, not the model, so it can run while the
    // model changes or goes away. Only the delivery uses this, after the alive check.
    countsLoader_.load([query = optionCountsQuery_, id = project->id()] { return query(id); },
                       [this, alive, generation](FilterOptionCounts counts) {
                           if (!alive.expired()) applyOptionCounts(std::move(counts), generation);
                       });
}

void FilterPanelViewModel::refreshTagCounts() {
    auto project = project_.lock();
    if (!project || !project->managedObjectContext()) return;
    if (project->isInserted() || !tagCountsQuery_) {
        refreshTagCountsNow();
        return;
    }
    // Has its own number, so that a new option count does not discard a tag count still under way.
    const int generation = ++tagCountsGeneration_;
    std::weak_ptr<bool> alive = alive_;
    tagCountsLoader_.load([query = tagCountsQuery_, id = project->id()] { return query(id); },
                          [this, alive, generation](TagCounts counts) {
                              if (!alive.expired()) applyTagCounts(std::move(counts), generation);
                          });
}

void FilterPanelViewModel::refreshOptionCountsNow() {
    auto project = project_.lock();
    if (!project || !project->managedObjectContext()) return;
    // Also outdates a background count that is still running, which could otherwise overwrite this
    // newer result.
    ++countsGeneration_;
    ++synchronousCountRefreshes_;
    FilterOptionCounts counts = filter_counts::countOptions(*project->managedObjectContext(), project->id());
    // countOptions leaves tags empty, so the known tag counts are carried over.
    counts.tags = optionCounts_.tags;
    const FilterOptionCounts old = std::exchange(optionCounts_, std::move(counts));
    optionCountsDidChange(old);
    markCountsLoaded(true, false);
    Q_EMIT changed();
}

void FilterPanelViewModel::refreshTagCountsNow() {
    auto project = project_.lock();
    if (!project || !project->managedObjectContext()) return;
    ++tagCountsGeneration_;
    TagCounts tags = filter_counts::countTags(*project->managedObjectContext(), project->id());
    // Copied before the tags are replaced, because optionCountsDidChange compares the old counts
    // with the member.
    const FilterOptionCounts old = optionCounts_;
    optionCounts_.tags = std::move(tags);
    optionCountsDidChange(old);
    markCountsLoaded(false, true);
    Q_EMIT changed();
}

void FilterPanelViewModel::applyOptionCounts(FilterOptionCounts counts, int generation) {
    // A newer request (in the background or on the context) has been made since.
    if (generation != countsGeneration_) return;
    // Without this the tag counts would be lost, and the comparison below would report a
    // difference whenever there are tags.
    counts.tags = optionCounts_.tags;
    const bool differs = !(counts == optionCounts_);
    if (differs) {
        const FilterOptionCounts old = std::exchange(optionCounts_, std::move(counts));
        optionCountsDidChange(old);
    }
    // The first counts may equal the empty ones, as in a project without media. changed() must
    // still go out when loading ends, or the views would not learn of it.
    const bool wasLoading = isLoadingCounts_;
    markCountsLoaded(true, false);
    if (differs || wasLoading != isLoadingCounts_) Q_EMIT changed();
}

void FilterPanelViewModel::applyTagCounts(TagCounts counts, int generation) {
    if (generation != tagCountsGeneration_) return;
    const bool differs = counts != optionCounts_.tags;
    if (differs) {
        const FilterOptionCounts old = optionCounts_;
        optionCounts_.tags = std::move(counts);
        optionCountsDidChange(old);
    }
    const bool wasLoading = isLoadingCounts_;
    markCountsLoaded(false, true);
    if (differs || wasLoading != isLoadingCounts_) Q_EMIT changed();
}

void FilterPanelViewModel::markCountsLoaded(bool options, bool tags) {
    if (options) hasOptionCounts_ = true;
    if (tags) hasTagCounts_ = true;
    // Loading ends when both kinds have arrived once; later recounts do not set it again.
    if (isLoadingCounts_ && hasOptionCounts_ && hasTagCounts_) isLoadingCounts_ = false;
}

void FilterPanelViewModel::optionCountsDidChange(const FilterOptionCounts& old) {
    // The lists are made again only when their values change, not their numbers.
    const auto refresh = [](const auto& before, const auto& after, std::vector<std::string>& list) {
        // From {"A": 3, "B": 1} to {"A": 5, "B": 1} the list is kept; when "C" appears it is
        // sorted again.
        if (keysOf(before) != keysOf(after)) list = sortedOptionValues(after);
    };
    refresh(old.platforms, optionCounts_.platforms, availablePlatforms_);
    refresh(old.models, optionCounts_.models, availableModels_);
    refresh(old.samplers, optionCounts_.samplers, availableSamplers_);
    refresh(old.tags, optionCounts_.tags, availableTags_);
}

// Option lists.

std::vector<std::string> FilterPanelViewModel::sortedOptionValues(const std::map<std::string, std::int64_t>& counts) {
    std::vector<std::string> values;
    // Empty text has a count but is not offered as an option.
    for (const auto& entry : counts)
        if (!entry.first.empty()) values.push_back(entry.first);
    std::stable_sort(values.begin(), values.end(),
                     [](const std::string& a, const std::string& b) { return localizedStandardCompare(a, b) < 0; });
    return values;
}

// Adds selected values that are not listed, so a choice whose last item is gone stays visible and
// can be switched off. Available A and C with B and C selected gives A, B, C.
std::vector<std::string> FilterPanelViewModel::mergedOptions(const std::vector<std::string>& available,
                                                             const std::set<std::string>& selected, bool ignoringCase) {
    std::vector<std::string> missing;
    for (const auto& value : selected) {
        const bool listed = std::any_of(available.begin(), available.end(), [&](const std::string& a) {
            return ignoringCase ? sameIgnoringCase(a, value) : a == value;
        });
        if (!listed) missing.push_back(value);
    }
    // Needs no sorting: available comes from sortedOptionValues.
    if (missing.empty()) return available;
    std::vector<std::string> merged = available;
    merged.insert(merged.end(), missing.begin(), missing.end());
    std::stable_sort(merged.begin(), merged.end(),
                     [](const std::string& a, const std::string& b) { return localizedStandardCompare(a, b) < 0; });
    return merged;
}

// Higher counts come first, then names in order; a missing key counts 0. With A 3, B 7 and C 3 the
// order is B, A, C.
bool FilterPanelViewModel::orderedByCount(const std::string& a, const std::string& b,
                                          const std::map<std::string, std::int64_t>& counts) {
    const auto count = [&](const std::string& key) {
        const auto found = counts.find(key);
        return found == counts.end() ? std::int64_t(0) : found->second;
    };
    const std::int64_t ca = count(a), cb = count(b);
    if (ca != cb) return ca > cb;
    return localizedStandardCompare(a, b) < 0;
}

std::vector<MediaKind> FilterPanelViewModel::mediaTypeOptions() const {
    std::vector<MediaKind> kinds;
    // The order is fixed. A kind without media is left out unless the filter selects it, and
    // stored types other than these three are counted but not offered.
    for (MediaKind kind : {MediaKind::image, MediaKind::video, MediaKind::audio}) {
        const std::string raw(rawValue(kind));
        const auto found = optionCounts_.mediaTypes.find(raw);
        const bool counted = found != optionCounts_.mediaTypes.end() && found->second > 0;
        if (counted || (window_ && window_->filterState().mediaTypes.count(raw))) kinds.push_back(kind);
    }
    return kinds;
}

std::vector<std::string> FilterPanelViewModel::platformOptions() const {
    return mergedOptions(availablePlatforms_, window_ ? window_->filterState().platforms : std::set<std::string>{},
                         false);
}

std::vector<std::string> FilterPanelViewModel::modelOptions() const {
    return mergedOptions(availableModels_, window_ ? window_->filterState().models : std::set<std::string>{}, false);
}

std::vector<std::string> FilterPanelViewModel::samplerOptions() const {
    return mergedOptions(availableSamplers_, window_ ? window_->filterState().samplers : std::set<std::string>{},
                         false);
}

// Ignores case, so a selected "Fox" is not added beside a listed "fox".
std::vector<std::string> FilterPanelViewModel::tagOptions() const {
    return mergedOptions(availableTags_, window_ ? window_->filterState().tagNames : std::set<std::string>{}, true);
}

// Edits.

template <typename Change>
void FilterPanelViewModel::editFilter(Change change) {
    if (!window_) return;
    // The edit works on a copy that is written back once, so the window does not see a half-made
    // change.
    MediaFilterState filter = window_->filterState();
    change(filter);
    window_->setFilterState(filter);
}

void FilterPanelViewModel::clearAll() {
    if (!window_) return;
    window_->setSearchText({});
    // Tested again because the search text was written in between.
    if (window_) window_->setFilterState(MediaFilterState{});
}

void FilterPanelViewModel::toggleTag(const std::string& name) {
    editFilter([&](MediaFilterState& f) {
        if (f.containsTag(name)) {
            // Takes out every spelling at once: toggling "fox" with "fox" and "Fox" selected
            // removes both.
            std::erase_if(f.tagNames, [&](const std::string& t) { return sameIgnoringCase(t, name); });
        } else {
            f.tagNames.insert(name);
        }
    });
}

void FilterPanelViewModel::setDateRange(DateRangeOption option) {
    // One write: the range and, for any range but a custom one, no custom bounds.
    editFilter([&](MediaFilterState& f) {
        f.dateRange = option;
        // Choosing the custom range keeps bounds that are already set.
        if (option != DateRangeOption::custom) {
            f.customDateFrom.reset();
            f.customDateTo.reset();
        }
    });
}

void FilterPanelViewModel::setCustomDateFrom(const std::optional<QDateTime>& date) {
    editFilter([&](MediaFilterState& f) {
        f.customDateFrom = date ? std::optional<QDateTime>(startOfDay(*date)) : std::nullopt;
    });
}

void FilterPanelViewModel::setCustomDateTo(const std::optional<QDateTime>& date) {
    editFilter([&](MediaFilterState& f) {
        // This bound too is stored as the start of its day, so it names a day and not its last
        // moment.
        f.customDateTo = date ? std::optional<QDateTime>(startOfDay(*date)) : std::nullopt;
    });
}

void FilterPanelViewModel::toggleRating(int rating, bool orHigher) {
    editFilter([&](MediaFilterState& f) {
        // Has to be worked out before the clearing below. With ratings {3} a click on 3 clears the
        // choice; with {2, 3} it is no exact match, so the result is {3}.
        const bool selected = orHigher ? f.minimumRating == rating
                                       : f.ratings == std::set<std::int64_t>{static_cast<std::int64_t>(rating)};
        // Exact ratings and a minimum are alternatives: both are cleared, then at most one is set.
        f.ratings.clear();
        f.minimumRating.reset();
        if (selected) return;
        if (orHigher) f.minimumRating = rating;
        else f.ratings = {rating};
    });
}

void FilterPanelViewModel::setIncludesHigherRatings(bool includes) {
    if (!window_) return;
    const MediaFilterState& current = window_->filterState();
    // Copied out of the window's filter, since current is a reference to state that the edit below
    // replaces.
    std::optional<std::int64_t> base = current.minimumRating;
    // The highest exact rating becomes the base: {2, 4} turns into a minimum of 4, and switching
    // back gives {4}, not {2, 4}. With no rating chosen nothing is written.
    if (!base && !current.ratings.empty()) base = *current.ratings.rbegin();
    if (!base) return;
    editFilter([&](MediaFilterState& f) {
        if (includes) {
            f.ratings.clear();
            f.minimumRating = base;
        } else {
            f.ratings = {*base};
            f.minimumRating.reset();
        }
    });
}

void FilterPanelViewModel::toggle(const std::string& value, Facet facet) {
    editFilter([&](MediaFilterState& f) {
        std::set<std::string>* set = nullptr;
        switch (facet) {
        case Facet::mediaTypes: set = &f.mediaTypes; break;
        case Facet::platforms: set = &f.platforms; break;
        case Facet::models: set = &f.models; break;
        case Facet::samplers: set = &f.samplers; break;
        case Facet::colorLabels: set = &f.colorLabels; break;
        }
        // erase returns the number of values removed, so 0 means that the value was not selected
        // and is to be added.
        if (!set->erase(value)) set->insert(value);
    });
}

// Independent of the star choice: toggleRating leaves this flag as it is.
void FilterPanelViewModel::toggleUnrated() {
    editFilter([](MediaFilterState& f) { f.includeUnrated = !f.includeUnrated; });
}

void FilterPanelViewModel::toggleNoLabel() {
    editFilter([](MediaFilterState& f) { f.includeNoLabel = !f.includeNoLabel; });
}

}  // namespace vardel

#include "moc_filter_panel_view_model.cpp"
