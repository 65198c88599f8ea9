/*
 * Takes a selection of images through a request, a choice of folder and, when names are taken, a
 * question about conflicts, then runs the copies on a detached thread. exportSelection sets
 * request_, exportItems asks for the folder, prepare either starts the run or sets conflict_, and
 * resolve carries the answer on to start. The worker touches no model member: it works on copies
 * and a shared Run, and queues progress and outcome back through the application object. progress_
 * marks a run in flight and keeps a second one from starting. A process-wide registry of runs lets
 * finishAllRuns cancel them and wait.
 */
#include "Vardel/export/export_model.h"

#include "Vardel/app/app_settings.h"
#include "Vardel/support/contained_path.h"
#include "Vardel/support/thread_handover.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace vardel {

namespace fs = std::filesystem;

// One running export. Its thread holds it; the model holds it while it lives. What the thread ends
// with goes to the model when it still exists, else to the report it was given for that case.
// model is read and cleared on the GUI thread only (the model's destructor clears it): the run may
// be freed on its own thread, which must then not touch the model's guard (a QPointer's count, which
// ~QObject frees on the GUI thread).
struct ExportModel::Run {
    // Atomic because the model or finishAllRuns sets it while the worker reads it.
    std::atomic<bool> cancelled{false};
    ExportModel* model = nullptr;
    // A copy of the model's callback, so that an outcome can still be reported once the model is
    // gone.
    std::function<void(const ExportReport&)> reportWithoutWindow;
};

namespace {

// The runs of the process, so that quitting can wait for them.
struct Runs {
    std::mutex mutex;
    std::condition_variable idle;
    // Weak, so the registry keeps no finished run alive; an entry whose run was freed simply fails
    // to lock.
    std::vector<std::weak_ptr<std::atomic<bool>>> flags;
    int running = 0;
    static Runs& shared() {
        static Runs runs;
        return runs;
    }
};

}  // namespace

ExportModel::ExportModel(AppSettings& defaults, int permits, QObject* parent)
    : QObject(parent), defaults_(defaults), permits_(std::max(permits, 1)) {}

ExportModel::~ExportModel() {
    // The run is not cancelled here: its copies go on, and its outcome then takes the
    // reportWithoutWindow path.
    if (run_) run_->model = nullptr;
}

void ExportModel::clearRequest() {
    // changed() is emitted only when there was something to clear, so repeated calls cause no
    // needless updates.
    if (!request_) return;
    request_.reset();
    Q_EMIT changed();
}

void ExportModel::clearConflict() {
    if (!conflict_) return;
    conflict_.reset();
    Q_EMIT changed();
}

void ExportModel::clearReport() {
    if (!report_) return;
    report_.reset();
    Q_EMIT changed();
}

void ExportModel::cancelExport() {
    // This only raises the flag. run_ and progress_ stay set until the queued finish arrives,
    // since entries already started still complete.
    if (run_) run_->cancelled = true;
}

bool ExportModel::canExportSelection() const {
    if (!window_ || !window_->hasSelection() || progress_) return false;
    const QSet<QUuid> targets = window_->actionTargetIDs();
    // Several targets are accepted without a lookup, because exportSelection sorts out what is not
    // an image; a single one must itself be a live image.
    if (targets.size() != 1) return true;
    const auto record = window_->lookup(*targets.begin());
    return record && record->live && record->isImage();
}

bool ExportModel::isExportable(const ExportCandidate& media, bool actsOnSeveral) {
    return actsOnSeveral || (media.live && media.isImage());
}

void ExportModel::exportSelection(const std::optional<QSet<QUuid>>& given) {
    if (progress_ || !window_) return;
    const QSet<QUuid> ids = given ? *given : window_->actionTargetIDs();
    if (ids.isEmpty()) return;
    const auto root = window_->projectFolder();
    if (!root) return;
    std::map<QUuid, std::size_t> position;
    const auto order = window_->displayOrder();
    // emplace keeps the first position should an id occur twice in the display order.
    for (std::size_t i = 0; i < order.size(); ++i) position.emplace(order[i], i);
    const auto project = window_->activeProjectID();
    std::vector<ExportCandidate> records;
    for (auto& r : window_->fetch(std::vector<QUuid>(ids.begin(), ids.end())))
        if (r.live && r.projectID == project) records.push_back(std::move(r));
    std::stable_sort(records.begin(), records.end(), [&](const ExportCandidate& a, const ExportCandidate& b) {
        const auto pa = position.find(a.id), pb = position.find(b.id);
        // Records absent from the display order get SIZE_MAX and so sort last, by relative path
        // among themselves. With order A, B and fetched records C, B, A the result is A, B, C.
        const std::size_t ia = pa == position.end() ? SIZE_MAX : pa->second;
        const std::size_t ib = pb == position.end() ? SIZE_MAX : pb->second;
        if (ia != ib) return ia < ib;
        return a.relativePath < b.relativePath;
    });
    std::vector<ExportItem> items;
    int images = 0;
    for (const auto& r : records) {
        if (!r.isImage()) continue;
        // Counted before the path check, so an image dropped there is not taken for a non-image
        // below. Five records with three images, one of them outside the folder, give two items
        // and a remainder of 5 - 3 = 2.
        ++images;
        // A stored path that leads out of the project folder is not exported.
        const auto source = containedURLForRelativePath(*root, r.relativePath);
        if (!source) continue;
        items.push_back({r.id, source->lexically_normal(), std::nullopt});
    }
    // A lone non-image ends quietly, while two or more records raise a request even if none is an
    // image.
    if (images == 0 && records.size() < 2) return;
    request_ = ExportRequest{QUuid::createUuid(), std::move(items), int(records.size()) - images};
    Q_EMIT changed();
}

void ExportModel::exportItems(std::vector<ExportItem> items, ExportRecipe recipe) {
    // Saved first, so the recipe is remembered even if there is nothing to export or no folder
    // gets chosen.
    saveRecipe(recipe);
    request_.reset();
    Q_EMIT changed();
    if (items.empty()) return;
    QPointer<ExportModel> self(this);
    // The zero timer lets the current event finish before the folder is asked for. The lambdas own
    // copies of items and recipe, and self is checked again in the answer, which may come after
    // the model is gone.
    QTimer::singleShot(0, this, [self, items, recipe] {
        if (!self || !self->chooseFolder) return;
        self->chooseFolder(int(items.size()), [self, items, recipe](std::optional<fs::path> folder) {
            if (!self || !folder) return;
            self->prepare(items, *folder, recipe);
        });
    });
}

std::vector<ExportEntry> ExportModel::resolveAll(const std::vector<ExportItem>& items, const std::vector<QString>& names,
                                                 const fs::path& folder, bool replace) const {
    QSet<QString> taken;
    // All planned names are reserved before any is resolved, so a numbered name cannot take one
    // that a later item needs. If "a.jpg" must be numbered and "a 2.jpg" is also planned, it
    // becomes "a 3.jpg" when that is free.
    for (const auto& n : names) taken.insert(n.toLower());
    const ExportOriginals originals(items);
    std::vector<ExportEntry> entries;
    for (std::size_t i = 0; i < items.size(); ++i)
        entries.push_back(ExportJob::resolveDestination(
            items[i], names[i], folder, [&](const fs::path& p) { return originals.contains(p); }, ExportJob::fileExists,
            replace, taken));
    return entries;
}

void ExportModel::prepare(const std::vector<ExportItem>& items, const fs::path& folder, const ExportRecipe& recipe) {
    const auto names = ExportJob::plannedNames(items, recipe);
    std::vector<QString> existing;
    for (const auto& n : names)
        if (ExportJob::fileExists(folder / n.toStdString())) existing.push_back(n);
    const auto originals = ExportJob::originalCollisions(names, folder, items);
    if (!existing.empty() || !originals.empty()) {
        ExportConflict c{QUuid::createUuid(), items, names, folder, existing, originals, recipe};
        // Keeps originalNames a subset of takenNames, which the conflict texts and
        // conflictOffersReplace rely on. An original can be missing from existing because its path
        // is compared lower-cased: "A.jpg" matches the source "a.jpg" even where no "A.jpg"
        // exists. Existing a, b with originals b, c gives taken a, b, c.
        for (const auto& o : originals)
            if (std::find(existing.begin(), existing.end(), o) == existing.end()) c.takenNames.push_back(o);
        conflict_ = std::move(c);
        Q_EMIT changed();
        return;
    }
    // Passing false still keeps a file that appeared in the folder after the check above.
    start(resolveAll(items, names, folder, false), folder, recipe);
}

// The conflict is taken by value, so it survives the reset of conflict_ even when the caller
// passes that very object. No value for replace abandons the export, false keeps both files and
// true replaces.
void ExportModel::resolve(ExportConflict c, std::optional<bool> replace) {
    conflict_.reset();
    Q_EMIT changed();
    if (!replace) return;
    start(resolveAll(c.items, c.names, c.folder, *replace), c.folder, c.recipe);
}

void ExportModel::start(const std::vector<ExportEntry>& entries, const fs::path& folder, const ExportRecipe& recipe) {
    if (entries.empty() || progress_) return;
    const QString folderName = folderDisplayName(folder);
    progress_ = ExportProgress{0, int(entries.size()), folderName};
    auto run = std::make_shared<Run>();
    run->model = this;
    run->reportWithoutWindow = reportWithoutWindow;
    run_ = run;
    Q_EMIT changed();

    // Points at the flag but shares ownership of the whole Run, so a successful weak lock also
    // keeps the Run alive while the flag is set.
    auto flag = std::shared_ptr<std::atomic<bool>>(run, &run->cancelled);
    {
        Runs& runs = Runs::shared();
        std::lock_guard lock(runs.mutex);
        runs.flags.push_back(flag);
        // Counted before the thread exists, so finishAllRuns cannot miss a run that is just
        // starting.
        ++runs.running;
    }
    const int permits = permits_;
    // Everything is captured by value, the hooks included, because the model may be destroyed
    // while the thread works.
    std::thread([run, entries, recipe, permits, folderName, hooks = runHooks] {
        const auto outcome = ExportJob::run(entries, recipe, permits, [run] {
            if (auto* app = QCoreApplication::instance())
                postQueued(app, [run] {
                    // Checked when the queued call runs, not when it is posted, as the model may
                    // have gone in between.
                    if (run->model) run->model->advanceProgress();
                });
        }, run->cancelled, hooks);
        const bool cancelled = run->cancelled.load();
        if (auto* app = QCoreApplication::instance()) {
            postQueued(app, [run, outcome, cancelled, folderName] {
                if (run->model) {
                    run->model->finish(outcome, cancelled, folderName);
                } else if ((cancelled || !outcome.failures.empty() || outcome.folderFlushFailed) &&
                           run->reportWithoutWindow) {
                    run->reportWithoutWindow({QUuid::createUuid(), outcome.written, outcome.failures, cancelled, folderName,
                                              outcome.folderFlushFailed});
                }
            });
        }
        Runs& runs = Runs::shared();
        std::lock_guard lock(runs.mutex);
        // Comes after the outcome is queued, so a waiter that sees zero knows each run has already
        // handed over its result.
        --runs.running;
        runs.idle.notify_all();
    }).detach();
}

void ExportModel::advanceProgress() {
    if (!progress_) return;
    ++progress_->done;
    Q_EMIT changed();
}

void ExportModel::finish(const ExportOutcome& outcome, bool cancelled, const QString& folderName) {
    // Both are cleared before changed() is emitted, so listeners already see the model as free for
    // another export.
    progress_.reset();
    run_.reset();
    // Copies whose names may not be on the disk are no plain success: they get a report too.
    if (!outcome.failures.empty() || cancelled || outcome.folderFlushFailed) {
        report_ = ExportReport{QUuid::createUuid(), outcome.written, outcome.failures, cancelled, folderName,
                               outcome.folderFlushFailed};
    } else if (window_ && window_->showStatus) {
        window_->showStatus(summary(outcome.written, folderName));
    }
    Q_EMIT changed();
}

void ExportModel::finishAllRuns() {
    Runs& runs = Runs::shared();
    std::unique_lock lock(runs.mutex);
    // Sets the flags under the mutex; the wait below releases it, which the workers need in order
    // to count themselves out. This blocks the caller until entries already started have finished.
    for (const auto& weak : runs.flags)
        if (const auto flag = weak.lock()) *flag = true;
    runs.idle.wait(lock, [&] { return runs.running == 0; });
    runs.flags.clear();
}

ExportRecipe ExportModel::loadRecipe() const {
    const auto data = defaults_.dataValue(QString::fromLatin1(exportRecipeKey));
    if (!data) return {};
    // A missing or unreadable stored recipe falls back to the default one.
    return ExportRecipe::fromJson(*data).value_or(ExportRecipe{});
}

void ExportModel::saveRecipe(const ExportRecipe& recipe) {
    if (const auto json = recipe.toJson()) defaults_.setValue(QString::fromLatin1(exportRecipeKey), *json);
    else defaults_.remove(QString::fromLatin1(exportRecipeKey));
}

QString ExportModel::summary(int count, const QString& folderName) {
    return QStringLiteral("Exported ") + QString::number(count) + (count == 1 ? QStringLiteral(" item") : QStringLiteral(" items")) +
           QStringLiteral(" to “") + folderName + QStringLiteral("”");
}

QString ExportModel::reportTitle(const ExportReport& report) {
    if (report.cancelled) return QStringLiteral("Export Cancelled");
    // Failed images take precedence over a failed folder flush; the last title needs a flush
    // failure with no failed image.
    if (!report.failures.empty() || !report.folderFlushFailed) return QStringLiteral("Some Images Were Not Exported");
    return QStringLiteral("The Copies May Not Be Saved");
}

QString ExportModel::folderFlushFailedNote(const QString& folderName) {
    return QStringLiteral("The disk did not confirm that the copies in “") + folderName +
           QStringLiteral("” were saved. They may be missing after a crash or a power cut; export them again to be sure.");
}

QString ExportModel::folderPanelMessage(int count) {
    return QStringLiteral("Choose a folder for the ") +
           (count == 1 ? QStringLiteral("copy") : QString::number(count) + QStringLiteral(" copies")) + QLatin1Char('.');
}

QString ExportModel::folderDisplayName(const fs::path& folder) {
    const fs::path p = folder.lexically_normal();
    // A trailing slash leaves no file name, so "/a/b/" takes "b" from its parent path. The root
    // "/" has no name either way and is shown as the path itself.
    const std::string name = (p.has_filename() ? p.filename() : p.parent_path().filename()).string();
    return name.empty() ? QString::fromStdString(p.string()) : QString::fromStdString(name);
}

QString ExportModel::conflictTitle(const ExportConflict& c) {
    const QString folder = folderDisplayName(c.folder);
    if (c.takenNames.size() == 1)
        return QStringLiteral("“") + c.takenNames[0] + QStringLiteral("” already exists in “") + folder + QStringLiteral("”.");
    return QString::number(c.takenNames.size()) + QStringLiteral(" files with these names already exist in “") + folder +
           QStringLiteral("”.");
}

QString ExportModel::conflictMessage(const ExportConflict& c) {
    const std::size_t a = c.originalNames.size(), b = c.takenNames.size();
    const QString keepBoth = QStringLiteral("Keep Both adds a number to the new copies' names.");
    if (a == 0) return keepBoth + QStringLiteral(" Replace overwrites the files in the folder.");
    QString lead;
    // Since a is at least 1 here and never above b, b == 1 means the single taken name is an
    // original. With a = 2 and b = 5 the text says "2 of them" and adds the sentence on Replace.
    if (b == 1) lead = QStringLiteral("This is the original image");
    else if (a == b) lead = QStringLiteral("These are the original images");
    else lead = QString::number(a) + QStringLiteral(" of them are the original images");
    QString message = lead + QStringLiteral(", which an export never replaces. ") + keepBoth;
    if (a < b) message += QStringLiteral(" Replace overwrites only the other files; the originals' copies still get a number.");
    return message;
}

// Replace is offered only if at least one taken name is not an original; with equal counts there
// is nothing it could overwrite.
bool ExportModel::conflictOffersReplace(const ExportConflict& c) { return c.originalNames.size() < c.takenNames.size(); }

}  // namespace vardel

#include "moc_export_model.cpp"
