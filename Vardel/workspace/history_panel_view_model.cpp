/*
 * Loads one project's history rows and turns them into the groups the sidebar shows. Rows enter
 * through refresh(), land in entries_ through setEntries(), and regroup() derives groups_ from
 * them, from the search text and from the current time. Saves reported by the notifier lead back
 * to refresh(), while a search edit and the midnight timer only call regroup(). bind() has to come
 * first, because refresh() returns early without a project. Clearing and removing shrink entries_
 * before the history service is asked to delete.
 */
#include "Vardel/workspace/history_panel_view_model.h"

#include "Vardel/generation/generation_history_service.h"
#include "Vardel/store/engine/change_set.h"
#include "Vardel/store/schema/generation_history_entity.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/support/text_folding.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <set>

namespace vardel {

namespace {

// Splits at runs of whitespace, so "  red   cat " gives "red" and "cat", and a blank query gives
// no terms, which callers treat as no search.
std::vector<std::string> searchTerms(const std::string& query) {
    std::vector<std::string> terms;
    for (const QString& piece : QString::fromStdString(query).split(QRegularExpression(QStringLiteral("\\s+")),
                                                                     Qt::SkipEmptyParts))
        terms.push_back(piece.toStdString());
    return terms;
}

}  // namespace

HistoryPanelViewModel::HistoryPanelViewModel(Dependencies dependencies, QObject* parent)
    : QObject(parent), deps_(std::move(dependencies)) {}

// The flag goes down before the timers are cancelled, so a callback that still fires returns
// before it touches a member.
HistoryPanelViewModel::~HistoryPanelViewModel() {
    *alive_ = false;
    if (deps_.timers) {
        deps_.timers->cancelTimer(reloadTimer_);
        deps_.timers->cancelTimer(midnightTimer_);
    }
}

void HistoryPanelViewModel::bind(const std::shared_ptr<ProjectEntity>& project, std::function<bool()> isSectionShown) {
    if (bound_) return;
    bound_ = true;
    // The project and its id are stored before startObserving(), which connects to the notifier
    // only when the id is not null.
    project_ = project;
    if (project) projectID_ = project->id();
    isSectionShown_ = std::move(isSectionShown);
    startObserving();
    refresh();
}

void HistoryPanelViewModel::startObserving() {
    if (observing_) return;
    observing_ = true;
    armMidnight();
    if (deps_.notifier && !projectID_.isNull())
        connect(deps_.notifier, &StoreNotifier::didSave, this, &HistoryPanelViewModel::storeSaved);
}

// Arms a single timer for the next midnight in the calendar's zone, one millisecond past it so
// that the new date holds when it fires. At 23:59:59.000 the delay is 1000 + 1 = 1001 ms. The
// callback arms the next one, so one call covers the days that follow.
void HistoryPanelViewModel::armMidnight() {
    if (!deps_.timers) return;
    const QDateTime now = deps_.now();
    const QDateTime local = now.toTimeZone(deps_.calendar.zone);
    const QDateTime midnight(local.date().addDays(1), QTime(0, 0), deps_.calendar.zone);
    const auto delay = std::max<qint64>(1, now.msecsTo(midnight) + 1);
    // The callback holds the flag weakly and tests it before using this; the flag is gone or false
    // once the model is destroyed.
    std::weak_ptr<bool> alive = alive_;
    midnightTimer_ = deps_.timers->startTimer(FeedClock::Duration(delay), [this, alive] {
        if (alive.expired() || !*alive.lock()) return;
        midnightTimer_ = 0;
        regroup();
        armMidnight();
    });
}

void HistoryPanelViewModel::storeSaved(const ChangeSet& changes) {
    if (!isRelevantChange(changes, projectID_)) return;
    if (!deps_.timers) {
        refresh();
        return;
    }
    // Each relevant save restarts the delay, so a burst ends in one reload: saves at 0, 100 and
    // 250 ms reload once, at 550 ms. Without timers each relevant save reloads at once.
    deps_.timers->cancelTimer(reloadTimer_);
    std::weak_ptr<bool> alive = alive_;
    reloadTimer_ = deps_.timers->startTimer(reloadDelay, [this, alive] {
        if (alive.expired() || !*alive.lock()) return;
        reloadTimer_ = 0;
        refresh();
    });
}

bool HistoryPanelViewModel::isRelevantChange(const ChangeSet& changes, const QUuid& projectID) {
    const auto it = changes.entities.find(std::string(GenerationHistoryEntity::entityName));
    if (it == changes.entities.end()) return false;
    const EntityChanges& history = it->second;
    // Owners are matched against the inserted ids, so an owner listed for a row that was not
    // inserted does not cause a reload. Deleted owners need no such test.
    const std::set<QUuid> inserted(history.inserted.begin(), history.inserted.end());
    for (const auto& [id, project] : history.owners)
        if (inserted.count(id) && project == projectID) return true;
    for (const auto& [id, project] : history.deletedOwners)
        if (project == projectID) return true;
    return false;
}

// A project that has gone away ends the call with entries_ and needsRefresh_ as they were. A
// missing isSectionShown_ counts as hidden, and loads_ rises only when a load really takes place.
void HistoryPanelViewModel::refresh() {
    const auto project = project_.lock();
    if (!project) return;
    if (!isSectionShown_ || !isSectionShown_()) {
        needsRefresh_ = true;
        return;
    }
    needsRefresh_ = false;
    ++loads_;
    setEntries(deps_.historyService ? deps_.historyService->entries(*project) : std::vector<HistoryEntry>{});
}

// Handlers of entriesChanged still see the previous groups_; the new ones are in place when
// groupsChanged follows.
void HistoryPanelViewModel::setEntries(std::vector<HistoryEntry> entries) {
    entries_ = std::move(entries);
    emit entriesChanged();
    regroup();
}

// Rebuilds groups_ from entries_ without loading. A search keeps a row only if its prompt holds
// every term, in any order: "cat red" finds "a red cat". Rows without a prompt drop out only while
// there are terms.
void HistoryPanelViewModel::regroup() {
    const auto terms = searchTerms(searchText_);
    std::vector<std::string> folded;
    // The terms are folded once here, ahead of the loop, instead of again for each row.
    for (const auto& term : terms) folded.push_back(foldText(term, foldCase | foldDiacritics));
    // Without a search and with every row alive (as after a load) the rows are grouped as they are.
    if (folded.empty() && std::all_of(entries_.begin(), entries_.end(), [](const HistoryEntry& e) { return isAlive(e); })) {
        groups_ = historyGroups(entries_, deps_.now(), deps_.calendar);
        emit groupsChanged();
        return;
    }
    std::vector<HistoryEntry> kept;
    kept.reserve(entries_.size());
    for (const auto& entry : entries_) {
        // This test comes before the entry is dereferenced for its prompt.
        if (!isAlive(entry)) continue;
        if (!folded.empty()) {
            const auto prompt = entry->promptSummary();
            if (!prompt || prompt->empty()) continue;
            const bool all = std::all_of(folded.begin(), folded.end(), [&](const std::string& needle) {
                return foldedTextContains(*prompt, needle, foldCase | foldDiacritics);
            });
            if (!all) continue;
        }
        kept.push_back(entry);
    }
    groups_ = historyGroups(kept, deps_.now(), deps_.calendar);
    emit groupsChanged();
}

// Tests each row again, since one may have died after the last regroup().
std::vector<HistoryEntry> HistoryPanelViewModel::shownEntries() const {
    std::vector<HistoryEntry> out;
    for (const auto& group : groups_)
        for (const auto& entry : group.entries)
            if (isAlive(entry)) out.push_back(entry);
    return out;
}

void HistoryPanelViewModel::setSearchText(const std::string& text) {
    if (text == searchText_) return;
    searchText_ = text;
    regroup();
}

bool HistoryPanelViewModel::isSearching() const {
    return searchText_.find_first_not_of(" \t") != std::string::npos;
}

bool HistoryPanelViewModel::matchesSearch(const std::optional<std::string>& text, const std::string& query) {
    const auto terms = searchTerms(query);
    // Tested before the text, so a blank query matches even a row that has no text.
    if (terms.empty()) return true;
    if (!text || text->empty()) return false;
    return std::all_of(terms.begin(), terms.end(), [&](const std::string& term) {
        return textContains(*text, term, foldCase | foldDiacritics);
    });
}

// Gives null when no loaded row has the id; the search plays no part, as it looks through entries_
// and not groups_.
HistoryEntry HistoryPanelViewModel::entry(const QUuid& id) const {
    for (const auto& e : entries_)
        if (e && e->id() == id) return e;
    return nullptr;
}

void HistoryPanelViewModel::requestClearAll() {
    if (entries_.empty()) return;
    // Copies the list as it is now, so rows loaded while the confirmation is open are not part of
    // the request. The fresh id tells one request from the next.
    pendingClear_ = ClearRequest{QUuid::createUuid(), entries_};
    emit pendingClearChanged();
}

void HistoryPanelViewModel::cancelClear() {
    if (!pendingClear_) return;
    pendingClear_.reset();
    emit pendingClearChanged();
}

void HistoryPanelViewModel::confirmClear(const ClearRequest& request) {
    // Copied first because the argument may refer to the value inside pendingClear_, which the
    // reset on the next line destroys.
    const ClearRequest taken = request;
    pendingClear_.reset();
    emit pendingClearChanged();
    std::set<QUuid> ids;
    for (const auto& e : taken.entries)
        if (e) ids.insert(e->id());
    std::vector<HistoryEntry> rest;
    // Filters by id instead of emptying the list, so rows that arrived after the request stay.
    for (const auto& e : entries_)
        if (e && !ids.count(e->id())) rest.push_back(e);
    setEntries(std::move(rest));
    if (deps_.historyService) deps_.historyService->deleteEntries(taken.entries);
}

// Rows are compared by id, so every loaded entry with this id leaves the list, even through a
// different handle. A null entry is ignored.
void HistoryPanelViewModel::remove(const HistoryEntry& entry) {
    if (!entry) return;
    const QUuid id = entry->id();
    std::vector<HistoryEntry> rest;
    for (const auto& e : entries_)
        if (e && e->id() != id) rest.push_back(e);
    setEntries(std::move(rest));
    if (deps_.historyService) deps_.historyService->deleteEntries({entry});
}

}  // namespace vardel

#include "moc_history_panel_view_model.cpp"
