/*
 * Ties a project window to the refresh coordinator of its project for as long as the view is
 * shown. appear() ends an earlier appearance, registers observers, attaches the window and
 * restores the selection; startInitialRefresh() then takes the returned token and requests the
 * opening scan. Scan outcomes come back through the observers and become alerts, the banner's
 * result and changed() signals. Coordinator callbacks outlive an appearance, so each carries a
 * link number or an appearance id and does nothing once that has moved on. ScanProgressObserver
 * keeps its own link and a timer for the progress between notifications.
 */
#include "Vardel/window/views/project_view_model.h"

#include "Vardel/watching/project_refresh_service.h"
#include "Vardel/window/views/scan_texts.h"
#include "Vardel/browsing/browsing_query.h"
#include "Vardel/store/schema/collection_entity.h"
#include "Vardel/store/engine/fetch_request.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/engine/predicate.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/library/project_service.h"
#include "Vardel/library/project_service_failures.h"
#include "Vardel/support/queued_continuation.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"
#include "Vardel/window/views/scan_texts.h"
#include "Vardel/support/pool_handover.h"

#include <QDir>
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>
#include <QPointer>

#include <set>

namespace vardel {

namespace {

using Status = ProjectRefreshCoordinator::FolderStatus;

Predicate ofProject(const QUuid& projectID) {
    return Predicate::compare("project", CompareOp::equal, uuidBlob(projectID));
}

// The first path component, or an empty string for a file directly in the project root:
// "trip/day1/a.jpg" gives "trip", "a.jpg" gives "". Callers skip the empty result.
std::string topLevelFolder(const std::string& relativePath) {
    const auto slash = relativePath.find('/');
    return slash == std::string::npos ? std::string() : relativePath.substr(0, slash);
}

// Brings two spellings of a folder to one text so that they can be compared as strings. Symbolic
// links are resolved for the part of the path that exists; when that fails, the path is only
// tidied lexically. Trailing slashes go, so "/data/shots/" becomes "/data/shots", but "/" keeps
// its one character.
std::string lexicalNormal(const std::filesystem::path& path) {
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(path, ec);
    std::string text = (ec ? path : canonical).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

// Scan progress.

ScanProgressObserver::ScanProgressObserver(QObject* parent) : QObject(parent) {
    // The timer is only configured here; it runs while a scan does, started by attach() or look().
    poll_.setInterval(pollMilliseconds);
    connect(&poll_, &QTimer::timeout, this, &ScanProgressObserver::look);
}

void ScanProgressObserver::attach(const std::shared_ptr<ProjectRefreshCoordinator>& coordinator) {
    Q_EMIT changed();
    coordinator_ = coordinator;
    // A new link silences the callbacks registered with an earlier coordinator, which cannot be
    // taken back.
    const std::uint64_t link = ++link_;
    lastProgress_ = coordinator ? coordinator->scanProgress() : std::nullopt;
    lastStopping_ = coordinator && coordinator->isStoppingScan();
    lastScanning_ = coordinator && coordinator->isScanning();
    if (!coordinator) {
        poll_.stop();
        return;
    }
    QPointer<ScanProgressObserver> guard(this);
    // Both callbacks end in look(), so a start or an end is handled just like a timer tick. The
    // link is compared before anything is touched.
    const auto look = [guard, link] {
        if (guard && guard->link_ == link) guard->look();
    };
    coordinator->onScanStarted(look);
    coordinator->onScanCompleted([look](const ScanOutcome&) { look(); });
    // A scan already running at this point announced its start before the callback was registered,
    // so polling has to begin here.
    if (lastScanning_) poll_.start();
}

void ScanProgressObserver::detach() {
    Q_EMIT changed();
    ++link_;
    coordinator_.reset();
    poll_.stop();
    lastProgress_.reset();
    lastStopping_ = lastScanning_ = false;
}

// The coordinator is held weakly: once it is gone, this reads as not scanning, and progress() as
// none.
bool ScanProgressObserver::isScanning() const {
    auto c = coordinator_.lock();
    return c && c->isScanning();
}

bool ScanProgressObserver::isStopping() const {
    auto c = coordinator_.lock();
    return c && c->isStoppingScan();
}

std::optional<ScanProgress> ScanProgressObserver::progress() const {
    auto c = coordinator_.lock();
    return c ? c->scanProgress() : std::nullopt;
}

// Starts or stops the timer to match the scan, then compares three values with those last
// announced. Ticks that find the same progress emit nothing; the tick that finds the scan over
// stops the timer and announces it once.
void ScanProgressObserver::look() {
    const bool scanning = isScanning();
    const auto progressNow = progress();
    const bool stopping = isStopping();
    if (scanning && !poll_.isActive()) poll_.start();
    if (!scanning) poll_.stop();
    if (scanning == lastScanning_ && progressNow == lastProgress_ && stopping == lastStopping_) return;
    // The new values are stored before the signal, so a slot that calls look() again finds no
    // difference and does not recurse.
    lastScanning_ = scanning;
    lastProgress_ = progressNow;
    lastStopping_ = stopping;
    Q_EMIT changed();
}

// The view model.

ProjectViewModel::ProjectViewModel(ProjectWindowState& state, Dependencies dependencies, QObject* parent)
    : QObject(parent), state_(state), deps_(std::move(dependencies)) {}

// Ends an appearance that is still open, so the coordinator does not keep counting this window as
// attached.
ProjectViewModel::~ProjectViewModel() {
    if (coordinator_) disappear();
}

// Starts an appearance and returns its token. The wait for the first scan begins here and ends
// through startInitialRefresh(), a broken folder or disappear(), so the caller has to pass the
// token on.
ProjectViewModel::Appearance ProjectViewModel::appear(const std::shared_ptr<ProjectEntity>& project) {
    if (coordinator_) disappear();
    auto coordinator = deps_.refresh.coordinator(state_.activeProjectID());
    appearanceID_ = QUuid::createUuid();
    reportedOpen_ = false;
    awaitingFirstScan_ = true;
    coordinator_ = coordinator;
    folder_.setCoordinator(coordinator);
    scan_.attach(coordinator);
    state_.attachRefreshCoordinator(coordinator);
    // The observers go in before the window attaches, so a notification raised while attaching
    // already reaches them.
    observe(coordinator, project);
    coordinator->attachWindow();
    if (project) restoreSelection(project);
    Q_EMIT changed();
    return {coordinator, appearanceID_};
}

// Registers this appearance's callbacks. Each asks current() for the model first, which yields
// null once the model is destroyed or the link has advanced.
void ProjectViewModel::observe(const std::shared_ptr<ProjectRefreshCoordinator>& coordinator,
                               const std::shared_ptr<ProjectEntity>& project) {
    const std::uint64_t link = ++link_;
    lastFolderStatus_ = coordinator->folderStatus();
    QPointer<ProjectViewModel> guard(this);
    const auto current = [guard, link]() -> ProjectViewModel* { return guard && guard->link_ == link ? guard.data() : nullptr; };
    coordinator->onFolderChanged([current] {
        auto* self = current();
        if (!self || !self->coordinator_) return;
        const Status now = self->coordinator_->folderStatus();
        // A folder that was usable and is now lost shows the sheet, not the alert of its scan.
        if (self->lastFolderStatus_ == Status::ok && now == Status::broken) {
            if (const auto& alert = self->state_.activeAlert(); alert && alert->as<AppAlert::ScanFailed>())
                self->state_.setActiveAlert(std::nullopt);
        }
        self->lastFolderStatus_ = now;
        // A broken folder is not scanned: its sheet shows instead.
        if (now == Status::broken) self->awaitingFirstScan_ = false;
        Q_EMIT self->changed();
    });
    coordinator->onRelinked([current] {
        if (auto* self = current()) self->clearFolderAlerts();
    });
    coordinator->onScanStarted([current] {
        if (auto* self = current()) Q_EMIT self->changed();
    });
    // Name and id are copied now, so a completed scan reports them without touching the project
    // record, which may be gone by then. Without a project the name is empty.
    const std::string name = project ? project->name() : std::string();
    const QUuid projectID = state_.activeProjectID();
    coordinator->onScanCompleted([current, name, projectID](const ScanOutcome& outcome) {
        if (auto* self = current()) self->scanCompleted(outcome, name, projectID);
    });
}

// A failure raises the alert and returns early: the banner's earlier result stays, and the opening
// is not reported. A later scan of the same appearance that succeeds unstopped still reports it.
void ProjectViewModel::scanCompleted(const ScanOutcome& outcome, const std::string& projectName, const QUuid& projectID) {
    if (const auto* failure = std::get_if<ScanFailure>(&outcome)) {
        state_.setActiveAlert(AppAlert{AppAlert::ScanFailed{projectName, *failure}});
        Q_EMIT changed();
        return;
    }
    const auto& result = std::get<ScanResult>(outcome);
    lastScanWasStopped_ = result.wasStopped;
    if (scan_texts::replacesShownResult(result, lastScanResult_)) {
        lastScanResult_ = result;
        Q_EMIT scanResultShown(result);
    }
    // A stopped scan does not count as opening the project. The flag is set before the callback
    // and reset in appear(), which limits the report to one per appearance.
    if (!reportedOpen_ && !result.wasStopped) {
        reportedOpen_ = true;
        if (deps_.projectOpened) deps_.projectOpened(projectID);
    }
    Q_EMIT changed();
}

// Requests the opening scan at once if the folder's status is known, otherwise on the folder
// change that settles it. The token is checked twice: before the request and again when the
// outcome arrives.
void ProjectViewModel::startInitialRefresh(const Appearance& appearance) {
    auto coordinator = appearance.coordinator.lock();
    if (!coordinator) return;
    const QUuid id = appearance.id;
    QPointer<ProjectViewModel> guard(this);
    // Shared by the copies of the callback. The folder observer stays registered, so without this
    // flag each later folder change would request another opening scan.
    auto done = std::make_shared<bool>(false);
    std::weak_ptr<ProjectRefreshCoordinator> weak = coordinator;
    const auto go = [guard, id, done, weak] {
        if (*done) return;
        auto c = weak.lock();
        if (!c || c->folderStatus() == Status::unknown) return;  // still resolving
        *done = true;
        // done is already set here, so a token whose appearance has ended uses up its one attempt
        // without scanning.
        if (!guard || guard->appearanceID_ != id) return;
        if (guard->coordinator_ && guard->coordinator_->folderStatus() == Status::broken) {
            // No scan will come for a broken folder, so the wait ends here instead.
            guard->firstScanDelivered();
            return;
        }
        // The scan that serves the opening request ends the wait, whatever its outcome.
        c->refresh(RefreshReason::opened, ScanScope::full(), [guard, id](const ScanOutcome&) {
            if (guard && guard->appearanceID_ == id) guard->firstScanDelivered();
        });
    };
    if (coordinator->folderStatus() != Status::unknown) {
        go();
        return;
    }
    coordinator->onFolderChanged(go);
}

void ProjectViewModel::firstScanDelivered() {
    // The wait may have ended already, for example through a broken folder; then no second change
    // is announced.
    if (!awaitingFirstScan_) return;
    awaitingFirstScan_ = false;
    Q_EMIT changed();
}

bool ProjectViewModel::isAwaitingFirstScan() const {
    return awaitingFirstScan_ && coordinator_ && coordinator_->folderStatus() != Status::broken;
}

// Ends the appearance. The new id and link come first, so anything the coordinator reports while
// the window detaches is ignored by this model's callbacks.
void ProjectViewModel::disappear() {
    appearanceID_ = QUuid::createUuid();
    awaitingFirstScan_ = false;
    ++link_;
    // The member is emptied before detachWindow(), so code called from there already sees the
    // model as not appeared.
    if (auto coordinator = std::move(coordinator_)) {
        coordinator_.reset();
        coordinator->detachWindow();
    }
    folder_.setCoordinator(nullptr);
    scan_.detach();
    state_.attachRefreshCoordinator(nullptr);
    Q_EMIT changed();
}

ProjectRefreshCoordinator::FolderStatus ProjectViewModel::folderStatus() const {
    return coordinator_ ? coordinator_->folderStatus() : Status::unknown;
}

bool ProjectViewModel::isScanning() const { return coordinator_ && coordinator_->isScanning(); }

std::optional<WatcherFailure> ProjectViewModel::watcherFailure() const {
    return coordinator_ ? coordinator_->watcherFailure() : std::nullopt;
}

// Stays silent while monitoring as a whole has failed, since watcherFailure() covers that.
// Otherwise either count rising above its dismissed value brings the notice back: after dismissing
// 3 folders, 3 or 2 stay hidden and 4 show it again.
std::optional<QString> ProjectViewModel::unwatchedFoldersNotice() const {
    if (!coordinator_ || coordinator_->watcherFailure()) return std::nullopt;
    const auto& unwatched = coordinator_->unwatchedFolders();
    if (unwatched.count <= dismissedUnwatched_ && unwatched.overWatchLimit <= dismissedOverLimit_) return std::nullopt;
    return scan_texts::unwatchedFoldersMessage(unwatched);
}

void ProjectViewModel::dismissUnwatchedFolders() {
    if (!coordinator_) return;
    dismissedUnwatched_ = coordinator_->unwatchedFolders().count;
    dismissedOverLimit_ = coordinator_->unwatchedFolders().overWatchLimit;
    Q_EMIT changed();
}

void ProjectViewModel::dismissScanResult(const ScanResult& result) {
    // Compared by id, so a delayed dismissal meant for an earlier result cannot remove a newer
    // one. A result with warnings stays until clearScanResult().
    if (!lastScanResult_ || lastScanResult_->id != result.id || !result.warnings.empty()) return;
    lastScanResult_.reset();
    Q_EMIT changed();
}

void ProjectViewModel::clearScanResult() {
    if (!lastScanResult_) return;
    lastScanResult_.reset();
    Q_EMIT changed();
}

void ProjectViewModel::stopScan() {
    if (!coordinator_ || !coordinator_->isScanning() || coordinator_->isStoppingScan()) return;
    coordinator_->stopScan();
    // Shows the stopping state now rather than at the next timer tick, up to 100 ms later.
    scan_.look();
    Q_EMIT changed();
}

void ProjectViewModel::rescan() {
    // No completion callback is passed; the outcome arrives through the observer set in observe().
    if (coordinator_) coordinator_->refresh(RefreshReason::manual, ScanScope::full());
}

void ProjectViewModel::retryWatching() {
    if (coordinator_) coordinator_->retryWatching();
    Q_EMIT changed();
}

// Removes an alert that a found folder makes obsolete: a scan failure because the folder was
// missing or inaccessible, or a folder access failure. Other scan failures and relink alerts stay.
void ProjectViewModel::clearFolderAlerts() {
    const auto& alert = state_.activeAlert();
    if (!alert) return;
    if (const auto* scan = alert->as<AppAlert::ScanFailed>()) {
        if (scan->failure != ScanFailure::folderNotFound && scan->failure != ScanFailure::folderNotAccessible) return;
    } else if (!alert->as<AppAlert::FolderAccessFailed>()) {
        return;
    }
    state_.setActiveAlert(std::nullopt);
}

// Refuses just the root and the home folder themselves; folders inside the home folder pass. Both
// sides are normalised, so a symbolic link to the home folder is refused too. An empty home path
// switches that comparison off.
bool ProjectViewModel::refusedFolder(const std::filesystem::path& folder) const {
    const std::string chosen = lexicalNormal(folder);
    if (chosen == "/") return true;
    const std::filesystem::path home = deps_.homeFolder ? *deps_.homeFolder : std::filesystem::path(QDir::homePath().toStdString());
    return !home.empty() && chosen == lexicalNormal(home);
}

void ProjectViewModel::relink(const std::shared_ptr<ProjectEntity>& project, const std::filesystem::path& folder) {
    if (!project) return;
    if (refusedFolder(folder)) {
        if (deps_.showNotice)
            deps_.showNotice({QStringLiteral("Relink Failed"),
                              QStringLiteral("“%1” cannot be a project folder: it holds far more than one project's "
                                             "files. Choose the folder that holds this project's files.")
                                  .arg(QString::fromStdString(folder.string()))});
        return;
    }
    try {
        // A failure leaves through one of the handlers below, so alerts are cleared and the
        // coordinator restarted only after the relink succeeded.
        deps_.projects.relinkProject(project, folder);
    } catch (const RelinkFailure& failure) {
        state_.setActiveAlert(AppAlert{AppAlert::RelinkFailed{project->name(), failure.failureCase(), failure.existingProjectName()}});
        return;
    } catch (const std::exception& error) {
        if (deps_.showNotice)
            deps_.showNotice({QStringLiteral("Relink Failed"), QString::fromUtf8(error.what())});
        return;
    }
    clearFolderAlerts();
    if (coordinator_) coordinator_->restart(RefreshReason::relinked);
}

// Remembered selection and the first subfolder.

ProjectViewModel::RememberedSubfolder ProjectViewModel::rememberedSubfolder(const ProjectEntity& project) const {
    const SelectionMemory& memory = state_.selectionMemory();
    std::optional<std::string> path;
    if (const auto stored = memory.defaults->stringValue(memory.subfolderKey()))
        path = stored->toStdString();
    else
        path = project.lastSelectedSubfolder();
    if (!path) return {};
    if (path->empty()) return {Remembered::root, {}};
    return {Remembered::path, *path};
}

// Restores in order: the library scope, else the remembered subfolder, then the selected item.
// Store errors count as "not found", so a failing library still lets the window open.
void ProjectViewModel::restoreSelection(const std::shared_ptr<ProjectEntity>& project) {
    const RememberedSubfolder remembered = rememberedSubfolder(*project);
    ObjectContext* context = project->managedObjectContext();
    // A window left on All Files or on a collection (that still exists) opens there again; the
    // folder it browsed before stays remembered for the folder tree.
    std::optional<LibraryScope> scope = state_.selectionMemory().rememberedScope();
    if (scope && scope->isCollection()) {
        std::shared_ptr<ManagedObject> collection;
        try {
            if (context) collection = context->objectWithId(CollectionEntity::entityName, scope->collectionID);
        } catch (const std::exception&) {
            collection.reset();
        }
        // A collection that was deleted drops the scope, and the window falls back to the
        // remembered subfolder.
        if (!collection || !isLive(collection.get())) scope.reset();
    }
    if (scope) {
        state_.selectScope(*scope);
    } else {
        switch (remembered.kind) {
        case Remembered::nothing: selectFirstSubfolderIfRootIsEmpty(project); break;
        case Remembered::root: state_.setSelectedSubfolder(std::nullopt); break;
        case Remembered::path: {
            // A remembered folder is reopened only if it still holds media; otherwise the choice
            // falls to the first subfolder.
            bool holdsMedia = false;
            try {
                holdsMedia = context && BrowsingQueries::folderHasMedia(project->id(), remembered.path, *context);
            } catch (const std::exception&) {
                holdsMedia = false;
            }
            if (holdsMedia)
                state_.setSelectedSubfolder(remembered.path);
            else
                selectFirstSubfolderIfRootIsEmpty(project);
            break;
        }
        }
    }

    const auto item = state_.selectionMemory().rememberedMediaID(project.get());
    if (!item) {
        state_.setPendingSelectedMediaID(std::nullopt);
        return;
    }
    std::shared_ptr<MediaEntity> media;
    if (context) {
        try {
            media = context->fetchFirst<MediaEntity>(Predicate::andOf({ofProject(project->id()), Predicate::idIn({*item})}));
        } catch (const std::exception&) {
            media.reset();
        }
    }
    if (media && !media->isDeleted()) {
        state_.setPendingSelectedMediaID(std::nullopt);
        state_.selection().select(*item);
    } else {
        // The item has no usable record at the moment, so its id is left pending instead of being
        // selected.
        state_.setPendingSelectedMediaID(*item);
    }
}

// Checks the root at once, then looks up the folder names in a background context. True means a
// lookup was started, not that a folder will be selected.
bool ProjectViewModel::selectFirstSubfolderIfRootIsEmpty(const std::shared_ptr<ProjectEntity>& project) {
    if (!project || state_.selectedSubfolder()) return false;
    if (rememberedSubfolder(*project).kind == Remembered::root) return false;
    ObjectContext* context = project->managedObjectContext();
    if (!context) return false;
    const QUuid projectID = project->id();
    try {
        // Root media are those whose relative path has no slash. One hit settles the question,
        // hence the limit of 1.
        FetchRequest rootMedia;
        rootMedia.entityName = std::string(MediaEntity::entityName);
        rootMedia.predicate = Predicate::andOf(
            {ofProject(projectID), Predicate::notOf(Predicate::compare("relativePath", CompareOp::contains, std::string("/")))});
        rootMedia.fetchLimit = 1;
        if (context->count(rootMedia) > 0) return false;
    } catch (const std::exception&) {
        // A library that cannot answer moves the window nowhere.
        return false;
    }

    // The window's own unsaved edits count as they stand: their stored rows are left out and
    // their current paths added.
    QSet<QUuid> excluded;
    std::set<std::string> unsavedNames;
    if (BrowsingQueries::hasUnsavedMediaChanges(*context)) {
        for (const auto& object : context->unsavedObjects(MediaEntity::entityName)) {
            // Excluded before the checks below, so deleted and moved records also lose their
            // stored row. If "a/x.jpg" became "b/x.jpg" unsaved, it no longer speaks for "a" and
            // adds "b".
            excluded.insert(object->id());
            auto media = std::static_pointer_cast<MediaEntity>(object);
            if (media->isDeleted()) continue;
            auto owner = media->project();
            if (!owner || owner->id() != projectID) continue;
            if (auto name = topLevelFolder(media->relativePath()); !name.empty()) unsavedNames.insert(std::move(name));
        }
    }

    // The task owns a reference to the store and opens its own context, so it neither depends on
    // the window's context nor uses it from elsewhere.
    std::shared_ptr<LibraryStore> store = context->store().shared_from_this();
    QPointer<ProjectViewModel> guard(this);
    auto stored = runHandedOver([store, projectID, excluded] {
        try {
            auto background = store->newBackgroundContext();
            return BrowsingQueries::topLevelFolderNames(projectID, excluded, *background);
        } catch (const std::exception&) {
            return std::set<std::string>();  // no stored names: the unsaved ones alone decide
        }
    });
    // Queued in every case: a choice the user makes right after this call must win over the answer.
    thenQueued(stored, this, [guard, unsavedNames, weakProject = std::weak_ptr(project)](std::set<std::string> names) {
        names.insert(unsavedNames.begin(), unsavedNames.end());
        if (!guard || names.empty()) return;
        auto project = weakProject.lock();
        ProjectWindowState& state = guard->state_;
        // Checked again because the user may have picked a folder, a scope or the root while the
        // lookup ran.
        if (state.selectedSubfolder() || state.libraryScope()) return;
        if (project && guard->rememberedSubfolder(*project).kind == Remembered::root) return;
        // The set is sorted by byte value, so stored "raw" and unsaved "edit" give "edit", and
        // "Zoo" comes before "apple".
        state.setSelectedSubfolder(*names.begin());
    });
    return true;
}

}  // namespace vardel

#include "moc_project_view_model.cpp"
