#include "Vardel/indexing/file_failure_reason.h"
#include "Vardel/indexing/scan_failure.h"

#include <cerrno>

namespace vardel {

std::string_view toString(ScanFailure failure) {
    switch (failure) {
    case ScanFailure::folderNotFound: return "folderNotFound";
    case ScanFailure::folderNotAccessible: return "folderNotAccessible";
    case ScanFailure::databaseReadFailed: return "databaseReadFailed";
    }
    return "unknown";
}

FileFailureReason FileFailureReason::fromError(const std::error_code& error) {
    if (error.category() == std::generic_category() || error.category() == std::system_category()) {
        switch (error.value()) {
        case EPERM:
        case EACCES: return Kind::permissionDenied;
        case ENOENT: return Kind::fileNotFound;
        case EEXIST: return Kind::alreadyExists;
        case ENOSPC:
        case EDQUOT: return Kind::diskFull;
        default: break;
        }
    }
    return unknown(error.message());
}

std::string FileFailureReason::message() const {
    switch (kind_) {
    case Kind::unknown: return text_;
    case Kind::permissionDenied: return "Permission denied.";
    case Kind::fileNotFound: return "File not found.";
    case Kind::alreadyExists: return "A file with that name already exists.";
    case Kind::diskFull: return "Not enough disk space.";
    case Kind::saveFailed: return "Changes could not be saved to the database.";
    case Kind::outsideProject: return "The location is outside the project folder.";
    case Kind::invalidName: return "The name is not a valid file name.";
    case Kind::hiddenName:
        return "A name can't start with a dot: the item would be hidden and disappear from the library.";
    case Kind::packageName:
        return "A folder name can't end in a package extension such as .app or .bundle: scans skip packages, so its "
               "files would disappear from the library.";
    case Kind::colonInName:
        return "A colon in a file name shows up as a slash in the File Manager, so use a different character.";
    case Kind::changedSinceScan:
        return "The file or its kept copy changed since the last scan. Rescan and try again.";
    case Kind::folderBusy: return "The folder is being changed. Try again when that has finished.";
    }
    return text_;
}

}  // namespace vardel
