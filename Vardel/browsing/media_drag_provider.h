#pragma once

// Drags of media files out of the grid, the list and the library table. The drag data carries the
// file's URL and a per-drag token (type "application/x-vardel-media-drag"); the dragged records'
// ids stay in process-wide state and are handed back once, to a drop whose data carries the same
// token and names the same file (compared by canonical path). GUI thread only.

#include <QMimeData>
#include <QString>
#include <QUuid>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vardel {

namespace MediaDragProvider {

inline const QString tokenMimeType = QStringLiteral("application/x-vardel-media-drag");

struct ActiveDrag {
    QUuid token;
    std::vector<QUuid> ids;  // ids of the dragged media records
    std::filesystem::path fileURL;
};

// Starts a drag of the file (none: a drag without data). The ids are asked now; without any,
// nothing is recorded and the data carries only the file.
std::unique_ptr<QMimeData> mimeData(const std::optional<std::filesystem::path>& fileURL,
                                    const std::function<std::vector<QUuid>()>& currentIDs);
// The recorded drag when the drop's data carries its token and one of urls is its file; the record
// is cleared in every case.
std::optional<ActiveDrag> takeActiveDrag(const QMimeData& drop, const std::vector<std::filesystem::path>& urls);
// The local files of the data's URLs.
std::vector<std::filesystem::path> readFileURLs(const QMimeData& data);

}  // namespace MediaDragProvider

}  // namespace vardel
