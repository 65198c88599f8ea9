/*
 * Builds the upscale dialog once and afterwards only updates it. The constructor creates the
 * widgets for every state, and refresh() copies the sheet model's state into them, hiding those
 * that do not apply. User input goes the other way, from the controls to the model's setters, and
 * the model's changed signal leads back to refresh(). The refreshing_ flag keeps values written by
 * refresh() from being taken for user input.
 */
#include "Vardel/upscale/views/upscale_sheet.h"

#include "Vardel/components/appearance.h"
#include "Vardel/components/shared_colors.h"

#include <QButtonGroup>
#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace vardel {

namespace {

constexpr int sheetWidth = 440;

// Titles and file names may contain "<" or "&", which a rich text label would read as markup.
QString escaped(const QString& text) { return text.toHtmlEscaped(); }

// The colour with its alpha: the shared fills and texts are translucent.
QString colorName(const QColor& c) {
    // Gives a form that works both in style sheets and in rich text. White at an alpha of 0.2
    // becomes "rgba(255, 255, 255, 0.200)".
    return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF(), 0, 'f', 3);
}

}  // namespace

UpscaleSheet::UpscaleSheet(std::unique_ptr<UpscaleSheetModel> model, QWidget* parent)
    : QDialog(parent), model_(std::move(model)) {
    setWindowTitle(QStringLiteral("Upscale"));
    setFixedWidth(sheetWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(16);

    auto* header = new QVBoxLayout;
    header->setSpacing(2);
    title_ = new QLabel(this);
    QFont headline = title_->font();
    headline.setBold(true);
    headline.setPointSizeF(headline.pointSizeF() * 1.1);
    title_->setFont(headline);
    subtitle_ = new QLabel(this);
    header->addWidget(title_);
    header->addWidget(subtitle_);
    column->addLayout(header);

    options_ = new QWidget(this);
    auto* grid = new QGridLayout(options_);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(16);
    grid->setColumnStretch(1, 1);
    int row = 0;
    // The property marks the label for refresh(), which finds marked labels by it and gives them
    // the secondary colour. A label made without it keeps the normal text colour.
    const auto rowLabel = [&](const QString& text) {
        auto* label = new QLabel(text, options_);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        label->setProperty("vardelSecondary", true);
        return label;
    };

    auto* segments = new QWidget(options_);
    auto* segmentRow = new QHBoxLayout(segments);
    segmentRow->setContentsMargins(0, 0, 0, 0);
    segmentRow->setSpacing(0);
    auto* group = new QButtonGroup(this);
    group->setExclusive(true);
    for (const auto choice : UpscaleSheetModel::allChoices) {
        auto* b = new QToolButton(segments);
        b->setText(UpscaleSheetModel::label(choice));
        b->setCheckable(true);
        b->setAutoRaise(false);
        b->setToolButtonStyle(Qt::ToolButtonTextOnly);
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        group->addButton(b);
        segmentRow->addWidget(b);
        segments_[choice] = b;
        // clicked comes from a press and not from setChecked(), so refresh() can move the
        // selection without calling setChoice() again. That is why this handler needs no
        // refreshing_ test.
        connect(b, &QToolButton::clicked, this, [this, choice] { model_->setChoice(choice); });
    }
    grid->addWidget(rowLabel(QStringLiteral("Size")), row, 0);
    grid->addWidget(segments, row++, 1);

    longEdgeLabel_ = rowLabel(QStringLiteral("Long edge"));
    longEdgeRow_ = new QWidget(options_);
    auto* edgeRow = new QHBoxLayout(longEdgeRow_);
    edgeRow->setContentsMargins(0, 0, 0, 0);
    edgeRow->setSpacing(8);
    longEdge_ = new QSpinBox(longEdgeRow_);
    longEdge_->setRange(1, 99999);
    longEdge_->setGroupSeparatorShown(false);
    longEdge_->setAlignment(Qt::AlignRight);
    longEdge_->setButtonSymbols(QAbstractSpinBox::NoButtons);
    longEdge_->setFixedWidth(72);
    longEdge_->setAccessibleName(QStringLiteral("Long edge"));
    auto* px = new QLabel(QStringLiteral("px"), longEdgeRow_);
    px->setProperty("vardelSecondary", true);
    edgeRow->addWidget(longEdge_);
    edgeRow->addWidget(px);
    edgeRow->addStretch(1);
    // valueChanged also fires when the program sets the value, so without the test refresh() would
    // write its own number back into the model.
    connect(longEdge_, &QSpinBox::valueChanged, this, [this](int v) {
        if (!refreshing_) model_->setLongEdge(v);
    });
    grid->addWidget(longEdgeLabel_, row, 0);
    grid->addWidget(longEdgeRow_, row++, 1);

    result_ = new QLabel(options_);
    // The format is fixed because refresh() composes the line as HTML; the text parts are escaped
    // there.
    result_->setTextFormat(Qt::RichText);
    result_->setWordWrap(true);
    grid->addWidget(rowLabel(QStringLiteral("Result")), row, 0);
    grid->addWidget(result_, row++, 1);

    auto* detailRow = new QWidget(options_);
    auto* detailLayout = new QHBoxLayout(detailRow);
    detailLayout->setContentsMargins(0, 0, 0, 0);
    detailLayout->setSpacing(8);
    auto* softer = new QLabel(QStringLiteral("Softer"), detailRow);
    auto* sharper = new QLabel(QStringLiteral("Sharper"), detailRow);
    for (auto* l : {softer, sharper}) {
        QFont f = l->font();
        f.setPointSizeF(f.pointSizeF() * 0.85);
        l->setFont(f);
        l->setProperty("vardelSecondary", true);
    }
    detail_ = new QSlider(Qt::Horizontal, detailRow);
    // The slider holds whole numbers, so the detail from 0 to 1 is carried in thousandths:
    // position 375 stands for 0.375.
    detail_->setRange(0, 1000);
    detail_->setAccessibleName(QStringLiteral("Detail"));
    detailLayout->addWidget(softer);
    detailLayout->addWidget(detail_, 1);
    detailLayout->addWidget(sharper);
    detailRow->setToolTip(QString::fromUtf8(UpscaleSheetModel::detailHelp));
    connect(detail_, &QSlider::valueChanged, this, [this](int v) {
        if (!refreshing_) model_->setDetail(v / 1000.0);
    });
    grid->addWidget(rowLabel(QStringLiteral("Detail")), row, 0);
    grid->addWidget(detailRow, row++, 1);

    saveAsTitle_ = rowLabel(QStringLiteral("Save as"));
    saveAs_ = new QLabel(options_);
    saveAs_->setTextFormat(Qt::RichText);
    saveAs_->setWordWrap(true);
    grid->addWidget(saveAsTitle_, row, 0);
    grid->addWidget(saveAs_, row++, 1);
    column->addWidget(options_);

    notice_ = new QFrame(this);
    // The style sheet in refresh() selects this name. QLabel is a QFrame too, so a rule for the
    // class would put the border around the labels inside as well.
    notice_->setObjectName(QStringLiteral("UpscaleNotice"));
    auto* noticeRow = new QHBoxLayout(notice_);
    noticeRow->setContentsMargins(12, 12, 12, 12);
    noticeRow->setSpacing(8);
    noticeIcon_ = new QLabel(notice_);
    noticeIcon_->setPixmap(style()->standardIcon(QStyle::SP_ArrowDown).pixmap(18, 18));
    noticeIcon_->setAlignment(Qt::AlignTop);
    auto* noticeText = new QVBoxLayout;
    noticeText->setSpacing(4);
    auto* titleRow = new QHBoxLayout;
    noticeTitle_ = new QLabel(notice_);
    QFont semibold = noticeTitle_->font();
    semibold.setWeight(QFont::DemiBold);
    noticeTitle_->setFont(semibold);
    noticeProgressText_ = new QLabel(notice_);
    titleRow->addWidget(noticeTitle_, 1);
    titleRow->addWidget(noticeProgressText_);
    noticeDetail_ = new QLabel(notice_);
    noticeDetail_->setWordWrap(true);
    noticeFailure_ = new QLabel(notice_);
    noticeFailure_->setWordWrap(true);
    noticeProgress_ = new QProgressBar(notice_);
    noticeProgress_->setTextVisible(false);
    noticeProgress_->setMaximumHeight(8);
    for (auto* l : {noticeDetail_, noticeFailure_, noticeProgressText_}) {
        QFont f = l->font();
        f.setPointSizeF(f.pointSizeF() * 0.85);
        l->setFont(f);
    }
    noticeText->addLayout(titleRow);
    noticeText->addWidget(noticeProgress_);
    noticeText->addWidget(noticeDetail_);
    noticeText->addWidget(noticeFailure_);
    noticeRow->addWidget(noticeIcon_, 0, Qt::AlignTop);
    noticeRow->addLayout(noticeText, 1);
    column->addWidget(notice_);

    // A note with its symbol: the label's row is shown and hidden with the label.
    const auto note = [&](QStyle::StandardPixmap symbol, QLabel*& text) {
        auto* row = new QWidget(this);
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(6);
        auto* icon = new QLabel(row);
        icon->setPixmap(style()->standardIcon(symbol).pixmap(14, 14));
        // text refers to the caller's member pointer, so one call both fills in skipped_ or
        // memory_ and returns the row that refresh() shows and hides.
        text = new QLabel(row);
        text->setWordWrap(true);
        QFont f = text->font();
        f.setPointSizeF(f.pointSizeF() * 0.85);
        text->setFont(f);
        layout->addWidget(icon, 0, Qt::AlignTop);
        layout->addWidget(text, 1);
        // The row joins the column at once, so the order of the two calls below is the order on
        // screen, above the buttons.
        column->addWidget(row);
        return row;
    };
    skippedRow_ = note(QStyle::SP_MessageBoxInformation, skipped_);
    memoryRow_ = note(QStyle::SP_MessageBoxWarning, memory_);

    buttonRow_ = new QWidget(this);
    auto* buttons = new QHBoxLayout(buttonRow_);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(8);
    buttons->addStretch(1);
    // The two buttons are positions, not fixed actions. refresh() gives each the text and state of
    // whatever the model lists at that position.
    for (int i = 0; i < 2; ++i) {
        auto* b = new QPushButton(buttonRow_);
        buttons->addWidget(b);
        buttons_.push_back(b);
        connect(b, &QPushButton::clicked, this, [this, i] {
            // The list is read at the time of the click, since the action at a position can change
            // while the sheet is open. A position past its end does nothing.
            const auto shown = model_->buttons();
            if (i < static_cast<int>(shown.size())) model_->press(shown[static_cast<std::size_t>(i)]);
        });
    }
    column->addWidget(buttonRow_);

    connect(model_.get(), &UpscaleSheetModel::changed, this, &UpscaleSheet::refresh);
    // Closing at the model's request goes through accept(), which also emits finished, the signal
    // the presenter waits for to empty the request.
    connect(model_.get(), &UpscaleSheetModel::closeRequested, this, &QDialog::accept);
    // Nothing has been filled in yet, so this first call gives the widgets their texts. It has to
    // follow the creation of every widget it touches.
    refresh();
}

UpscaleSheet::~UpscaleSheet() = default;

// at() throws for an index other than 0 or 1. A negative one becomes a huge unsigned number and
// throws as well.
QPushButton* UpscaleSheet::button(int index) const { return buttons_.at(static_cast<std::size_t>(index)); }

int UpscaleSheet::buttonCount() const {
    int n = 0;
    // Asks whether the button would show if the sheet did, so the count is right even before the
    // sheet is on screen.
    for (auto* b : buttons_) n += b->isVisibleTo(const_cast<UpscaleSheet*>(this)) ? 1 : 0;
    return n;
}

// The model is told first, and the refresh then picks up whatever it changed. Qt can also send a
// show event when a minimised window is restored, so shown() may be called more than once.
void UpscaleSheet::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    model_->shown();
    refresh();
}

void UpscaleSheet::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    // The colours are written into style sheets as fixed text and do not follow the palette, so a
    // switch between light and dark has to write them again.
    if (event->type() == QEvent::PaletteChange) refresh();
}

void UpscaleSheet::refresh() {
    refreshing_ = true;
    const UpscaleSheetModel& m = *model_;
    const Appearance look = appearanceOf(palette());
    const QString secondary = colorName(SharedColors::supportingCopy(look));
    const QString secondaryStyle = QStringLiteral("color: %1;").arg(secondary);
    // The search goes through all levels below the dialog, so it also reaches labels nested in the
    // options grid.
    for (auto* label : findChildren<QLabel*>())
        if (label->property("vardelSecondary").toBool()) label->setStyleSheet(secondaryStyle);

    const QFontMetrics metrics(title_->font());
    // The column is 440 wide less a margin of 16 on each side, which leaves 408. Cutting in the
    // middle keeps both the start and the end of a long name readable.
    title_->setText(metrics.elidedText(m.request().title(), Qt::ElideMiddle, sheetWidth - 32));
    subtitle_->setText(QFontMetrics(subtitle_->font()).elidedText(m.request().subtitle(), Qt::ElideMiddle, sheetWidth - 32));
    subtitle_->setStyleSheet(secondaryStyle);

    // Once the upscale is queued the whole grid is disabled through its parent, whatever the
    // single segments are set to below.
    options_->setEnabled(!m.isQueued());
    for (const auto& [choice, button] : segments_) {
        button->setEnabled(m.isAvailable(choice));
        // In an exclusive group Qt ignores unchecking the current button. The old segment is
        // released when the newly chosen one is checked, so the order of the loop does not matter.
        button->setChecked(choice == m.choice());
    }
    const bool custom = m.choice() == UpscaleSizeChoice::custom;
    longEdgeLabel_->setVisible(custom);
    longEdgeRow_->setVisible(custom);
    // Written only when it differs, so a refresh caused by typing does not disturb the text being
    // typed.
    if (longEdge_->value() != m.longEdge()) longEdge_->setValue(m.longEdge());
    // Rounded, not cut: a product a hair below 375 would otherwise become 374 and shift the handle
    // by a step.
    const int sliderValue = static_cast<int>(std::lround(m.detail() * 1000));
    if (detail_->value() != sliderValue) detail_->setValue(sliderValue);

    QString line;
    for (const auto& run : m.resultLine()) {
        // Escaped before the tags go around it; the other way round the tags themselves would
        // appear as text.
        QString text = escaped(run.text);
        if (run.bold) text = QStringLiteral("<b>") + text + QStringLiteral("</b>");
        if (run.secondary) text = QStringLiteral("<span style=\"color:%1\">").arg(secondary) + text + QStringLiteral("</span>");
        line += text;
    }
    result_->setText(line);
    const auto saveAs = m.saveAs();
    saveAsTitle_->setVisible(saveAs.has_value());
    saveAs_->setVisible(saveAs.has_value());
    if (saveAs)
        saveAs_->setText(escaped(saveAs->first) + QStringLiteral("<span style=\"color:%1\">").arg(secondary) +
                         escaped(saveAs->second) + QStringLiteral("</span>"));

    const auto notice = m.notice();
    notice_->setVisible(notice != UpscaleSheetModel::Notice::none);
    notice_->setStyleSheet(QStringLiteral("#UpscaleNotice { background: %1; border: 1px solid %2; border-radius: 12px; }")
                               .arg(colorName(SharedColors::subtleFill(look)), colorName(SharedColors::hairline(look))));
    noticeTitle_->setText(m.noticeTitle());
    const bool downloading = notice == UpscaleSheetModel::Notice::downloading;
    noticeIcon_->setVisible(!downloading);
    noticeProgress_->setVisible(downloading);
    noticeProgressText_->setVisible(downloading);
    if (downloading) {
        const auto [value, total] = m.progress();
        noticeProgress_->setRange(0, 1000);
        // Scaled to thousandths because QProgressBar works with int: 512 of 2048 gives 250. The
        // smaller of the two is used, so a value beyond the total stops at 1000.
        noticeProgress_->setValue(static_cast<int>(1000.0 * std::min(value, total) / total));
        noticeProgressText_->setText(m.progressText());
        noticeProgressText_->setStyleSheet(secondaryStyle);
        // One label serves both cases: the waiting text during a download and the notice's
        // explanation otherwise.
        noticeDetail_->setText(m.waitingText());
    } else {
        noticeDetail_->setText(m.noticeDetail());
    }
    noticeDetail_->setStyleSheet(secondaryStyle);
    const QString failure = m.noticeFailure();
    // A failure text still held from an earlier attempt stays hidden while a new download runs.
    noticeFailure_->setVisible(!downloading && !failure.isEmpty());
    noticeFailure_->setText(failure);
    noticeFailure_->setStyleSheet(QStringLiteral("color: %1;").arg(isDark(look) ? "#ff6961" : "#d70015"));

    const auto skipped = m.skippedText();
    skippedRow_->setVisible(skipped.has_value());
    // The optional decides visibility, and the label is emptied with it, so no old note is left in
    // a hidden row.
    skipped_->setText(skipped.value_or(QString()));
    skipped_->setStyleSheet(secondaryStyle);
    const auto memory = m.memoryNotice();
    memoryRow_->setVisible(memory.has_value());
    memory_->setText(memory.value_or(QString()));
    memory_->setStyleSheet(secondaryStyle);

    const auto shown = m.buttons();
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
        auto* b = buttons_[i];
        // Positions beyond the model's list are hidden, and the loop skips them before shown[i]
        // could be read out of range.
        b->setVisible(i < shown.size());
        if (i >= shown.size()) continue;
        // "&" would mark a mnemonic: "Download & Upscale" keeps its ampersand.
        b->setText(m.buttonText(shown[i]).replace(QLatin1Char('&'), QStringLiteral("&&")));
        b->setEnabled(m.isEnabled(shown[i]));
        // The last listed button is the main one: index 1 of two, or index 0 when it stands alone.
        // Clearing autoDefault on the other keeps it from taking over Return when it has the
        // focus.
        const bool primary = i + 1 == shown.size();
        b->setDefault(primary);
        b->setAutoDefault(primary);
        // Has to come after setText(), because Qt replaces a button's shortcut with the mnemonic
        // of its new text. That also takes Escape away from a position whose text changes from
        // Cancel to something else.
        if (shown[i] == UpscaleSheetModel::Button::cancel) b->setShortcut(QKeySequence(Qt::Key_Escape));
    }
    // The width is fixed, so only the height follows the rows that were just shown or hidden.
    adjustSize();
    // Lowered last, after all the values are set; from here on a change in the controls counts as
    // the user's.
    refreshing_ = false;
}

}  // namespace vardel

#include "moc_upscale_sheet.cpp"
