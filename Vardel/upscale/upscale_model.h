#pragma once

// A project window's entry to upscaling, without widgets: whether the Upscale command and the
// media menu's Upscale action are offered, the preparation of the sheet's request from the targeted
// media (still images of the open project, in display order, their pixel sizes and text chunks
// read off the GUI thread, the newest preparation winning), the request's texts, and starting one
// upscale per image when the sheet is confirmed.
//
// The model reads its window through UpscaleWindowLink; the program fills it from the window state.
// Every path comes from the library and is confined to the project folder before a file is read.

#include "Vardel/upscale/local_upscale_metadata.h"
#include "Vardel/upscale/local_upscale_size.h"

#include <QFuture>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vardel {

class LocalUpscaleService;

// What the library knows of one media record.
struct UpscaleCandidate {
    QUuid mediaID;
    std::string relativePath;
    std::optional<std::string> mediaType;  // "image", "video", "audio"; missing or unknown: image
    std::optional<QUuid> projectID;
    std::string projectName;
    int width = 0;
    int height = 0;
    std::optional<std::string> prompt;
    std::optional<std::string> model;
    LocalUpscaleMetadata::ExtractedSettings settings;

    bool isStillImage() const { return mediaType != "video" && mediaType != "audio"; }
};

struct UpscaleWindowLink {
    std::function<QSet<QUuid>()> actionTargetIDs;
    // One record as the window's selection knows it, else from the store.
    std::function<std::optional<UpscaleCandidate>(const QUuid&)> lookup;
    std::function<std::vector<UpscaleCandidate>(const std::vector<QUuid>&)> fetch;
    std::function<std::vector<QUuid>()> displayOrder;
    std::function<std::optional<QUuid>()> activeProjectID;
    std::function<std::optional<std::filesystem::path>()> projectFolder;
    std::function<void(const QString&)> showStatus;
};

struct UpscaleSheetRequest {
    struct Item {
        QUuid mediaID;
        std::filesystem::path source;
        std::string relativeFolder;
        int pixelWidth = 0;
        int pixelHeight = 0;
        LocalUpscaleMetadata::Source metadata;
        friend bool operator==(const Item&, const Item&) = default;
    };
    struct PendingSource {
        QUuid mediaID;
        std::filesystem::path source;
        std::string relativeFolder;
        int storedWidth = 0;
        int storedHeight = 0;
        std::optional<std::string> prompt;
        std::optional<std::string> model;
        std::optional<std::string> settings;
    };

    QUuid id = QUuid::createUuid();
    QUuid projectID;
    std::string projectName;
    std::vector<Item> items;
    int skippedCount = 0;

    friend bool operator==(const UpscaleSheetRequest&, const UpscaleSheetRequest&) = default;

    std::vector<struct LocalUpscaleRequest> localRequests(LocalUpscaleSize size, double softness) const;
    bool accepts(LocalUpscaleSize size) const;
    QString title() const;
    QString subtitle() const;
    std::optional<std::pair<int, int>> commonPixelSize() const;
    std::optional<std::pair<std::pair<int, int>, std::pair<int, int>>> pixelSizeRange() const;
    QString outputNamePreview(LocalUpscaleSize size) const;
    static QString skippedText(int count);

    // The items of pending sources: pixel sizes (upright) and text chunks read from the files.
    // Reads files; any thread.
    static std::vector<Item> readItems(const std::vector<PendingSource>& sources);
};

class UpscaleModel : public QObject {
    Q_OBJECT
public:
    explicit UpscaleModel(LocalUpscaleService* service, QObject* parent = nullptr);
    ~UpscaleModel() override;

    void setWindow(UpscaleWindowLink link) { window_ = std::move(link); }
    LocalUpscaleService* service() const { return service_; }

    bool isSupported() const;
    bool canUpscaleSelection() const;
    bool isSupported(const UpscaleCandidate& media) const;
    // ids: the targets; none: the window's action targets.
    void upscaleSelection(const std::optional<QSet<QUuid>>& ids);
    bool startUpscale(const UpscaleSheetRequest& request, LocalUpscaleSize size, double softness);

    const std::optional<UpscaleSheetRequest>& request() const { return request_; }
    // The sheet's presenter empties it when the sheet closes.
    void clearRequest();
    bool isPreparing() const { return pendingRequest_.has_value(); }

    static constexpr const char* noStillImageText =
        "None of the selected items is a still image, so there is nothing to upscale.";

signals:
    void requestChanged();

private:
    void finishPreparation(const QUuid& token, UpscaleSheetRequest request, int pendingCount);

    LocalUpscaleService* service_;
    std::optional<UpscaleWindowLink> window_;
    std::optional<UpscaleSheetRequest> request_;
    std::optional<QUuid> pendingRequest_;
    QFuture<void> preparation_;
};

}  // namespace vardel
