/*
 * Saves a context and turns a failed save into a value that tells the caller why. saveChanges does
 * the work and saveIfChanged reduces its answer to a bool; on a StoreError, the context is rolled
 * back first and kindOf then sorts the error into full disk, unwritable store or anything else.
 */
#include "Vardel/store/context_save.h"

#include "Vardel/support/app_logger.h"
#include "Vardel/store/object_context.h"
#include "diagnostics/faultline/failure_reports.h"

#include <sqlite3.h>

#include <cerrno>

namespace vardel {

namespace {

SaveFailure::Kind kindOf(const StoreError& e) {
    switch (e.sqliteCode()) {
    case SQLITE_FULL: return SaveFailure::Kind::diskFull;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_CANTOPEN:
    case SQLITE_AUTH: return SaveFailure::Kind::readOnly;
    default: break;
    }
    // An I/O error of a write: what the system said decides (an immutable file gives EPERM).
    if (e.sqliteCode() == SQLITE_IOERR) {
        // For example, SQLITE_IOERR with ENOSPC gives diskFull, while the same code with EIO falls
        // through to other.
        const int error = e.systemError();
        if (error == ENOSPC || error == EDQUOT) return SaveFailure::Kind::diskFull;
        if (error == EPERM || error == EACCES || error == EROFS) return SaveFailure::Kind::readOnly;
    }
    return SaveFailure::Kind::other;
}

}  // namespace

bool saveIfChanged(ObjectContext& context, std::string_view label) { return !saveChanges(context, label); }

// Without changes it returns nullopt, the same answer as a good save, and logs nothing.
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
        return SaveFailure{kindOf(e), e.localizedDescription()};
    } catch (const std::exception& e) {
        AppLogger::coreData().error("{}: failed to save context: {}", label, priv(std::string(e.what())));
        // An exception that is no StoreError carries no store code, so 0 is reported.
        ReportedFailure::report(ErrorReportCategory::projectSave, 0);
        context.rollback();
        return SaveFailure{SaveFailure::Kind::other, e.what()};
    }
}

}  // namespace vardel
