#pragma once

// The "Local Generation" section of the Image Generation settings pane, over the pane's own form
// model: a header whose hint says whether this computer can generate, and when it can, the disk
// the downloaded models take, "Manage Models…" (the local models list as a sheet), "Export Model"
// with one entry per ready catalogue model, "Install from Files…", and one status line. The folder
// panels ask through a chooser that tests replace.

#include "Vardel/localform/generation_settings_state.h"
#include "Vardel/localform/views/local_models_view.h"

#include <QFuture>
#include <QGroupBox>
#include <QMessageBox>
#include <QPointer>

#include <filesystem>
#include <functional>
#include <optional>

class QFormLayout;
class QLabel;
class QMenu;
class QMessageBox;
class QProgressBar;
class QPushButton;

namespace vardel {

class HintIcon;
class LocalGenerationPanelModel;

class LocalGenerationSettingsView : public QGroupBox {
    Q_OBJECT
public:
    // What a folder panel is asked for: its message and whether a new folder can be made in it.
    struct FolderRequest {
        QString message;
        bool canCreateFolders = false;
    };
    using FolderChooser = std::function<std::optional<std::filesystem::path>(QWidget* parent, const FolderRequest&)>;

    // The upscaler beside the models: what it takes on the disk, and its removal.
    struct UpscalerStorage {
        QString displayName;
        std::function<std::int64_t()> storageBytes;
        // Why it cannot be removed now; none when it can.
        std::function<std::optional<std::string>()> removalRefusal;
        // Removes it; the error's text when that did not fully work.
        std::function<std::optional<std::string>()> remove;
        // Calls the function on every change of its files or state while the context lives.
        std::function<void(QObject* context, std::function<void()> changed)> observe;
        // Whether a folder holds the upscaler's files: "Install from Files…" installs it from there.
        std::function<bool(const std::filesystem::path& folder)> holdsFiles;
        // Installs it from such a folder; finishes with the failure's text, or none.
        std::function<QFuture<std::optional<std::string>>(const std::filesystem::path& folder)> install;
        // An install from files runs.
        std::function<bool()> isInstalling;
    };

    // The model must outlive the view; it starts observing its store when the section first shows.
    explicit LocalGenerationSettingsView(LocalGenerationPanelModel* model, QWidget* parent = nullptr);

    // Shows the upscaler's row ("Upscaler", its size, "Remove…").
    void setUpscalerStorage(UpscalerStorage storage);
    QLabel* upscalerStorageLabel() const { return upscalerSize_; }
    QPushButton* removeUpscalerButton() const { return removeUpscaler_; }
    // What the last removal or install from files of the upscaler came to (its failure in red).
    QLabel* upscalerErrorLabel() const { return upscalerError_; }
    // The open removal confirmation, if any (tests).
    QMessageBox* pendingUpscalerConfirmation() const { return upscalerConfirmation_.data(); }
    // "Remove <name>?" and what it frees.
    static QString upscalerRemovalMessage(std::int64_t bytes);
    void confirmUpscalerRemoval();

    void setFolderChooser(FolderChooser chooser) { chooser_ = std::move(chooser); }
    // The modal folder panel of the desktop's file dialog, folders only.
    static std::optional<std::filesystem::path> chooseFolder(QWidget* parent, const FolderRequest& request);

    const LocalGenerationSettingsState& state() const { return state_; }
    // The models list while its sheet is open (tests).
    LocalModelsView* modelsView() const { return modelsView_.data(); }
    QMenu* exportMenu() const { return exportMenu_; }

    void refresh();
    void openModelsList();
    void exportModel(const LocalModelDescriptor& model);
    void installFromFiles();
    // Installs the upscaler from a folder that holds its files (installFromFiles chose it).
    void installUpscaler(const std::filesystem::path& folder);

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QPointer<LocalGenerationPanelModel> model_;
    FolderChooser chooser_;
    LocalGenerationSettingsState state_;
    HintIcon* infoHint_;
    HintIcon* warningHint_;
    QWidget* rows_;
    QLabel* storage_;
    QPushButton* manage_;
    QPushButton* export_;
    QMenu* exportMenu_;
    QPushButton* install_;
    QWidget* status_;
    QProgressBar* installing_;
    QLabel* statusText_;
    QPointer<LocalModelsView> modelsView_;
    bool refreshQueued_ = false;
    void refreshUpscaler();
    // The line under the upscaler's row: text (in red for a failure), or none.
    void showUpscalerNote(const std::optional<QString>& text, bool failure);
    QFormLayout* form_ = nullptr;
    QWidget* upscalerRow_ = nullptr;
    QLabel* upscalerSize_ = nullptr;
    QPushButton* removeUpscaler_ = nullptr;
    QWidget* upscalerNote_ = nullptr;
    QLabel* upscalerError_ = nullptr;
    std::optional<UpscalerStorage> upscaler_;
    QPointer<QMessageBox> upscalerConfirmation_;
};

}  // namespace vardel
