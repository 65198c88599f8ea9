/*
 * Builds a group box once, in the constructor, and from then on only rewrites its texts,
 * visibility and enabled states. The model's signals lead to refresh(), which computes a
 * LocalGenerationSettingsState and, while the rows show, ends in refreshUpscaler(). The buttons
 * run the other way: they get a folder from the chooser and hand it to the model. The upscaler
 * stands apart from the model; its size, removal and installation come through optional callbacks
 * given to setUpscalerStorage(), and its row stays hidden until then. One install button serves
 * both, and the chosen folder's contents decide which of them gets it.
 */
#include "Vardel/localform/views/local_generation_settings_view.h"

#include "Vardel/components/hint_icon.h"
#include "Vardel/components/text_styles.h"
#include "Vardel/localform/local_generation_panel_model.h"
#include "Vardel/localform/views/local_models_view.h"
#include "Vardel/localform/views/tinted_labels.h"
#include "Vardel/support/byte_count_text.h"

#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

namespace vardel {

namespace {

// fromStdString() reads its input as UTF-8, so the texts passed in must be UTF-8.
QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// With a null model the widgets are still built, but nothing is connected to it and refresh()
// returns at once. chooser_ starts as the real folder dialog; the export and install steps call it
// without knowing what stands behind it.
LocalGenerationSettingsView::LocalGenerationSettingsView(LocalGenerationPanelModel* model, QWidget* parent)
    : QGroupBox(parent), model_(model), chooser_(&LocalGenerationSettingsView::chooseFolder) {
    setObjectName("localGenerationSection");
    auto* column = new QVBoxLayout(this);
    column->setSpacing(10);

    auto* header = new QWidget(this);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(4);
    auto* title = new QLabel(QStringLiteral("<b>Local Generation</b>"), header);
    // Both icons exist from the start, and refresh() shows exactly one of them, so a change of
    // kind needs no rebuilding.
    infoHint_ = new HintIcon(QString(), HintIcon::Kind::info, header);
    infoHint_->setObjectName("localGenerationHint");
    warningHint_ = new HintIcon(QString(), HintIcon::Kind::warning, header);
    warningHint_->setObjectName("localGenerationWarning");
    headerRow->addWidget(title);
    headerRow->addWidget(infoHint_);
    headerRow->addWidget(warningHint_);
    headerRow->addStretch(1);
    column->addWidget(header);

    rows_ = new QWidget(this);
    rows_->setObjectName("localGenerationRows");
    auto* form = new QFormLayout(rows_);
    form->setContentsMargins(0, 0, 0, 0);
    form->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
    storage_ = new QLabel(rows_);
    storage_->setObjectName("downloadedModels");
    form->addRow(QStringLiteral("Downloaded models"), storage_);
    // Kept because the upscaler's row is shown and hidden through the layout. refreshUpscaler()
    // does nothing while this is unset.
    form_ = form;

    // The upscaler's row shows once the program hands its storage over.
    upscalerRow_ = new QWidget(rows_);
    upscalerRow_->setObjectName("upscalerStorageRow");
    auto* upscalerLine = new QHBoxLayout(upscalerRow_);
    upscalerLine->setContentsMargins(0, 0, 0, 0);
    upscalerLine->setSpacing(8);
    upscalerSize_ = new QLabel(upscalerRow_);
    upscalerSize_->setObjectName("upscalerStorage");
    removeUpscaler_ = new QPushButton(QStringLiteral("Remove\u2026"), upscalerRow_);
    removeUpscaler_->setObjectName("removeUpscaler");
    upscalerLine->addWidget(upscalerSize_);
    upscalerLine->addWidget(removeUpscaler_);
    upscalerLine->addStretch(1);
    form->addRow(QStringLiteral("Upscaler"), upscalerRow_);
    // Hiding the row through the layout hides its "Upscaler" label together with the field. The
    // row must already have been added for this to find it.
    form->setRowVisible(upscalerRow_, false);
    // Below the rows rather than in the form: the form gives a wrapped line that comes and goes no
    // height of its own.
    upscalerNote_ = new QWidget(this);
    auto* noteLine = new QHBoxLayout(upscalerNote_);
    noteLine->setContentsMargins(0, 0, 0, 0);
    upscalerError_ = new QLabel(upscalerNote_);
    upscalerError_->setObjectName("upscalerError");
    upscalerError_->setFont(textFont(TextStyle::caption));
    upscalerError_->setWordWrap(true);
    noteLine->addWidget(upscalerError_, 1);
    upscalerNote_->setVisible(false);
    connect(removeUpscaler_, &QPushButton::clicked, this, &LocalGenerationSettingsView::confirmUpscalerRemoval);

    auto* buttons = new QWidget(rows_);
    auto* buttonRow = new QHBoxLayout(buttons);
    buttonRow->setContentsMargins(0, 0, 0, 0);
    manage_ = new QPushButton(QStringLiteral("Manage Models\u2026"), buttons);
    manage_->setObjectName("manageModels");
    export_ = new QPushButton(QStringLiteral("Export Model"), buttons);
    export_->setObjectName("exportModel");
    exportMenu_ = new QMenu(export_);
    exportMenu_->setObjectName("exportModelMenu");
    // With a menu set, pressing the button opens the menu, so the button needs no clicked handler.
    // refresh() fills in the entries.
    export_->setMenu(exportMenu_);
    install_ = new QPushButton(QStringLiteral("Install from Files\u2026"), buttons);
    install_->setObjectName("installFromFiles");
    buttonRow->addWidget(manage_);
    buttonRow->addWidget(export_);
    buttonRow->addWidget(install_);
    buttonRow->addStretch(1);
    form->addRow(buttons);

    status_ = new QWidget(rows_);
    status_->setObjectName("localGenerationStatus");
    auto* statusRow = new QHBoxLayout(status_);
    statusRow->setContentsMargins(0, 0, 0, 0);
    statusRow->setSpacing(4);
    installing_ = new QProgressBar(status_);
    installing_->setObjectName("installingIndicator");
    // A range of 0 to 0 makes the bar a busy indicator, which shows activity without a percentage.
    installing_->setRange(0, 0);
    installing_->setTextVisible(false);
    installing_->setFixedSize(40, 8);
    statusText_ = new QLabel(status_);
    statusText_->setObjectName("localGenerationStatusText");
    statusText_->setFont(textFont(TextStyle::caption));
    statusText_->setWordWrap(true);
    statusRow->addWidget(installing_, 0, Qt::AlignVCenter);
    statusRow->addWidget(statusText_, 1);
    form->addRow(status_);
    column->addWidget(rows_);
    column->addWidget(upscalerNote_);

    connect(manage_, &QPushButton::clicked, this, &LocalGenerationSettingsView::openModelsList);
    connect(install_, &QPushButton::clicked, this, &LocalGenerationSettingsView::installFromFiles);
    if (model_) {
        // Merges a burst of changes into one refresh on the next pass of the event loop: three
        // changed signals in a row start one timer, and the other two return at the flag. The flag
        // is cleared before refresh() runs, so a change arriving during the refresh queues another
        // instead of being lost.
        const auto soon = [this] {
            if (refreshQueued_) return;
            refreshQueued_ = true;
            QTimer::singleShot(0, this, [this] {
                refreshQueued_ = false;
                refresh();
            });
        };
        connect(model_, &LocalGenerationPanelModel::changed, this, soon);
        // Error and info changes refresh directly, without the queue.
        connect(model_, &LocalGenerationPanelModel::errorChanged, this, &LocalGenerationSettingsView::refresh);
        connect(model_, &LocalGenerationPanelModel::infoChanged, this, &LocalGenerationSettingsView::refresh);
    }
    refresh();
}

// Blocks until the dialog closes. Cancelling and an empty selection both give nullopt, which the
// callers take as "do nothing". exec() keeps processing events meanwhile, so callers have to check
// their own state again afterwards.
std::optional<std::filesystem::path> LocalGenerationSettingsView::chooseFolder(QWidget* parent,
                                                                               const FolderRequest& request) {
    QFileDialog dialog(parent, request.message);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    // A read-only panel offers no "New Folder".
    dialog.setOption(QFileDialog::ReadOnly, !request.canCreateFolders);
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Choose"));
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty() || chosen.front().isEmpty()) return std::nullopt;
    return std::filesystem::path(chosen.front().toStdString());
}

void LocalGenerationSettingsView::showEvent(QShowEvent* event) {
    QGroupBox::showEvent(event);
    // Observation starts when the view is first shown, not when it is built. The hasStarted()
    // check keeps later shows, or a model already started elsewhere, from starting it again.
    if (model_ && !model_->hasStarted()) {
        model_->startObserving();
        refresh();
    }
}

void LocalGenerationSettingsView::changeEvent(QEvent* event) {
    QGroupBox::changeEvent(event);
    // Tints are put on the labels when their text is set, so a change of look has to apply them
    // again.
    if (changesLook(event)) retintLabels(this);
}

// Recomputes the whole state from the model rather than patching it. When the rows are hidden it
// stops early, leaving the old row contents in place; they are rewritten by the next refresh that
// shows the rows.
void LocalGenerationSettingsView::refresh() {
    if (!model_) return;
    state_ = LocalGenerationSettingsState::of(*model_);
    const bool warning = state_.hintKind == LocalGenerationSettingsState::HintKind::warning;
    infoHint_->setVisible(!warning);
    warningHint_->setVisible(warning);
    (warning ? warningHint_ : infoHint_)->setHintText(q(state_.hintText));
    rows_->setVisible(state_.showsRows);
    if (!state_.showsRows) return;

    storage_->setText(q(state_.storageText));
    // The menu is rebuilt on each refresh. clear() deletes the entries the menu owns, and their
    // connections go with them, so nothing piles up.
    exportMenu_->clear();
    for (const LocalModelDescriptor& m : state_.exportableModels) {
        QAction* entry = exportMenu_->addAction(q(m.displayName));
        entry->setObjectName(q("export:" + m.id));
        // Captures the descriptor by value: the next refresh replaces state_, and a reference into
        // its list would dangle.
        connect(entry, &QAction::triggered, this, [this, m] { exportModel(m); });
    }
    export_->setEnabled(state_.canExport);
    export_->setToolTip(q(state_.exportToolTip));
    // Installing also waits for a running upscaler install. Without an isInstalling callback the
    // upscaler counts as idle, and the model's state alone decides.
    install_->setEnabled(state_.canInstall && !(upscaler_ && upscaler_->isInstalling && upscaler_->isInstalling()));
    install_->setToolTip(q(state_.installToolTip));

    using Status = LocalGenerationSettingsState::StatusKind;
    status_->setVisible(state_.status != Status::none);
    installing_->setVisible(state_.status == Status::installing);
    statusText_->setText(q(state_.statusText));
    setLabelTint(statusText_, state_.status == Status::error ? SymbolTint::red : SymbolTint::secondary);
    refreshUpscaler();
}

// The observer callback holds a QPointer, so a notification that arrives after the view is gone
// does nothing.
void LocalGenerationSettingsView::setUpscalerStorage(UpscalerStorage storage) {
    upscaler_ = std::move(storage);
    if (upscaler_->observe) {
        QPointer<LocalGenerationSettingsView> self(this);
        upscaler_->observe(this, [self] {
            if (self) self->refreshUpscaler();
        });
    }
    refreshUpscaler();
}

QString LocalGenerationSettingsView::upscalerRemovalMessage(std::int64_t bytes) {
    return "Frees " + q(fileSizeText(bytes)) + ". It is downloaded again the next time you upscale.";
}

// Missing callbacks have defaults: no storageBytes counts as 0 bytes, no removalRefusal as no
// objection. With 0 bytes the row reads "not downloaded" and the button is disabled; with a
// positive size and no refusal it is enabled.
void LocalGenerationSettingsView::refreshUpscaler() {
    if (!form_) return;
    form_->setRowVisible(upscalerRow_, upscaler_.has_value());
    if (!upscaler_) return;
    const std::int64_t bytes = upscaler_->storageBytes ? upscaler_->storageBytes() : 0;
    upscalerSize_->setText(upscaler_->displayName + QStringLiteral(" \u00b7 ") +
                           (bytes > 0 ? q(fileSizeText(bytes)) : QStringLiteral("not downloaded")));
    const auto refusal = upscaler_->removalRefusal ? upscaler_->removalRefusal() : std::nullopt;
    removeUpscaler_->setEnabled(bytes > 0 && !refusal);
    // A refusal's reason comes first, even at 0 bytes; after it the size chooses between the two
    // other texts.
    removeUpscaler_->setToolTip(refusal ? q(*refusal)
                                        : bytes > 0 ? "Remove " + upscaler_->displayName + " from this computer"
                                                    : QStringLiteral("Nothing to remove"));
}

// Does nothing while a confirmation is already up, so repeated clicks cannot stack boxes. The size
// in the message is read afresh here, not taken from the row.
void LocalGenerationSettingsView::confirmUpscalerRemoval() {
    if (!upscaler_ || upscalerConfirmation_) return;
    const std::int64_t bytes = upscaler_->storageBytes ? upscaler_->storageBytes() : 0;
    auto* box = new QMessageBox(this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName("removeUpscalerConfirmation");
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle("Remove " + upscaler_->displayName + "?");
    box->setText("Remove " + upscaler_->displayName + "?");
    box->setInformativeText(upscalerRemovalMessage(bytes));
    auto* remove = box->addButton(QStringLiteral("Remove"), QMessageBox::DestructiveRole);
    auto* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    // Cancel answers both Return and Escape, so removal takes a deliberate press of the other
    // button.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    QPointer<LocalGenerationSettingsView> self(this);
    // Runs after this function has returned, so the view, the storage and its remove callback are
    // all checked again. Any button other than Remove ends here.
    connect(box, &QMessageBox::buttonClicked, box, [self, remove](QAbstractButton* clicked) {
        if (!self || clicked != remove || !self->upscaler_ || !self->upscaler_->remove) return;
        const auto failure = self->upscaler_->remove();
        // remove() returns the failure's text, or nothing on success. Success passes nullopt,
        // which also hides a note left by an earlier attempt.
        self->showUpscalerNote(failure ? std::optional(q(*failure)) : std::nullopt, true);
        self->refreshUpscaler();
    });
    upscalerConfirmation_ = box;
    box->setWindowModality(Qt::WindowModal);
    // open() returns at once, unlike exec(); the answer arrives through buttonClicked.
    box->open();
}

// Keeps to one list: if it is already open, it is brought to the front instead of opening a
// second.
void LocalGenerationSettingsView::openModelsList() {
    if (!model_) return;
    if (modelsView_) {
        modelsView_->raise();
        modelsView_->activateWindow();
        return;
    }
    modelsView_ = new LocalModelsView(model_, window());
    modelsView_->open();
}

void LocalGenerationSettingsView::exportModel(const LocalModelDescriptor& model) {
    if (!model_ || !chooser_) return;
    // The true lets the user create a folder in the dialog, since an export needs a destination.
    // Installing passes false because it reads a folder that already exists.
    const auto folder = chooser_(window(), {q(exportFolderMessage(model)), true});
    // model_ is tested a second time because events ran while the chooser was open.
    if (!folder || folder->empty() || !model_) return;
    model_->exportModel(model.id, *folder);
}

// The upscaler gets the folder only if it has both callbacks and holdsFiles() accepts the folder.
// In every other case, including no upscaler at all, the folder goes to the model.
void LocalGenerationSettingsView::installFromFiles() {
    if (!model_ || !chooser_) return;
    const auto folder = chooser_(window(), {QString::fromUtf8(installFolderMessage), false});
    if (!folder || folder->empty() || !model_) return;
    // The upscaler's files are the upscaler's to install; any other folder is a model's.
    if (upscaler_ && upscaler_->holdsFiles && upscaler_->install && upscaler_->holdsFiles(*folder)) {
        installUpscaler(*folder);
        return;
    }
    model_->installModel(*folder);
}

void LocalGenerationSettingsView::installUpscaler(const std::filesystem::path& folder) {
    if (!upscaler_ || !upscaler_->install) return;
    showUpscalerNote("Installing " + upscaler_->displayName + QStringLiteral(" from files\u2026"), false);
    // Disabled right away, without waiting for a refresh; later refreshes keep it so for as long
    // as isInstalling() reports true.
    install_->setEnabled(false);
    QPointer<LocalGenerationSettingsView> self(this);
    // Passing this as the context runs the continuation in the view's thread, where touching
    // widgets is allowed. A value is the failure's text; nullopt means success.
    upscaler_->install(folder).then(this, [self](std::optional<std::string> failure) {
        if (!self || !self->upscaler_) return;
        if (failure) self->showUpscalerNote(q(*failure), true);
        else self->showUpscalerNote(self->upscaler_->displayName + QStringLiteral(" is installed."), false);
        // A full refresh, not just refreshUpscaler(), because the install button has to be worked
        // out again too.
        self->refresh();
    });
}

// The one label carries progress, success and failure; the flag only chooses its tint. nullopt
// hides the note and leaves the old text unseen until the next call sets a new one.
void LocalGenerationSettingsView::showUpscalerNote(const std::optional<QString>& text, bool failure) {
    upscalerNote_->setVisible(text.has_value());
    if (text) {
        upscalerError_->setText(*text);
        setLabelTint(upscalerError_, failure ? SymbolTint::red : SymbolTint::secondary);
    }
}

}  // namespace vardel

#include "moc_local_generation_settings_view.cpp"
