/*
 * Keeps the state of an export being set up: the recipe under edit, the shown image, the crops set
 * per image, and the padded picture and size estimate derived from them. Recipe edits go through
 * writeRecipe, which stores the recipe, emits changed() and has recipeDidChange drop unfit crops
 * and renew the derived values. Decoding, composing and encoding run on the thread pool, and a
 * result counts only while the serial number noted at its start is still current. exportItems,
 * exportRecipe and exportBlocker then say what to export and what stands in the way.
 */
#include "Vardel/export/export_sheet_model.h"
#include "Vardel/support/thread_handover.h"

#include <QPointer>
#include <QThreadPool>

#include <algorithm>
#include <cmath>

namespace vardel {

namespace {

// Compares the sides, not the quotient: 8:10 is custom although it equals 4:5. Original and free
// count as presets, so only a ratio can be custom.
bool isPreset(const ExportAspect& a) {
    if (a.kind != ExportAspect::Kind::ratio) return true;
    const std::pair<std::int64_t, std::int64_t> presets[] = {{1, 1}, {4, 5}, {3, 4}, {16, 9}, {9, 16}};
    return std::any_of(std::begin(presets), std::end(presets),
                       [&](const auto& p) { return p.first == a.width && p.second == a.height; });
}

// Runs work on the shared pool and hands its result to apply on the GUI thread, while the model lives.
// What this thread made for work (the captures: the request, the recipe) is handed over with the
// start (thread_handover.h).
template <typename Work, typename Apply>
void inBackground(QObject* owner, Work work, Apply apply) {
    // The work must capture values and not the model, since it runs on a pool thread and may
    // outlast it. Only apply may touch members.
    QPointer<QObject> guard(owner);
    QThreadPool* pool = QThreadPool::globalInstance();
    handOver(pool);
    handingOver([&] {
        pool->start(takingOver(pool, [guard, work = std::move(work), apply = std::move(apply)]() mutable {
            auto result = work();
            if (!guard) return;
            postQueued(guard.data(), [guard, apply = std::move(apply), result = std::move(result)]() mutable {
                // The model can be gone by the time this call runs, and apply holds it as a bare
                // pointer.
                if (guard) apply(std::move(result));
            });
        }));
    });
}

}  // namespace

// No decoding starts here. Until loadCurrentPreview has delivered a preview there is no effective
// crop, padded picture or estimate.
ExportSheetModel::ExportSheetModel(ExportRequest request, ExportRecipe recipe, QObject* parent)
    : QObject(parent), request_(std::move(request)), recipe_(std::move(recipe)) {
    if (!isPreset(recipe_.aspect)) {
        customAspect_ = true;
        customRatio_ = {recipe_.aspect.width, recipe_.aspect.height};
    }
    // These fields remember the values of each mode, so that switching a mode off and on again
    // restores them.
    if (recipe_.size.kind == ExportSize::Kind::longestEdge) longEdge_ = recipe_.size.edge;
    if (recipe_.size.kind == ExportSize::Kind::exact) exactSize_ = {recipe_.size.width, recipe_.size.height};
    if (recipe_.naming.kind == ExportNaming::Kind::sequence) sequenceBase_ = recipe_.naming.base;
    estimateTimer_.setSingleShot(true);
    connect(&estimateTimer_, &QTimer::timeout, this, &ExportSheetModel::startEstimate);
}

ExportSheetModel::~ExportSheetModel() = default;

void ExportSheetModel::writeRecipe(const ExportRecipe& recipe) {
    // The copy must be taken before the assignment, because recipeDidChange finds out from it what
    // was edited.
    const ExportRecipe old = recipe_;
    recipe_ = recipe;
    Q_EMIT changed();
    recipeDidChange(old);
}

void ExportSheetModel::setRecipe(const ExportRecipe& recipe) { writeRecipe(recipe); }

void ExportSheetModel::recipeDidChange(const ExportRecipe& old) {
    const auto a = recipe_.aspectRatio(), b = old.aspectRatio();
    // The ratios are compared by value: going from 16:9 to an exact 1920 by 1080 keeps the crops,
    // as both give the same quotient.
    const bool ratioDiffers = a.has_value() != b.has_value() || (a && b && !(*a == *b));
    if (ratioDiffers || recipe_.allowsCrop() != old.allowsCrop()) {
        // Stored crops were fitted to the old ratio or to a mode that allowed them, so those of
        // all images go, not just the shown one.
        if (!crops_.isEmpty()) {
            crops_.clear();
            Q_EMIT changed();
        }
    }
    // Writing an equal recipe leaves a running render and the estimate alone.
    if (!(recipe_ == old)) {
        renderPaddedPreview();
        scheduleEstimate();
    }
}

// None stands for custom. It is a separate flag, so a custom ratio that is set to 16:9 stays
// custom and does not jump to the preset.
std::optional<ExportAspect> ExportSheetModel::aspectChoice() const {
    if (customAspect_) return std::nullopt;
    return recipe_.aspect;
}

void ExportSheetModel::setAspectChoice(const std::optional<ExportAspect>& choice) {
    // Set before writeRecipe, whose changed() may make a listener ask for the choice again.
    customAspect_ = !choice.has_value();
    ExportRecipe r = recipe_;
    r.aspect = choice ? *choice : ExportAspect::ratio(customRatio_.first, customRatio_.second);
    writeRecipe(r);
}

void ExportSheetModel::setCustomRatio(std::pair<std::int64_t, std::int64_t> ratio) {
    // Remembered besides being written, so that custom brings it back after a visit to a preset.
    customRatio_ = ratio;
    ExportRecipe r = recipe_;
    r.aspect = ExportAspect::ratio(ratio.first, ratio.second);
    writeRecipe(r);
}

ExportSheetModel::SizeMode ExportSheetModel::sizeMode() const {
    switch (recipe_.size.kind) {
    case ExportSize::Kind::longestEdge: return SizeMode::longEdge;
    case ExportSize::Kind::exact: return SizeMode::exact;
    case ExportSize::Kind::original: return SizeMode::original;
    }
    return SizeMode::original;
}

// After a long edge of 3000, choosing original and then long edge again gives 3000, because the
// recipe's original size does not hold the number.
void ExportSheetModel::setSizeMode(SizeMode mode) {
    ExportRecipe r = recipe_;
    switch (mode) {
    case SizeMode::original: r.size = ExportSize::original(); break;
    case SizeMode::longEdge: r.size = ExportSize::longestEdge(longEdge_); break;
    case SizeMode::exact: r.size = ExportSize::exact(exactSize_.first, exactSize_.second); break;
    }
    writeRecipe(r);
}

// Also switches the size to long edge, whatever mode was active.
void ExportSheetModel::setLongEdge(std::int64_t edge) {
    longEdge_ = edge;
    ExportRecipe r = recipe_;
    r.size = ExportSize::longestEdge(edge);
    writeRecipe(r);
}

void ExportSheetModel::setExactSize(std::pair<std::int64_t, std::int64_t> size) {
    exactSize_ = size;
    ExportRecipe r = recipe_;
    r.size = ExportSize::exact(size.first, size.second);
    writeRecipe(r);
}

void ExportSheetModel::setUsesSequence(bool on) {
    ExportRecipe r = recipe_;
    // The recipe drops the base when sequence naming goes off; sequenceBase_ still has it for the
    // next time.
    r.naming = on ? ExportNaming::sequence(sequenceBase_) : ExportNaming::original();
    writeRecipe(r);
}

void ExportSheetModel::setSequenceBase(const QString& base) {
    sequenceBase_ = base;
    ExportRecipe r = recipe_;
    // Kept as typed, with outer spaces; exportRecipe trims the copy it hands out.
    r.naming = ExportNaming::sequence(base);
    writeRecipe(r);
}

std::optional<ExportItem> ExportSheetModel::currentItem() const {
    if (index_ < 0 || index_ >= int(request_.items.size())) return std::nullopt;
    return request_.items[std::size_t(index_)];
}

void ExportSheetModel::move(int delta) {
    if (request_.items.empty()) return;
    // With five items at index 4, a step of 1 is clamped back to 4, and the next line avoids a
    // needless reload.
    const int target = std::clamp(index_ + delta, 0, int(request_.items.size()) - 1);
    if (target == index_) return;
    index_ = target;
    Q_EMIT changed();
    loadCurrentPreview();
}

// A crop the user set wins over the default for the ratio. The default is not stored, so
// hasStoredCrop stays false for it. Without a preview the source size is unknown and there is no
// answer.
std::optional<ExportRect> ExportSheetModel::effectiveCrop() const {
    const auto item = currentItem();
    if (!item || !preview_) return std::nullopt;
    if (const auto it = crops_.constFind(item->id); it != crops_.constEnd()) return *it;
    return ExportGeometry::defaultCrop(recipe_.aspectRatio(), preview_->sourceSize);
}

void ExportSheetModel::setCrop(const ExportRect& crop) {
    const auto item = currentItem();
    if (!item || !preview_ || !recipe_.allowsCrop()) return;
    const ExportRect corrected = ExportGeometry::normalizedCrop(crop, recipe_.aspectRatio(), preview_->sourceSize);
    // Different input can be corrected to the crop already stored; stopping here keeps the
    // estimate from being thrown away for nothing.
    if (const auto it = crops_.constFind(item->id); it != crops_.constEnd() && *it == corrected) return;
    crops_.insert(item->id, corrected);
    Q_EMIT changed();
    scheduleEstimate();
}

bool ExportSheetModel::hasStoredCrop(int at) const {
    return at >= 0 && at < int(request_.items.size()) && crops_.contains(request_.items[std::size_t(at)].id);
}

void ExportSheetModel::resetCrop() {
    const auto item = currentItem();
    // Once the stored crop is removed, effectiveCrop falls back to the default. Without a stored
    // crop nothing changes and nothing is announced.
    if (!item || !crops_.remove(item->id)) return;
    Q_EMIT changed();
    scheduleEstimate();
}

void ExportSheetModel::loadCurrentPreview() {
    const auto item = currentItem();
    if (!item) return;
    QSet<QUuid> keep;
    // Keeps previews already decoded for the item and its direct neighbours: at index 5 those of
    // 4, 5 and 6.
    for (int i = index_ - 1; i <= index_ + 1; ++i)
        if (i >= 0 && i < int(request_.items.size())) keep.insert(request_.items[std::size_t(i)].id);
    for (auto it = previews_.begin(); it != previews_.end();) it = keep.contains(it.key()) ? std::next(it) : previews_.erase(it);
    // A decode still running for another item needs no new serial here: its result fails the id
    // comparison below.
    if (const auto it = previews_.constFind(item->id); it != previews_.constEnd()) {
        preview_ = *it;
        Q_EMIT changed();
        renderPaddedPreview();
        scheduleEstimate();
        return;
    }
    // Nothing of the previous image may stay while the new one decodes. Advancing the render and
    // estimate serials also discards results still under way for it.
    preview_.reset();
    paddedPreview_.reset();
    estimate_.reset();
    ++renderSerial_;
    ++estimateSerial_;
    estimateTimer_.stop();
    const std::uint64_t serial = ++loadSerial_;
    Q_EMIT changed();
    const QUuid id = item->id;
    const auto source = item->source;
    inBackground(
        this, [source] { return ExportImageWriter::decodedPreview(source, 1400); },
        [this, serial, id](std::optional<ExportDecoded> result) {
            const auto current = currentItem();
            // A failed decode ends here as well and leaves the preview empty.
            if (serial != loadSerial_ || !current || current->id != id || !result) return;
            ExportPreview p{std::move(result->image), result->sourceSize, result->sourceType, result->sourceBits};
            // The cache takes its copy first, because the next line moves p away.
            previews_.insert(id, p);
            preview_ = std::move(p);
            Q_EMIT changed();
            renderPaddedPreview();
            scheduleEstimate();
        });
}

std::optional<ExportLayout> ExportSheetModel::previewLayout() const {
    if (!preview_) return std::nullopt;
    // effectiveCrop does not ask whether the recipe allows a crop, so that is decided here.
    return ExportGeometry::layout(recipe_, recipe_.allowsCrop() ? effectiveCrop() : std::nullopt, preview_->sourceSize);
}

void ExportSheetModel::renderPaddedPreview() {
    // Advanced even when no padding is wanted any more; otherwise a late result would bring the
    // padded picture back.
    const std::uint64_t serial = ++renderSerial_;
    const auto layout = previewLayout();
    if (!recipe_.padsToRatio() || !preview_ || !layout) {
        if (paddedPreview_) {
            paddedPreview_.reset();
            Q_EMIT changed();
        }
        return;
    }
    ExportLayout scaled = *layout;
    // Shrinks the longer side to 1400 and never enlarges: a canvas of 2800 by 1575 gives 0.5, and
    // its sides become 1400 and 787.5 before rounding.
    const double s = std::min(1400.0 / std::max(layout->canvas.width, layout->canvas.height), 1.0);
    scaled.canvas = {std::max(1.0, ExportGeometry::roundHalfAway(layout->canvas.width * s)),
                     std::max(1.0, ExportGeometry::roundHalfAway(layout->canvas.height * s))};
    // Rounding shifts the sides a little, so the image rectangle follows the real factors. With
    // 787.5 rounded to 788, fy is 788 / 1575, slightly above 0.5.
    const double fx = scaled.canvas.width / layout->canvas.width, fy = scaled.canvas.height / layout->canvas.height;
    scaled.imageRect = {layout->imageRect.x * fx, layout->imageRect.y * fy, layout->imageRect.width * fx,
                        layout->imageRect.height * fy};
    const ExportBitmap image = preview_->image;
    const ExportPadding padding = recipe_.padding;
    const double sourceWidth = preview_->sourceSize.width;
    inBackground(
        this, [image, scaled, padding, sourceWidth] { return ExportImageWriter::compose(image, scaled, padding, sourceWidth); },
        [this, serial](std::optional<ExportBitmap> result) {
            if (serial != renderSerial_) return;
            // The earlier padded picture stays up until this point. A failed compose delivers none
            // and so clears it.
            paddedPreview_ = std::move(result);
            Q_EMIT changed();
        });
}

void ExportSheetModel::scheduleEstimate() {
    // Each call outdates an encode in progress and restarts the delay, so a burst of edits leads
    // to one encode after the last of them.
    ++estimateSerial_;
    estimateTimer_.stop();
    if (estimate_) {
        estimate_.reset();
        Q_EMIT changed();
    }
    if (!currentItem() || !preview_) return;
    estimateTimer_.start(estimateDelayMs);
}

void ExportSheetModel::startEstimate() {
    const auto item = currentItem();
    if (!item || !preview_) return;
    const ExportRecipe recipe = exportRecipe();
    // A copy beyond the size limits is not encoded: canExport says why.
    const auto layout = previewLayout();
    if (layout && !ExportGeometry::withinLimits(layout->canvas, recipe.format)) return;
    const std::optional<ExportRect> crop = recipe.allowsCrop() ? effectiveCrop() : std::nullopt;
    // Only noted, not advanced: scheduleEstimate moves it, and any later edit thereby makes this
    // result stale.
    const std::uint64_t serial = estimateSerial_;
    ++estimatesStarted_;
    const auto source = item->source;
    inBackground(
        this,
        [source, recipe, crop]() -> std::optional<qint64> {
            try {
                // The figure is the size of a real encode with the same recipe and crop, of which
                // only the byte count is kept.
                return qint64(ExportImageWriter::encode(source, recipe, crop).size());
            } catch (const ImageExportFailure&) {
                return std::nullopt;
            }
        },
        [this, serial](std::optional<qint64> bytes) {
            if (serial != estimateSerial_) return;
            estimate_ = bytes;
            Q_EMIT changed();
        });
}

std::vector<ExportItem> ExportSheetModel::exportItems() const {
    std::vector<ExportItem> out = request_.items;
    for (auto& item : out) {
        // A crop that came with the request is dropped. Items get only crops set in this model,
        // and only while the recipe allows them.
        item.crop.reset();
        if (recipe_.allowsCrop())
            if (const auto it = crops_.constFind(item.id); it != crops_.constEnd()) item.crop = *it;
    }
    return out;
}

ExportRecipe ExportSheetModel::exportRecipe() const {
    ExportRecipe r = recipe_;
    if (r.naming.kind == ExportNaming::Kind::sequence) r.naming.base = r.naming.base.trimmed();
    return r;
}

bool ExportSheetModel::isValidSequenceBase(const QString& base) {
    // Checked after trimming, as exportRecipe trims too: " .trip" is refused for its dot, while
    // "trip.one" passes.
    const QString t = base.trimmed();
    return !t.isEmpty() && !t.contains(QLatin1Char('/')) && !t.contains(QLatin1Char(':')) && !t.startsWith(QLatin1Char('.'));
}

// Gives the first reason that applies; an empty text means the export may start, which is what
// canExport tests.
QString ExportSheetModel::exportBlocker() const {
    if (request_.items.empty()) return QStringLiteral("There is no image to export.");
    const ExportSize& s = recipe_.size;
    if ((s.kind == ExportSize::Kind::longestEdge && s.edge <= 0) ||
        (s.kind == ExportSize::Kind::exact && (s.width <= 0 || s.height <= 0)))
        return QStringLiteral("The size must be at least 1 pixel.");
    if (recipe_.aspect.kind == ExportAspect::Kind::ratio && (recipe_.aspect.width <= 0 || recipe_.aspect.height <= 0))
        return QStringLiteral("Both sides of the ratio must be at least 1.");
    if (recipe_.naming.kind == ExportNaming::Kind::sequence && !isValidSequenceBase(recipe_.naming.base))
        return QStringLiteral("The name must not be empty, begin with a dot or contain “/” or “:”.");
    // The size limits: a long edge or an exact size beyond them would allocate gigabytes.
    const double side = ExportGeometry::maximumSide(recipe_.format);
    if ((s.kind == ExportSize::Kind::longestEdge && double(s.edge) > side) ||
        (s.kind == ExportSize::Kind::exact && (double(s.width) > side || double(s.height) > side)))
        return QStringLiteral("A side can be at most ") + QString::number(qint64(side)) + QStringLiteral(" pixels.");
    // Multiplied as doubles, so large sides cannot overflow an integer. 15000 by 12000 makes 180
    // megapixels, above the limit the message names.
    if (s.kind == ExportSize::Kind::exact && double(s.width) * double(s.height) > ExportGeometry::maximumPixels)
        return QStringLiteral("A copy can have at most 150 megapixels.");
    // For an original or long-edge size the canvas depends on the image, so this check needs the
    // preview and measures the shown image.
    if (const auto layout = previewLayout(); layout && !ExportGeometry::withinLimits(layout->canvas, recipe_.format))
        return QStringLiteral("A copy can have at most 150 megapixels.");
    return {};
}

QString ExportSheetModel::depthNote() const {
    // The bit depth comes with the decoded preview, so there is no note before it arrives.
    if (!preview_ || preview_->sourceBits <= 8) return {};
    const ExportImageType out = ExportImageWriter::outputType(preview_->sourceType, recipe_.format);
    if (ExportImageWriter::holdsSixteenBits(out)) return {};
    const QString name = out == ExportImageType::jpeg ? QStringLiteral("JPEG") : out == ExportImageType::heic ? QStringLiteral("HEIC") : QStringLiteral("This format");
    return QStringLiteral("This image has %1 bits per channel; %2 holds 8, so the copy has 8.")
        .arg(preview_->sourceBits)
        .arg(name);
}

QString ExportSheetModel::formatNote() const {
    if (recipe_.format != ExportFormat::original) return {};
    const auto item = currentItem();
    if (!item) return {};
    // Until the preview is there, the type is asked of the file itself.
    const ExportImageType source = preview_ ? preview_->sourceType : ExportImageWriter::sourceType(item->source);
    if (ExportImageWriter::outputType(source, recipe_.format) == source) return {};
    // Dropping the dot turns ".tiff" into "TIFF". A file without an extension gives an empty text
    // and is called "This file".
    QString kind = QString::fromStdString(item->source.extension().string()).mid(1).toUpper();
    if (kind == QStringLiteral("WEBP")) kind = QStringLiteral("WebP");
    const QString subject = kind.isEmpty() ? QStringLiteral("This file") : QStringLiteral("This %1 file").arg(kind);
    return subject + QStringLiteral(" is written as PNG.");
}

bool ExportSheetModel::canExport() const { return exportBlocker().isEmpty(); }

}  // namespace vardel

#include "moc_export_sheet_model.cpp"
