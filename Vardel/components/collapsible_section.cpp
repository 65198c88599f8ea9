#include "Vardel/components/collapsible_section.h"

#include "Vardel/components/appearance.h"
#include "Vardel/components/component_accessibility.h"
#include "Vardel/app/base/component_settings.h"
#include "Vardel/components/shared_colors.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/components/symbol_widgets.h"
#include "Vardel/components/text_styles.h"

#include <QEasingCurve>
#include <QLineEdit>
#include <QPainter>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace vardel {

// MARK: clear button

ClearInputButton::ClearInputButton(QLineEdit* input, QString label, std::function<void()> onClear, QWidget* parent)
    : QAbstractButton(parent), input_(input), onClear_(std::move(onClear)) {
    setAccessibleName(label);
    setToolTip(label);
    setCursor(Qt::ArrowCursor);
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (onClear_) {
            onClear_();
            return;
        }
        if (input_) input_->clear();
    });
    if (input_) connect(input_, &QLineEdit::textChanged, this, &ClearInputButton::follow);
    follow();
}

void ClearInputButton::follow() {
    // Over an empty input there is nothing: no space, no focus.
    setVisible(input_ && !input_->text().isEmpty());
}

QSize ClearInputButton::sizeHint() const {
    const int side = QFontMetrics(font()).height();
    return QSize(side, side);
}

void ClearInputButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QColor color = systemColors(palette()).gray;
    if (isDown()) color = color.darker(130);
    const int side = std::min(width(), height());
    SymbolIcons::paint(p, QRectF((width() - side) / 2.0, (height() - side) / 2.0, side, side), "xmark.circle.fill",
                       color);
}

// MARK: section header

class SectionHeader : public QAbstractButton {
public:
    explicit SectionHeader(CollapsibleSection* section, QString title) : QAbstractButton(section), section_(section) {
        // Before anything can ask for its accessible interface: the interface reads the value.
        setProperty(kAccessibleValueProperty, QString());
        setText(title);
        setFocusPolicy(Qt::StrongFocus);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setAccessibleName(title);
    }
    QSize sizeHint() const override {
        const QFontMetrics title(textFont(TextStyle::subheadline, QFont::DemiBold));
        return QSize(title.horizontalAdvance(text()) + 40, title.height() + 6);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const SystemColors& s = systemColors(palette());
        const QFont titleFont = textFont(TextStyle::subheadline, QFont::DemiBold);
        const QFont captionFont = textFont(TextStyle::caption, QFont::DemiBold);
        const int chevron = QFontMetrics(captionFont).height() - 2;
        // The chevron turns about its centre: right while closed, down while open.
        p.save();
        const QPointF centre(chevron / 2.0 + 1, height() / 2.0);
        p.translate(centre);
        p.rotate(section_->chevronAngle());
        SymbolIcons::paint(p, QRectF(-chevron / 2.0, -chevron / 2.0, chevron, chevron), "chevron.right", s.tertiaryLabel);
        p.restore();
        int x = chevron + 2 + 8;
        p.setFont(titleFont);
        p.setPen(s.label);
        const int titleWidth = QFontMetrics(titleFont).horizontalAdvance(text());
        p.drawText(QRect(x, 0, titleWidth + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
        x += titleWidth + 8;
        if (section_->showsCount()) {
            QFont count = captionFont;
            p.setFont(count);
            p.setPen(s.accent);
            const QString number = QString::number(section_->count());
            const int w = QFontMetrics(count).horizontalAdvance(number);
            p.drawText(QRect(x, 0, w + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, number);
            x += w + 8;
        }
        if (section_->showsSummary()) {
            const QFont summaryFont = textFont(TextStyle::caption);
            p.setFont(summaryFont);
            p.setPen(s.tertiaryLabel);
            const int available = width() - x;
            p.drawText(QRect(x, 0, available, height()), Qt::AlignVCenter | Qt::AlignLeft,
                       QFontMetrics(summaryFont).elidedText(*sectionSummary(), Qt::ElideRight, available));
        }
        if (hasFocus()) {
            p.setPen(QPen(s.accent, 1.5));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 4, 4);
        }
    }

private:
    const std::optional<QString>& sectionSummary() const { return section_->summary_; }
    CollapsibleSection* section_;
};

// MARK: section

CollapsibleSection::CollapsibleSection(QString title, bool expanded, QWidget* content, QWidget* parent)
    : QWidget(parent), expanded_(expanded), content_(content), chevronAngle_(expanded ? 90 : 0) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    header_ = new SectionHeader(this, std::move(title));
    column->addWidget(header_);
    divider_ = new HairlineDivider;
    column->addSpacing(8);
    column->addWidget(divider_);
    if (content_) {
        auto* holder = new QWidget;
        auto* inner = new QVBoxLayout(holder);
        inner->setContentsMargins(0, 12, 0, 0);
        inner->setSpacing(16);
        inner->addWidget(content_);
        column->addWidget(holder);
        content_ = holder;
        content_->setVisible(expanded_);
    }
    animation_ = new QVariantAnimation(this);
    animation_->setDuration(150);
    animation_->setEasingCurve(QEasingCurve::InOutQuad);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        chevronAngle_ = v.toReal();
        header_->update();
    });
    connect(header_, &QAbstractButton::clicked, this, &CollapsibleSection::toggle);
    refresh();
}

QAbstractButton* CollapsibleSection::headerButton() const { return header_; }

bool CollapsibleSection::showsSummary() const { return !expanded_ && summary_.has_value(); }
bool CollapsibleSection::showsCount() const { return count_ >= 1; }
QString CollapsibleSection::countAccessibleLabel() const { return tr("%1 active").arg(count_); }
bool CollapsibleSection::isAnimating() const { return animation_->state() == QAbstractAnimation::Running; }

void CollapsibleSection::setSummary(std::optional<QString> summary) {
    summary_ = std::move(summary);
    refresh();
}

void CollapsibleSection::setCount(int count) {
    count_ = count;
    refresh();
}

void CollapsibleSection::toggle() {
    setExpanded(!expanded_);
    Q_EMIT expandedChanged(expanded_);
}

void CollapsibleSection::setExpanded(bool expanded) {
    if (expanded == expanded_) return;
    expanded_ = expanded;
    const qreal target = expanded_ ? 90 : 0;
    animation_->stop();
    if (accessibilityPreferences().reduceMotion()) {
        chevronAngle_ = target;
    } else {
        animation_->setStartValue(chevronAngle_);
        animation_->setEndValue(target);
        animation_->start();
    }
    if (content_) content_->setVisible(expanded_);
    refresh();
}

void CollapsibleSection::refresh() {
    header_->setProperty(kAccessibleValueProperty, expanded_ ? tr("Expanded") : tr("Collapsed"));
    QString name = header_->text();
    if (showsCount()) name += QStringLiteral(", ") + countAccessibleLabel();
    if (showsSummary()) name += QStringLiteral(", ") + *summary_;
    header_->setAccessibleName(name);
    header_->update();
    updateGeometry();
}

}  // namespace vardel

#include "moc_collapsible_section.cpp"
