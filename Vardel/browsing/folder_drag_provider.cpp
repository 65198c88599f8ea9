/*
 * Keeps the one folder drag in progress in a static slot, which each new drag overwrites and a
 * drop with the matching token empties.
 */
#include "Vardel/browsing/folder_drag_provider.h"

namespace vardel::FolderDragProvider {

namespace {

std::optional<ActiveDrag>& state() {
    static std::optional<ActiveDrag> drag;
    return drag;
}

}  // namespace

std::unique_ptr<QMimeData> mimeData(const QUuid& projectID, const std::string& path) {
    // Cleared before the empty-path return, so a drag without a folder also ends the previous one.
    state().reset();
    auto data = std::make_unique<QMimeData>();
    if (path.empty()) return data;
    const QUuid token = QUuid::createUuid();
    state() = ActiveDrag{token, projectID, path};
    data->setData(mimeType, token.toString(QUuid::WithoutBraces).toUpper().toUtf8());
    return data;
}

std::optional<std::string> folderPath(const QByteArray& data, const QUuid& projectID) {
    auto& drag = state();
    if (!drag) return std::nullopt;
    const QString text = QString::fromUtf8(data);
    if (text.toUtf8() != data) return std::nullopt;  // not UTF-8 text
    const QUuid token = QUuid::fromString(text);
    // A mismatch leaves the drag recorded, so a later drop can still claim it.
    if (token.isNull() || token != drag->token) return std::nullopt;
    // drag refers to the static slot itself, so the value is copied out before reset() destroys
    // it.
    const ActiveDrag taken = *drag;
    drag.reset();
    if (taken.projectID != projectID) return std::nullopt;
    return taken.path;
}

std::optional<ActiveDrag> currentDrag() { return state(); }

}  // namespace vardel::FolderDragProvider
