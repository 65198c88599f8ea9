#pragma once

// Images of the project's generated files for the Generate section, found and decoded off the GUI
// thread: the stored path is checked to stay inside the project folder (links resolved) and to
// name an existing file, then the shared decoded-image cache is asked under a key of the path, its
// modification time and size, and the pixel bound; on a miss the file is decoded through the
// shared decode gate (two decodes at once in the whole program) at that bound, never larger. A
// missing or foreign file gives "missing" and decodes nothing.

#include <QFuture>
#include <QImage>
#include <QSize>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

class QThreadPool;

namespace vardel {

struct WorkspaceImage {
    bool missing = false;
    QImage image;  // null when missing, undecodable or cancelled
    QSize fileSize;  // the file's own pixel size, as its header gives it; invalid when unknown
};

// Set to true to make a load stop before it decodes (a decode under way finishes, its image is
// dropped).
using LoadCancel = std::shared_ptr<std::atomic<bool>>;

QFuture<WorkspaceImage> loadWorkspaceImage(const std::filesystem::path& folder, const std::string& relativePath,
                                           int maxPixelSize, LoadCancel cancel = nullptr);
// Whether the contained file exists, checked off the GUI thread.
QFuture<std::optional<std::filesystem::path>> findWorkspaceFile(const std::filesystem::path& folder,
                                                                 const std::string& relativePath);

// The pool these loads run on.
QThreadPool& workspaceImagePool();
// The longer side of the primary screen in device pixels; 5120 without a screen.
int screenPixelBound();

}  // namespace vardel
