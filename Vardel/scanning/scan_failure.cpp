/*
 * Turns a scan failure into a fixed identifier or a sentence for the user; both results view
 * string literals, so they stay valid for the whole run.
 */
#include "Vardel/scanning/scan_failure.h"

namespace vardel {

std::string_view toString(ScanFailure failure) {
    switch (failure) {
    case ScanFailure::folderNotFound: return "folderNotFound";
    case ScanFailure::folderNotAccessible: return "folderNotAccessible";
    case ScanFailure::databaseReadFailed: return "databaseReadFailed";
    }
    // Reached only by a value that matches no enumerator. Without a default case, compilers can
    // warn when a new enumerator is not handled.
    return "unknown";
}

std::string_view message(ScanFailure failure) {
    switch (failure) {
    case ScanFailure::folderNotFound: return "The project folder could not be found. It may have been moved or deleted.";
    case ScanFailure::folderNotAccessible:
        return "The project folder could not be accessed. Check permissions or try removing and re-adding the project.";
    case ScanFailure::databaseReadFailed:
        return "The project's records could not be read from the database, so the scan's changes were not applied. "
               "Try again.";
    }
    return {};
}

}  // namespace vardel
