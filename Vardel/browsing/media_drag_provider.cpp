/*
 * Ties a file drag leaving the application's views to the media records behind it. mimeData()
 * fills a single static slot and puts its token next to the file URL; takeActiveDrag() empties the
 * slot and returns the drag only if token and file both match. readFileURLs() turns a drop's URLs
 * into local paths.
 */
#include "Vardel/browsing/media_drag_provider.h"

#include <QList>
#include <QUrl>

namespace vardel::MediaDragProvider {

namespace {

std::optional<ActiveDrag>& state() {
    static std::optional<ActiveDrag> drag;
    return drag;
}

// Two paths denote the same file when their absolute, normalised forms with symbolic links
// resolved are equal.
std::filesystem::path sameFileForm(const std::filesystem::path& p) {
    std::error_code ec;
    auto resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(p, ec), ec);
    // weakly_canonical accepts a path whose last parts do not exist; if resolving still fails, the
    // path is only tidied as text, so a/../b becomes b.
    return ec ? p.lexically_normal() : resolved;
}

}  // namespace

std::unique_ptr<QMimeData> mimeData(const std::optional<std::filesystem::path>& fileURL,
                                    const std::function<std::vector<QUuid>()>& currentIDs) {
    state().reset();
    auto data = std::make_unique<QMimeData>();
    if (!fileURL) return data;
    data->setUrls({QUrl::fromLocalFile(QString::fromStdString(fileURL->string()))});
    // currentIDs may be an empty std::function, which would throw if called; it then counts as no
    // ids.
    std::vector<QUuid> ids = currentIDs ? currentIDs() : std::vector<QUuid>{};
    if (ids.empty()) return data;
    const QUuid token = QUuid::createUuid();
    state() = ActiveDrag{token, std::move(ids), *fileURL};
    data->setData(tokenMimeType, token.toString(QUuid::WithoutBraces).toUpper().toUtf8());
    return data;
}

std::optional<ActiveDrag> takeActiveDrag(const QMimeData& drop, const std::vector<std::filesystem::path>& urls) {
    std::optional<ActiveDrag> drag = std::exchange(state(), std::nullopt);
    if (!drag || !drop.hasFormat(tokenMimeType)) return std::nullopt;
    // Malformed token text parses to a null QUuid, which cannot equal the created token.
    if (QUuid::fromString(QString::fromUtf8(drop.data(tokenMimeType))) != drag->token) return std::nullopt;
    const auto file = sameFileForm(drag->fileURL);
    for (const auto& url : urls)
        if (sameFileForm(url) == file) return drag;
    return std::nullopt;
}

std::vector<std::filesystem::path> readFileURLs(const QMimeData& data) {
    std::vector<std::filesystem::path> out;
    for (const QUrl& url : data.urls())
        if (url.isLocalFile()) out.emplace_back(url.toLocalFile().toStdString());
    // Order and duplicates are kept; URLs that are not local files are skipped.
    return out;
}

}  // namespace vardel::MediaDragProvider
