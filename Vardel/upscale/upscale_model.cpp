/*
 * Turns a window's media selection into a sheet request and the confirmed request into upscale
 * jobs. upscaleSelection filters and orders the targets on the calling thread, readItems opens the
 * files on a worker, and finishPreparation publishes the result through requestChanged. The two
 * ends are tied by pendingRequest_, a token that a newer preparation replaces, so a late result
 * from an older one is dropped. startUpscale then expands the request into one job per image and
 * hands them to the service. The request's own methods derive its texts and size checks from its
 * items.
 */
#include "Vardel/upscale/upscale_model.h"

#include "Vardel/local/local_starting_image.h"
#include "Vardel/support/contained_path.h"
#include "Vardel/support/queued_continuation.h"
#include "Vardel/upscale/local_upscale_service.h"
#include "Vardel/support/pool_handover.h"

#include <QtConcurrent/QtConcurrent>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace vardel {

namespace fs = std::filesystem;

namespace {

QString sizeText(std::pair<int, int> size) {
    return QString::number(size.first) + QStringLiteral(" \u00d7 ") + QString::number(size.second);
}

// Cuts at the last slash: "a/b/c.png" gives "a/b", and a file directly in the project folder gives
// an empty string. Library paths use '/', so no platform separator is considered.
std::string parentOf(const std::string& relativePath) {
    const auto slash = relativePath.rfind('/');
    return slash == std::string::npos ? std::string() : relativePath.substr(0, slash);
}

}  // namespace

// One job per item, in item order. Size and softness are shared, while the pixel size stays that
// of each image, so the same setting can give different output sizes.
std::vector<LocalUpscaleRequest> UpscaleSheetRequest::localRequests(LocalUpscaleSize size, double softness) const {
    std::vector<LocalUpscaleRequest> out;
    for (const auto& item : items) {
        LocalUpscaleRequest r;
        r.projectID = projectID;
        r.source = item.source;
        r.relativeFolder = item.relativeFolder;
        r.pixelWidth = item.pixelWidth;
        r.pixelHeight = item.pixelHeight;
        r.size = size;
        r.softness = softness;
        r.metadata = item.metadata;
        r.sourceMediaID = item.mediaID;
        out.push_back(std::move(r));
    }
    return out;
}

bool UpscaleSheetRequest::accepts(LocalUpscaleSize size) const {
    // all_of is true for an empty range, so without this line a request with no images would
    // accept every size.
    if (items.empty()) return false;
    return std::all_of(items.begin(), items.end(),
                       [&](const Item& i) { return size.isValid(i.pixelWidth, i.pixelHeight); });
}

QString UpscaleSheetRequest::title() const {
    if (items.size() < 2) {
        const QString name = items.empty() ? QString() : QString::fromStdString(items.front().source.filename().string());
        return QStringLiteral("Upscale \u201c") + name + QStringLiteral("\u201d");
    }
    return QStringLiteral("Upscale %1 images").arg(items.size());
}

// Returns a size only if width and height both match across the items. 800 × 600 and 600 × 800
// have the same area but give no common size.
std::optional<std::pair<int, int>> UpscaleSheetRequest::commonPixelSize() const {
    if (items.empty()) return std::nullopt;
    const std::pair first{items.front().pixelWidth, items.front().pixelHeight};
    for (const auto& i : items)
        if (std::pair{i.pixelWidth, i.pixelHeight} != first) return std::nullopt;
    return first;
}

// Smallest and largest size by area, not by one edge: 1000 × 3000 (3,000,000) sorts before 2000 ×
// 2000 (4,000,000). Sizes of equal area keep their item order.
std::optional<std::pair<std::pair<int, int>, std::pair<int, int>>> UpscaleSheetRequest::pixelSizeRange() const {
    if (items.empty()) return std::nullopt;
    std::vector<std::pair<int, int>> sizes;
    for (const auto& i : items) sizes.emplace_back(i.pixelWidth, i.pixelHeight);
    std::stable_sort(sizes.begin(), sizes.end(), [](const auto& a, const auto& b) {
        // The product is taken in 64 bits, because two int edges can overflow an int: 50,000 ×
        // 50,000 is 2,500,000,000.
        return std::int64_t{a.first} * a.second < std::int64_t{b.first} * b.second;
    });
    return std::pair{sizes.front(), sizes.back()};
}

// A single image reads like "800 × 600 · PNG". Several read like "Name · all 800 × 600" or "Name ·
// 800 × 600 to 1920 × 1080", with the project name left out when it is empty.
QString UpscaleSheetRequest::subtitle() const {
    if (items.empty()) return {};
    if (items.size() == 1) {
        QString extension = QString::fromStdString(items.front().source.extension().string());
        // extension() keeps its leading dot, which is removed before the text is put in capitals.
        if (extension.startsWith('.')) extension.remove(0, 1);
        return sizeText({items.front().pixelWidth, items.front().pixelHeight}) + QStringLiteral(" \u00b7 ") +
               extension.toUpper();
    }
    QString sizes;
    if (const auto common = commonPixelSize()) sizes = QStringLiteral("all ") + sizeText(*common);
    else if (const auto range = pixelSizeRange()) sizes = sizeText(range->first) + QStringLiteral(" to ") + sizeText(range->second);
    QStringList parts;
    if (!projectName.empty()) parts << QString::fromStdString(projectName);
    if (!sizes.isEmpty()) parts << sizes;
    return parts.join(QStringLiteral(" \u00b7 "));
}

// For one image this is the service's own file name. For several, "name" stands in for each file's
// name, and the scale is shown only if it is the same for all of them.
QString UpscaleSheetRequest::outputNamePreview(LocalUpscaleSize size) const {
    if (items.empty()) return {};
    const auto& first = items.front();
    if (items.size() == 1)
        return QString::fromStdString(LocalUpscaleService::outputFileName(
            first.source, std::max(1.0, effectiveUpscaleScale(size, first.pixelWidth, first.pixelHeight))));
    // A factor applies to every image whatever its size, so it can be printed directly, for
    // example "x2".
    if (size.kind() == LocalUpscaleSize::Kind::factor)
        return QStringLiteral("name upscaled x%1.png").arg(size.value());
    if (const auto common = commonPixelSize()) {
        // A long edge gives a scale that depends on the image, so one number is right only when
        // all sizes match. The lower bound of 1 keeps a long edge below the image's own from
        // previewing a reduction.
        const double scale = std::max(1.0, effectiveUpscaleScale(size, common->first, common->second));
        return QStringLiteral("name upscaled x") + QString::fromStdString(upscaleScaleText(scale)) + QStringLiteral(".png");
    }
    return QStringLiteral("name upscaled x\u2026.png");
}

QString UpscaleSheetRequest::skippedText(int count) {
    if (count == 1) return QStringLiteral("1 selected item is not a still image that can be upscaled and is left out.");
    return QStringLiteral("%1 selected items are not still images that can be upscaled and are left out.").arg(count);
}

// Works only on its argument and on the files, with no model state, which is what lets it run off
// the GUI thread. The result can be shorter than the input, and finishPreparation counts the
// difference as skipped.
std::vector<UpscaleSheetRequest::Item> UpscaleSheetRequest::readItems(const std::vector<PendingSource>& sources) {
    std::vector<Item> items;
    for (const auto& p : sources) {
        // The library's size is the fallback: if checkedPixelSize throws, the assignment below
        // never happens and w and h keep the stored values.
        int w = p.storedWidth, h = p.storedHeight;
        try {
            std::tie(w, h) = LocalStartingImage::checkedPixelSize(p.source);
        } catch (const std::exception&) {
        }
        // Reached with a size below 1 when the file could not be measured and the library has no
        // usable size either. The source is then dropped.
        if (w < 1 || h < 1) continue;
        const auto entries = pngTextEntries(p.source);
        Item item;
        item.mediaID = p.mediaID;
        item.source = p.source;
        item.relativeFolder = p.relativeFolder;
        item.pixelWidth = w;
        item.pixelHeight = h;
        if (auto it = entries.find("parameters"); it != entries.end()) item.metadata.parameters = it->second;
        if (auto it = entries.find("vardel"); it != entries.end()) item.metadata.vardel = it->second;
        item.metadata.prompt = p.prompt;
        item.metadata.model = p.model;
        item.metadata.settings = p.settings;
        // Text chunks other than those handled by name travel along under their own keyword.
        for (const auto& [k, v] : entries)
            if (LocalUpscaleMetadata::isOtherKeyword(k)) item.metadata.otherChunks.emplace(k, v);
        items.push_back(std::move(item));
    }
    return items;
}

UpscaleModel::UpscaleModel(LocalUpscaleService* service, QObject* parent) : QObject(parent), service_(service) {}

// Blocks until the reading last stored in preparation_ has ended.
UpscaleModel::~UpscaleModel() { preparation_.waitForFinished(); }

bool UpscaleModel::isSupported() const { return service_ && service_->checkSupport(); }

bool UpscaleModel::canUpscaleSelection() const {
    if (!window_ || !isSupported()) return false;
    const QSet<QUuid> ids = window_->actionTargetIDs();
    if (ids.isEmpty()) return false;
    // Several targets are offered without looking any of them up. upscaleSelection sorts out the
    // unsuitable ones later and reports when none is left.
    if (ids.size() > 1) return true;
    const auto media = window_->lookup(*ids.begin());
    return media && media->isStillImage();
}

bool UpscaleModel::isSupported(const UpscaleCandidate& media) const { return isSupported() && media.isStillImage(); }

// Signals only if there was a request to drop, so closing twice is harmless. A preparation still
// running is not cancelled here.
void UpscaleModel::clearRequest() {
    if (!request_) return;
    request_.reset();
    emit requestChanged();
}

// Returns quietly when there is no window, support, target, project folder or open project. A
// pending preparation is replaced only once at least one still image has been found.
void UpscaleModel::upscaleSelection(const std::optional<QSet<QUuid>>& given) {
    if (!window_ || !isSupported()) return;
    const QSet<QUuid> ids = given ? *given : window_->actionTargetIDs();
    if (ids.isEmpty()) return;
    const auto folder = window_->projectFolder();
    const auto project = window_->activeProjectID();
    if (!folder || !project) return;

    std::map<QUuid, std::size_t> index;
    const auto order = window_->displayOrder();
    // emplace keeps the first position if an ID is displayed more than once.
    for (std::size_t i = 0; i < order.size(); ++i) index.emplace(order[i], i);
    std::vector<UpscaleCandidate> kept;
    // Media of another project, or of none, is dropped here and does not count as skipped.
    for (auto& m : window_->fetch(std::vector<QUuid>(ids.begin(), ids.end())))
        if (m.projectID == *project) kept.push_back(std::move(m));
    const auto position = [&](const UpscaleCandidate& m) {
        const auto it = index.find(m.mediaID);
        // Targets that are not displayed share the largest position, so they come last, ordered
        // among themselves by path.
        return it == index.end() ? std::numeric_limits<std::size_t>::max() : it->second;
    };
    std::stable_sort(kept.begin(), kept.end(), [&](const auto& a, const auto& b) {
        const auto pa = position(a), pb = position(b);
        return pa != pb ? pa < pb : a.relativePath < b.relativePath;
    });
    // These pointers refer into kept, which must not be changed or reordered from here on.
    std::vector<const UpscaleCandidate*> eligible;
    for (const auto& m : kept)
        if (m.isStillImage()) eligible.push_back(&m);
    if (eligible.empty()) {
        // The status message needs at least two records of the project; a single unsuitable one
        // ends without a message.
        if (kept.size() >= 2 && window_->showStatus) window_->showStatus(QString::fromUtf8(noStillImageText));
        return;
    }

    std::vector<UpscaleSheetRequest::PendingSource> pending;
    // The skipped count grows in three places. With 5 records, 4 of them still images, it starts
    // at 1; one path outside the folder makes it 2; of the 3 pending sources, one unreadable file
    // makes it 3 in finishPreparation.
    int skipped = static_cast<int>(kept.size() - eligible.size());
    for (const auto* m : eligible) {
        // A path from the library that leads out of the project folder is never read or written.
        const auto source = containedURLForRelativePath(*folder, m->relativePath);
        if (!source) {
            ++skipped;
            continue;
        }
        UpscaleSheetRequest::PendingSource p;
        p.mediaID = m->mediaID;
        p.source = source->lexically_normal();
        p.relativeFolder = parentOf(m->relativePath);
        p.storedWidth = m->width;
        p.storedHeight = m->height;
        p.prompt = m->prompt;
        p.model = m->model;
        p.settings = m->settings.settingsText();
        pending.push_back(std::move(p));
    }
    UpscaleSheetRequest request;
    request.projectID = *project;
    request.projectName = eligible.front()->projectName;
    request.skippedCount = skipped;
    if (service_) service_->refreshInstallState();

    const QUuid token = QUuid::createUuid();
    // Overwriting the token makes any earlier preparation stale, and isPreparing stays true until
    // the matching result arrives.
    pendingRequest_ = token;
    // Taken before pending is moved into the worker's closure, after which its size could no
    // longer be relied on.
    const int count = static_cast<int>(pending.size());
    // The sheet's request arrives through the event loop even when the files were read before the
    // continuation was attached: never inside this call.
    auto reading = runHandedOver([pending = std::move(pending)] { return UpscaleSheetRequest::readItems(pending); });
    // Kept without its result type, just so that the destructor can wait for it.
    preparation_ = reading;
    // The lambda is mutable because it moves the captured request out when it finishes.
    thenQueued(reading, this, [this, token, request, count](std::vector<UpscaleSheetRequest::Item> items) mutable {
        request.items = std::move(items);
        finishPreparation(token, std::move(request), count);
    });
}

void UpscaleModel::finishPreparation(const QUuid& token, UpscaleSheetRequest request, int pendingCount) {
    // A token that no longer matches belongs to a preparation that a newer one has replaced.
    if (pendingRequest_ != token) return;
    // Cleared before the check for items, so that isPreparing ends even when nothing could be
    // read. In that case no signal is sent and an existing request stays.
    pendingRequest_.reset();
    if (request.items.empty()) return;
    request.id = QUuid::createUuid();
    request.skippedCount += pendingCount - static_cast<int>(request.items.size());
    request_ = std::move(request);
    emit requestChanged();
}

// Every job is offered to the service even after one is refused. The result is true if at least
// one was taken, so false means that nothing was queued.
bool UpscaleModel::startUpscale(const UpscaleSheetRequest& request, LocalUpscaleSize size, double softness) {
    if (!service_) return false;
    bool queued = false;
    for (const auto& r : request.localRequests(size, softness))
        if (service_->enqueue(r)) queued = true;
    return queued;
}

}  // namespace vardel

#include "moc_upscale_model.cpp"
