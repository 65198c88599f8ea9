/*
 * Builds the Generate form of a project window and keeps it in step with its view model. The panel
 * makes its pages once and shows one at a time: first-run setup, the form for this computer,
 * "ComfyUI not connected", or the ComfyUI template form. Control runs one way: widgets call the
 * view model or the window's callbacks, change signals schedule a refresh, and the refresh reads
 * the whole state back and writes it into the widgets. A separate lifecycle object, working on the
 * same view model, sets the project and its available backends and starts a delayed ComfyUI
 * connection when one is called for.
 */
#include "Vardel/genpanel/views/generation_panel_view.h"

#include "Vardel/components/collapsible_section.h"
#include "Vardel/components/panels.h"
#include "Vardel/components/pickers.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/components/symbol_widgets.h"
#include "Vardel/components/text_inputs.h"
#include "Vardel/components/text_styles.h"
#include "Vardel/comfyui/comfyui_service.h"
#include "Vardel/generation/generation_service.h"
#include "Vardel/genpanel/comfyui_panel_backend.h"
#include "Vardel/genpanel/generation_panel_view_model.h"
#include "Vardel/genpanel/job_list_rules.h"
#include "Vardel/genfields/views/starting_image_field.h"
#include "Vardel/genfields/views/generation_setup_card.h"
#include "Vardel/genfields/views/prompt_field.h"
#include "Vardel/genpanel/panel_setup_card.h"
#include "Vardel/genpanel/views/generate_footer.h"
#include "Vardel/genpanel/views/generation_backend_field.h"
#include "Vardel/genpanel/views/generation_banner.h"
#include "Vardel/genpanel/views/focus_chain.h"
#include "Vardel/genpanel/views/generation_jobs_popover.h"
#include "Vardel/local/local_defaults.h"
#include "Vardel/genpanel/views/template_parameter_forms.h"
#include "Vardel/genpanel/prompt_library_popover_view_model.h"
#include "Vardel/genpanel/views/prompt_library_popover_view.h"
#include "Vardel/components/popover.h"
#include "Vardel/library/prompt_library_service.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/store/schema/prompt_snippet_entity.h"

#include <QEvent>
#include <QDialog>
#include "Vardel/localform/local_generation_panel_model.h"
#include "Vardel/localform/views/import_model_sheet.h"
#include "Vardel/localform/views/local_generation_form_view.h"

#include <QFileDialog>
#include <QMenu>
#include <QToolButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace vardel {

namespace {

constexpr const char* comfyUIEnabledKey = "comfyUI.enabled";
// The enabled key above starts with this prefix, so a reported change of it passes the
// constructor's filter and refreshes the panel like a change of the other ComfyUI settings.
constexpr const char* comfyUISettingsPrefix = "comfyUI.";
constexpr const char* advancedExpandedKey = "generation.advanced.expanded";
// The object name under which a prompt field's library model is stored as its child.
// snippetLibraryHost sets it and snippetLibraryOf searches for it, so both must use this constant.
constexpr const char* snippetLibraryName = "promptLibrary";

// Turns the backends into plain numbers in the same order. The lifecycle compares two such lists,
// so a changed order counts as a change just as an added or removed backend does.
std::vector<int> codesOf(const std::vector<GenerationBackendID>& backends) {
    std::vector<int> out;
    for (GenerationBackendID b : backends) out.push_back(static_cast<int>(b));
    return out;
}

// Reads strictly: only a stored boolean true counts as on. No settings, a missing key, or a value
// that reads back as text or as a number all give off, where a plain toBool would accept the text
// "true".
bool settingOn(QSettings* settings, const char* key) {
    if (!settings) return false;
    const QVariant v = settings->value(key);
    return v.typeId() == QMetaType::Bool && v.toBool();
}

// Only the failure tint is carried over as such; whatever else the header rule returns is shown as
// active.
PanelBadgeTint tintOf(HeaderTint tint) { return tint == HeaderTint::failure ? PanelBadgeTint::failure : PanelBadgeTint::active; }

// Looks at the jobs of all projects, not just this window's, but only at those of the given
// backend. One live job is enough; finished jobs do not count.
bool isQueueing(const GenerationService* service, GenerationBackendID backend) {
    if (!service) return false;
    for (const GenerationJob& job : service->jobs())
        if (job.backend == backend && job.status.isLive()) return true;
    return false;
}

}  // namespace

// ---- the panel ----

GenerationPanelView::GenerationPanelView(GenerationPanelViewModel& viewModel, QUuid projectID, std::string projectName,
                                         Environment environment, QWidget* parent)
    : QWidget(parent), viewModel_(&viewModel), projectID_(projectID), projectName_(std::move(projectName)),
      env_(std::move(environment)) {
    setObjectName(QStringLiteral("generationPanel"));
    build();
    // Changes go through scheduleRefresh rather than refresh, so a view model call that reports
    // several changes does not redo the widgets for each of them.
    connect(&viewModel, &GenerationPanelViewModel::changed, this, &GenerationPanelView::scheduleRefresh);
    if (viewModel.generationService())
        connect(viewModel.generationService(), &GenerationService::jobsChanged, this, &GenerationPanelView::scheduleRefresh);
    if (env_.settingsStore)
        connect(env_.settingsStore, &AppSettings::changed, this, [this](const QString& key) {
            if (key.startsWith(QLatin1String(comfyUISettingsPrefix))) scheduleRefresh();
        });
    // The first refresh is made directly, so that the right page and texts are in place before the
    // panel is first shown, not one turn of the event loop later.
    refresh();
}

GenerationPanelView::~GenerationPanelView() = default;

bool GenerationPanelView::isJobsPopoverVisible() const { return header_->isPopoverPresented(); }

std::vector<int> GenerationPanelView::availableBackendCodes() const {
    if (!viewModel_) return {};
    return codesOf(viewModel_->availableBackends(settingOn(env_.appDefaults, comfyUIEnabledKey)));
}

// Gathers the changes of one event loop turn: three signals in a row start one timer and cause one
// refresh. The flag is cleared before refresh runs, so that a change reported during the refresh
// schedules another one and is not lost. The timer is bound to the panel and lapses if the panel
// is destroyed first.
void GenerationPanelView::scheduleRefresh() {
    if (refreshPending_) return;
    refreshPending_ = true;
    QTimer::singleShot(0, this, [this] {
        refreshPending_ = false;
        refresh();
    });
}

// Both footers and the local form's own request end here, so canGenerate is checked again at this
// point: a button may still look enabled while a refresh is pending. The subfolder is asked for at
// the moment of submitting, and is left unset when the window gives no callback.
void GenerationPanelView::generate() {
    if (!viewModel_ || !viewModel_->canGenerate()) return;
    viewModel_->submit(projectID_, env_.selectedSubfolder ? env_.selectedSubfolder() : std::nullopt);
}

// The header's symbol is drawn in the text colour of the look shown, and again when it changes.
void GenerationPanelView::updateIcons() {
    if (moreOptions_) moreOptions_->setIcon(SymbolIcons::icon("ellipsis.circle", palette().color(QPalette::WindowText)));
}

void GenerationPanelView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) updateIcons();
}

// May be called after the panel is built: the setup view's callback looks into env_ each time it
// is asked, so it finds the new function. The scheduled refresh makes the view ask again.
void GenerationPanelView::setCanvasShowsSetupCard(std::function<bool()> shows) {
    env_.canvasShowsSetupCard = std::move(shows);
    scheduleRefresh();
}

// Works from the view model and the settings at the time of the call, not from state_, which lags
// behind while a refresh is pending.
bool GenerationPanelView::needsSetup() const {
    if (!viewModel_) return false;
    const bool comfyOn = settingOn(env_.appDefaults, comfyUIEnabledKey);
    return viewModel_->showsSetup(comfyOn);
}

// The new card uses the model of the panel's own setup card, so both show the same state, and the
// model refresh in the setup case of refresh serves both. Needs setupCard_, which build creates.
QWidget* GenerationPanelView::makeCanvasSetupCard(QWidget* parent) {
    auto* card = new GenerationSetupCard(setupCard_->model(), parent);
    // Its content is at most 420 points wide, and takes that width where the canvas has it.
    card->setMaximumWidth(420);
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return card;
}

// Runs once, from the constructor. refresh uses most of the widgets made here without a null
// check, so they must all exist before it is first called. Pickers and backend fields start empty
// and get their contents there.
void GenerationPanelView::build() {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    header_ = new PanelHeader(QStringLiteral("New Generation"));
    // The callbacks below are kept by other objects and may be called late. They hold this guarded
    // pointer, which becomes null when the panel is destroyed, and test it before they touch a
    // member.
    QPointer<GenerationPanelView> self(this);
    header_->setBadgeAction([self] {
        if (self) self->header_->setPopoverPresented(!self->header_->isPopoverPresented());
    });
    // The popover's content is made when the header asks for it, from the service and view model
    // of that moment. Without a generation service there are no jobs to list, and the answer is
    // null.
    header_->setBadgePopover([self]() -> QWidget* {
        if (!self || !self->viewModel_ || !self->viewModel_->generationService()) return nullptr;
        // The settings pointer is copied out of the panel, so the check below does not depend on
        // the panel itself. The value is read at each call, and an absent one counts as no loaded
        // model.
        QSettings* defaults = self->env_.appDefaults;
        auto hasLoadedModel = [defaults] {
            if (!defaults) return false;
            return QSettingsLocalDefaults(*defaults).boolValue(QString::fromLatin1(hasLoadedModelKey)).value_or(false);
        };
        return new GenerationJobsPopover(*self->viewModel_->generationService(), *self->viewModel_, self->projectID_,
                                         self->projectName_, hasLoadedModel);
    });
    moreOptions_ = new QToolButton;
    updateIcons();
    moreOptions_->setAutoRaise(true);
    moreOptions_->setPopupMode(QToolButton::InstantPopup);
    // The ellipsis already stands for a menu, so the small arrow that Qt draws on a button with a
    // menu is hidden.
    moreOptions_->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));
    moreOptions_->setToolTip(QStringLiteral("Restore this model's default size, steps and seed. The prompt is kept."));
    moreOptions_->setAccessibleName(QStringLiteral("More Generation Options"));
    auto* menu = new QMenu(moreOptions_);
    menu->addAction(QStringLiteral("Reset to Model Defaults"), this, [self] {
        if (self && self->viewModel_) self->viewModel_->local().resetToModelDefaults();
    });
    moreOptions_->setMenu(menu);
    header_->addTrailing(moreOptions_);
    column->addWidget(header_);

    // The banner's action takes the source from the view model when it is pressed, so it does
    // nothing if the source has been cleared since the last refresh. Closing the banner clears the
    // source, and with it the offer to use that image as a starting image.
    sourceBanner_ = new GenerationBanner(
        GenerationBanner::Kind::info, {}, QStringLiteral("Show in Library"),
        [self] {
            if (!self || !self->viewModel_ || !self->viewModel_->source() || !self->env_.showInLibrary) return;
            self->env_.showInLibrary(self->viewModel_->source()->mediaID, self->viewModel_->source()->fileName);
        },
        [self] {
            if (self && self->viewModel_) self->viewModel_->setSource(std::nullopt);
        },
        true);
    // Dismissing the banner removes the failed job itself, not just the message. The failure is
    // looked up again at that moment, so the job removed is the one that currentFailure gives then
    // for this project.
    failureBanner_ = new GenerationBanner(GenerationBanner::Kind::error, {}, std::nullopt, {}, [self] {
        if (!self || !self->viewModel_ || !self->viewModel_->generationService()) return;
        if (auto failure = self->viewModel_->currentFailure(self->projectID_))
            self->viewModel_->generationService()->removeJob(failure->id);
    }, true);
    noticeBanner_ = new GenerationBanner(GenerationBanner::Kind::info, {}, std::nullopt, {}, [self] {
        if (self && self->viewModel_) self->viewModel_->setNotice(std::nullopt);
    }, true);
    for (QWidget* banner : {static_cast<QWidget*>(sourceBanner_), static_cast<QWidget*>(failureBanner_),
                            static_cast<QWidget*>(noticeBanner_)})
        column->addWidget(banner);

    pages_ = new QStackedWidget;
    column->addWidget(pages_, 1);

    // Shared by the backend fields made in this method. It only saves the choice; the page is
    // changed by refresh, which reads the backend back from the view model.
    auto onSelect = [self](GenerationBackendID backend) {
        if (self && self->viewModel_) self->viewModel_->saveBackend(backend);
    };

    // The first-run setup: the backend field over the setup card, which follows the form's store.
    PanelSetupCard::Actions setupActions;
    setupActions.openComfyUISettings = [self] {
        if (self && self->env_.openComfyUISettings) self->env_.openComfyUISettings();
    };
    setupActions.importModel = [self] {
        if (!self || !self->viewModel_) return;
        // The sheet works on the store of the local form's own model, so the import goes to the
        // place that the form and the setup card read from.
        auto* sheet = new ImportModelSheet(&self->viewModel_->local().store(), std::nullopt, self);
        sheet->open();
    };
    setupCard_ = new PanelSetupCard(viewModel_->local(), std::move(setupActions), env_.setupClock, this);
    setupBackendField_ = new GenerationBackendField({}, viewModel_->backend(), onSelect);
    // The callback is asked each time the view wants to know whether the canvas shows the card.
    // Until the window has supplied a function the answer is no.
    setupView_ = new GenerationSetupView(setupCard_->model(), setupBackendField_, [self] {
        return self && self->env_.canvasShowsSetupCard && self->env_.canvasShowsSetupCard();
    });
    pages_->addWidget(setupView_);

    // The form for this computer.
    localForm_ = new LocalGenerationFormView(&viewModel_->local(), env_.appDefaults);
    localBackendField_ = new GenerationBackendField({}, viewModel_->backend(), onSelect);
    localForm_->setBackendField(localBackendField_);
    localFooter_ = new GenerateFooter;
    localForm_->setFooter(localFooter_);
    // The footer's Generate keys serve the whole window, the prompt editor included.
    localForm_->setGenerateKeysEnabled(false);
    // The local form has its own entry for a chosen file, chooseLocalStartingImage, apart from the
    // chooseStartingImage of the template form. Removing goes through the same call for both.
    LocalGenerationFormView::StartingImageActions actions;
    actions.choose = [self](const std::filesystem::path& file) {
        if (self && self->viewModel_) self->viewModel_->chooseLocalStartingImage(file);
    };
    actions.remove = [self] {
        if (self && self->viewModel_) self->viewModel_->removeStartingImage();
    };
    actions.sourceName = [self]() -> std::optional<std::string> {
        if (!self || !self->viewModel_ || !self->viewModel_->source()) return std::nullopt;
        return self->viewModel_->source()->fileName;
    };
    // A source is known by media id and file name, not by a file path, so it is handed to the
    // window's request callback instead of being chosen here directly.
    actions.useSource = [self] {
        if (!self || !self->viewModel_ || !self->viewModel_->source() || !self->env_.requestStartingImage) return;
        self->env_.requestStartingImage(self->viewModel_->source()->mediaID, self->viewModel_->source()->fileName);
    };
    localForm_->setStartingImageActions(std::move(actions));
    localForm_->setSnippetLibraryHost(snippetLibraryHost());
    connect(localForm_, &LocalGenerationFormView::generateRequested, this, &GenerationPanelView::generate);
    connect(localFooter_, &GenerateFooter::generate, this, &GenerationPanelView::generate);
    // The count lives in the view model. Both footers write to it and are given it back by
    // refresh, so it carries over when the user changes the backend.
    connect(localFooter_, &GenerateFooter::imageCountChanged, this, [self](int count) {
        if (self && self->viewModel_) self->viewModel_->setImageCount(count);
    });
    pages_->addWidget(localForm_);

    // ComfyUI not connected.
    notConnectedPage_ = new QWidget;
    {
        auto* card = new QVBoxLayout(notConnectedPage_);
        card->setContentsMargins(16, 2, 16, 16);
        cardBackendField_ = new GenerationBackendField({}, viewModel_->backend(), onSelect);
        card->addWidget(cardBackendField_);
        card->addStretch();
        card->addWidget(new SymbolView("server.rack", SymbolTint::secondary, 32), 0, Qt::AlignHCenter);
        auto* title = new QLabel(QStringLiteral("ComfyUI not connected"));
        title->setFont(textFont(TextStyle::headline));
        card->addWidget(title, 0, Qt::AlignHCenter);
        // Left empty here: refresh writes the text, which depends on whether a host is set and on
        // the connection's status.
        notConnectedDescription_ = new QLabel;
        notConnectedDescription_->setWordWrap(true);
        notConnectedDescription_->setAlignment(Qt::AlignHCenter);
        notConnectedDescription_->setForegroundRole(QPalette::PlaceholderText);
        card->addWidget(notConnectedDescription_);
        auto* buttons = new QHBoxLayout;
        buttons->addStretch();
        connect_ = new QPushButton(QStringLiteral("Connect"));
        connect(connect_, &QPushButton::clicked, this, [self] {
            if (self && self->viewModel_) self->viewModel_->comfyUI().connect();
        });
        buttons->addWidget(connect_);
        auto* settingsButton = new QPushButton(QStringLiteral("Settings\u2026"));
        connect(settingsButton, &QPushButton::clicked, this, [self] {
            if (self && self->env_.openComfyUISettings) self->env_.openComfyUISettings();
        });
        buttons->addWidget(settingsButton);
        buttons->addStretch();
        card->addLayout(buttons);
        card->addStretch();
    }
    pages_->addWidget(notConnectedPage_);

    buildComfyUIForm();
    pages_->addWidget(comfyPage_);
}

// Builds only what stays the same for every template: the error banner, the backend field, the
// template chooser and the footer. The fields of the chosen template come and go in
// rebuildTemplateForm.
void GenerationPanelView::buildComfyUIForm() {
    comfyPage_ = new QWidget;
    auto* page = new QVBoxLayout(comfyPage_);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    errorBanner_ = new GenerationBanner(GenerationBanner::Kind::error, {}, std::nullopt, {}, {}, true);
    page->addWidget(errorBanner_);

    auto* scroll = new PanelScrollContent(16);
    formColumn_ = scroll->column();
    QPointer<GenerationPanelView> self(this);
    comfyBackendField_ = new GenerationBackendField({}, viewModel_->backend(), [self](GenerationBackendID backend) {
        if (self && self->viewModel_) self->viewModel_->saveBackend(backend);
    });
    scroll->addRow(comfyBackendField_);

    templateChooser_ = new QWidget;
    {
        auto* chooser = new QVBoxLayout(templateChooser_);
        chooser->setContentsMargins(0, 0, 0, 0);
        chooser->setSpacing(4);
        templateLabel_ = new FieldLabel(QStringLiteral("Template"));
        chooser->addWidget(templateLabel_);
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        templatePicker_ = new FillingPopUpPicker(QStringLiteral("Template"), {}, QVariant());
        // Each option carries the template's id as its value, and it is this id, not the displayed
        // name, that goes to the view model. Two templates with the same name thus remain
        // distinct.
        connect(templatePicker_, &FillingPopUpPicker::selectionChosen, this, [self](const QVariant& value) {
            if (self && self->viewModel_) self->viewModel_->setSelectedTemplateID(value.toString().toStdString());
        });
        row->addWidget(templatePicker_, 1);
        auto* refresh = new SymbolButton("arrow.clockwise", QStringLiteral("Refresh model lists"), 22, 14);
        refresh->setToolTip(QStringLiteral("Refresh model lists"));
        connect(refresh, &QAbstractButton::clicked, this, [self] {
            if (self && self->viewModel_) self->viewModel_->comfyUI().refreshModelLists();
        });
        row->addWidget(refresh);
        chooser->addLayout(row);
    }
    // The positions in this column matter: backend field at 0, chooser at 1, stretch last.
    // rebuildTemplateForm puts the chooser back at index 1 and places the template's form just
    // before the last item.
    scroll->addRow(templateChooser_);
    // The room the card has below the form stays below it: no field is stretched to fill it.
    formColumn_->addStretch(1);

    comfyFooter_ = new GenerateFooter;
    connect(comfyFooter_, &GenerateFooter::generate, this, &GenerationPanelView::generate);
    connect(comfyFooter_, &GenerateFooter::imageCountChanged, this, [self](int count) {
        if (self && self->viewModel_) self->viewModel_->setImageCount(count);
    });
    auto* footerBox = new QWidget;
    auto* footerLayout = new QVBoxLayout(footerBox);
    footerLayout->setContentsMargins(16, 8, 16, 16);
    footerLayout->addWidget(comfyFooter_);
    page->addWidget(new PanelCard(scroll, footerBox), 1);
}

// Called on every refresh of the ComfyUI page, but it replaces the fields only when the chosen
// template is another one. Otherwise they stay as they are, with their focus and cursor, and
// refresh merely updates them.
void GenerationPanelView::rebuildTemplateForm() {
    const WorkflowTemplate* t = viewModel_->selectedTemplate();
    const std::optional<std::string> id = t ? std::optional<std::string>(t->id) : std::nullopt;
    // Going from template "a" to "a" returns here, from "a" to "b" rebuilds, and from "a" to none
    // only tears down. The second test compares the form's presence with the template's, so having
    // no template and no form, as at the start, also returns at once.
    if (id == builtTemplateID_ && (templateForm_ != nullptr) == (t != nullptr)) return;
    builtTemplateID_ = id;
    if (templateForm_) {
        // The chooser lives in "Advanced" while a template is shown: take it back first.
        formColumn_->insertWidget(1, templateChooser_);
        // Out of sight and out of the column now; deleted once the events that reach it are done.
        templateForm_->hide();
        formColumn_->removeWidget(templateForm_);
        templateForm_->deleteLater();
        templateForm_ = nullptr;
        // These widgets are children of the form and are deleted with it. refresh tells by null
        // which of them exist, and the next template may not set denoiseForm_ again, so a pointer
        // left over would be used after its widget is gone.
        promptForm_ = denoiseForm_ = sizeForm_ = advancedPromptsForm_ = advancedForm_ = nullptr;
        advanced_ = nullptr;
        startingImage_ = nullptr;
        // The next starting image field begins without this message. If the old text were kept and
        // the new template had the same problem, refresh would see no difference and the new field
        // would not show it.
        shownStartingImageProblem_.reset();
    }
    // Qt hides a widget when its parent changes, so the chooser is shown again after its move.
    // Without a template it is the user's only way on this page to pick one.
    templateChooser_->setVisible(true);
    if (!t) return;

    const TemplateLevels levels = viewModel_->templateLevels();
    templateForm_ = new QWidget;
    auto* column = new QVBoxLayout(templateForm_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    QPointer<GenerationPanelView> self(this);
    // Each prompt field has a snippet library state of its own (its search, its category), a child
    // of the field so that it lives and goes with it.
    const SnippetLibraryHost snippetHost = snippetLibraryHost();
    // This helper refers to the method's locals and is used only while the method runs. The
    // callbacks it passes on live as long as the form, so they capture the guarded pointer by
    // value instead.
    auto makeForm = [&](std::vector<TemplateParameter> parameters) {
        return makeParameterForm(
            std::move(parameters), viewModel_->parameterValues(),
            [self](const GenerationValues& values) {
                if (self && self->viewModel_) self->viewModel_->setParameterValues(values);
            },
            [self] {
                if (self && self->viewModel_) self->viewModel_->comfyUI().refreshModelLists();
            },
            snippetHost);
    };
    promptForm_ = makeForm(levels.prompts);
    column->addWidget(promptForm_);

    startingImage_ = new StartingImageField;
    startingImage_->setObjectName(QStringLiteral("startingImage"));
    connect(startingImage_, &StartingImageField::selectRequested, this, [self](const std::filesystem::path& file) {
        if (self && self->viewModel_) self->viewModel_->chooseStartingImage(file);
    });
    connect(startingImage_, &StartingImageField::removeRequested, this, [self] {
        if (self && self->viewModel_) self->viewModel_->removeStartingImage();
    });
    connect(startingImage_, &StartingImageField::useSourceRequested, this, [self](const ReusedSettingsSource& source) {
        if (self && self->env_.requestStartingImage) self->env_.requestStartingImage(source.mediaID, source.fileName);
    });
    column->addWidget(startingImage_);
    // Without a denoise parameter no form is made and denoiseForm_ stays null, which the update
    // loop in refresh allows for.
    if (levels.denoise) {
        denoiseForm_ = makeForm({*levels.denoise});
        column->addWidget(denoiseForm_);
    }
    sizeForm_ = makeForm(levels.size);
    column->addWidget(sizeForm_);

    auto* advancedContent = new QWidget;
    advancedColumn_ = new QVBoxLayout(advancedContent);
    advancedColumn_->setContentsMargins(0, 0, 0, 0);
    advancedColumn_->setSpacing(16);
    // Adding the chooser here takes it out of formColumn_ and makes it a descendant of
    // templateForm_. That is why the teardown above must move it back before the form is deleted.
    advancedColumn_->addWidget(templateChooser_);
    advancedPromptsForm_ = makeForm(levels.advancedPrompts);
    advancedColumn_->addWidget(advancedPromptsForm_);
    advancedForm_ = makeForm(levels.advanced);
    advancedColumn_->addWidget(advancedForm_);
    // A missing value leaves the section closed. The state is kept under one key for all
    // templates, so the section stays open or closed when another template is chosen.
    const bool expanded = env_.appDefaults && env_.appDefaults->value(advancedExpandedKey).toBool();
    advanced_ = new CollapsibleSection(QStringLiteral("Advanced"), expanded, advancedContent);
    connect(advanced_->headerButton(), &QAbstractButton::clicked, this, [self] {
        if (self && self->advanced_ && self->env_.appDefaults)
            self->env_.appDefaults->setValue(advancedExpandedKey, self->advanced_->isExpanded());
    });
    column->addWidget(advanced_);
    // With the chooser moved to "Advanced", the column holds the backend field and the stretch:
    // the count is 2, the form goes in at index 1, and the stretch stays last.
    formColumn_->insertWidget(formColumn_->count() - 1, templateForm_);
}

// Reads everything from the view model and writes it into the widgets, holding nothing back for a
// later pass. Header, banners, backend fields and destination are updated on each call, but of the
// pages only the one about to be shown, since a hidden page is brought up to date when its turn
// comes.
void GenerationPanelView::refresh() {
    if (!viewModel_) return;
    GenerationPanelViewModel& m = *viewModel_;
    const bool comfyOn = settingOn(env_.appDefaults, comfyUIEnabledKey);
    const std::vector<GenerationBackendID> available = m.availableBackends(comfyOn);
    const bool setup = m.showsSetup(comfyOn);

    // Header and banners.
    const std::vector<GenerationJob> jobs = m.generationService() ? m.generationService()->jobs() : std::vector<GenerationJob>{};
    // The badge is worked out from the jobs of all projects, while the failure banner below is
    // limited to this window's project.
    const HeaderBadge badge = headerBadge(jobs);
    header_->setCount(badge.count, tintOf(badge.tint));
    // The action is set again on each refresh because the badge's help text, which changes with
    // the jobs, is passed along with it.
    header_->setBadgeAction(
        [this] { header_->setPopoverPresented(!header_->isPopoverPresented()); }, QString::fromStdString(badge.help));
    // The header is hidden only during setup with fewer than two backends to choose from. Setup
    // with one backend hides it, setup with two shows it, and outside setup it is visible whatever
    // the number.
    header_->setVisible(!(setup && available.size() < 2));
    // The menu's one entry resets the local model's form, so the button appears only where that
    // form is shown.
    moreOptions_->setVisible(!setup && m.backend() == GenerationBackendID::localMLX);
    sourceBanner_->setVisible(m.source().has_value());
    if (m.source()) sourceBanner_->setText(QStringLiteral("Prompt and settings from ") + QString::fromStdString(m.source()->fileName));
    const auto failure = m.currentFailure(projectID_);
    failureBanner_->setVisible(failure.has_value());
    if (failure) failureBanner_->setText(QString::fromStdString(failure->status.message()));
    noticeBanner_->setVisible(m.notice().has_value());
    if (m.notice()) noticeBanner_->setText(QString::fromStdString(*m.notice()));

    // The main state.
    const bool connected = m.comfyUI().isConnected();
    // The order decides. Setup comes before everything, even if ComfyUI is the saved backend; the
    // connection is looked at only when the backend is not the local one, so a lost ComfyUI
    // connection leaves the local form in place.
    if (setup) state_ = MainState::setup;
    else if (m.backend() == GenerationBackendID::localMLX) state_ = MainState::local;
    else if (!connected) state_ = MainState::notConnected;
    else state_ = MainState::comfyUI;

    // One state serves either footer; the switch below gives it to the footer of the page being
    // shown.
    GenerateFooterState footer{m.canGenerate(), m.backend(), m.isSubmitting(),
                               isQueueing(m.generationService(), m.backend()), m.imageCount(),
                               m.validationMessage() ? std::optional<QString>(QString::fromStdString(*m.validationMessage()))
                                                     : std::nullopt};
    // The fields on hidden pages are set too, so that a backend chosen on one page is already
    // selected in the field of the page that replaces it.
    for (GenerationBackendField* field : {localBackendField_, cardBackendField_, comfyBackendField_, setupBackendField_})
        field->set(available, m.backend());
    // Where the images go: the project folder, or the subfolder chosen in the window.
    {
        // This job is not submitted. It only carries the project and subfolder to destinationLine,
        // which takes a job.
        GenerationJob destination;
        destination.projectID = projectID_;
        if (env_.selectedSubfolder) destination.outputSubfolder = env_.selectedSubfolder().value_or("");
        const QString line = QString::fromStdString(destinationLine(destination, projectID_, projectName_));
        QString folder;
        if (env_.projectFolder)
            if (const auto root = env_.projectFolder()) {
                std::filesystem::path path = *root;
                // The subfolder is added part by part as cleanedSubfolder returns it: a project
                // folder /p with the parts a and b gives /p/a/b. The same text goes to both
                // footers, and they get an empty line when neither a project name nor a folder is
                // known.
                for (const std::string& part : cleanedSubfolder(destination.outputSubfolder)) path /= part;
                folder = QString::fromStdString(path.string());
            }
        for (GenerateFooter* f : {localFooter_, comfyFooter_})
            if (f) f->setDestination(projectName_.empty() && folder.isEmpty() ? QString() : line, folder);
    }

    // Each case fills its page first and switches to it last, so a page does not come up with the
    // contents of its previous showing.
    switch (state_) {
    case MainState::setup:
        // The model goes first, because the setup view is built on it and should find the current
        // state when it refreshes.
        setupCard_->model().refresh();
        setupView_->refresh();
        pages_->setCurrentWidget(setupView_);
        break;
    case MainState::local:
        localFooter_->setState(footer);
        localForm_->refresh();
        pages_->setCurrentWidget(localForm_);
        break;
    case MainState::notConnected: {
        const auto status = m.comfyUI().connectionStatus();
        QString text;
        QString help;
        // A missing host is reported before any connection error, since it must be entered before
        // connecting can work. The error's detail goes into the tooltip only, and is cleared when
        // there is none.
        if (!m.comfyUI().hasHost()) text = QStringLiteral("Enter the ComfyUI server\u2019s host in Settings.");
        else if (status.kind == ComfyUIPanelBackend::Status::Kind::error) {
            text = QString::fromStdString(status.message);
            help = QString::fromStdString(status.detail.value_or(""));
        } else text = QStringLiteral("Connect to ComfyUI to generate images.");
        notConnectedDescription_->setText(text);
        notConnectedDescription_->setToolTip(help);
        // The button stays enabled after an error, so that the user can try again, and is disabled
        // without a host or while an attempt is under way.
        connect_->setEnabled(m.comfyUI().hasHost() && status.kind != ComfyUIPanelBackend::Status::Kind::connecting);
        pages_->setCurrentWidget(notConnectedPage_);
        break;
    }
    case MainState::comfyUI: {
        errorBanner_->setVisible(m.error().has_value());
        if (m.error()) errorBanner_->setText(QString::fromStdString(*m.error()));
        std::vector<PickerOption> options;
        for (const WorkflowTemplate& t : m.templates())
            options.push_back({QString::fromStdString(t.name), QVariant(QString::fromStdString(t.id))});
        // The options are set before the selection, so that the selected id is among them. An
        // invalid value stands for no selection.
        templatePicker_->setOptions(std::move(options), std::nullopt);
        templatePicker_->setSelection(m.selectedTemplateID() ? QVariant(QString::fromStdString(*m.selectedTemplateID()))
                                                             : QVariant());
        const WorkflowTemplate* chosen = m.selectedTemplate();
        templateLabel_->setInfo(chosen && !chosen->description.empty()
                                    ? std::optional<QString>(QString::fromStdString(chosen->description))
                                    : std::nullopt);
        // Must come before the updates below: it may replace the widgets they write to, or remove
        // them altogether when no template is chosen.
        rebuildTemplateForm();
        if (templateForm_) {
            const TemplateMessages errors = m.displayedValidationErrors();
            const auto lists = m.comfyUI().modelLists();
            for (QWidget* form : {promptForm_, denoiseForm_, sizeForm_, advancedPromptsForm_, advancedForm_})
                if (form) updateParameterForm(form, m.parameterValues(), errors, lists, m.comfyUI().failedModelLists());
            const WorkflowTemplate* t = m.selectedTemplate();
            const bool offered = t && canTakeStartingImage(*t);
            startingImage_->setOffered(offered);
            // Setting the selection only when it differs keeps an unrelated refresh from
            // disturbing the field.
            if (startingImage_->selection() != m.startingImage()) startingImage_->setSelection(m.startingImage());
            std::optional<ReusedSettingsSource> source;
            // The source is offered only if the window can answer the request; otherwise the field
            // would show an offer that does nothing.
            if (m.source() && env_.requestStartingImage)
                source = ReusedSettingsSource{m.source()->mediaID, m.source()->fileName, {}};
            startingImage_->setSource(std::move(source));
            // The template's refusal of the chosen image; the field's own message (a refused drop)
            // stays until the panel has one to say.
            const auto problem = m.startingImageProblem();
            const std::optional<QString> problemText =
                problem ? std::optional<QString>(QString::fromStdString(*problem)) : std::nullopt;
            // Suppose the panel showed problem X. If a refused drop then replaces it with the
            // field's own message Y, a refresh with X unchanged touches nothing. When X goes away,
            // the message is cleared only if it is still X, so Y stays; a new problem Z replaces
            // either of them.
            if (problemText != shownStartingImageProblem_) {
                if (problemText || startingImage_->message() == shownStartingImageProblem_)
                    startingImage_->setMessage(problemText);
                shownStartingImageProblem_ = problemText;
            }
            const auto summary = m.advancedSummary();
            advanced_->setSummary(summary ? std::optional<QString>(QString::fromStdString(*summary)) : std::nullopt);
        }
        comfyFooter_->setState(footer);
        pages_->setCurrentWidget(comfyPage_);
        break;
    }
    }
    // A refresh can show, hide or rebuild fields, so the order of the Tab key is worked out again
    // each time.
    scheduleFocusChain();
}

// Has its own flag, apart from that of scheduleRefresh, so a refresh, a resize and a show in the
// same turn lead to one pass over the tab stops.
void GenerationPanelView::scheduleFocusChain() {
    if (focusChainPending_) return;
    focusChainPending_ = true;
    // Once the layouts have placed what this refresh showed.
    QTimer::singleShot(0, this, [this] {
        focusChainPending_ = false;
        chainTabStopsVisually(this);
    });
}

// The bound is worked out in whole pixels: a panel 500 high gives the notice 200. It is set on
// each resize because it follows the panel's height. Tab stops are ordered by position, which a
// resize can change.
void GenerationPanelView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The notice after a reuse explains each value: it is read whole in up to two fifths of the
    // panel, and only a longer one scrolls.
    noticeBanner_->setMessageHeightBound(height() * 2 / 5);
    scheduleFocusChain();
}

// Widgets may get their final places only when they are shown, so an order worked out earlier is
// not relied on.
void GenerationPanelView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    scheduleFocusChain();
}

// Finds the model that the host's attach function made for this field. Only direct children are
// searched, so the model of a prompt field nested deeper is not taken for this one. Null for no
// field, or for one that was not given a library.
PromptLibraryPopoverViewModel* GenerationPanelView::snippetLibraryOf(const QWidget* promptField) {
    if (!promptField) return nullptr;
    return promptField->findChild<PromptLibraryPopoverViewModel*>(QString::fromLatin1(snippetLibraryName),
                                                                   Qt::FindDirectChildrenOnly);
}

// Without a library the host is returned with both functions empty. Otherwise attach gives each
// field its own model and open leads back to this panel.
SnippetLibraryHost GenerationPanelView::snippetLibraryHost() {
    SnippetLibraryHost host;
    PromptLibraryService* library = env_.promptLibrary;
    if (!library) return host;
    const std::function<void()> recordUse = env_.recordPromptLibraryUse;
    // Captures the library and the recorder, not the panel, so the library must outlive the
    // fields. The field is the model's parent and deletes it.
    host.attach = [library, recordUse](QWidget* field) {
        auto* model = new PromptLibraryPopoverViewModel(*library, field);
        model->setObjectName(QString::fromLatin1(snippetLibraryName));
        // The field records a use each time it opens its library.
        if (auto* prompt = qobject_cast<PromptFieldView*>(field)) prompt->setLibraryOpenedRecorder(recordUse);
    };
    QPointer<GenerationPanelView> self(this);
    host.open = [self](const SnippetLibraryRequest& request) {
        if (self) self->openSnippetLibrary(request);
    };
    return host;
}

void GenerationPanelView::openSnippetLibrary(const SnippetLibraryRequest& request) {
    // Guarded because the field, and this model with it, can be deleted while the popover or the
    // edit dialog is still open, for instance when the template changes.
    QPointer<PromptLibraryPopoverViewModel> snippets = snippetLibraryOf(request.field);
    if (!snippets || !request.anchor) return;
    auto* popover = new Popover(request.anchor);
    // The popover deletes itself on closing, so the actions reach it through a guarded pointer and
    // a second close does nothing.
    popover->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<Popover> guard(popover);
    QPointer<GenerationPanelView> self(this);
    PromptLibraryPopoverView::Actions actions;
    actions.text = request.text;
    actions.insert = request.insert;
    actions.dismiss = [guard] {
        if (guard) guard->close();
    };
    // The request is a reference that need not last beyond this call, while the edit action runs
    // later, so the function that reads the prompt's text is copied.
    const std::function<QString()> text = request.text;
    actions.edit = [self, guard, text, snippets](const PromptEditorRequest& editorRequest) {
        if (guard) guard->close();
        if (!self || !snippets) return;
        // An edit request without a snippet is treated as a new one, so the snippet is not read
        // when there is none.
        const bool editing = editorRequest.kind == PromptEditorRequest::Kind::edit && editorRequest.snippet;
        const QString title = editing ? QString::fromStdString(editorRequest.snippet->title()) : QString();
        // Three cases: editing starts from the snippet's own text, saving the current prompt
        // starts from what the field holds now, and a new snippet starts blank. Only editing fills
        // in the title.
        const QString body = editing ? QString::fromStdString(editorRequest.snippet->body())
                             : editorRequest.kind == PromptEditorRequest::Kind::saveCurrent && text ? text()
                                                                                                     : QString();
        // Belongs to the window rather than to the popover, which has been told to close by now
        // and would take the dialog with it.
        auto* dialog = new QDialog(self->window());
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setWindowModality(Qt::WindowModal);
        auto* box = new QVBoxLayout(dialog);
        box->setContentsMargins(0, 0, 0, 0);
        QPointer<QDialog> dialogGuard(dialog);
        auto snippet = editorRequest.snippet;
        box->addWidget(new PromptSnippetEditView(
            editing, title, body,
            [snippets, dialogGuard, editing, snippet](const QString& t, const QString& b) {
                // If the prompt field has gone in the meantime, nothing is saved and the dialog
                // just closes.
                if (snippets) {
                    auto& service = snippets->service();
                    // An edit changes the snippet it was opened with. A new snippet goes into the
                    // category that the model has selected at the time of saving, not at the time
                    // the dialog was opened.
                    if (editing) service.updateSnippet(snippet, t.toStdString(), b.toStdString());
                    else service.createSnippet(t.toStdString(), b.toStdString(), snippets->category());
                    // The model lives with the field and is used again the next time the library
                    // opens, so it is reloaded to include what was just saved.
                    snippets->reload();
                }
                if (dialogGuard) dialogGuard->close();
            },
            [dialogGuard] {
                if (dialogGuard) dialogGuard->close();
            }));
        dialog->open();
    };
    popover->setContent(new PromptLibraryPopoverView(*snippets, request.category, std::move(actions), env_.undoStack));
    popover->present();
}

// ---- the lifecycle ----

GenerationPanelLifecycle::GenerationPanelLifecycle(GenerationPanelViewModel& viewModel, QUuid projectID,
                                                   QSettings* appDefaults, QObject* parent)
    : QObject(parent), viewModel_(&viewModel), projectID_(projectID), appDefaults_(appDefaults) {
    // Connecting waits for connectDelayMs after connectIfNeeded. Starting a running timer begins
    // the wait anew, so several calls close together end in one attempt.
    connectTimer_ = new QTimer(this);
    connectTimer_->setSingleShot(true);
    connectTimer_->setInterval(connectDelayMs);
    connect(connectTimer_, &QTimer::timeout, this, [this] {
        // Checked when the time is up, not when the timer was started: a reconnect that has begun
        // meanwhile is left to finish by itself.
        if (!viewModel_ || viewModel_->comfyUI().isReconnecting()) return;
        viewModel_->comfyUI().connect();
    });
    // Called directly on every change, unlike the view's refresh. The method therefore compares
    // with the last values it saw and acts only on differences.
    connect(&viewModel, &GenerationPanelViewModel::changed, this, &GenerationPanelLifecycle::refresh);
}

bool GenerationPanelLifecycle::comfyUIEnabled() const { return settingOn(appDefaults_, comfyUIEnabledKey); }

bool GenerationPanelLifecycle::hasPendingConnect() const { return connectTimer_->isActive(); }

// Only the step from off to on activates; setting the same value again does nothing. While
// disabled, refresh returns at once, so changes in that time are not acted on until activate reads
// the state afresh.
void GenerationPanelLifecycle::setEnabled(bool enabled) {
    const bool was = enabled_;
    enabled_ = enabled;
    if (enabled && !was) activate();
}

void GenerationPanelLifecycle::activate() {
    if (!viewModel_) return;
    viewModel_->startObserving();
    const auto available = viewModel_->availableBackends(comfyUIEnabled());
    // Recorded before setProject, so that if this call reports a change and refresh runs inside
    // it, the list already matches and the project is not set a second time.
    lastAvailable_ = codesOf(available);
    viewModel_->setProject(projectID_, available);
    viewModel_->loadTemplatesIfNeeded();
    // This and the backend are read after the project and the templates are set, so that later
    // refreshes compare with the state those calls left behind.
    lastNeedsSetup_ = viewModel_->needsLocalSetup(comfyUIEnabled());
    lastBackend_ = static_cast<int>(viewModel_->backend());
    connectIfNeeded();
}

void GenerationPanelLifecycle::refresh() {
    if (!viewModel_ || !enabled_) return;
    const auto available = viewModel_->availableBackends(comfyUIEnabled());
    // Passes the project on again only if the list of backends differs, for example when ComfyUI
    // was switched on and the list went from one entry to two.
    if (codesOf(available) != lastAvailable_) {
        lastAvailable_ = codesOf(available);
        viewModel_->setProject(projectID_, available);
    }
    const bool needsSetup = viewModel_->needsLocalSetup(comfyUIEnabled());
    // Acts only on the step from needing setup to no longer needing it. True then false updates
    // the backend; false then false does not, and neither does a first reading with no earlier
    // value.
    if (lastNeedsSetup_ && *lastNeedsSetup_ && !needsSetup) {
        // Local generation counts as ready only if it is available on this computer and a model is
        // ready too, since setup can also end with neither, by way of ComfyUI.
        const bool localReady = viewModel_->local().availability() == LocalGenerationAvailability::available &&
                                viewModel_->local().hasReadyModel();
        viewModel_->updateBackend(localReady, comfyUIEnabled());
    }
    lastNeedsSetup_ = needsSetup;
    // Read after updateBackend, so that a backend changed by that call is noticed in this same
    // pass and a connection is started if needed.
    const int backend = static_cast<int>(viewModel_->backend());
    if (!lastBackend_ || *lastBackend_ != backend) {
        lastBackend_ = backend;
        connectIfNeeded();
    }
}

// Starts the delayed connection only when setup is done, ComfyUI is the chosen backend, it is not
// yet connected and a host is known. If one of these fails, nothing is scheduled, and the next
// check comes with a change of backend or a new activation.
void GenerationPanelLifecycle::connectIfNeeded() {
    if (!viewModel_) return;
    if (viewModel_->needsLocalSetup(comfyUIEnabled())) return;
    if (viewModel_->backend() != GenerationBackendID::comfyUI) return;
    if (viewModel_->comfyUI().isConnected()) return;
    if (!viewModel_->comfyUI().hasHost()) return;
    connectTimer_->start();
}

}  // namespace vardel

#include "moc_generation_panel_view.cpp"
