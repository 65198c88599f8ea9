#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vardel {

class ObjectContext;

// Saves the context when it has changes. A failure is logged on the "CoreData" logger, reported
// under "project_save" with the error's code, and answered with false; the failed changes are
// rolled back so that the context stays usable for the next save. Never throws. Run it on the
// context's own thread.
bool saveIfChanged(ObjectContext& context, std::string_view label);

// Why a save failed: the file system is full, the library cannot be written (a read-only file
// system or folder, an immutable or unwritable file), or anything else.
struct SaveFailure {
    enum class Kind { diskFull, readOnly, other };
    Kind kind = Kind::other;
    std::string description;  // the store's text; may name records, so log it private only
    // The sentence that names the cause for the user ("The disk that holds the library is
    // full."), empty when it is not known.
    std::string cause;
    friend bool operator==(const SaveFailure&, const SaveFailure&) = default;
};

// saveIfChanged() that tells why it failed: none when the context was saved (or had nothing to
// save).
std::optional<SaveFailure> saveChanges(ObjectContext& context, std::string_view label);

}  // namespace vardel
