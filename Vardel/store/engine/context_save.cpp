#include "Vardel/store/engine/context_save.h"

#include "Vardel/support/app_logger.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/engine/object_context.h"
#include "diagnostics/faultline/failure_reports.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace vardel {

namespace {

// Whether the file system of the library is read-only: mounted so, or forced so after an error
// (ext4's emergency read-only state leaves the mount flags as they were, and answers EROFS to a
// file opened for writing). The probe is an unnamed file in the library's folder: opening and
// closing the library's own files would drop the locks SQLite holds on them.
bool onReadOnlyFileSystem(const LibraryStore& store) {
    if (store.isInMemory()) return false;
    const std::filesystem::path folder = store.path().has_parent_path() ? store.path().parent_path() : ".";
    struct statvfs fs {};
    if (::statvfs(folder.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0) return true;
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return errno == EROFS;
}

SaveFailure::Kind kindOf(const StoreError& e, const LibraryStore& store) {
    switch (e.sqliteCode()) {
    case SQLITE_FULL: return SaveFailure::Kind::diskFull;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_CANTOPEN:
    case SQLITE_AUTH: return SaveFailure::Kind::readOnly;
    default: break;
    }
    // An I/O error of a write: what the system said decides (an immutable file gives EPERM); a
    // disk that an error forced read-only can answer EIO, and is read-only now.
    if (e.sqliteCode() == SQLITE_IOERR) {
        const int error = e.systemError();
        if (error == ENOSPC || error == EDQUOT) return SaveFailure::Kind::diskFull;
        if (error == EPERM || error == EACCES || error == EROFS) return SaveFailure::Kind::readOnly;
        if (onReadOnlyFileSystem(store)) return SaveFailure::Kind::readOnly;
    }
    return SaveFailure::Kind::other;
}

std::string causeOf(SaveFailure::Kind kind, const StoreError& e, const LibraryStore& store) {
    switch (kind) {
    case SaveFailure::Kind::diskFull: return "The disk that holds the library is full.";
    case SaveFailure::Kind::readOnly:
        if (store.isInMemory()) return {};
        return e.systemError() == EROFS || onReadOnlyFileSystem(store) ? "The disk that holds the library is read-only."
                                                                       : "The library file cannot be written.";
    case SaveFailure::Kind::other: break;
    }
    return {};
}

}  // namespace

bool saveIfChanged(ObjectContext& context, std::string_view label) { return !saveChanges(context, label); }

std::optional<SaveFailure> saveChanges(ObjectContext& context, std::string_view label) {
    if (!context.hasChanges()) return std::nullopt;
    try {
        context.save();
        AppLogger::coreData().debug("{}: context saved", label);
        return std::nullopt;
    } catch (const StoreError& e) {
        // The description can hold paths and prompts of the records being saved.
        AppLogger::coreData().error("{}: failed to save context: {}", label, priv(e.localizedDescription()));
        ReportedFailure::report(ErrorReportCategory::projectSave, e.reportedCode());
        context.rollback();
        const SaveFailure::Kind kind = kindOf(e, context.store());
        return SaveFailure{kind, e.localizedDescription(), causeOf(kind, e, context.store())};
    } catch (const std::exception& e) {
        AppLogger::coreData().error("{}: failed to save context: {}", label, priv(std::string(e.what())));
        ReportedFailure::report(ErrorReportCategory::projectSave, 0);
        context.rollback();
        return SaveFailure{SaveFailure::Kind::other, e.what(), {}};
    }
}

}  // namespace vardel
