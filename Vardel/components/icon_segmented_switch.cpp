#include "Vardel/components/icon_segmented_switch.h"

#include "Vardel/components/appearance.h"
#include "Vardel/components/shared_colors.h"
#include "Vardel/components/surface_painting.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/components/text_styles.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QPainter>

namespace vardel {

namespace {

class IconSegment : public QAbstractButton {
public:
    explicit IconSegment(QWidget* parent) : QAbstractButton(parent) {
        setCheckable(true);
        setFocusPolicy(Qt::TabFocus);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    void set(const SwitchOption& option, bool showsTitle) {
        symbol_ = option.symbol;
        title_ = option.title;
        showsTitle_ = showsTitle;
        setText(showsTitle ? option.title : QString());
        setToolTip(option.title);
        setAccessibleName(option.title);
        updateGeometry();
        update();
    }
    QSize sizeHint() const override {
        const QFontMetrics fm(textFont(TextStyle::callout));
        const int symbol = fm.height();
        int width = symbol + 16;
        if (showsTitle_) width += 6 + fm.horizontalAdvance(title_);
        return QSize(width, fm.height() + 10);
    }

protected:
    void nextCheckState() override {}  // the caller's selection decides
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const SystemColors& s = systemColors(palette());
        if (isChecked()) p.fillPath(roundedRectPath(QRectF(rect()), 6), s.unemphasizedSelectedContentBackground);
        else if (isDown()) p.fillPath(roundedRectPath(QRectF(rect()), 6), s.quaternaryFill);
        const QFont font = textFont(TextStyle::callout, isChecked() ? QFont::DemiBold : QFont::Normal);
        const QFontMetrics fm(font);
        const int symbol = fm.height() - 2;
        QColor color = isChecked() ? s.label : s.secondaryLabel;
        if (!isEnabled()) color.setAlphaF(0.4f);
        const int textWidth = showsTitle_ ? 6 + fm.horizontalAdvance(title_) : 0;
        const int x = (width() - symbol - textWidth) / 2;
        SymbolIcons::paint(p, QRectF(x, (height() - symbol) / 2.0, symbol, symbol), symbol_, color);
        if (showsTitle_) {
            p.setFont(font);
            p.setPen(color);
            p.drawText(QRect(x + symbol + 6, 0, textWidth, height()), Qt::AlignVCenter | Qt::AlignLeft, title_);
        }
        if (hasFocus()) strokeInside(p, QRectF(rect()), 6, s.accent, 1.5);
    }

private:
    std::string symbol_;
    QString title_;
    bool showsTitle_ = false;
};

}  // namespace

IconSegmentedSwitch::IconSegmentedSwitch(QString label, std::vector<SwitchOption> options, QVariant selection,
                                         bool showsTitles, QWidget* parent)
    : QWidget(parent), options_(std::move(options)), selection_(std::move(selection)), showsTitles_(showsTitles) {
    setAccessibleName(label);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    row_ = new QHBoxLayout(this);
    row_->setContentsMargins(2, 2, 2, 2);
    row_->setSpacing(2);
    rebuild();
}

std::optional<int> IconSegmentedSwitch::selectedIndex() const {
    for (std::size_t i = 0; i < options_.size(); ++i)
        if (options_[i].value == selection_) return static_cast<int>(i);
    return std::nullopt;
}

void IconSegmentedSwitch::setOptions(std::vector<SwitchOption> options) {
    const bool countChanged = options.size() != options_.size();
    options_ = std::move(options);
    if (countChanged) rebuild();
    else refresh();
}

void IconSegmentedSwitch::setSelection(const QVariant& selection) {
    selection_ = selection;
    refresh();
}

void IconSegmentedSwitch::setShowsTitles(bool shows) {
    showsTitles_ = shows;
    refresh();
}

void IconSegmentedSwitch::rebuild() {
    for (QAbstractButton* segment : segments_) delete segment;
    segments_.clear();
    for (std::size_t i = 0; i < options_.size(); ++i) {
        auto* segment = new IconSegment(this);
        connect(segment, &QAbstractButton::clicked, this, [this, i] {
            // The options may have changed since the segment was made: never index past the end.
            if (i >= options_.size()) return;
            const QVariant chosen = options_[i].value;
            refresh();
            Q_EMIT selected(chosen);
        });
        row_->addWidget(segment);
        segments_.push_back(segment);
    }
    ++rebuilds_;
    refresh();
}

void IconSegmentedSwitch::refresh() {
    const std::optional<int> selectedAt = selectedIndex();
    for (std::size_t i = 0; i < segments_.size() && i < options_.size(); ++i) {
        auto* segment = static_cast<IconSegment*>(segments_[i]);
        segment->set(options_[i], showsTitles_);
        segment->setChecked(selectedAt == static_cast<int>(i));
    }
    updateGeometry();
    update();
}

void IconSegmentedSwitch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintInputSurface(p, QRectF(rect()), palette());
}

}  // namespace vardel

#include "moc_icon_segmented_switch.cpp"
