#pragma once

// The generation panel's form for generating on this computer: the backend field (supplied by the
// panel), the model row with its picker, the manage button and the status icon, the memory
// warning, the prompt, the starting image with its strength, the size pickers and the "Advanced"
// section, with the panel's footer under the card. When this computer cannot generate, only the
// backend field and the reason show. Ctrl+Return asks for a generation.
//
// A thin view over LocalGenerationPanelModel: refresh() rebuilds what it shows from the model,
// coalesced after each change; every edit goes straight to the model.

#include "Vardel/genfields/views/snippet_library_host.h"

#include <QPointer>
#include <QWidget>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QSettings;
class QShortcut;
class QVBoxLayout;

namespace vardel {

class LocalGenerationPanelModel;
class ParameterFormView;

class LocalGenerationFormView : public QWidget {
    Q_OBJECT
public:
    // What the generation panel does for the form's starting-image section.
    struct StartingImageActions {
        // Takes an image file as the local form's starting image (the panel reads it).
        std::function<void(const std::filesystem::path&)> choose;
        std::function<void()> remove;
        // The library file whose settings were last reused, offered as a starting image; none: no offer.
        std::function<std::optional<std::string>()> sourceName;
        std::function<void()> useSource;
    };

    static constexpr const char* advancedExpandedKey = "generation.advanced.expanded";

    // settings keeps "generation.advanced.expanded"; may be null (the section starts closed).
    LocalGenerationFormView(LocalGenerationPanelModel* model, QSettings* settings = nullptr, QWidget* parent = nullptr);
    ~LocalGenerationFormView() override;

    LocalGenerationPanelModel* model() const;
    // The panel's "Runs on" field; shown in both states. The form takes ownership.
    void setBackendField(QWidget* field);
    // The panel's footer (the Generate row), under the card. The form takes ownership.
    void setFooter(QWidget* footer);
    // Ctrl+Return and Ctrl+Enter anywhere in the form ask for a generation (on by default). A host
    // whose footer has the same keys turns these off: two shortcuts of one key in one window each
    // leave the press to the other, and nothing happens.
    void setGenerateKeysEnabled(bool enabled);
    void setStartingImageActions(StartingImageActions actions);
    // The window's snippet libraries, for the prompt fields' Snippets buttons; without one the
    // buttons only announce that they were pressed.
    void setSnippetLibraryHost(SnippetLibraryHost host);

    // Recomputes everything shown from the model.
    void refresh();

    // For tests and the panel: what is shown now.
    bool showsUnavailableState() const;
    QWidget* findPart(const QString& objectName) const;
    // The prompt's field, and the advanced fields ("negativePrompt", "steps", "guidance", "seed": those
    // the model has).
    ParameterFormView* promptForm() const;
    ParameterFormView* advancedForm() const;

Q_SIGNALS:
    // Ctrl+Return, or the footer's own button through the panel.
    void generateRequested();

private:
    struct Parts;
    void build();
    void scheduleRefresh();
    ParameterFormView* makeFieldForm(std::vector<TemplateParameter> parameters, GenerationValues* shows);
    void rebuildPromptForm();
    void rebuildAdvancedForm(std::vector<TemplateParameter> parameters);

    QPointer<LocalGenerationPanelModel> model_;
    QSettings* settings_;
    StartingImageActions startingImage_;
    SnippetLibraryHost snippets_;
    std::unique_ptr<Parts> parts_;
    bool refreshPending_ = false;
    std::array<QShortcut*, 2> generateShortcuts_{};
};

}  // namespace vardel
