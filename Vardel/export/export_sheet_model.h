#pragma once

// The view model of the export sheet and its settings form, for one request: the recipe as the
// controls show it (with the size, ratio and name fields remembered while another mode is chosen),
// the current image with its crop, a small preview loaded off the GUI thread (the current image and
// its neighbours cached), a padded preview while the recipe pads, and the byte size of the current
// copy estimated after the settings have been still for a moment. Everything it draws or estimates
// comes from the export geometry and the image writer, so the sheet shows what the copy becomes.
// GUI thread only; its background results are dropped when they are stale.

#include "Vardel/export/export_geometry.h"
#include "Vardel/export/export_image_writer.h"
#include "Vardel/export/export_model.h"

#include <QHash>
#include <QObject>
#include <QTimer>

#include <cstdint>
#include <optional>
#include <utility>

namespace vardel {

struct ExportPreview {
    ExportBitmap image;  // upright, longer side at most 1400 and never above the source
    ExportPixelSize sourceSize;
    ExportImageType sourceType = ExportImageType::png;
    int sourceBits = 8;
};

class ExportSheetModel : public QObject {
    Q_OBJECT
public:
    enum class SizeMode { original, longEdge, exact };

    ExportSheetModel(ExportRequest request, ExportRecipe recipe, QObject* parent = nullptr);
    ~ExportSheetModel() override;

    const ExportRequest& request() const { return request_; }
    const ExportRecipe& recipe() const { return recipe_; }
    // The whole recipe (format, quality, fill, padding, metadata go through here).
    void setRecipe(const ExportRecipe& recipe);
    int index() const { return index_; }
    const QHash<QUuid, ExportRect>& crops() const { return crops_; }
    const std::optional<ExportPreview>& preview() const { return preview_; }
    const std::optional<ExportBitmap>& paddedPreview() const { return paddedPreview_; }
    const std::optional<qint64>& estimate() const { return estimate_; }
    bool customAspect() const { return customAspect_; }

    // None stands for the custom entry.
    std::optional<ExportAspect> aspectChoice() const;
    void setAspectChoice(const std::optional<ExportAspect>& choice);
    std::pair<std::int64_t, std::int64_t> customRatio() const { return customRatio_; }
    void setCustomRatio(std::pair<std::int64_t, std::int64_t> ratio);
    SizeMode sizeMode() const;
    void setSizeMode(SizeMode mode);
    std::int64_t longEdge() const { return longEdge_; }
    void setLongEdge(std::int64_t edge);
    std::pair<std::int64_t, std::int64_t> exactSize() const { return exactSize_; }
    void setExactSize(std::pair<std::int64_t, std::int64_t> size);
    bool usesSequence() const { return recipe_.naming.kind == ExportNaming::Kind::sequence; }
    void setUsesSequence(bool on);
    const QString& sequenceBase() const { return sequenceBase_; }
    void setSequenceBase(const QString& base);

    std::optional<ExportItem> currentItem() const;
    void move(int delta);
    std::optional<ExportRect> effectiveCrop() const;
    void setCrop(const ExportRect& crop);
    bool hasStoredCrop(int at) const;
    void resetCrop();

    void loadCurrentPreview();
    std::optional<ExportLayout> previewLayout() const;

    std::vector<ExportItem> exportItems() const;
    ExportRecipe exportRecipe() const;
    bool canExport() const;
    // For a 16-bit current image whose copy's format holds only 8 bits per channel (JPEG, HEIC),
    // the sheet's note that says so; empty otherwise.
    QString depthNote() const;
    // With the format "Original", for a current image of a type the copies are not written in
    // (WebP, GIF and others become PNG): the sheet's note that says so, "This WebP file is written
    // as PNG."; empty otherwise.
    QString formatNote() const;
    // Why the settings cannot be exported, for the sheet's note; empty when they can.
    QString exportBlocker() const;
    static bool isValidSequenceBase(const QString& base);

    // The quiet time before an estimate starts (0.4 s).
    int estimateDelayMs = 400;
    // Estimates started so far (each one encodes a whole copy).
    int estimatesStarted() const { return estimatesStarted_; }
    // Ids whose previews are cached.
    QList<QUuid> cachedPreviewIDs() const { return previews_.keys(); }

Q_SIGNALS:
    void changed();

private:
    void writeRecipe(const ExportRecipe& recipe);
    void recipeDidChange(const ExportRecipe& old);
    void renderPaddedPreview();
    void scheduleEstimate();
    void startEstimate();

    ExportRequest request_;
    ExportRecipe recipe_;
    int index_ = 0;
    QHash<QUuid, ExportRect> crops_;
    std::optional<ExportPreview> preview_;
    std::optional<ExportBitmap> paddedPreview_;
    std::optional<qint64> estimate_;
    bool customAspect_ = false;
    std::int64_t longEdge_ = 2048;
    std::pair<std::int64_t, std::int64_t> exactSize_{1080, 1350};
    std::pair<std::int64_t, std::int64_t> customRatio_{2, 3};
    QString sequenceBase_;
    QHash<QUuid, ExportPreview> previews_;
    // One serial per kind of work: a result is applied only while its serial is the latest.
    std::uint64_t loadSerial_ = 0, renderSerial_ = 0, estimateSerial_ = 0;
    QTimer estimateTimer_;
    int estimatesStarted_ = 0;
};

}  // namespace vardel
