/*
 * Finds and loads a project's image files on a pool of four threads and hands the results back as
 * futures. A load resolves the path, reads the header size, asks the shared cache and, on a miss,
 * decodes under the shared gate and stores the pixels for the next load. The cancel flag is polled
 * between these steps; a cancelled load returns a null image with missing still false.
 */
#include "Vardel/workspace/views/workspace_images.h"

#include "Vardel/imaging/decode_gate.h"
#include "Vardel/imaging/decoded_image_cache.h"
#include "Vardel/workspace/generate_result.h"
#include "Vardel/support/pool_handover.h"

#include <QGuiApplication>
#include <QImageReader>
#include <QScreen>
#include <QThreadPool>
#include <QtConcurrent>

#include <sys/stat.h>

#include <cmath>

namespace vardel {

namespace {

QImage toImage(const DecodedImage& decoded) {
    const auto format = decoded.layout == PixelLayout::premultipliedArgb32 ? QImage::Format_ARGB32_Premultiplied
                                                                           : QImage::Format_RGBA8888;
    // This QImage only borrows the decoded bytes, in rows of width * 4 bytes without padding; the
    // copy below owns its pixels and so outlives the decoded buffer.
    QImage view(reinterpret_cast<const uchar*>(decoded.pixels.constData()), decoded.width, decoded.height,
                decoded.width * 4, format);
    return view.copy();
}

std::string contentStamp(const std::filesystem::path& file) {
    struct stat st {};
    double modified = 0;
    long long size = 0;
    // A failed stat leaves both values at zero and the stamp reads "0.000|0"; a file of 10 bytes
    // modified at 12.3456 s gives "12.346|10".
    if (::stat(file.c_str(), &st) == 0) {
        modified = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
        size = static_cast<long long>(st.st_size);
    }
    return QString::number(modified, 'f', 3).toStdString() + "|" + std::to_string(size);
}

bool isCancelled(const LoadCancel& cancel) { return cancel && cancel->load(); }

}  // namespace

QThreadPool& workspaceImagePool() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool();
        p->setMaxThreadCount(4);
        return p;
    }();
    return *pool;
}

int screenPixelBound() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) {
        const auto screens = QGuiApplication::screens();
        if (screens.isEmpty()) return 5120;
        screen = screens.front();
    }
    const QSize size = screen->geometry().size();
    // A logical size of 2560 x 1440 at a ratio of 1.5 gives 3840; a fraction is cut off.
    return static_cast<int>(std::max(size.width(), size.height()) * screen->devicePixelRatio());
}

QFuture<std::optional<std::filesystem::path>> findWorkspaceFile(const std::filesystem::path& folder,
                                                                 const std::string& relativePath) {
    return runHandedOver(&workspaceImagePool(),
                             [folder, relativePath] { return existingContainedFile(folder, relativePath); });
}

QFuture<WorkspaceImage> loadWorkspaceImage(const std::filesystem::path& folder, const std::string& relativePath,
                                           int maxPixelSize, LoadCancel cancel) {
    return runHandedOver(&workspaceImagePool(), [folder, relativePath, maxPixelSize, cancel] {
        WorkspaceImage out;
        const auto file = existingContainedFile(folder, relativePath);
        if (!file) {
            out.missing = true;
            return out;
        }
        if (isCancelled(cancel)) return out;
        const std::string path = file->string();
        // The header alone: the picture the file holds may differ from the size that was asked for.
        out.fileSize = QImageReader(QString::fromStdString(path)).size();
        // A file rewritten in place gets a new stamp, so its old pixels no longer match.
        const DecodedImageCache::Key key{path, path + "|" + contentStamp(*file), maxPixelSize};
        if (auto cached = DecodedImageCache::shared().image(key)) {
            out.image = toImage(*cached);
            return out;
        }
        DecodeGate& gate = DecodeGate::shared();
        // Blocks this pool thread until a slot is free, which can take a while, so the cancel flag
        // is read again afterwards.
        gate.acquire().waitForFinished();
        std::optional<DecodedImage> decoded;
        if (!isCancelled(cancel)) decoded = decodeImage(*file, maxPixelSize, false, cancel.get());
        // Reached on the cancelled path too; returning before it would keep the slot taken.
        gate.release();
        if (!decoded || isCancelled(cancel)) return out;
        DecodedImageCache::shared().insert(*decoded, key, decoded->cost());
        out.image = toImage(*decoded);
        return out;
    });
}

}  // namespace vardel
