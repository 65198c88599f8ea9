#pragma once

// Drags of a project's subfolder from the sidebar. Only a per-drag token travels in the drag data
// (type "com.vardel.folder-path", the token's upper-case UUID text as UTF-8); the folder itself is
// kept in process-wide state and handed back once, to the first drop of the same project that
// carries the token. GUI thread only.

#include <QByteArray>
#include <QMimeData>
#include <QString>
#include <QUuid>

#include <memory>
#include <optional>
#include <string>

namespace vardel {

namespace FolderDragProvider {

inline const QString mimeType = QStringLiteral("com.vardel.folder-path");

struct ActiveDrag {
    QUuid token;
    QUuid projectID;
    std::string path;  // relative to the project folder
};

// Starts a drag: the data to hand to the drag (no representation for an empty path).
std::unique_ptr<QMimeData> mimeData(const QUuid& projectID, const std::string& path);
// The dragged folder's path when the data is the token of the recorded drag and the drag belongs
// to the given project. A matching token consumes the drag, whichever project receives it.
std::optional<std::string> folderPath(const QByteArray& data, const QUuid& projectID);

std::optional<ActiveDrag> currentDrag();

}  // namespace FolderDragProvider

}  // namespace vardel
