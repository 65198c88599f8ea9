/*
 * Decides at construction whether the process has a usable library store or a load error, and
 * handles what follows from either. With a store, background passes fill missing fields, merge
 * tags and check the file. Recovery closes the store, renames its files and leaves a JSON list of
 * projects beside the old path; a later manager that opens a file store there reads that list once
 * and removes it. The steps share container_, which is null whenever loading failed or recovery
 * has run.
 */
#include "Vardel/library/persistence_manager.h"

#include "Vardel/support/app_logger.h"
#include "Vardel/store/engine/context_save.h"
#include "Vardel/store/engine/entity_description.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/engine/sqlite_database.h"
#include "diagnostics/faultline/failure_reports.h"
#include "Vardel/library/tag_service.h"
#include "Vardel/support/pool_handover.h"

#include <QDateTime>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace vardel {

namespace {

// The projects of a store file that can still be read, in their order; none when even that fails.
std::vector<PersistenceManager::ProjectToRestore> readableProjects(const std::filesystem::path& store) {
    // Declared outside the try block so that rows read before an error are still returned: if the
    // fourth row fails, the first three survive.
    std::vector<PersistenceManager::ProjectToRestore> projects;
    try {
        SqliteConnection c(store.string(), SqliteOpenOptions{true, false, false});
        // NOT INDEXED makes SQLite read the table itself, so a damaged index cannot spoil the
        // result.
        auto rows = c.prepare("SELECT name, folderPath FROM project NOT INDEXED WHERE folderPath IS NOT NULL "
                              "ORDER BY rowid");
        while (rows.step()) projects.push_back({rows.columnText(0), std::filesystem::path(rows.columnText(1))});
    } catch (const SqliteError& e) {
        AppLogger::coreData().notice("The old library's projects could not be read: {}", e.what());
    }
    return projects;
}

// Writes the list through a temporary name in the same folder.
void writeProjectsToRestore(const std::filesystem::path& to,
                            const std::vector<PersistenceManager::ProjectToRestore>& projects) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& p : projects) list.push_back({{"name", p.name}, {"folder", p.folder.string()}});
    std::filesystem::path temporary = to;
    temporary += fmt::format(".{}", QUuid::createUuid().toString(QUuid::Id128).toStdString());
    // Names or paths that are not valid UTF-8 get replacement characters here; the default error
    // handler would throw instead.
    const std::string text = list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // A short write counts as a failure. The data is synced before the rename so that the final
    // name does not appear ahead of its contents.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    // A list already at the final name is kept and the new one is dropped. Failure is silent, as
    // the list is only a help to recovery, which has already moved the store.
    if (!written || ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        ::unlink(temporary.c_str());
}

// Moves a file to a name that must not exist yet.
int moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    // The kernel checks and renames in one step, leaving no gap in which another process could
    // create the target. The result is 0 or the errno value, with EEXIST for a taken name.
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

}  // namespace

std::filesystem::path PersistenceManager::defaultStoreURL() {
    std::filesystem::path base;
    // An empty or relative XDG_DATA_HOME is ignored, as the base directory specification requires,
    // and HOME is tried next.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && std::filesystem::path(xdg).is_absolute())
        base = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home)
        base = std::filesystem::path(home) / ".local" / "share";
    else
        base = std::filesystem::temp_directory_path();
    return base / "Vardel" / "Vardel.sqlite";
}

const std::vector<std::int64_t>& PersistenceManager::knownModelVersions() {
    // Built once, on first use, as the run from 1 to the current schema version; a current version
    // of 3 gives 1, 2, 3.
    static const std::vector<std::int64_t> versions = [] {
        std::vector<std::int64_t> v;
        for (std::int64_t i = 1; i <= currentSchemaVersion(); ++i) v.push_back(i);
        return v;
    }();
    return versions;
}

bool PersistenceManager::isStoreFromNewerVersion(const std::filesystem::path& url,
                                                 const std::optional<std::vector<std::int64_t>>& models) {
    const auto version = LibraryStore::storedSchemaVersion(url);
    if (!version || *version == 0) return false;  // unreadable, or no schema written yet
    const auto& list = models ? *models : knownModelVersions();
    // The test is membership, not size: with 1, 2, 3 known, a stored 4 gives true, but so does a
    // stored 1 against a list holding just 2 and 3.
    return std::find(list.begin(), list.end(), *version) == list.end();
}

PersistenceManager::PersistenceManager(bool inMemory, std::optional<std::filesystem::path> storeURL,
                                       std::optional<StoreError> refusal)
    : inMemory_(inMemory), storeURL_(inMemory ? std::filesystem::path("/dev/null") : storeURL.value_or(defaultStoreURL())) {
    try {
        // A refusal is thrown into this constructor's own handler, so that it is stored, logged
        // and reported like a failed open. Only StoreError is caught; any other exception leaves
        // the constructor.
        if (refusal) {
            throw *refusal;
        } else if (inMemory_) {
            container_ = LibraryStore::openInMemory();
        } else if (isStoreFromNewerVersion(storeURL_)) {
            loadErrorIsNewerStore_ = true;
            throw StoreError(StoreError::Domain::store, StoreError::newerStoreCode,
                             "The library was written by a newer version of Vardel.");
        } else {
            container_ = LibraryStore::openFile(storeURL_);
        }
    } catch (const StoreError& e) {
        container_.reset();
        loadError_ = e;
        // Worked out again from the error itself, because a refusal passed in can carry the
        // newer-store code without the version check having run.
        loadErrorIsNewerStore_ = e.domain() == StoreError::Domain::store && e.code() == StoreError::newerStoreCode;
    }
    if (loadError_) {
        AppLogger::coreData().error("Failed to load persistent store: {}", priv(loadError_->localizedDescription()));
        ReportedFailure::report(ErrorReportCategory::projectLoad, loadError_->reportedCode());
    }
}

PersistenceManager::~PersistenceManager() = default;

std::filesystem::path PersistenceManager::projectsToRestorePath(const std::filesystem::path& storeURL) {
    std::filesystem::path list = storeURL;
    list += "-projects";
    return list;
}

std::vector<PersistenceManager::ProjectToRestore> PersistenceManager::takeProjectsToRestore() const {
    std::vector<ProjectToRestore> projects;
    // Without an open store the list stays on disk, so it is not used up by a launch that could
    // not recreate the projects.
    if (inMemory_ || !container_) return projects;
    const auto path = projectsToRestorePath(storeURL_);
    std::ifstream in(path);
    if (!in) return projects;
    try {
        const auto list = nlohmann::json::parse(in);
        // An entry counts only if both fields are strings. A missing field becomes JSON null and
        // the entry is skipped, while the rest of the list is still used.
        for (const auto& entry : list)
            if (entry.is_object() && entry.value("name", nlohmann::json()).is_string() &&
                entry.value("folder", nlohmann::json()).is_string())
                projects.push_back({entry["name"].get<std::string>(),
                                    std::filesystem::path(entry["folder"].get<std::string>())});
    } catch (const nlohmann::json::exception& e) {
        AppLogger::coreData().error("The list of projects to restore cannot be read: {}", e.what());
    }
    in.close();
    std::error_code ec;
    // The list goes even when parsing failed, so a broken one is not reported again at each
    // launch. A failed removal is ignored.
    std::filesystem::remove(path, ec);
    return projects;
}

void PersistenceManager::noteDamageInUse(const std::string& message) {
    // Only the first damage is kept and reported, and a load error takes precedence over it.
    if (damageInUse_ || loadError_) return;
    damageInUse_ = StoreError(StoreError::Domain::store, StoreError::corruptFileCode,
                              fmt::format("The library file is damaged ({}).", message));
    ReportedFailure::report(ErrorReportCategory::projectLoad, StoreError::corruptFileCode);
}

void PersistenceManager::destroyStoreForRecovery() {
    if (storeURL_.empty())
        throw StoreError(StoreError::Domain::store, StoreError::fileNoSuchFileCode, "The library has no store file.");
    // Closed explicitly, because other holders of the shared pointer, such as a running integrity
    // check, can keep the store object alive after the reset.
    if (container_) container_->close();
    container_.reset();
    if (!inMemory_) {
        std::error_code ec;
        if (std::filesystem::exists(storeURL_, ec)) {
            // Must come before the rename, since the projects are read through the store's
            // original path.
            const auto projects = readableProjects(storeURL_);
            const std::string stamp = QDateTime::currentDateTimeUtc().toString("yyyyMMdd-HHmmss").toStdString();
            std::filesystem::path aside;
            int error = EEXIST;
            // Only a taken name leads to another try: the first is ".recovered-<stamp>", then
            // "-1", "-2" and so on up to "-99" are added. This covers recoveries within the same
            // second. Any other error ends the loop at once, and running out of names leaves
            // EEXIST to be thrown below.
            for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
                aside = storeURL_;
                aside += attempt == 0 ? fmt::format(".recovered-{}", stamp) : fmt::format(".recovered-{}-{}", stamp, attempt);
                error = moveNoReplace(storeURL_, aside);
            }
            if (error != 0) {
                const std::string text = fmt::format("The library could not be moved aside: {}", std::strerror(error));
                AppLogger::coreData().error("Failed to destroy persistent store: {}", priv(text));
                throw StoreError(StoreError::Domain::file, error, text);
            }
            // SQLite finds a write-ahead log by the database name plus "-wal", so the companions
            // take the new base name. Commits that exist only in the log then stay with the old
            // library.
            for (const char* suffix : {"-wal", "-shm", "-repair"}) {
                std::filesystem::path from = storeURL_, to = aside;
                from += suffix;
                to += suffix;
                if (std::filesystem::exists(from, ec)) moveNoReplace(from, to);
            }
            movedAside_ = aside;
            AppLogger::coreData().info("Moved the old library to {}", priv(aside.string()));
            if (!projects.empty()) writeProjectsToRestore(projectsToRestorePath(storeURL_), projects);
        }
    }
    AppLogger::coreData().info("Persistent store destroyed for recovery");
}

void PersistenceManager::backfillSearchableText(ObjectContext& context) {
    std::vector<std::shared_ptr<MediaEntity>> media;
    try {
        FetchRequest request;
        // Selecting only rows without a value lets the pass run at every launch; after a failed
        // fetch the rows remain for a later one.
        request.predicate = Predicate::isNull("searchableText");
        media = context.fetch<MediaEntity>(request);
    } catch (const StoreError&) {
        return;
    }
    if (media.empty()) return;
    AppLogger::coreData().info("Backfilling searchableText for {} entities", media.size());
    for (const auto& m : media) m->updateSearchableText();
    saveIfChanged(context, "Core Data");
}

void PersistenceManager::backfillMediaType(ObjectContext& context) {
    std::vector<std::shared_ptr<MediaEntity>> media;
    try {
        FetchRequest request;
        request.predicate = Predicate::isNull("mediaType");
        media = context.fetch<MediaEntity>(request);
    } catch (const StoreError&) {
        return;
    }
    if (media.empty()) return;
    AppLogger::coreData().info("Backfilling mediaType for {} entities", media.size());
    // Entities stored without a type are taken to be images. Once saved, they no longer match the
    // null predicate.
    for (const auto& m : media) m->setMediaType(std::string("image"));
    saveIfChanged(context, "Core Data");
}

void PersistenceManager::mergeCaseDuplicateTags(ObjectContext& context) {
    const int removed = TagService::mergeCaseDuplicates(context);
    if (removed >= 1) AppLogger::coreData().info("Merged {} case-duplicate tags", removed);
}

std::vector<QFuture<void>> PersistenceManager::startLaunchPasses(bool isTestHost) const {
    // An empty result means nothing was started. The integrity task below captures its own shared
    // pointer, so the store object outlives a reset of container_ while the check runs.
    std::vector<QFuture<void>> tasks;
    if (isTestHost || !container_) return tasks;
    tasks.push_back(container_->performBackgroundTask(&PersistenceManager::backfillSearchableText));
    tasks.push_back(container_->performBackgroundTask(&PersistenceManager::backfillMediaType));
    tasks.push_back(container_->performBackgroundTask(&PersistenceManager::mergeCaseDuplicateTags));
    // Damage that no query has met yet: found now rather than when a save needs the page.
    if (!container_->isInMemory())
        tasks.push_back(runHandedOver([store = container_] { store->checkIntegrity(); }));
    return tasks;
}

}  // namespace vardel
