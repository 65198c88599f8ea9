#pragma once

// The generation panel of a project window: a header with the job badge and its popover, up to
// three banners (the reused file, the project's current failure, the notice) and one of four main
// states: the first-run setup, the form for this computer, the "ComfyUI not connected" card, or
// the ComfyUI template form with its levels, starting image and footer. A thin view over the
// window's GenerationPanelViewModel: refresh() recomputes everything from it, coalesced after
// each change.
//
// GenerationPanelLifecycle keeps the view model in step with the window: it starts observation,
// gives it the project and the available backends, loads the templates once, and connects to the
// ComfyUI server 0.3 s after the panel needs it.

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QPushButton;
class QSettings;
class QStackedWidget;
class QTimer;
class QToolButton;
class QUndoStack;
class QVBoxLayout;

namespace vardel {

class CollapsibleSection;
class FillingPopUpPicker;
class GenerateFooter;
class GenerationBackendField;
class GenerationBanner;
class GenerationPanelViewModel;
class GenerationSetupView;
class LocalGenerationFormView;
class PanelHeader;
class PromptLibraryPopoverViewModel;
struct SnippetLibraryHost;
struct SnippetLibraryRequest;
class ShellDialogs;
class StartingImageField;

class GenerationPanelView : public QWidget {
    Q_OBJECT
public:
    enum class MainState { setup, local, notConnected, comfyUI };

    struct Environment {
        QSettings* appDefaults = nullptr;  // "comfyUI.enabled", "generation.advanced.expanded"; never null in use
        // The settings store over appDefaults, which announces every change stored through it: the
        // panel is drawn again when a ComfyUI setting changes (turned on, another host or port), so
        // that the not-connected card never tells of settings the user has since changed. None:
        // the panel follows only its view model.
        class AppSettings* settingsStore = nullptr;
        ShellDialogs* dialogs = nullptr;
        // The output subfolder selected in the window (none: the project folder).
        std::function<std::optional<std::string>()> selectedSubfolder;
        // The project's folder, named under the Generate button; none: only the project's name.
        std::function<std::optional<std::filesystem::path>()> projectFolder;
        // Reveals the reused file in the library.
        std::function<void(const QUuid& mediaID, const std::string& fileName)> showInLibrary;
        // Opens the settings window on its ComfyUI tab.
        std::function<void()> openComfyUISettings;
        // The snippet library of the prompt fields, and the window's undo stack its deletions go to;
        // without the library the fields offer none.
        class PromptLibraryService* promptLibrary = nullptr;
        QUndoStack* undoStack = nullptr;
        // Asks the window to start from the reused file (a starting-image request).
        std::function<void(const QUuid& mediaID, const std::string& fileName)> requestStartingImage;
        // Whether the Generate canvas shows the setup card itself (its empty state), so that the
        // panel shows a placeholder in its place; none: the canvas never does.
        std::function<bool()> canvasShowsSetupCard;
        // Records a use of the prompt library (each time a field opens it); none: not recorded.
        std::function<void()> recordPromptLibraryUse;
        // The setup card's clock for its download rate; none: the system's.
        std::function<QDateTime()> setupClock;
    };

    GenerationPanelView(GenerationPanelViewModel& viewModel, QUuid projectID, std::string projectName,
                        Environment environment, QWidget* parent = nullptr);
    ~GenerationPanelView() override;

    void refresh();
    // Evaluated again on the next turn of the event loop (changes coalesce).
    void scheduleRefresh();

    // The Generate canvas's side of the first-run setup: whether generation still needs setting
    // up, a setup card over the panel's setup model for the canvas's empty state, and whether the
    // canvas shows it (then the panel shows "No Settings Yet" in its place).
    bool needsSetup() const;
    QWidget* makeCanvasSetupCard(QWidget* parent);
    void setCanvasShowsSetupCard(std::function<bool()> shows);

    MainState mainState() const { return state_; }
    PanelHeader* header() const { return header_; }
    QToolButton* moreOptionsButton() const { return moreOptions_; }
    GenerationBanner* sourceBanner() const { return sourceBanner_; }
    GenerationBanner* failureBanner() const { return failureBanner_; }
    GenerationBanner* noticeBanner() const { return noticeBanner_; }
    GenerationBanner* errorBanner() const { return errorBanner_; }
    GenerateFooter* comfyUIFooter() const { return comfyFooter_; }
    QPushButton* connectButton() const { return connect_; }
    QLabel* notConnectedDescription() const { return notConnectedDescription_; }
    FillingPopUpPicker* templatePicker() const { return templatePicker_; }
    QWidget* promptForm() const { return promptForm_; }
    CollapsibleSection* advancedSection() const { return advanced_; }
    LocalGenerationFormView* localForm() const { return localForm_; }
    // The first-run setup (the backend field over the setup card), shown in the setup state.
    GenerationSetupView* setupView() const { return setupView_; }
    // The ComfyUI form's starting image; null while no template is chosen.
    StartingImageField* startingImageField() const { return startingImage_; }
    bool isJobsPopoverVisible() const;
    // The snippet library state of one prompt field of the ComfyUI form: its own, made with the
    // field and gone with it; null without a library or for another widget.
    static PromptLibraryPopoverViewModel* snippetLibraryOf(const QWidget* promptField);

    // Tab and Shift+Tab go through the form's controls in the order they stand (chained again
    // after each refresh and resize, once laid out).
    void scheduleFocusChain();

protected:
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void build();
    void updateIcons();
    void buildComfyUIForm();
    void rebuildTemplateForm();
    void generate();
    void openSnippetLibrary(const SnippetLibraryRequest& request);
    // The prompt fields' libraries: each field's own state, opened through openSnippetLibrary().
    SnippetLibraryHost snippetLibraryHost();
    std::vector<int> availableBackendCodes() const;

    QPointer<GenerationPanelViewModel> viewModel_;
    QUuid projectID_;
    std::string projectName_;
    Environment env_;
    MainState state_ = MainState::comfyUI;
    bool refreshPending_ = false;
    bool focusChainPending_ = false;

    PanelHeader* header_ = nullptr;
    QToolButton* moreOptions_ = nullptr;
    GenerationBanner* sourceBanner_ = nullptr;
    GenerationBanner* failureBanner_ = nullptr;
    GenerationBanner* noticeBanner_ = nullptr;
    QStackedWidget* pages_ = nullptr;
    GenerationSetupView* setupView_ = nullptr;
    GenerationBackendField* setupBackendField_ = nullptr;
    class PanelSetupCard* setupCard_ = nullptr;
    LocalGenerationFormView* localForm_ = nullptr;
    GenerationBackendField* localBackendField_ = nullptr;
    GenerateFooter* localFooter_ = nullptr;
    QWidget* notConnectedPage_ = nullptr;
    GenerationBackendField* cardBackendField_ = nullptr;
    QLabel* notConnectedDescription_ = nullptr;
    QPushButton* connect_ = nullptr;
    QWidget* comfyPage_ = nullptr;
    GenerationBanner* errorBanner_ = nullptr;
    GenerationBackendField* comfyBackendField_ = nullptr;
    FillingPopUpPicker* templatePicker_ = nullptr;
    class FieldLabel* templateLabel_ = nullptr;
    QWidget* templateChooser_ = nullptr;
    QVBoxLayout* formColumn_ = nullptr;
    QWidget* templateForm_ = nullptr;
    QWidget* promptForm_ = nullptr;
    QWidget* denoiseForm_ = nullptr;
    QWidget* sizeForm_ = nullptr;
    QWidget* advancedPromptsForm_ = nullptr;
    QWidget* advancedForm_ = nullptr;
    StartingImageField* startingImage_ = nullptr;
    std::optional<QString> shownStartingImageProblem_;
    CollapsibleSection* advanced_ = nullptr;
    QVBoxLayout* advancedColumn_ = nullptr;
    GenerateFooter* comfyFooter_ = nullptr;
    std::optional<std::string> builtTemplateID_;
};

class GenerationPanelLifecycle : public QObject {
    Q_OBJECT
public:
    static constexpr int connectDelayMs = 300;

    // appDefaults holds "comfyUI.enabled"; changes of the setting reach refresh().
    GenerationPanelLifecycle(GenerationPanelViewModel& viewModel, QUuid projectID, QSettings* appDefaults,
                             QObject* parent = nullptr);

    void setEnabled(bool enabled);
    bool isEnabled() const { return enabled_; }
    // Re-evaluates the available backends and the setup after a change of the settings or the
    // view model.
    void refresh();
    // Set when a connection attempt is waiting for its 0.3 s.
    bool hasPendingConnect() const;

private:
    void activate();
    void connectIfNeeded();
    bool comfyUIEnabled() const;

    QPointer<GenerationPanelViewModel> viewModel_;
    QUuid projectID_;
    QSettings* appDefaults_;
    bool enabled_ = false;
    std::vector<int> lastAvailable_;
    std::optional<bool> lastNeedsSetup_;
    std::optional<int> lastBackend_;
    QTimer* connectTimer_ = nullptr;
};

}  // namespace vardel
