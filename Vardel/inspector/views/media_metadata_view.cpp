/*
 * Shows the metadata of the selected media in a side panel and lets it be edited, for one record
 * or for a whole selection. Signals from the view model and the window are gathered into one
 * posted refresh, which sets the header, messages and footers and then decides whether the rows
 * below must be built anew or only filled with current values. Edits travel the other way: a
 * field's change signal writes into the view model, whose own signal brings the next refresh. The
 * widgets hold no state of their own that matters, so the rows can be thrown away and remade at
 * any time. While the refresh itself writes into fields, a flag stops those writes from returning
 * as user edits.
 */
#include "Vardel/inspector/views/media_metadata_view.h"
#include "Vardel/support/date_text.h"

#include "Vardel/app/app_shortcuts.h"
#include "Vardel/components/appearance.h"
#include "Vardel/components/collapsible_section.h"
#include "Vardel/components/field_edit_badge.h"
#include "Vardel/components/panels.h"
#include "Vardel/components/row_button.h"
#include "Vardel/components/shared_colors.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/components/text_inputs.h"
#include "Vardel/fileops/media_service.h"
#include "Vardel/inspector/inspector_texts.h"
#include "Vardel/inspector/media_metadata_view_model.h"
#include "Vardel/inspector/metadata_undo.h"
#include "Vardel/inspector/views/mixed_blank_formatter.h"
#include "Vardel/inspector/views/tags_view.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/support/media_kind.h"
#include "Vardel/library/tag_service.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/app/service_container.h"
#include "Vardel/app/service_names.h"
#include "Vardel/app/shell_dialogs.h"
#include "Vardel/app/shell_notifications.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"

#include <QApplication>
#include <QClipboard>
#include <QBoxLayout>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QShowEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QShortcut>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace vardel {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// A record's 0 steps, CFG scale or denoise is no value: its field is empty (UnsetBlankFormatter).
std::shared_ptr<const ValueFormatter> integerFormatter() {
    // Built on first use and shared by every field after that, which works because the formatter
    // is const. The C locale keeps the number format the same whatever language the system runs
    // in.
    static const auto formatter =
        std::make_shared<const UnsetBlankFormatter>(std::make_shared<const IntegerFormatter>(QLocale::c()));
    return formatter;
}
std::shared_ptr<const ValueFormatter> decimalFormatter() {
    // Same sharing as for integers. With the C locale a value such as 7.5 is written with a point,
    // also where the system would use a comma.
    static const auto formatter =
        std::make_shared<const UnsetBlankFormatter>(std::make_shared<const DecimalFormatter>(2, QLocale::c()));
    return formatter;
}
std::shared_ptr<const ValueFormatter> mixedIntegerFormatter() {
    // Wraps the formatter for single records instead of replacing it, so the rule that 0 is shown
    // empty holds in a batch too. Only the batch layout asks for this one.
    static const auto formatter = std::make_shared<const MixedBlankFormatter>(integerFormatter());
    return formatter;
}
std::shared_ptr<const ValueFormatter> mixedDecimalFormatter() {
    static const auto formatter = std::make_shared<const MixedBlankFormatter>(decimalFormatter());
    return formatter;
}

// The date is turned into local time before it is formatted, so a date kept in UTC is shown as the
// user's clock had it.
QString dateText(const QDateTime& date) {
    return shortDateTimeText(date.toLocalTime());
}

// The colour is taken from the palette at the moment of the call and does not follow a later
// change of look; changeEvent sets it again for the buttons made here.
QToolButton* headerButton(const QString& title, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setText(title);
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    QPalette palette = button->palette();
    palette.setColor(QPalette::ButtonText, SharedColors::supportingCopy(palette));
    button->setPalette(palette);
    return button;
}

// Two widgets side by side, 16 points apart, top-aligned; either may be null.
QWidget* pair(QWidget* left, QWidget* right, QWidget* parent, int leftShare = 1, int rightShare = 1) {
    // A null side adds nothing to the layout, so the other widget gets the full width. With both
    // present the shares divide what the spacing leaves: a row 316 wide with shares 1 and 2 has
    // 300 to give, 100 to the left and 200 to the right, as long as the widgets' minimum widths
    // allow it.
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    if (left) layout->addWidget(left, leftShare, Qt::AlignTop);
    if (right) layout->addWidget(right, rightShare, Qt::AlignTop);
    return row;
}

}  // namespace

// Settings and notifications are kept as pointers although the container hands out references,
// because this view also runs without them: the code tests both, and the dialogs, for null before
// use. The container must keep the services alive for as long as the view.
MediaMetadataView::Services MediaMetadataView::Services::from(ServiceContainer& container, ShellDialogs* dialogs) {
    return Services{container.resolve<MediaService>(services::mediaService),
                    container.resolve<TagService>(services::tagService),
                    &container.resolve<AppSettings>(services::appDefaults),
                    &container.resolve<ShellNotifications>(services::shellNotifications), dialogs,
                    FeedClock::system()};
}

MediaMetadataView::MediaMetadataView(ProjectWindowState& window, ServiceContainer& container, ShellDialogs* dialogs,
                                     QUndoStack* undoStack, QWidget* parent)
    : MediaMetadataView(window, Services::from(container, dialogs), undoStack, parent) {}

// The constructor that does the work; the other one only gathers the services. The model is made
// from the member services_, as the parameter has been moved from by then, so services_ must stay
// declared before model_.
MediaMetadataView::MediaMetadataView(ProjectWindowState& window, Services services, QUndoStack* undoStack,
                                     QWidget* parent)
    : QWidget(parent),
      window_(window),
      services_(std::move(services)),
      undoStack_(undoStack),
      model_(MediaMetadataViewModel::make(services_.mediaService, services_.clock)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    header_ = new PanelHeader(QStringLiteral("Metadata"), 0, PanelBadgeTint::neutral, this);
    actions_ = new QToolButton(this);
    actions_->setAutoRaise(true);
    actions_->setIcon(SymbolIcons::icon("ellipsis.circle", SharedColors::supportingCopy(palette())));
    actions_->setToolTip(QStringLiteral("File Metadata"));
    actions_->setAccessibleName(QStringLiteral("File Metadata"));
    actions_->setPopupMode(QToolButton::InstantPopup);
    actions_->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));
    actionsMenu_ = new QMenu(actions_);
    actions_->setMenu(actionsMenu_);
    // This action has to be the first one in the menu: refresh reaches it by position 0 to enable
    // or disable it.
    QAction* revertAll = actionsMenu_->addAction(QStringLiteral("Revert to File Metadata"));
    connect(revertAll, &QAction::triggered, this, [this] { revertField(metadata_field::allFields()); });
    QAction* reread = actionsMenu_->addAction(QStringLiteral("Re-read Metadata from File"));
    connect(reread, &QAction::triggered, this, [this] { rereadFromFiles(); });
    saved_ = new QLabel(QStringLiteral("Saved"), this);
    {
        QPalette palette = saved_->palette();
        palette.setColor(QPalette::WindowText, SharedColors::supportingCopy(palette));
        saved_->setPalette(palette);
    }
    revert_ = headerButton(QStringLiteral("Revert"), this);
    revert_->setToolTip(QStringLiteral("Return the metadata and file name to what they were when you started editing"));
    connect(revert_, &QToolButton::clicked, this, [this] { model_->revertEdits(); });
    edit_ = headerButton(QStringLiteral("Edit"), this);
    // One button both starts and ends editing; refresh gives it the label that fits. The focus is
    // taken from the field first, so the field has handled losing it before the model changes
    // mode.
    connect(edit_, &QToolButton::clicked, this, [this] {
        endTextEditing();
        if (model_->isEditing()) model_->endEditing();
        else model_->beginEditing();
    });
    // Escape in an edit field ends editing, as Done does, and gives the focus back to the grid. A
    // field that takes Escape itself first (the tag field while it holds text, which clears it)
    // leaves the second Escape to this.
    endEditingKey_ = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // The key counts only while the focus is in this panel or one of its children. It starts
    // disabled and refresh turns it on for the time of editing, so that Escape stays free for
    // others otherwise.
    endEditingKey_->setContext(Qt::WidgetWithChildrenShortcut);
    endEditingKey_->setEnabled(false);
    connect(endEditingKey_, &QShortcut::activated, this, [this] {
        // The key is switched by a posted refresh and can lag behind the model for a moment, so
        // the mode is asked again here.
        if (!model_->isEditing()) return;
        endTextEditing();
        model_->endEditing();
        // The request is a counter, not a flag: adding one makes every request a new value, so a
        // second Escape is told apart from the first without anyone having to reset it.
        window_.setBrowserFocusRequest(window_.browserFocusRequest() + 1);
    });
    header_->addTrailing(actions_);
    header_->addTrailing(saved_);
    header_->addTrailing(revert_);
    header_->addTrailing(edit_);
    column->addWidget(header_);
    // A failed save, with its reason (a sentence): it wraps here, across the panel's width.
    saveFailure_ = new QLabel(this);
    saveFailure_->setObjectName(QStringLiteral("metadataSaveFailure"));
    // The reason of a failure may hold characters such as angle brackets. As plain text they are
    // shown as they are and not read as markup.
    saveFailure_->setTextFormat(Qt::PlainText);
    saveFailure_->setWordWrap(true);
    saveFailure_->setContentsMargins(16, 0, 16, 8);
    saveFailure_->hide();
    column->addWidget(saveFailure_);

    scroll_ = new PanelScrollContent(16, this);
    footer_ = new QWidget(this);
    auto* footerRow = new QHBoxLayout(footer_);
    footerRow->setContentsMargins(16, 8, 16, 8);
    footerRow->setSpacing(8);
    discard_ = new RowButton(QStringLiteral("Discard"), RowButton::Style::secondary, 32, footer_);
    apply_ = new RowButton(QStringLiteral("Apply"), RowButton::Style::prominent, 32, footer_);
    footerRow->addWidget(discard_, 1);
    footerRow->addWidget(apply_, 1);
    // Discarding loads the batch fields again from the records. The mode is checked at the click
    // because the selection may have shrunk to one record before the footer was hidden.
    connect(discard_, &QAbstractButton::clicked, this, [this] {
        endTextEditing();
        if (model_->isBatchMode()) model_->reloadBatchFields();
    });
    connect(apply_, &QAbstractButton::clicked, this, [this] {
        endTextEditing();
        model_->applyStagedBatchEdits();
    });
    generationFooter_ = new QWidget(this);
    // A QBoxLayout and not a QHBoxLayout, because arrangeGenerationActions turns its direction
    // when the two buttons do not fit side by side.
    generationRow_ = new QBoxLayout(QBoxLayout::LeftToRight, generationFooter_);
    generationRow_->setContentsMargins(16, 8, 16, 8);
    generationRow_->setSpacing(8);
    reuseSettings_ = new RowButton(QStringLiteral("Reuse Settings"), RowButton::Style::secondary, 32, generationFooter_);
    reuseSettings_->setSymbol("slider.horizontal.3");
    startingImage_ =
        new RowButton(QStringLiteral("Use as Starting Image"), RowButton::Style::secondary, 32, generationFooter_);
    startingImage_->setSymbol("photo.badge.plus");
    generationRow_->addWidget(reuseSettings_, 1);
    generationRow_->addWidget(startingImage_, 1);
    // The target is looked up at the click and not remembered from the last refresh, so a record
    // deleted or deselected in between gives null and nothing happens.
    connect(reuseSettings_, &QAbstractButton::clicked, this, [this] {
        if (auto media = generationTarget()) window_.useGenerationSettings(media);
    });
    connect(startingImage_, &QAbstractButton::clicked, this, [this] {
        if (auto media = generationTarget()) window_.startGeneration(media);
    });
    // Both footers sit in one holder, as the card takes a single footer widget. At most one of
    // them shows: the first needs batch mode, and generationTarget gives null in batch mode.
    auto* footers = new QWidget(this);
    auto* footerColumn = new QVBoxLayout(footers);
    footerColumn->setContentsMargins(0, 0, 0, 0);
    footerColumn->setSpacing(0);
    footerColumn->addWidget(footer_);
    footerColumn->addWidget(generationFooter_);
    column->addWidget(new PanelCard(scroll_, footers, this), 1);

    // Only a change of the model sets modelChanged_. A change of the window posts a refresh as
    // well, but does not by itself cause the read-only rows to be built again.
    connect(model_.get(), &MediaMetadataViewModel::changed, this, [this] {
        modelChanged_ = true;
        scheduleRefresh();
    });
    connect(&window_, &ProjectWindowState::changed, this, &MediaMetadataView::scheduleRefresh);
    if (services_.notifications)
        connect(services_.notifications, &ShellNotifications::flushPendingSaves, this,
                [this] { model_->handleFlushNotification(); });
    // The model gets its undo stack and its window before the first selection is loaded; showEvent
    // repeats the same steps in the same order. The refresh is called directly, so the panel has
    // its rows before it is first shown.
    model_->setUndoStack(undoStack_.data());
    model_->attach(window_);
    model_->loadInitialSelection();
    refresh();
}

MediaMetadataView::~MediaMetadataView() {
    // What was typed is written before the panel goes.
    if (model_) model_->handleFlushNotification();
}

// The one record that the generation buttons act on, or null when there is none: in batch mode,
// while generation is not visible in the window, with nothing selected, or when the record is
// deleted or no longer belongs to a context. The footer's visibility and both buttons rest on this
// answer.
std::shared_ptr<MediaEntity> MediaMetadataView::generationTarget() const {
    const MediaMetadataViewModel& m = *model_;
    if (m.isBatchMode() || !window_.isGenerationVisible()) return nullptr;
    std::shared_ptr<MediaEntity> media = m.selectedMedia();
    if (!media || media->isDeleted() || media->managedObjectContext() == nullptr) return nullptr;
    return media;
}

// Puts the two buttons side by side if they fit and one above the other if not. With margins of 16
// on each side a footer 320 wide has room for 288: buttons of 130 and 150 with the spacing of 8
// need exactly 288 and stay in one row, while one point more stacks them. The direction is set
// only when it differs, to spare a needless layout pass.
void MediaMetadataView::arrangeGenerationActions() {
    const QMargins margins = generationRow_->contentsMargins();
    const int room = generationFooter_->width() - margins.left() - margins.right();
    const int wanted = reuseSettings_->sizeHint().width() + generationRow_->spacing() + startingImage_->sizeHint().width();
    const auto direction = wanted <= room ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
    if (generationRow_->direction() != direction) generationRow_->setDirection(direction);
}

void MediaMetadataView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The footer has its new width once the layout ran.
    QPointer<MediaMetadataView> self(this);
    QTimer::singleShot(0, this, [self] {
        // A hidden footer is left alone; refresh arranges the buttons when it shows the footer
        // again.
        if (self && self->generationFooter_->isVisible()) self->arrangeGenerationActions();
    });
}

// The selection may have moved on while the panel was hidden, so the model is attached and loaded
// again and the rows are brought up to date at once, not with the next posted refresh.
void MediaMetadataView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    model_->setUndoStack(undoStack_.data());
    model_->attach(window_);
    model_->loadInitialSelection();
    refresh();
}

void MediaMetadataView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A spontaneous hide comes from the window system, for example when the window is minimised,
    // and leaves the edit as it is. Only when the application itself hides the panel is pending
    // input written.
    if (!event->spontaneous()) model_->handleFlushNotification();
}

void MediaMetadataView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::PaletteChange) return;
    // The rows take their colours when they are made: a new look makes them again (the values live
    // in the model, so nothing typed is lost).
    for (QWidget* w : {static_cast<QWidget*>(saved_), static_cast<QWidget*>(revert_), static_cast<QWidget*>(edit_)}) {
        // Both roles are set because the loop covers two kinds of widget: the label draws with
        // WindowText, the tool buttons with ButtonText.
        QPalette p = w->palette();
        p.setColor(QPalette::WindowText, SharedColors::supportingCopy(palette()));
        p.setColor(QPalette::ButtonText, SharedColors::supportingCopy(palette()));
        w->setPalette(p);
    }
    actions_->setIcon(SymbolIcons::icon("ellipsis.circle", SharedColors::supportingCopy(palette())));
    // The value none is never chosen by refresh, so the next one finds a different layout and
    // rebuilds, even though mode and record are the same.
    layout_ = Layout::none;
    scheduleRefresh();
}

QAbstractButton* MediaMetadataView::editButton() const { return edit_; }
QAbstractButton* MediaMetadataView::revertButton() const { return revert_; }

QWidget* MediaMetadataView::field(MetadataField field) const {
    // Gives null for a field that has no row in the present layout, such as an empty value in the
    // read-only view. The pointer is good only until the next rebuild.
    const auto found = fields_.find(field);
    return found == fields_.end() ? nullptr : found->second;
}

CollapsibleSection* MediaMetadataView::section(const QString& title) const {
    // Sections are found by the title they show, so two sections of one layout must not share a
    // title.
    const auto found = sections_.find(title);
    return found == sections_.end() ? nullptr : found->second;
}

// Gathers any number of changes within one turn of the event loop into a single refresh. The flag
// is cleared before refresh runs, so a change signalled during the refresh posts another one and
// is not lost. The timer is bound to this view and does not fire once the view is gone.
void MediaMetadataView::scheduleRefresh() {
    if (refreshPosted_) return;
    refreshPosted_ = true;
    QTimer::singleShot(0, this, [this] {
        refreshPosted_ = false;
        refresh();
    });
}

void MediaMetadataView::endTextEditing() {
    // Only a focus inside this panel is cleared; a field elsewhere in the window keeps its cursor.
    if (QWidget* focus = QApplication::focusWidget(); focus && isAncestorOf(focus)) focus->clearFocus();
}

// Brings the whole panel in line with the model and the window. It can be called at any time and
// as often as wanted, since it reads the present state and does not depend on what changed.
void MediaMetadataView::refresh() {
    const MediaMetadataViewModel& m = *model_;
    const bool batch = m.isBatchMode();
    const bool busy = m.isBatchBusy();
    header_->titleLabel()->setText(batch ? QStringLiteral("Editing %1 items").arg(m.selectedMediaIDs().size())
                                         : QStringLiteral("Metadata"));
    // An empty reason means that the last save did not fail. Both branches set text, tooltip and
    // colour in full, because the label keeps whatever the previous refresh gave it.
    const bool failed = !m.saveFailure().isEmpty();
    if (failed) {
        const QString kept = QStringLiteral("The edit is kept here and saved with the next change.");
        saved_->setText(QStringLiteral("Not Saved"));
        saved_->setToolTip(QStringLiteral("%1 %2").arg(m.saveFailure(), kept));
        QPalette palette = saved_->palette();
        palette.setColor(QPalette::WindowText, systemColors(palette).red);
        saved_->setPalette(palette);
        saveFailure_->setText(QStringLiteral("Not Saved: %1 %2").arg(m.saveFailure(), kept));
        saveFailure_->setPalette(palette);
    } else {
        saved_->setText(QStringLiteral("Saved"));
        saved_->setToolTip(QString());
        QPalette palette = saved_->palette();
        palette.setColor(QPalette::WindowText, SharedColors::supportingCopy(palette));
        saved_->setPalette(palette);
    }
    // A failure is told by the line under the header: beside the title, Revert and Done there is
    // no room for a second state at the panel's first width.
    saved_->setVisible(!batch && m.showsSavedIndicator() && !failed);
    saveFailure_->setVisible(!batch && failed);
    revert_->setVisible(!batch && m.isEditing());
    revert_->setEnabled(m.canRevert());
    edit_->setVisible(!batch);
    edit_->setText(m.isEditing() ? QStringLiteral("Done") : QStringLiteral("Edit"));
    endEditingKey_->setEnabled(m.isEditing());
    edit_->setEnabled(m.selectedMedia() != nullptr);
    // In batch mode the menu works without asking for a single selected record, but it is closed
    // while a batch is being written, since its actions change the same records.
    actions_->setEnabled(!busy && (batch || m.selectedMedia()));
    actionsMenu_->actions().at(0)->setEnabled(!m.userEditedFields().empty());

    footer_->setVisible(batch);
    footer_->setEnabled(!busy);
    const std::shared_ptr<MediaEntity> target = generationTarget();
    generationFooter_->setVisible(target != nullptr);
    if (target) {
        // The two buttons are judged separately: a record may have settings to reuse and still not
        // serve as a starting image, or the other way round. The tooltip tells which case holds.
        const bool reusable = window_.generationSettings(*target).has_value();
        reuseSettings_->setEnabled(reusable);
        reuseSettings_->setToolTip(reusable
                                       ? QStringLiteral("Fill the generation form with this image's settings. Nothing is generated yet.")
                                       : QStringLiteral("This image has no generation metadata to load."));
        const bool startable = window_.isInActiveProject(*target);
        startingImage_->setEnabled(startable);
        startingImage_->setToolTip(startable
                                       ? QStringLiteral("Start the next generation from this image's pixels. Nothing is generated yet.")
                                       : QStringLiteral("Only a still image can be a starting image."));
        // Called after the footer was made visible, because only then do the buttons count for the
        // width.
        arrangeGenerationActions();
    }
    const auto count = static_cast<qsizetype>(m.selectedMediaIDs().size());
    discard_->setToolTip(QStringLiteral("Discard the changes to the %1 items").arg(count));
    apply_->setToolTip(QStringLiteral("Apply the changes to all %1 items").arg(count));
    apply_->setEnabled(m.hasStagedBatchEdits());
    discard_->setEnabled(m.hasStagedBatchEdits());

    Layout layout = Layout::display;
    if (batch) layout = Layout::batch;
    else if (m.isEditing()) layout = Layout::edit;
    // Kept as a bare address and only ever compared, never followed, so it does no harm if the
    // record has gone since.
    const void* record = m.selectedMedia().get();
    // Widgets are remade when the mode changes or, outside a batch, when another record is
    // selected. Going from record A to record B rebuilds; going from 3 selected items to 5 keeps
    // the batch widgets and only writes new values into them. A model change while editing does
    // not rebuild either, so the field being typed in keeps its focus and cursor.
    if (layout != layout_ || (layout != Layout::batch && record != layoutRecord_)) {
        rebuild(layout);
        layoutRecord_ = record;
    } else if (layout == Layout::display && modelChanged_) {
        // Read-only rows show the record as it is now: built again (nothing is typed there).
        rebuild(layout);
    }
    // Cleared only after the rebuild was decided, as the test above needs it. updateEditValues
    // runs after any rebuild, so that new fields also get their file name message.
    modelChanged_ = false;
    updateEditValues();
    // During a batch write the edit rows are locked. The read-only rows stay enabled, as nothing
    // can be changed there.
    scroll_->setEnabled(!(layout != Layout::display && busy));
}

void MediaMetadataView::rebuild(Layout layout) {
    layout_ = layout;
    // The maps and pointers are emptied first because the widgets they name are about to go;
    // updateEditValues and the field lookup would otherwise reach deleted objects.
    fields_.clear();
    sections_.clear();
    fileNameField_ = nullptr;
    tags_ = nullptr;
    QVBoxLayout* column = scroll_->column();
    while (QLayoutItem* item = column->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // Hidden at once so that old and new rows are not seen together, but deleted only from
            // the event loop, in case one of these widgets is still in the middle of handling a
            // signal or event.
            w->hide();
            w->deleteLater();
        }
        // takeAt hands over the ownership of the layout item, which is separate from its widget.
        // The stretch at the end has an item but no widget, so the delete stands outside the test.
        delete item;
    }
    if (layout == Layout::display) buildDisplaySections();
    else buildEditSections(layout == Layout::batch);
    // The stretch takes the spare height, which keeps short content at the top of the panel.
    column->addStretch(1);
}

// Adds one collapsible section that opens as the user last left it, or as fallback says if nothing
// is stored. The read-only and the edit sections use the same keys, so a section closed in one
// mode is closed in the other too.
CollapsibleSection* MediaMetadataView::addSection(const QString& title, const char* key, bool fallback,
                                                   QWidget* content) {
    const QString settingsKey = QString::fromLatin1(key);
    bool expanded = fallback;
    // Without a settings service the state is kept in a map of this view, so it outlives rebuilds
    // but not the view.
    if (services_.settings) expanded = services_.settings->boolValue(settingsKey, fallback);
    else if (auto found = localExpanded_.find(key); found != localExpanded_.end()) expanded = found->second;
    auto* section = new CollapsibleSection(title, expanded, content, scroll_->widget());
    // The new state is stored as well as shown: the section is remade at each rebuild and knows
    // only what it is given at that point.
    connect(section, &CollapsibleSection::expandedChanged, this, [this, section, settingsKey](bool open) {
        section->setExpanded(open);
        if (services_.settings) services_.settings->setBool(settingsKey, open);
        else localExpanded_[settingsKey.toStdString()] = open;
    });
    scroll_->addRow(section);
    sections_[title] = section;
    return section;
}

// Gives the mark of a field that the user has changed from what its file holds, or nothing for an
// unchanged one. For a single record the mark carries the file's value, as an empty string if the
// file has none; in a batch it is left unset, as there is no one value for all items.
std::optional<FieldEditMark> MediaMetadataView::editMark(MetadataField field) {
    const MediaMetadataViewModel& m = *model_;
    if (!m.userEditedFields().count(field)) return std::nullopt;
    FieldEditMark mark;
    if (!m.isBatchMode()) {
        const auto found = m.fileValues().find(field);
        mark.fileValue = found == m.fileValues().end() ? QString() : qs(found->second);
    }
    // The mark's revert goes through the same path as the menu action, only with a set of one
    // field.
    mark.revert = [this, field] { revertField({field}); };
    return mark;
}

void MediaMetadataView::revertField(const MetadataFieldSet& fields) {
    // Without a window state the model has no selection to act on. The window is asked to confirm,
    // and this view does not change the values itself.
    if (!model_->windowState()) return;
    window_.confirmRevertToFileMetadata(model_->targetMedia(), fields);
}

void MediaMetadataView::rereadFromFiles() {
    if (!model_->windowState()) return;
    auto media = model_->targetMedia();
    if (media.empty()) return;
    // The records are captured by value. The question may stay open while the selection changes,
    // and the answer must apply to the items it named.
    const auto reread = [this, media] {
        if (model_->windowState()) metadata_undo::rereadWithUndo(window_, undoStack_.data(), media);
    };
    // With no dialogs to ask with, the reading starts directly.
    if (!services_.dialogs) {
        reread();
        return;
    }
    // The values read from the files replace every edit of these records: ask first.
    ConfirmationText text;
    text.title = media.size() == 1 ? QStringLiteral("Re-read the metadata of this item from its file?")
                                   : QStringLiteral("Re-read the metadata of %1 items from their files?").arg(media.size());
    text.message = QStringLiteral("Edited prompts, models and settings are replaced by what the files hold.");
    text.confirmButton = QStringLiteral("Re-read");
    text.destructive = true;
    QPointer<MediaMetadataView> guard(this);
    services_.dialogs->confirm(text, [guard, reread](bool confirmed) {
        // The guard comes first because the answer can arrive after the view was destroyed, and
        // reread uses the view.
        if (guard && confirmed) reread();
    });
}

void MediaMetadataView::copyText(const std::string& text, bool countsPrompt) {
    // Both the function that supplies the telemetry and the object it returns may be null, so each
    // is tested. Only the positive prompt is counted; the negative one is copied with countsPrompt
    // false.
    if (countsPrompt && window_.services().telemetry)
        if (auto* telemetry = window_.services().telemetry()) telemetry->recordFeatureUse(TelemetryFeature::copyPrompt);
    QApplication::clipboard()->setText(qs(text));
}

// Builds the fields for both edit modes, so a record and a batch look alike. In a batch the copy
// actions and the file name are left out, and number fields get formatters that can show a mixed
// value.
void MediaMetadataView::buildEditSections(bool batch) {
    MediaMetadataViewModel& m = *model_;
    QWidget* host = scroll_->widget();
    // Shown for a field whose value differs between the selected items and has not been given a
    // new one yet. Once the user stages a value, the hint goes with the next refresh.
    const auto placeholder = [&m, batch](MetadataField f) -> std::optional<QString> {
        if (batch && m.isMixedAndUnstaged(f)) return QStringLiteral("Mixed");
        return std::nullopt;
    };
    // The common way of a text edit into the model: first the value, then the notice that a field
    // changed. The order matters, as the notice is about the value just set. Writes by
    // updateEditValues are stopped by the flag.
    const auto textChanged = [this](MetadataField f, const QString& text) {
        if (updating_) return;
        model_->setText(f, text.toStdString());
        model_->fieldDidChange();
    };

    // Prompt
    auto* prompts = new QWidget(host);
    auto* promptColumn = new QVBoxLayout(prompts);
    promptColumn->setContentsMargins(0, 0, 0, 0);
    promptColumn->setSpacing(12);
    for (auto [f, title] : {std::pair{MetadataField::prompt, "Prompt"}, std::pair{MetadataField::negativePrompt, "Negative Prompt"}}) {
        auto* editor = new TextEditor(QString::fromLatin1(title), qs(*m.currentFieldValues().text(f)), prompts);
        editor->setPlaceholder(placeholder(f));
        editor->setEditMark(editMark(f));
        if (!batch) {
            const bool isPrompt = f == MetadataField::prompt;
            editor->setCopyAction(
                [this, f, isPrompt] {
                    // Reads the model when the copy is made. The text captured at build time would
                    // be out of date after the first key press.
                    copyText(*model_->currentFieldValues().text(f), isPrompt);
                    return true;
                },
                isPrompt ? std::optional<AppShortcut>(AppShortcuts::copyPrompt) : std::nullopt);
        }
        connect(editor, &TextEditor::changed, this, [textChanged, editor, f] { textChanged(f, editor->text()); });
        promptColumn->addWidget(editor);
        fields_[f] = editor;
    }
    addSection(QStringLiteral("Prompt"), "metadata.section.prompt.expanded", true, prompts);

    // Generation
    auto* generation = new QWidget(host);
    auto* genColumn = new QVBoxLayout(generation);
    genColumn->setContentsMargins(0, 0, 0, 0);
    genColumn->setSpacing(12);
    const auto textField = [&](MetadataField f, const char* title) {
        auto* field = new TextField(QString::fromLatin1(title), qs(*m.currentFieldValues().text(f)), generation);
        field->setPlaceholder(placeholder(f));
        field->setEditMark(editMark(f));
        connect(field, &TextField::changed, this, [textChanged, field, f] { textChanged(f, field->text()); });
        fields_[f] = field;
        return field;
    };
    // The common maker of number fields. Its change handler tells the fields apart by name and
    // treats whatever is neither steps nor guidance scale as denoise, so a further number field
    // needs a branch of its own here and in updateEditValues.
    const auto numberField = [&](MetadataField f, const char* title, QVariant value,
                                 std::shared_ptr<const ValueFormatter> formatter) {
        auto* field = new FormattedTextField(QString::fromLatin1(title), value, std::move(formatter), generation);
        field->setPlaceholder(placeholder(f));
        field->setEditMark(editMark(f));
        connect(field, &FormattedTextField::changed, this, [this, field, f, batch] {
            if (updating_) return;
            if (f == MetadataField::steps) {
                // Steps are held twice in the model, once for the single record and once for the
                // batch, and each has its own setter. Guidance scale and denoise use one setter
                // for both modes.
                if (batch) model_->setStepsBatch(field->value().toInt());
                else model_->setSteps(field->value().toInt());
            } else if (f == MetadataField::guidanceScale) {
                model_->setGuidanceScale(field->value().toDouble());
            } else {
                model_->setDenoise(field->value().toDouble());
            }
            model_->fieldDidChange();
        });
        fields_[f] = field;
        return field;
    };
    const EditFieldValues& v = m.currentFieldValues();
    genColumn->addWidget(textField(MetadataField::model, "Model"));
    genColumn->addWidget(pair(textField(MetadataField::sampler, "Sampler"),
                              textField(MetadataField::scheduler, "Scheduler"), generation));
    genColumn->addWidget(
        pair(numberField(MetadataField::steps, "Steps", QVariant::fromValue<qlonglong>(batch ? v.stepsBatch : v.steps),
                         batch ? mixedIntegerFormatter() : integerFormatter()),
             numberField(MetadataField::guidanceScale, "CFG Scale", v.guidanceScale,
                         batch ? mixedDecimalFormatter() : decimalFormatter()),
             generation));
    // A seed runs to 15 digits or more; a denoise to four: the seed takes two thirds of the row.
    genColumn->addWidget(pair(numberField(MetadataField::denoise, "Denoise", v.denoise,
                                          batch ? mixedDecimalFormatter() : decimalFormatter()),
                              textField(MetadataField::seed, "Seed"), generation, 1, 2));
    addSection(QStringLiteral("Generation"), "metadata.section.generation.expanded", true, generation);

    // The flag before the parent is true in the edit layouts and false in the read-only one. The
    // view has its own path to the services and the undo stack, so tags take no part in
    // updateEditValues.
    tags_ = new TagsView(window_, services_.mediaService, services_.tagService, undoStack_.data(), true, host);
    addSection(QStringLiteral("Tags"), "metadata.section.tags.expanded", true, tags_);

    // A name belongs to one file, so a batch has no such field and fileNameField_ stays null
    // there; other code must test it before use.
    if (!batch) {
        fileNameField_ = new TextField(QStringLiteral("File Name"), qs(m.editedFileName()), host);
        connect(fileNameField_, &TextField::changed, this, [this] {
            if (updating_) return;
            model_->setEditedFileName(fileNameField_->text().toStdString());
        });
        // Return in the name field ends editing as the Done button does. The mode is checked so
        // that a key press after editing has ended does nothing.
        connect(fileNameField_->lineEdit(), &QLineEdit::returnPressed, this, [this] {
            if (model_->isEditing()) model_->endEditing();
        });
        addSection(QStringLiteral("File"), "metadata.section.file.expanded", false, fileNameField_);
    }
}

// Writes the model's values into the edit widgets that show something else; a field the user is
// typing in keeps its text unless the model changed it.
void MediaMetadataView::updateEditValues() {
    // The read-only rows are also in fields_, but they are renewed by rebuild and have nothing to
    // update here.
    if (layout_ == Layout::display) return;
    const MediaMetadataViewModel& m = *model_;
    const EditFieldValues& v = m.currentFieldValues();
    const bool batch = layout_ == Layout::batch;
    // Setting a value below can make a field emit its change signal, and the handlers would pass
    // it to the model as typed input, which would signal a change and bring the next refresh. The
    // flag must be cleared again before leaving, or real typing would be ignored.
    updating_ = true;
    for (auto [f, widget] : fields_) {
        std::optional<QString> placeholder;
        if (batch && m.isMixedAndUnstaged(f)) placeholder = QStringLiteral("Mixed");
        // A text field is told from a number by whether the values have a text for it: null sends
        // the field to the number branch. For example prompt and seed are texts, although a seed
        // looks like a number.
        if (const std::string* text = v.text(f)) {
            const QString value = qs(*text);
            if (auto* editor = qobject_cast<TextEditor*>(widget)) {
                if (editor->text() != value) editor->setText(value);
                editor->setPlaceholder(placeholder);
                editor->setEditMark(editMark(f));
            } else if (auto* field = qobject_cast<TextField*>(widget)) {
                if (field->text() != value) field->setText(value);
                field->setPlaceholder(placeholder);
                field->setEditMark(editMark(f));
            }
        } else if (auto* number = qobject_cast<FormattedTextField*>(widget)) {
            QVariant value;
            if (f == MetadataField::steps) value = QVariant::fromValue<qlonglong>(batch ? v.stepsBatch : v.steps);
            else value = f == MetadataField::guidanceScale ? v.guidanceScale : v.denoise;
            if (number->value() != value) number->setValue(value);
            number->setPlaceholder(placeholder);
            number->setEditMark(editMark(f));
        }
    }
    // The file name is not one of the metadata fields and is therefore handled outside the loop.
    // Its error is written at each refresh, so the message goes away as soon as the model no
    // longer reports one.
    if (fileNameField_) {
        const QString name = qs(m.editedFileName());
        if (fileNameField_->text() != name) fileNameField_->setText(name);
        const auto message = m.pendingFileNameMessage();
        fileNameField_->setErrorMessage(message ? std::optional<QString>(qs(*message)) : std::nullopt);
    }
    updating_ = false;
}

// Builds rows only for values that exist, and leaves out a whole section that would have none.
// With no record, or one that is no longer live, it adds nothing and the panel stays empty.
void MediaMetadataView::buildDisplaySections() {
    MediaMetadataViewModel& m = *model_;
    const auto media = m.selectedMedia();
    if (!media || !isLive(media.get())) return;
    QWidget* host = scroll_->widget();
    const EditFieldValues& v = m.currentFieldValues();
    const auto readOnly = [&](QWidget* parent, const QString& title, const QString& value,
                              std::optional<MetadataField> f) {
        auto* field = new ReadOnlyField(title, value, parent);
        // Only editable metadata has a field, and with it an edit mark and a place in fields_.
        // Facts about the file, such as its size, pass an empty option and get a plain row.
        if (f) {
            field->setEditMark(editMark(*f));
            fields_[*f] = field;
        }
        return field;
    };
    const auto column = [host] {
        auto* w = new QWidget(host);
        auto* layout = new QVBoxLayout(w);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(12);
        return std::pair{w, layout};
    };

    if (!v.prompt.empty() || !v.negativePrompt.empty()) {
        auto [w, layout] = column();
        if (!v.prompt.empty()) {
            auto* row = readOnly(w, QStringLiteral("Prompt"), qs(v.prompt), MetadataField::prompt);
            row->setCopyAction(
                [this] {
                    copyText(model_->currentFieldValues().prompt, true);
                    return true;
                },
                AppShortcuts::copyPrompt);
            layout->addWidget(row);
        }
        if (!v.negativePrompt.empty()) {
            auto* row = readOnly(w, QStringLiteral("Negative Prompt"), qs(v.negativePrompt), MetadataField::negativePrompt);
            row->setCopyAction([this] {
                copyText(model_->currentFieldValues().negativePrompt, false);
                return true;
            });
            layout->addWidget(row);
        }
        addSection(QStringLiteral("Prompt"), "metadata.section.prompt.expanded", true, w);
    }

    // Zero counts as no value for the three numbers, just as in the edit fields. A record with
    // nothing but a seed still gets the section.
    if (!v.model.empty() || !v.sampler.empty() || !v.scheduler.empty() || !v.seed.empty() || v.steps > 0 ||
        v.guidanceScale > 0 || v.denoise > 0) {
        auto [w, layout] = column();
        const auto maybe = [&](bool shown, const QString& title, const QString& value, MetadataField f) -> QWidget* {
            return shown ? readOnly(w, title, value, f) : nullptr;
        };
        if (!v.model.empty()) layout->addWidget(readOnly(w, QStringLiteral("Model"), qs(v.model), MetadataField::model));
        const auto addPair = [&](QWidget* a, QWidget* b) {
            // With both sides null no row is made, as an empty one would still take up the spacing
            // of 12. With steps 0 and a guidance scale of 7, the scale has the row to itself.
            if (a || b) layout->addWidget(pair(a, b, w));
        };
        addPair(maybe(!v.sampler.empty(), QStringLiteral("Sampler"), qs(v.sampler), MetadataField::sampler),
                maybe(!v.scheduler.empty(), QStringLiteral("Scheduler"), qs(v.scheduler), MetadataField::scheduler));
        addPair(maybe(v.steps > 0, QStringLiteral("Steps"), QString::number(v.steps), MetadataField::steps),
                maybe(v.guidanceScale > 0, QStringLiteral("CFG Scale"), qs(inspector_texts::twoDecimals(v.guidanceScale)),
                      MetadataField::guidanceScale));
        addPair(maybe(v.denoise > 0, QStringLiteral("Denoise"), qs(inspector_texts::twoDecimals(v.denoise)),
                      MetadataField::denoise),
                maybe(!v.seed.empty(), QStringLiteral("Seed"), qs(v.seed), MetadataField::seed));
        addSection(QStringLiteral("Generation"), "metadata.section.generation.expanded", true, w);
    }

    // Without tags the section is left out here, while the edit layouts show it always, since that
    // is where the first tag is added.
    if (!media->tags().empty()) {
        tags_ = new TagsView(window_, services_.mediaService, services_.tagService, undoStack_.data(), false, host);
        addSection(QStringLiteral("Tags"), "metadata.section.tags.expanded", true, tags_);
    }

    const std::string dimensions = m.dimensionsText();
    if (!m.sourcePlatform().empty() || !dimensions.empty() || !m.fileName().empty() || !m.fileSizeFormatted().empty() ||
        m.fileDate() || m.createdAt()) {
        auto [w, layout] = column();
        const auto addPair = [&](QWidget* a, QWidget* b) {
            if (a || b) layout->addWidget(pair(a, b, w));
        };
        addPair(m.sourcePlatform().empty() ? nullptr : readOnly(w, QStringLiteral("Platform"), qs(m.sourcePlatform()), {}),
                dimensions.empty() ? nullptr : readOnly(w, QStringLiteral("Resolution"), qs(dimensions), {}));
        if (const auto scale = media->upscaleScale(); scale && *scale > 0)
            layout->addWidget(readOnly(w, QStringLiteral("Upscaled"), qs(inspector_texts::upscaleFactorText(*scale)), {}));
        // These three rows appear for video only, and then without a test for emptiness, so the
        // model's text is shown whatever it holds.
        if (media->mediaKind() == MediaKind::video) {
            addPair(readOnly(w, QStringLiteral("Duration"), qs(m.durationText()), {}),
                    readOnly(w, QStringLiteral("Frame Rate"), qs(m.frameRateText()), {}));
            layout->addWidget(readOnly(w, QStringLiteral("Codec"), qs(m.codecText()), {}));
        }
        if (!m.fileName().empty()) layout->addWidget(readOnly(w, QStringLiteral("File Name"), qs(m.fileName()), {}));
        // The date is optional and is read only behind the test, because taking the value of an
        // empty optional is undefined.
        addPair(m.fileSizeFormatted().empty() ? nullptr
                                              : readOnly(w, QStringLiteral("File Size"), qs(m.fileSizeFormatted()), {}),
                m.fileDate() ? readOnly(w, QStringLiteral("Date Modified"), dateText(*m.fileDate()), {}) : nullptr);
        if (m.createdAt()) layout->addWidget(readOnly(w, QStringLiteral("Date Imported"), dateText(*m.createdAt()), {}));
        // Closed unless the user has opened it before, under the same key as the file section of
        // the edit layout.
        addSection(QStringLiteral("File"), "metadata.section.file.expanded", false, w);
    }
}

}  // namespace vardel

#include "moc_media_metadata_view.cpp"
