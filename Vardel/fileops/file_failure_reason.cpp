/*
 * Turns failures of three origins, error codes, thrown exceptions and failed library saves, into
 * one kind of reason, and gives each kind the sentence shown for it. Exceptions that carry a code
 * take the same path as bare codes, and whatever has no kind of its own ends as unknown with its
 * text kept. The check of typed names at the end borrows two of these sentences, so that a name
 * refused while typing and one refused by an operation read alike.
 */
#include "Vardel/fileops/file_failure_reason.h"

#include "Vardel/store/engine/context_save.h"
#include "Vardel/support/safe_name.h"

#include <QString>

#include <cerrno>

namespace vardel {

FileFailureReason FileFailureReason::fromSaveFailure(const SaveFailure& failure) {
    switch (failure.kind) {
    case SaveFailure::Kind::diskFull: return Kind::diskFull;
    case SaveFailure::Kind::readOnly: return Kind::permissionDenied;
    // Leaves the switch, so it shares the general answer below with a value outside the
    // enumerators.
    case SaveFailure::Kind::other: break;
    }
    return Kind::saveFailed;
}

FileFailureReason FileFailureReason::fromError(const std::error_code& error) {
    // A number has its errno meaning only in these two categories; the same number in another
    // category could be a different error, so such codes go straight to unknown.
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

FileFailureReason FileFailureReason::fromException(const std::exception& error) {
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        const FileFailureReason reason = fromError(system->code());
        // A code without a kind is not returned here, so that the text comes from what(), which
        // can hold more context than the code's message alone.
        if (reason.kind() != Kind::unknown) return reason;
    }
    return unknown(error.what());
}

namespace {

bool isPermissionCode(const std::error_code& code) {
    return (code.category() == std::generic_category() || code.category() == std::system_category()) &&
           (code.value() == EPERM || code.value() == EACCES);
}

}  // namespace

bool isPermissionDeniedError(const std::exception_ptr& error) {
    std::exception_ptr current = error;
    // Each round examines one error and moves on to the one nested in it; a null pointer ends the
    // loop early.
    for (int examined = 0; current && examined < 5; ++examined) {
        try {
            std::rethrow_exception(current);
        } catch (const std::system_error& e) {
            if (isPermissionCode(e.code())) return true;
            const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
            current = nested ? nested->nested_ptr() : nullptr;
        } catch (const std::exception& e) {
            const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
            current = nested ? nested->nested_ptr() : nullptr;
        } catch (...) {
            // Something thrown that is not a std::exception ends the search, as nothing nested is
            // looked for in it.
            return false;
        }
    }
    return false;
}

std::optional<std::string> fileNameValidationMessage(std::string_view name, std::string_view extension) {
    const std::string trimmed = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())).trimmed().toStdString();
    // Invalid UTF-8 does not survive the trimming above; judge the name as typed then.
    const std::string candidate = isValidUtf8(name) ? trimmed : std::string(name);
    if (candidate.empty()) return "Enter a file name.";
    if (candidate.find('/') != std::string::npos) return "A file name can't contain \"/\".";
    // Bytes count, not characters, and the extension brings its dot: 252 bytes with "png" make 252
    // + 3 + 1 = 256, one too many.
    const std::size_t bytes = candidate.size() + (extension.empty() ? 0 : extension.size() + 1);
    if (isValidUtf8(candidate) && candidate.find('\0') == std::string::npos && candidate != "." &&
        candidate != ".." && bytes > maximumNameBytes)
        return "A file name can't be longer than 255 bytes.";
    // The order matters: the length has its own message above, and front() below needs the name
    // that was found not empty.
    if (!isSafePathComponent(candidate)) return "This isn't a valid file name.";
    if (candidate.front() == '.') return FileFailureReason(FileFailureReason::Kind::hiddenName).message();
    if (candidate.find(':') != std::string::npos)
        return FileFailureReason(FileFailureReason::Kind::colonInName).message();
    return std::nullopt;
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
    // Reached only by a kind outside the enumerators.
    return text_;
}

}  // namespace vardel
