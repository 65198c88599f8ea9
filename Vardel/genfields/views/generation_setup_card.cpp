/*
 * Builds the card that offers a model download and follows it through confirmation, progress and
 * import, and the view that shows either that card or a short placeholder. The card's fixed
 * widgets are created once in its constructor; from then on refresh() copies the model's content
 * into them and decides by visibility which blocks appear. Clicks go straight to the model, whose
 * changed signal leads back to refresh(), so the widgets hold no state of their own to keep in
 * step. Menu rows and banners are instead thrown away and rebuilt on each refresh. Colours are
 * written into palettes, pixmaps and style sheets, which is why a palette change also triggers a
 * refresh.
 */
#include "Vardel/genfields/views/generation_setup_card.h"

#include "Vardel/components/appearance.h"
#include "Vardel/components/shared_colors.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/components/text_styles.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <QPainter>
#include <QTimer>
#include <QWidgetAction>

namespace vardel {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// The label has no parent yet; the layout it is added to hands it to that layout's widget. Plain
// text keeps Qt from reading model names or messages as rich text when they contain markup
// characters.
QLabel* centredLabel(TextStyle style, QFont::Weight weight = QFont::Normal) {
    auto* label = new QLabel;
    label->setFont(textFont(style, weight));
    label->setAlignment(Qt::AlignHCenter);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Changes one role of a copied palette and leaves the others alone. A role set this way no longer
// follows the parent's palette, so callers must set it again after a theme change.
void setTextColour(QWidget* widget, const QColor& colour) {
    QPalette p = widget->palette();
    p.setColor(QPalette::WindowText, colour);
    widget->setPalette(p);
}

// One model of the "Other Models" menu: a check mark, the name with its size, and the summary on a
// second line (a menu's own items have one line only).
class ModelMenuRow final : public QWidget {
public:
    ModelMenuRow(const SetupMenuItem& item, std::function<void()> choose) : choose_(std::move(choose)) {
        setMouseTracking(true);
        setAttribute(Qt::WA_Hover);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(8, 4, 16, 4);
        row->setSpacing(6);
        check_ = new QLabel;
        // The fixed size holds the space even without a check mark, so the titles of checked and
        // unchecked rows line up.
        check_->setFixedSize(14, 14);
        row->addWidget(check_, 0, Qt::AlignTop);
        checked_ = item.checked;
        auto* lines = new QVBoxLayout;
        lines->setSpacing(0);
        auto* title = new QLabel(qs(item.title));
        title->setTextFormat(Qt::PlainText);
        lines->addWidget(title);
        // Without a subtitle no second label is made and summary_ stays null, which restyle() has
        // to allow for.
        if (!item.subtitle.empty()) {
            summary_ = new QLabel(qs(item.subtitle));
            summary_->setTextFormat(Qt::PlainText);
            summary_->setFont(textFont(TextStyle::caption));
            lines->addWidget(summary_);
        }
        row->addLayout(lines, 1);
        setAccessibleName(qs(item.title));
        restyle();
    }
    // Called at the end of the constructor and after palette changes, because the check mark is
    // drawn in a fixed colour and the summary has a palette entry of its own.
    void restyle() {
        check_->setPixmap(checked_ ? SymbolIcons::pixmap("checkmark", 12, palette().color(QPalette::WindowText), devicePixelRatioF())
                                   : QPixmap());
        if (summary_) setTextColour(summary_, SharedColors::supportingCopy(palette()));
    }

protected:
    // The menu does not trigger an action for a click on its custom widget, so the row does it
    // through choose_. The base handler is not called: it would ignore the event and let it travel
    // on to the menu.
    void mouseReleaseEvent(QMouseEvent*) override { choose_(); }
    // The hover fill depends on underMouse() at paint time, so entering and leaving must each ask
    // for a repaint.
    void paintEvent(QPaintEvent*) override {
        if (!underMouse()) return;
        QPainter painter(this);
        painter.fillRect(rect(), SharedColors::subtleFill(palette()));
    }
    // The palette changed by restyle() is the summary label's, not the row's, so this handler does
    // not set itself off again.
    void changeEvent(QEvent* event) override {
        QWidget::changeEvent(event);
        if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) restyle();
    }
    void enterEvent(QEnterEvent*) override { update(); }
    void leaveEvent(QEvent*) override { update(); }

private:
    std::function<void()> choose_;
    QLabel* check_;
    QLabel* summary_ = nullptr;
    bool checked_ = false;
};

}  // namespace

// The model is kept by reference and must outlive the card. Most widgets start without a parent
// and receive one when their layout is attached.
GenerationSetupCard::GenerationSetupCard(GenerationSetupCardModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
    setAccessibleName(QStringLiteral("Generation setup"));
    setMaximumWidth(kMaximumWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    symbol_ = new QLabel;
    symbol_->setAlignment(Qt::AlignHCenter);
    column->addWidget(symbol_);
    title_ = centredLabel(TextStyle::headline, QFont::DemiBold);
    column->addWidget(title_);
    description_ = centredLabel(TextStyle::callout);
    column->addWidget(description_);

    // The offer: the primary button, the captions, the menu and the banners.
    offer_ = new QWidget;
    // One container holds the button, captions and menu, so a single setVisible() hides the whole
    // offer. Its inner parts still have conditions of their own in refresh().
    auto* offer = new QVBoxLayout(offer_);
    offer->setContentsMargins(0, 0, 0, 0);
    offer->setSpacing(12);
    primary_ = new QPushButton;
    primary_->setDefault(true);
    primary_->setMinimumHeight(32);
    offer->addWidget(primary_, 0, Qt::AlignHCenter);
    downloaded_ = centredLabel(TextStyle::caption);
    offer->addWidget(downloaded_);
    deletePartial_ = new QPushButton;
    deletePartial_->setObjectName("deletePartialDownload");
    deletePartial_->setFlat(true);
    offer->addWidget(deletePartial_, 0, Qt::AlignHCenter);
    auto* group = new QVBoxLayout;
    group->setSpacing(4);
    modelCaption_ = centredLabel(TextStyle::caption);
    group->addWidget(modelCaption_);
    otherModels_ = new QToolButton;
    otherModels_->setText(QStringLiteral("Other Models"));
    otherModels_->setAutoRaise(true);
    otherModels_->setFont(textFont(TextStyle::caption));
    // A press opens the menu at once; the button has no action of its own.
    otherModels_->setPopupMode(QToolButton::InstantPopup);
    otherModels_->setToolTip(QStringLiteral("Choose a different model to download, or import one from your files"));
    // setMenu() does not take ownership, so the button is made the parent and deletes the menu
    // with itself.
    menu_ = new QMenu(otherModels_);
    otherModels_->setMenu(menu_);
    group->addWidget(otherModels_, 0, Qt::AlignHCenter);
    offer->addLayout(group);
    column->addWidget(offer_);

    // Placed beside the offer rather than inside it: its visibility depends on a pending download
    // alone, not on the stage.
    confirmationBox_ = new QWidget;
    auto* confirmation = new QVBoxLayout(confirmationBox_);
    confirmation->setContentsMargins(12, 8, 12, 8);
    confirmation_ = centredLabel(TextStyle::callout);
    confirmation->addWidget(confirmation_);
    auto* confirmButtons = new QHBoxLayout;
    confirmButtons->addStretch(1);
    cancelConfirmation_ = new QPushButton(QStringLiteral("Cancel"));
    confirm_ = new QPushButton(QStringLiteral("Download"));
    confirmButtons->addWidget(cancelConfirmation_);
    confirmButtons->addWidget(confirm_);
    confirmButtons->addStretch(1);
    confirmation->addLayout(confirmButtons);
    column->addWidget(confirmationBox_);

    // The progress of a download.
    progressBlock_ = new QWidget;
    progressBlock_->setMinimumWidth(200);
    progressBlock_->setMaximumWidth(320);
    auto* progress = new QVBoxLayout(progressBlock_);
    progress->setContentsMargins(0, 0, 0, 0);
    progress->setSpacing(12);
    progress_ = new QProgressBar;
    // The figures stand in the two labels below, so the bar shows no percentage.
    progress_->setTextVisible(false);
    progress_->setFixedHeight(8);
    progress->addWidget(progress_);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    bytes_ = centredLabel(TextStyle::caption);
    time_ = centredLabel(TextStyle::caption);
    lines->addWidget(bytes_);
    lines->addWidget(time_);
    progress->addLayout(lines);
    pause_ = new QPushButton(QStringLiteral("Pause"));
    pause_->setToolTip(QStringLiteral("Stops the download and keeps what is downloaded so you can resume it later."));
    progress->addWidget(pause_, 0, Qt::AlignHCenter);
    column->addWidget(progressBlock_, 0, Qt::AlignHCenter);

    // The status of verification, import and a ready model.
    statusBlock_ = new QWidget;
    statusBlock_->setMinimumWidth(200);
    statusBlock_->setMaximumWidth(320);
    auto* status = new QVBoxLayout(statusBlock_);
    status->setContentsMargins(0, 0, 0, 0);
    status->setSpacing(6);
    status_ = centredLabel(TextStyle::caption);
    status->addWidget(status_);
    conversionError_ = centredLabel(TextStyle::caption);
    status->addWidget(conversionError_);
    auto* statusButtons = new QHBoxLayout;
    statusButtons->addStretch(1);
    statusDownload_ = new QPushButton(QStringLiteral("Download"));
    statusCancel_ = new QPushButton(QStringLiteral("Cancel"));
    statusButtons->addWidget(statusDownload_);
    statusButtons->addWidget(statusCancel_);
    statusButtons->addStretch(1);
    status->addLayout(statusButtons);
    column->addWidget(statusBlock_, 0, Qt::AlignHCenter);

    // Stays empty here. refresh() owns its contents and bannerTexts() reads them back, so other
    // widgets should not be added to it.
    banners_ = new QVBoxLayout;
    banners_->setSpacing(8);
    column->addLayout(banners_);

    // One button, two meanings. The stage is read at the moment of the click, so the connection
    // need not change when the stage does.
    connect(primary_, &QPushButton::clicked, this, [this] {
        if (model_.content().stage == SetupCardContent::Stage::unavailable) model_.useComfyUI();
        else model_.pressPrimary();
    });
    connect(confirm_, &QPushButton::clicked, this, [this] { model_.confirmDownload(); });
    connect(deletePartial_, &QPushButton::clicked, this, [this] { model_.deletePartial(); });
    connect(cancelConfirmation_, &QPushButton::clicked, this, [this] { model_.dismissConfirmation(); });
    connect(pause_, &QPushButton::clicked, this, [this] { model_.pause(); });
    connect(statusDownload_, &QPushButton::clicked, this, [this] { model_.retryFromStatus(); });
    connect(statusCancel_, &QPushButton::clicked, this, [this] { model_.cancelFromStatus(); });
    connect(&model_, &GenerationSetupCardModel::changed, this, &GenerationSetupCard::refresh);
    // Must come last, since refresh() touches every widget created above. It also supplies the
    // first texts, before the model has announced any change.
    refresh();
}

// Reads the labels from the layout, top to bottom, so the result is what the card displays. An
// item without a label gives a null cast and is skipped.
QStringList GenerationSetupCard::bannerTexts() const {
    QStringList texts;
    for (int i = 0; i < banners_->count(); ++i)
        if (auto* label = qobject_cast<QLabel*>(banners_->itemAt(i)->widget())) texts << label->text();
    return texts;
}

// Sets every text, icon and visibility from the current content, whatever was shown before, so it
// can run at any time and as often as needed. A new field in the content needs its line here,
// including the case where it is empty.
void GenerationSetupCard::refresh() {
    const SetupCardContent& c = model_.content();
    const QPalette& p = palette();
    const QColor secondary = SharedColors::supportingCopy(p);
    symbol_->setPixmap(SymbolIcons::pixmap(c.symbol, 32, secondary, devicePixelRatioF()));
    title_->setText(qs(c.title));
    description_->setText(qs(c.description));
    description_->setVisible(!c.description.empty());
    setTextColour(description_, secondary);

    using Stage = SetupCardContent::Stage;
    const bool offer = c.stage == Stage::offer;
    // The unavailable stage shares this container but shows only the primary button; the captions,
    // the delete button and the model menu below also require the offer stage.
    offer_->setVisible(offer || c.stage == Stage::unavailable);
    primary_->setText(qs(c.primaryTitle));
    // An empty symbol name sets an empty icon, which removes the one left by an earlier stage.
    primary_->setIcon(c.primarySymbol.empty() ? QIcon() : SymbolIcons::icon(c.primarySymbol, p.color(QPalette::ButtonText)));
    if (c.stage == Stage::unavailable)
        primary_->setToolTip(QStringLiteral("Open Settings to generate with your own ComfyUI server instead"));
    else
        primary_->setToolTip({});
    downloaded_->setVisible(offer && !c.downloadedCaption.empty());
    downloaded_->setText(qs(c.downloadedCaption));
    deletePartial_->setVisible(offer && !c.deletePartialTitle.empty());
    deletePartial_->setText(qs(c.deletePartialTitle));
    setTextColour(downloaded_, secondary);
    modelCaption_->setVisible(offer && !c.modelCaption.empty());
    modelCaption_->setText(qs(c.modelCaption));
    setTextColour(modelCaption_, secondary);
    otherModels_->setVisible(offer);

    // Deletes the actions the menu owns, and each QWidgetAction deletes its row with it. That is
    // why the actions below are given menu_ as parent; otherwise old ones would pile up with every
    // refresh.
    menu_->clear();
    for (const SetupMenuItem& item : c.menu) {
        auto* action = new QWidgetAction(menu_);
        // The row draws the title and check mark itself; the same values on the action keep them
        // readable without going through the widget.
        action->setText(qs(item.title));
        action->setCheckable(true);
        action->setChecked(item.checked);
        action->setData(qs(item.id));
        // The row belongs to the action it captures, so the pointer is valid for as long as the
        // row can be clicked. The menu is closed by hand because a click inside a custom widget
        // does not close it.
        action->setDefaultWidget(new ModelMenuRow(item, [this, action] {
            menu_->close();
            action->trigger();
        }));
        // Chosen later, once the menu has closed: choosing rebuilds the menu.
        connect(action, &QAction::triggered, this, [this, id = item.id] {
            // A zero timer waits for the event loop. Picking a model directly could refresh the
            // card and delete this very row while its mouse handler is still running. The id is
            // captured by value because the menu item may be gone by then, and the context object
            // drops the call if the card is destroyed first.
            QTimer::singleShot(0, this, [this, id] { model_.pickModel(id); });
        });
        menu_->addAction(action);
    }
    menu_->addSeparator();
    // clear() removed this entry along with the models, so it is added and connected anew each
    // time.
    connect(menu_->addAction(QStringLiteral("Import Model\u2026")), &QAction::triggered, this, [this] { model_.importModel(); });

    confirmationBox_->setVisible(c.pendingDownload.has_value());
    confirmation_->setText(qs(c.confirmationText));

    // Within the progress stage exactly one of the two blocks shows: the bar for a download, the
    // status text for the rest.
    progressBlock_->setVisible(c.stage == Stage::progress && c.showsDownloadProgress);
    statusBlock_->setVisible(c.stage == Stage::progress && !c.showsDownloadProgress);
    // The bar counts in kibibytes: a QProgressBar holds ints, downloads are larger.
    const auto scaled = [](std::int64_t bytes) { return static_cast<int>(std::min<std::int64_t>(bytes / 1024, INT32_MAX)); };
    // A range of 0 to 0 would turn the bar into a busy indicator, so the maximum is at least 1, as
    // for an unknown total or one under 1024 bytes. A 3 GiB download, 3,221,225,472 bytes, is too
    // large for an int but becomes 3,145,728 here.
    progress_->setRange(0, std::max(1, scaled(c.total)));
    // Set after the range, because QProgressBar ignores a value outside its current limits. The
    // clamp covers a completed count that runs past the total.
    progress_->setValue(std::clamp(scaled(c.completed), 0, std::max(1, scaled(c.total))));
    bytes_->setText(qs(c.bytesLine));
    time_->setText(qs(c.timeLine));
    setTextColour(bytes_, secondary);
    setTextColour(time_, secondary);
    pause_->setIcon(SymbolIcons::icon("pause.circle", p.color(QPalette::ButtonText)));
    status_->setText(qs(c.statusText));
    setTextColour(status_, secondary);
    conversionError_->setVisible(c.conversionError.has_value());
    conversionError_->setText(c.conversionError ? QStringLiteral("Import failed: ") + qs(*c.conversionError) : QString());
    setTextColour(conversionError_, systemColors(p).red);
    // These two buttons follow the state of the offered model, not the content's stage: Download
    // after a failure, Cancel while work is underway. Both sit in the status block and so appear
    // only when it does.
    const auto state = model_.offeredState();
    statusDownload_->setVisible(state.kind == SetupModelState::Kind::failed);
    statusCancel_->setVisible(state.isUnderway());

    // takeAt() hands over the layout item, but deleting the item does not delete its widget, so
    // both are deleted. On an empty layout it returns null, which ends the loop.
    while (QLayoutItem* item = banners_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const SetupBanner& banner : c.banners) {
        auto* label = new QLabel(qs(banner.text));
        label->setWordWrap(true);
        label->setTextFormat(Qt::PlainText);
        label->setFont(textFont(TextStyle::callout));
        label->setContentsMargins(10, 8, 10, 8);
        const SystemColors& colours = systemColors(p);
        // Any kind other than error or warning falls through to the accent colour.
        const QColor tint = banner.kind == SetupBanner::Kind::error     ? colours.red
                            : banner.kind == SetupBanner::Kind::warning ? colours.orange
                                                                        : colours.accent;
        QColor fill = tint;
        fill.setAlphaF(0.14f);
        // The fill is written as #AARRGGBB because the default name() would drop the alpha and
        // paint the banner in solid colour. The text colour is fixed in the sheet too, so only a
        // rebuild adapts a banner to a new theme.
        label->setStyleSheet(QStringLiteral("QLabel { background: %1; border: 1px solid %2; border-radius: 8px; color: %3; }")
                                 .arg(fill.name(QColor::HexArgb), tint.name(), p.color(QPalette::WindowText).name()));
        banners_->addWidget(label);
    }
}

// refresh() alters the palettes of child labels, never the card's own, so it does not lead back
// here.
void GenerationSetupCard::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) refresh();
}

// A null backendField leaves out the top row; otherwise the field is placed in the layout and
// becomes a child of this view. An empty canvasShowsCard is allowed as well.
GenerationSetupView::GenerationSetupView(GenerationSetupCardModel& model, QWidget* backendField,
                                         std::function<bool()> canvasShowsCard, QWidget* parent)
    : QWidget(parent), canvasShowsCard_(std::move(canvasShowsCard)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    if (backendField) {
        auto* top = new QVBoxLayout;
        top->setContentsMargins(16, 2, 16, 0);
        top->addWidget(backendField);
        column->addLayout(top);
    }
    auto* body = new QVBoxLayout;
    body->setContentsMargins(16, 16, 16, 16);
    card_ = new GenerationSetupCard(model);
    body->addWidget(card_, 0, Qt::AlignHCenter | Qt::AlignTop);

    placeholder_ = new QWidget;
    auto* empty = new QVBoxLayout(placeholder_);
    empty->setContentsMargins(0, 0, 0, 0);
    empty->setSpacing(8);
    auto* symbol = new QLabel;
    // refresh() finds this label and the description by object name, so a name changed here must
    // be changed there too; a failed lookup is skipped silently.
    symbol->setObjectName(QStringLiteral("symbol"));
    symbol->setAlignment(Qt::AlignHCenter);
    empty->addWidget(symbol);
    auto* title = centredLabel(TextStyle::headline, QFont::DemiBold);
    title->setText(QStringLiteral("No Settings Yet"));
    empty->addWidget(title);
    auto* description = centredLabel(TextStyle::callout);
    description->setText(QStringLiteral("Settings appear here once a model is downloaded."));
    description->setObjectName(QStringLiteral("description"));
    empty->addWidget(description);
    body->addWidget(placeholder_, 0, Qt::AlignTop);
    // Takes up the spare height, so the card or placeholder stays at the top.
    body->addStretch(1);
    column->addLayout(body, 1);
    refresh();
}

// Asks the callback anew on each call and stores nothing. Without a callback the answer is false
// and the view shows the card itself.
bool GenerationSetupView::showsPlaceholder() const { return canvasShowsCard_ && canvasShowsCard_(); }

// Shows exactly one of card and placeholder. The constructor makes the first call; a later change
// in the callback's answer becomes visible only with another call. The card's content is not
// touched, as it follows the model by itself.
void GenerationSetupView::refresh() {
    const bool placeholder = showsPlaceholder();
    placeholder_->setVisible(placeholder);
    card_->setVisible(!placeholder);
    const QColor secondary = SharedColors::supportingCopy(palette());
    if (auto* symbol = placeholder_->findChild<QLabel*>(QStringLiteral("symbol")))
        symbol->setPixmap(SymbolIcons::pixmap("slider.horizontal.3", 28, secondary, devicePixelRatioF()));
    if (auto* description = placeholder_->findChild<QLabel*>(QStringLiteral("description")))
        setTextColour(description, secondary);
}

}  // namespace vardel

#include "moc_generation_setup_card.cpp"
