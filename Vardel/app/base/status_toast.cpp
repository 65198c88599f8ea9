/*
 * Builds a toast value from its parts and words the toast for a move.
 */
#include "Vardel/app/base/status_toast.h"

namespace vardel {

StatusToast::StatusToast(QString message, bool offersUndo, std::optional<QString> emphasis, bool showsSuccess,
                         std::optional<ShownFile> shownFile)
    : message(std::move(message)), offersUndo(offersUndo), emphasis(std::move(emphasis)), showsSuccess(showsSuccess),
      shownFile(std::move(shownFile)) {}

// One arg call fills the three places together, so a "%1" inside a folder name stays as typed.
// Only a count of 1 takes the singular.
StatusToast StatusToast::moved(int count, const QString& folderName) {
    const QString noun = count == 1 ? QStringLiteral("item") : QStringLiteral("items");
    return StatusToast(QStringLiteral("Moved %1 %2 to %3").arg(QString::number(count), noun, folderName), true,
                       std::nullopt, false, std::nullopt);
}

}  // namespace vardel
