/*
 * Builds the sheet's widgets once and then keeps them in step with model_, which holds the
 * export's state. A click, a key or a crop drag changes the model, not the labels; the model's
 * changed signal queues one refresh(), which reads the model again, picks the preview page, fills
 * the texts and refreshes the form. The first preview is asked for when the sheet is shown.
 * Confirming and cancelling go out through onExport and onCancel, which are looked up at that
 * moment, so they may be set after construction.
 */
#include "Vardel/export/views/export_sheet.h"

#include "Vardel/components/appearance.h"
#include "Vardel/components/symbol_widgets.h"
#include "Vardel/export/views/export_bitmap_image.h"
#include "Vardel/export/views/export_crop_view.h"
#include "Vardel/export/views/export_settings_form.h"
#include "Vardel/support/byte_count_text.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace vardel {

namespace {

// The rounded, faintly filled area behind the preview.
class PreviewArea : public QStackedWidget {
public:
    using QStackedWidget::QStackedWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 12, 12);
        p.fillPath(path, systemColors(palette()).quaternaryFill);
    }
};

// A decorative image scaled to fit, aspect kept.
class FitImage : public QLabel {
public:
    void setImage(QImage image) {
        image_ = std::move(image);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (image_.isNull()) return;
        QPainter p(this);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        // The largest size of the image's shape that fits, centred: 1200 × 1200 in a 500 × 400
        // label gives 400 × 400, drawn 50 from the left and 0 from the top.
        const QSizeF s = QSizeF(image_.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
        p.drawImage(QRectF((width() - s.width()) / 2, (height() - s.height()) / 2, s.width(), s.height()), image_);
    }

private:
    QImage image_;
};

// A holder whose preferred size is given while its minimum comes from its contents: the sheet
// takes the preferred size where its window has room and shrinks where it has not.
class HintedHolder : public QWidget {
public:
    explicit HintedHolder(QSize preferred) : preferred_(preferred) {}
    // The hint is raised to what the contents need, so it is not below the minimum even when the
    // preferred size is.
    QSize sizeHint() const override { return preferred_.expandedTo(minimumSizeHint()); }

private:
    QSize preferred_;
};

}  // namespace

ExportSheet::ExportSheet(ExportRequest request, ExportRecipe recipe, QWidget* parent)
    : QWidget(parent), model_(std::move(request), std::move(recipe)) {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(16, 16, 16, 16);
    root->setSpacing(16);
    title_ = new QLabel;
    QFont headline = title_->font();
    headline.setBold(true);
    title_->setFont(headline);
    // The title can hold a file name. Left to detect the format itself, QLabel would read a name
    // with tags in it as rich text.
    title_->setTextFormat(Qt::PlainText);
    root->addWidget(title_);

    auto* main = new QHBoxLayout;
    main->setSpacing(16);
    auto* previewColumn = new QVBoxLayout;
    previewColumn->setSpacing(8);
    auto* area = new PreviewArea;
    previewStack_ = area;
    area->setContentsMargins(12, 12, 12, 12);
    crop_ = new ExportCropView;
    auto* fit = new FitImage;
    // The header declares padded_ as a QLabel, and refresh() casts it back to FitImage with no
    // check, so it must point to a FitImage.
    padded_ = fit;
    loading_ = new QLabel(QStringLiteral("Loading…"));
    loading_->setAlignment(Qt::AlignCenter);
    loading_->setForegroundRole(QPalette::PlaceholderText);
    // The order counts: refresh() picks the empty page by its index, 3, and the others by pointer.
    // A page added before it must change that number too.
    area->addWidget(crop_);
    area->addWidget(padded_);
    area->addWidget(loading_);
    area->addWidget(new QWidget);  // nothing to show
    previewColumn->addWidget(area, 1);

    auto* status = new QHBoxLayout;
    status->setSpacing(8);
    // Size, estimate and warning share one parent, so that refresh() can hide them together while
    // there is no layout to describe.
    sizeGroup_ = new QWidget;
    auto* sizeRow = new QHBoxLayout(sizeGroup_);
    sizeRow->setContentsMargins(0, 0, 0, 0);
    sizeRow->setSpacing(8);
    size_ = new QLabel;
    estimate_ = new QLabel;
    estimate_->setForegroundRole(QPalette::PlaceholderText);
    warning_ = new QLabel;
    warning_->setToolTip(QStringLiteral("The copy has more pixels than the area it is made from, so it may look soft."));
    QPalette orange = warning_->palette();
    orange.setColor(QPalette::WindowText, systemColors(palette()).orange);
    warning_->setPalette(orange);
    // The symbols are drawn, not set as text: no font need have a glyph for them.
    warningSymbol_ = new SymbolView("exclamationmark.triangle.fill", SymbolTint::orange, 13);
    auto* warningRow = new QHBoxLayout;
    warningRow->setContentsMargins(0, 0, 0, 0);
    warningRow->setSpacing(4);
    warningRow->addWidget(warningSymbol_);
    warningRow->addWidget(warning_);
    sizeRow->addWidget(size_);
    sizeRow->addWidget(estimate_);
    sizeRow->addLayout(warningRow);
    status->addWidget(sizeGroup_);
    status->addStretch(1);
    resetCrop_ = new QPushButton(QStringLiteral("Reset Crop"));
    status->addWidget(resetCrop_);
    navigation_ = new QWidget;
    auto* nav = new QHBoxLayout(navigation_);
    nav->setContentsMargins(0, 0, 0, 0);
    nav->setSpacing(4);
    previous_ = new QToolButton;
    previous_->setIcon(style()->standardIcon(QStyle::SP_ArrowLeft));
    previous_->setAutoRaise(true);
    previous_->setToolTip(QStringLiteral("Previous Image"));
    // The shortcut belongs to the button, so it is dead while the button is disabled or its row
    // hidden. That is what stops Ctrl+Left at the first image.
    previous_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Left));
    counter_ = new QLabel;
    next_ = new QToolButton;
    next_->setIcon(style()->standardIcon(QStyle::SP_ArrowRight));
    next_->setAutoRaise(true);
    next_->setToolTip(QStringLiteral("Next Image"));
    next_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Right));
    nav->addWidget(previous_);
    nav->addWidget(counter_);
    nav->addWidget(next_);
    status->addWidget(navigation_);
    auto* statusHolder = new QWidget;
    statusHolder->setLayout(status);
    status->setContentsMargins(0, 0, 0, 0);
    // Everything in this row can be hidden at once; the minimum height keeps the row from
    // collapsing and the preview from jumping.
    statusHolder->setMinimumHeight(32);
    previewColumn->addWidget(statusHolder);
    // Under the status row, across the preview's width: what the chosen format loses of this image.
    depthNote_ = new QLabel;
    depthNote_->setObjectName(QStringLiteral("exportDepthNote"));
    depthNote_->setWordWrap(true);
    depthNote_->setPalette(orange);
    depthNote_->hide();
    previewColumn->addWidget(depthNote_);
    auto* previewHolder = new HintedHolder(QSize(520, 460));
    previewHolder->setLayout(previewColumn);
    previewColumn->setContentsMargins(0, 0, 0, 0);
    // For the layout, an explicit minimum takes the place of the one worked out from the contents.
    // The sheet's least width follows: 280 + 16 + 300 for this row, and 32 for the outer margins,
    // makes 628.
    previewHolder->setMinimumWidth(280);
    main->addWidget(previewHolder);
    form_ = new ExportSettingsForm(model_);
    form_->setFixedWidth(300);
    main->addWidget(form_);
    // 836 is the preview's 520, the spacing of 16 and the form's 300. The form's width is fixed,
    // so the preview takes up the whole difference when the sheet is narrower.
    auto* mainHolder = new HintedHolder(QSize(836, 460));
    mainHolder->setLayout(main);
    main->setContentsMargins(0, 0, 0, 0);
    mainHolder->setMinimumHeight(320);
    root->addWidget(mainHolder);

    auto* footer = new QHBoxLayout;
    footer->setSpacing(8);
    skipped_ = new QLabel;
    skipped_->setWordWrap(true);
    skipped_->setForegroundRole(QPalette::PlaceholderText);
    QFont caption = skipped_->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    skipped_->setFont(caption);
    blocker_ = new QLabel;
    blocker_->setFont(caption);
    blocker_->setForegroundRole(QPalette::PlaceholderText);
    skippedSymbol_ = new SymbolView("info.circle", SymbolTint::secondary, QFontMetrics(caption).height() + 2);
    auto* note = new QHBoxLayout;
    note->setContentsMargins(0, 0, 0, 0);
    note->setSpacing(4);
    note->addWidget(skippedSymbol_, 0, Qt::AlignVCenter);
    note->addWidget(skipped_, 1, Qt::AlignVCenter);
    footer->addLayout(note, 1);
    footer->addWidget(blocker_);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    export_ = new QPushButton(QStringLiteral("Export…"));
    export_->setDefault(true);
    footer->addWidget(cancel);
    footer->addWidget(export_);
    root->addLayout(footer);

    // The view reports a crop and the model stores it; the next refresh() hands the model's crop
    // back through setInputs.
    crop_->onChange = [this](const ExportRect& r) { model_.setCrop(r); };
    connect(resetCrop_, &QPushButton::clicked, this, [this] { model_.resetCrop(); });
    connect(previous_, &QToolButton::clicked, this, [this] { model_.move(-1); });
    connect(next_, &QToolButton::clicked, this, [this] { model_.move(1); });
    connect(cancel, &QPushButton::clicked, this, [this] {
        if (onCancel) onCancel();
    });
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, cancel, &QPushButton::click);
    auto confirm = [this] {
        // The button's enabled state is not enough here: the Return and Enter shortcuts below do
        // not go through the button, and its state can lag behind the model until the queued
        // refresh() runs.
        if (!model_.canExport() || !onExport) return;
        auto items = model_.exportItems();
        auto recipe = model_.exportRecipe();
        onExport(std::move(items), std::move(recipe));
    };
    connect(export_, &QPushButton::clicked, this, confirm);
    // Qt tells the main Return key from the keypad's Enter, so each needs a shortcut of its own.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* s = new QShortcut(QKeySequence(key), this);
        connect(s, &QShortcut::activated, this, confirm);
    }
    // Changes come in bursts: one refresh per turn of the event loop.
    connect(&model_, &ExportSheetModel::changed, this, [this] {
        // With three changes in one turn, the first starts the timer and the other two stop here;
        // the one refresh() then sees the result of all three.
        if (refreshQueued_) return;
        refreshQueued_ = true;
        QTimer::singleShot(0, this, [this] {
            // Cleared before the refresh, so that a change signalled while it runs queues another
            // one and is not lost.
            refreshQueued_ = false;
            refresh();
        });
    });
    refresh();
}

ExportSheet::~ExportSheet() = default;

void ExportSheet::paintEvent(QPaintEvent*) {
    // Its own edge: over a window of the same colour, and with no window manager's frame around
    // it, the sheet would otherwise run into what it covers.
    QPainter p(this);
    p.fillRect(rect(), palette().window());
    const SystemColors colors = systemColors(palette());
    p.setPen(QPen(colors.secondaryLabel, 1));
    // A line one pixel wide is centred on its path. Moved in by half a pixel it covers just the
    // outermost pixels: at 868 wide it runs from 0.5 to 867.5, where an edge at 868 would fall
    // partly outside.
    p.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

void ExportSheet::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Shown again with a preview in hand, the sheet does not load it a second time.
    if (!model_.preview()) model_.loadCurrentPreview();
}

QString ExportSheet::title(const ExportRequest& request) {
    const std::size_t n = request.items.size();
    if (n == 0) return QStringLiteral("Nothing to Export");
    if (n == 1)
        return QStringLiteral("Export “") + QString::fromStdString(request.items[0].source.filename().string()) +
               QStringLiteral("”");
    return QStringLiteral("Export ") + QString::number(n) + QStringLiteral(" Images");
}

QString ExportSheet::sizeText(double w, double h) {
    // Sizes may carry fractions; halves round away from zero, so 682.5 is written as 683.
    return QString::number(qint64(std::round(w))) + QStringLiteral(" × ") + QString::number(qint64(std::round(h))) +
           QStringLiteral(" px");
}

QString ExportSheet::enlargementText(const ExportLayout& L) {
    // The base is rounded first, so that a fraction lost to whole pixels does not count as
    // enlarging: a base height of 682.5 becomes 683, and the copy must pass 683.5, so 683 gives no
    // warning and 684 does. One side is enough.
    const bool enlarged = L.canvas.width > std::round(L.base.width) + 0.5 || L.canvas.height > std::round(L.base.height) + 0.5;
    return enlarged ? QStringLiteral("Enlarged from ") + sizeText(L.base.width, L.base.height) : QString();
}

QString ExportSheet::skippedText(int count) {
    if (count <= 0) return {};
    if (count == 1) return QStringLiteral("1 selected item is not an image and is not exported. Export copies images only.");
    return QString::number(count) +
           QStringLiteral(" selected items are not images and are not exported. Export copies images only.");
}

void ExportSheet::refresh() {
    const ExportRecipe& r = model_.recipe();
    const ExportRequest& req = model_.request();
    const QString fullTitle = title(req);
    // The 32 are the two side margins. The floor of 200 keeps some of the title when the width is
    // still small, and eliding in the middle keeps the file's extension in sight.
    title_->setText(QFontMetrics(title_->font()).elidedText(fullTitle, Qt::ElideMiddle, std::max(width() - 32, 200)));
    title_->setToolTip(fullTitle);

    // Padding comes first: with a padding recipe the plain preview is not used as a stopgap, and
    // the loading page stays until the padded one is there.
    if (r.padsToRatio()) {
        if (model_.paddedPreview()) {
            static_cast<FitImage*>(padded_)->setImage(toQImage(*model_.paddedPreview()));
            previewStack_->setCurrentWidget(padded_);
        } else {
            previewStack_->setCurrentWidget(loading_);
        }
    } else if (model_.preview()) {
        // No crop turns the view into a plain preview. The source's size goes along because the
        // view counts its steps in source pixels, while the image it draws may be smaller.
        crop_->setInputs(toQImage(model_.preview()->image), model_.preview()->sourceSize,
                         r.allowsCrop() ? model_.effectiveCrop() : std::nullopt, r.aspectRatio());
        previewStack_->setCurrentWidget(crop_);
    } else if (req.items.empty()) {
        // Without items no preview will come, so "Loading…" would stay for good.
        previewStack_->setCurrentIndex(3);
    } else {
        previewStack_->setCurrentWidget(loading_);
    }

    const auto layout = model_.previewLayout();
    sizeGroup_->setVisible(layout.has_value());
    if (layout) {
        size_->setText(sizeText(layout->canvas.width, layout->canvas.height));
        // The layout can be known before the estimate is; the ellipsis holds the place until then.
        estimate_->setText(model_.estimate() ? QString::fromStdString(fileSizeText(*model_.estimate())) : QStringLiteral("…"));
        const QString warning = enlargementText(*layout);
        warning_->setText(warning);
        warning_->setVisible(!warning.isEmpty());
        warningSymbol_->setVisible(!warning.isEmpty());
    }
    // The notes about what the copy's format keeps: its depth, and its type under "Original".
    QStringList notes;
    for (const QString& note : {model_.formatNote(), model_.depthNote()})
        if (!note.isEmpty()) notes << note;
    depthNote_->setText(notes.join(QLatin1Char('\n')));
    depthNote_->setVisible(!notes.isEmpty());
    // Asks for a stored crop, not the effective one: a frame the user has not touched has nothing
    // to reset.
    resetCrop_->setVisible(r.allowsCrop() && model_.hasStoredCrop(model_.index()));
    navigation_->setVisible(req.items.size() >= 2);
    previous_->setEnabled(model_.index() > 0);
    // The count is made an int before 1 is taken off. With no items this compares 0 with -1 and
    // disables the button; unsigned, it would wrap to a huge number.
    next_->setEnabled(model_.index() < int(req.items.size()) - 1);
    counter_->setText(QString::number(model_.index() + 1) + QStringLiteral(" of ") + QString::number(req.items.size()));
    skipped_->setText(skippedText(req.skippedCount));
    skippedSymbol_->setVisible(req.skippedCount > 0);
    // The note keeps its place when empty, so that the buttons stay at the trailing edge.
    const QString blocker = req.items.empty() ? QString() : model_.exportBlocker();
    blocker_->setText(blocker);
    blocker_->setVisible(!blocker.isEmpty());
    export_->setEnabled(model_.canExport());
    form_->refresh();
}

}  // namespace vardel

#include "moc_export_sheet.cpp"
