#pragma once

// How the confirmations and alerts of a project window read on screen: titles, messages and
// buttons, built from the values the window asks with. Names stand between straight double
// quotation marks; lists of files name at most ten and count the rest.

#include "Vardel/app/app_alert.h"
#include "Vardel/app/app_confirmation.h"
#include "Vardel/app/shell_dialogs.h"

#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vardel {

// The most file names a dialog lists; the rest are counted as "…and N more".
inline constexpr std::size_t listedFileNames = 10;

// "Keep 1:\n• a.png\n\nMove 2 to the Trash:\n• b.png\n• c.png".
QString duplicatePlanMessage(const DuplicateResolutionPlan& plan);
// "Your edits to Prompt, Seed on this item will be replaced with the values stored in the file. You
// can undo this with Edit → Undo."; the fields in their fixed order whatever order they came in.
QString revertFileMetadataMessage(std::size_t count, const MetadataFieldSet& fields);
// The picker's removal question; a name longer than 60 characters is cut and ends in "…".
QString removeProjectConfirmationMessage(const QString& projectName);
// prefix + ": " + the one name and its reason, or the names (at most ten, then "…and N more").
QString failureListMessage(const QString& prefix, const std::vector<FileOperationFailure>& failures);

// The name of a media record for a message; none when the record is gone.
using MediaNameLookup = std::function<std::optional<std::string>(const QUuid& id)>;

// The confirmation's dialog: title, message, the destructive confirm button first and "Cancel".
DialogText confirmationDialog(const AppConfirmation& confirmation, const MediaNameLookup& mediaName);

// What a button of an alert does.
enum class AlertChoice { relinkFolder, removeProject, dismiss };

struct AlertDialog {
    DialogText dialog;
    std::vector<AlertChoice> choices;  // one per button
};

AlertDialog alertDialog(const AppAlert& alert);

}  // namespace vardel
