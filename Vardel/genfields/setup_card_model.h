#pragma once

// The first-run setup card of local generation, without widgets: which model it offers, which
// stage it is in (unavailable, offer, progress) and every text, button and banner of that stage.
// It reads the local model store through SetupModelReader, a small interface of its own, and acts
// through SetupCardActions (the local generation form's operations), so that any store can stand
// behind it.

#include "Vardel/local/local_generation_timing.h"

#include <QDateTime>
#include <QObject>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vardel {

struct SetupModelInfo {
    std::string id;
    std::string displayName;
    std::string summary;      // may be empty
    bool isImported = false;  // no download: it can only be imported from the user's files
    std::int64_t totalBytes = 0;
    friend bool operator==(const SetupModelInfo&, const SetupModelInfo&) = default;
};

struct SetupModelState {
    enum class Kind { notInstalled, downloading, importing, verifying, converting, failed, validating, ready };
    Kind kind = Kind::notInstalled;
    std::int64_t resumableBytes = 0;  // of notInstalled and failed: what is on disk to go on from
    std::int64_t completedBytes = 0;  // of downloading, importing, verifying, converting
    std::int64_t totalBytes = 0;
    std::string message;              // of failed
    bool pinnedVersionGone = false;  // of failed: the hub no longer has the version this build pins
    friend bool operator==(const SetupModelState&, const SetupModelState&) = default;
    // On its way: downloading, importing, verifying, converting or validating.
    bool isUnderway() const;

    static SetupModelState notInstalled(std::int64_t resumable = 0) { return make(Kind::notInstalled, resumable, 0, 0, {}); }
    static SetupModelState underway(Kind kind, std::int64_t completed, std::int64_t total) {
        return make(kind, 0, completed, total, {});
    }
    static SetupModelState failed(std::string message, std::int64_t resumable = 0) {
        return make(Kind::failed, resumable, 0, 0, std::move(message));
    }
    static SetupModelState ready() { return make(Kind::ready, 0, 0, 0, {}); }

private:
    static SetupModelState make(Kind kind, std::int64_t resumable, std::int64_t completed, std::int64_t total,
                                std::string message) {
        SetupModelState s;
        s.kind = kind;
        s.resumableBytes = resumable;
        s.completedBytes = completed;
        s.totalBytes = total;
        s.message = std::move(message);
        return s;
    }
};

// The local model store as the card reads it.
class SetupModelReader {
public:
    virtual ~SetupModelReader() = default;
    // The catalogue's models and a descriptor per importable family, in the store's order.
    virtual std::vector<SetupModelInfo> allModels() const = 0;
    virtual std::vector<SetupModelInfo> catalog() const = 0;
    // None for a model the store has no entry for (it counts as not installed).
    virtual std::optional<SetupModelState> state(const std::string& modelID) const = 0;
    virtual std::optional<std::string> lastConversionError(const std::string& modelID) const = 0;
    // Stops the model's download when it is the one running; does nothing otherwise.
    virtual void cancelDownload(const std::string& modelID) = 0;
    // Asks for the size of a model that does not know it yet (totalBytes 0); it arrives as a change
    // of the models. A reader whose models always know their sizes does nothing.
    virtual void readSize(const std::string& modelID) { (void)modelID; }
    // The hub's refusal of that listing (HTTP 401 or 403), as the sentence the card shows while the
    // size is not known; none when it did not refuse, or when a later listing succeeded.
    virtual std::optional<std::string> listingRefusal(const std::string& modelID) const {
        (void)modelID;
        return std::nullopt;
    }
};

// Whether this computer can generate locally.
enum class LocalAvailability { available, requiresProcessor, requiresWorker };

struct SetupCardActions {
    std::function<LocalAvailability()> availability;
    // The form's selected model, offered when the catalogue is empty.
    std::function<std::optional<SetupModelInfo>()> selectedModel;
    // Selects the model and starts its download; a failure lands in error().
    std::function<void(const std::string& modelID)> download;
    // The model's main branch in place of a pinned version the hub no longer has (after agreeing).
    std::function<void(const std::string& modelID)> downloadLatest;
    std::function<std::optional<std::string>(const SetupModelInfo&)> memoryWarning;
    std::function<std::optional<std::string>()> error;
    // Opens the settings on their ComfyUI tab.
    std::function<void()> openComfyUISettings;
    // Opens the import of a model from the user's files.
    std::function<void()> importModel;
    // Removes what a partly downloaded model has on disk.
    std::function<void(const std::string& modelID)> deletePartial;
};

struct SetupBanner {
    enum class Kind { info, warning, error };
    Kind kind = Kind::error;
    std::string text;
    friend bool operator==(const SetupBanner&, const SetupBanner&) = default;
};

struct SetupMenuItem {
    std::string id;
    std::string title;     // "Name · 2.1 GB" or "Name · Import"
    std::string subtitle;  // the summary; may be empty
    bool checked = false;
    friend bool operator==(const SetupMenuItem&, const SetupMenuItem&) = default;
};

struct SetupCardContent {
    enum class Stage { unavailable, offer, progress };
    Stage stage = Stage::offer;
    std::string title;
    std::string symbol;
    std::string description;  // empty for none
    // Offer: the primary button, the downloaded caption, the model caption, the menu, the banners.
    std::string primaryTitle;
    std::string primarySymbol;  // empty for "Import Model…"
    std::string downloadedCaption;
    // Beside a partial download: the button that removes its files; empty for none.
    std::string deletePartialTitle;
    std::string modelCaption;
    std::vector<SetupMenuItem> menu;
    std::vector<SetupBanner> banners;
    // Progress: the bar and its two lines while downloading; the status otherwise.
    bool showsDownloadProgress = false;
    std::int64_t completed = 0;
    std::int64_t total = 1;
    std::string bytesLine;
    std::string timeLine;
    std::string statusText;
    std::optional<std::string> conversionError;
    // A download waiting for the user's confirmation.
    std::optional<SetupModelInfo> pendingDownload;
    std::string confirmationText;
    friend bool operator==(const SetupCardContent&, const SetupCardContent&) = default;
};

class GenerationSetupCardModel : public QObject {
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;
    GenerationSetupCardModel(SetupModelReader& reader, SetupCardActions actions, Clock clock = {},
                             QObject* parent = nullptr);

    // The model offered: the picked one, else the first on its way, else the first partly
    // downloaded, else the catalogue's first that can be downloaded (its first otherwise), else
    // the form's selected model.
    std::optional<SetupModelInfo> offeredModel() const;
    SetupModelState offeredState() const;
    const SetupCardContent& content() const { return content_; }
    const std::optional<std::string>& pickedModelID() const { return picked_; }

    // Reads the store and the form again (call on every change of either).
    void refresh();

    // The primary button: resumes at once, imports, or asks to confirm the download.
    void pressPrimary();
    void pickModel(const std::string& modelID);
    void confirmDownload();
    void dismissConfirmation();
    void pause();
    void importModel();
    // "Delete Partial Download": the offered model's partial files go.
    void deletePartial();
    void useComfyUI();
    // The status row's actions in the progress stage.
    void retryFromStatus();
    void cancelFromStatus();

Q_SIGNALS:
    void changed();

private:
    SetupCardContent compute();
    void askForSize();

    SetupModelReader& reader_;
    SetupCardActions actions_;
    Clock clock_;
    std::optional<std::string> picked_;
    std::optional<SetupModelInfo> pending_;
    bool pendingLatest_ = false;  // the open confirmation is the main branch's
    // The models whose sizes were asked of the reader.
    std::set<std::string> sizesAsked_;
    DownloadRateEstimator rate_;
    std::optional<std::int64_t> lastSampled_;
    std::optional<std::string> rateModel_;
    SetupCardContent content_;
};

// The texts that name the platform, in their Linux meaning.
std::string setupUnavailableTitle();
std::string setupUnavailableDescription(LocalAvailability availability);

}  // namespace vardel
