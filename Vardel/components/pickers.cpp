#include "Vardel/components/pickers.h"

#include "Vardel/components/appearance.h"
#include "Vardel/components/surface_painting.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/components/text_styles.h"

#include <QAbstractButton>

#include <algorithm>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QListView>
#include <QPainter>
#include <QStandardItemModel>
#include <QStringListModel>
#include <QWheelEvent>

namespace vardel {

namespace {

std::optional<int> indexOf(const std::vector<PickerOption>& options, const QVariant& selection) {
    for (std::size_t i = 0; i < options.size(); ++i)
        if (options[i].value == selection) return static_cast<int>(i);
    return std::nullopt;
}

}  // namespace

// MARK: pop-up

FillingPopUpPicker::FillingPopUpPicker(QString label, std::vector<PickerOption> options, QVariant selection,
                                       std::optional<PickerAction> trailingAction, QWidget* parent)
    : QComboBox(parent), selection_(std::move(selection)) {
    setAccessibleName(label);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setSizeAdjustPolicy(QComboBox::AdjustToContents);
    setFocusPolicy(Qt::StrongFocus);
    connect(this, qOverload<int>(&QComboBox::activated), this, &FillingPopUpPicker::chosen);
    setOptions(std::move(options), std::move(trailingAction));
}

void FillingPopUpPicker::wheelEvent(QWheelEvent* event) {
    // A picker in a scrolling form is passed over by the wheel on its way down the form: only one
    // the user has focused (clicked or tabbed into) takes the wheel as a choice.
    if (!hasFocus()) {
        event->ignore();
        return;
    }
    QComboBox::wheelEvent(event);
}

QStringList FillingPopUpPicker::itemTitles() const {
    QStringList titles;
    for (int i = 0; i < count(); ++i) titles << itemText(i);
    return titles;
}

void FillingPopUpPicker::setOptions(std::vector<PickerOption> options, std::optional<PickerAction> trailingAction) {
    options_ = std::move(options);
    trailingAction_ = std::move(trailingAction);
    QStringList expected;
    for (const PickerOption& o : options_) expected << (o.symbol.isEmpty() ? o.title : o.title + QChar(0x1f) + o.symbol);
    if (trailingAction_) expected << QString() << trailingAction_->title;
    // What the menu was last made of stands for its items: reading ten thousand of them back
    // through the model costs more than the comparison.
    if (expected != shownTitles_ || expected.size() != count()) {
        // The items are made anew whenever a title or the number of options changed: an index
        // into the menu always names the option at that index.
        const QSignalBlocker block(this);
        QStringList titles;
        titles.reserve(static_cast<qsizetype>(options_.size()));
        for (const PickerOption& o : options_) titles << o.title;
        const bool isLong = options_.size() > kLongListOptions && !trailingAction_;
        // A long list (a server's models) is a plain list of texts, made in one go rather than an
        // item each, and laid out in its menu by one row's height. The old model goes with setModel.
        if (isLong) setModel(new QStringListModel(titles, this));
        else if (!qobject_cast<QStandardItemModel*>(model())) setModel(new QStandardItemModel(this));
        if (auto* list = qobject_cast<QListView*>(view())) list->setUniformItemSizes(isLong);
        if (!isLong) {
            clear();
            addItems(titles);
            paintMarks();
        }
        if (trailingAction_) {
            insertSeparator(count());
            addItem(trailingAction_->title);
        }
        ++rebuilds_;
        widestTitle_.reset();
        shownTitles_ = std::move(expected);
    }
    showSelection();
}

void FillingPopUpPicker::paintMarks() {
    if (options_.size() > kLongListOptions && !trailingAction_) return;
    bool marked = false;
    for (int i = 0; i < static_cast<int>(options_.size()) && i < count(); ++i) {
        const PickerOption& o = options_[static_cast<std::size_t>(i)];
        if (o.symbol.isEmpty()) continue;
        marked = true;
        // The menu's own colours: the text's on a row, the highlighted text's on the chosen row.
        QIcon icon;
        const std::string symbol = o.symbol.toStdString();
        for (const QSize size : {QSize(16, 16), QSize(32, 32)}) {
            icon.addPixmap(SymbolIcons::icon(symbol, palette().color(QPalette::Text)).pixmap(size), QIcon::Normal);
            icon.addPixmap(SymbolIcons::icon(symbol, palette().color(QPalette::HighlightedText)).pixmap(size),
                           QIcon::Selected);
        }
        setItemIcon(i, icon);
        setItemData(i, o.symbolMeaning.isEmpty() ? o.title : o.title + QStringLiteral(", ") + o.symbolMeaning,
                    Qt::AccessibleTextRole);
    }
    // The marks take room beside the titles: the menu is as wide as its widest row.
    if (marked) view()->setMinimumWidth(view()->sizeHintForColumn(0) + 2 * view()->frameWidth() + 8);
}

void FillingPopUpPicker::changeEvent(QEvent* event) {
    QComboBox::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) paintMarks();
}

void FillingPopUpPicker::setSelection(const QVariant& selection) {
    selection_ = selection;
    showSelection();
}

void FillingPopUpPicker::showSelection() {
    const QSignalBlocker block(this);
    setCurrentIndex(indexOf(options_, selection_).value_or(-1));
    update();
}

void FillingPopUpPicker::chosen(int index) {
    const int optionCount = static_cast<int>(options_.size());
    if (index >= 0 && index < optionCount) {
        selection_ = options_[static_cast<std::size_t>(index)].value;
        showSelection();
        Q_EMIT selectionChosen(selection_);
        return;
    }
    if (trailingAction_ && index == optionCount + 1) {
        // The action item never becomes the selection: the chosen option shows again, then the
        // action runs.
        showSelection();
        const std::function<void()> perform = trailingAction_->perform;
        if (perform) perform();
        return;
    }
    showSelection();
}

QSize FillingPopUpPicker::sizeHint() const {
    const QFontMetrics fm(font());
    // Layouts ask often; the titles are measured again only after they or the font changed.
    if (!widestTitle_ || widestFont_ != font()) {
        int widest = 0;
        if (options_.size() <= kLongListOptions) {
            for (const PickerOption& o : options_) widest = std::max(widest, fm.horizontalAdvance(o.title));
        } else {
            // A long list is measured by its longest titles (in characters) alone.
            std::vector<const QString*> titles;
            titles.reserve(options_.size());
            for (const PickerOption& o : options_) titles.push_back(&o.title);
            const auto measured = std::min<std::size_t>(titles.size(), 64);
            std::partial_sort(titles.begin(), titles.begin() + static_cast<std::ptrdiff_t>(measured), titles.end(),
                              [](const QString* a, const QString* b) { return a->size() > b->size(); });
            for (std::size_t i = 0; i < measured; ++i) widest = std::max(widest, fm.horizontalAdvance(*titles[i]));
        }
        widestTitle_ = widest;
        widestFont_ = font();
    }
    return QSize(*widestTitle_ + kHorizontalExtra + 8, fm.height() + kVerticalExtra + 6);
}

QSize FillingPopUpPicker::minimumSizeHint() const {
    const QFontMetrics fm(font());
    return QSize(kHorizontalExtra + 24, fm.height() + kVerticalExtra + 6);
}

void FillingPopUpPicker::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) p.setOpacity(0.45);
    const QRectF box(rect());
    paintInputSurface(p, box, palette());
    const SystemColors& s = systemColors(palette());
    if (hasFocus()) strokeInside(p, box, kInputCornerRadius, s.accent, 2);
    const QRect textBox = rect().adjusted(4 + 4, 0, -24, 0);
    p.setPen(s.label);
    p.setFont(font());
    p.drawText(textBox, Qt::AlignVCenter | Qt::AlignLeading,
               QFontMetrics(font()).elidedText(currentIndex() >= 0 ? currentText() : QString(), Qt::ElideRight,
                                               textBox.width()));
    const QFont chevronFont = textFont(TextStyle::caption, QFont::DemiBold);
    const int side = QFontMetrics(chevronFont).height();
    SymbolIcons::paint(p, QRectF(width() - 8 - side, (height() - side) / 2.0, side, side), "chevron.up.chevron.down",
                       s.secondaryLabel);
}

// MARK: segmented row

namespace {

class TextSegment : public QAbstractButton {
public:
    explicit TextSegment(QString title, QWidget* parent = nullptr) : QAbstractButton(parent) {
        setText(title);
        setAccessibleName(title);
        setCheckable(true);
        setAutoExclusive(false);
        setFocusPolicy(Qt::NoFocus);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override {
        const QFontMetrics fm(textFont(TextStyle::subheadline, QFont::DemiBold));
        return QSize(fm.horizontalAdvance(text()) + 12, fm.height() + 8);
    }
    QSize minimumSizeHint() const override { return QSize(16, sizeHint().height()); }

protected:
    void nextCheckState() override {}  // the picker sets the checked state from the selection
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const SystemColors& s = systemColors(palette());
        const bool selected = isChecked();
        if (selected) p.fillPath(roundedRectPath(QRectF(rect()), 6), s.unemphasizedSelectedContentBackground);
        else if (isDown()) p.fillPath(roundedRectPath(QRectF(rect()), 6), s.quaternaryFill);
        const QFont font = textFont(TextStyle::subheadline, selected ? QFont::DemiBold : QFont::Normal);
        p.setFont(font);
        p.setPen(selected ? s.label : s.secondaryLabel);
        p.drawText(rect(), Qt::AlignCenter, QFontMetrics(font).elidedText(text(), Qt::ElideRight, width() - 4));
    }
};

}  // namespace

FillingSegmentedPicker::FillingSegmentedPicker(QString label, std::vector<PickerOption> options, QVariant selection,
                                               QWidget* parent)
    : QWidget(parent), options_(std::move(options)), selection_(std::move(selection)) {
    setAccessibleName(label);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    row_ = new QHBoxLayout(this);
    row_->setContentsMargins(2, 2, 2, 2);
    row_->setSpacing(2);
    rebuild();
}

void FillingSegmentedPicker::setOptions(std::vector<PickerOption> options) {
    options_ = std::move(options);
    rebuild();
}

void FillingSegmentedPicker::setSelection(const QVariant& selection) {
    selection_ = selection;
    refresh();
}

std::optional<int> FillingSegmentedPicker::selectedIndex() const { return indexOf(options_, selection_); }

void FillingSegmentedPicker::rebuild() {
    for (QAbstractButton* segment : segments_) delete segment;
    segments_.clear();
    for (std::size_t i = 0; i < options_.size(); ++i) {
        auto* segment = new TextSegment(options_[i].title, this);
        const QVariant value = options_[i].value;
        connect(segment, &QAbstractButton::clicked, this, [this, value] {
            selection_ = value;
            refresh();
            Q_EMIT selectionChosen(value);
        });
        row_->addWidget(segment, 1);
        segments_.push_back(segment);
    }
    refresh();
}

void FillingSegmentedPicker::refresh() {
    const std::optional<int> selected = selectedIndex();
    for (std::size_t i = 0; i < segments_.size(); ++i) segments_[i]->setChecked(selected == static_cast<int>(i));
    update();
}

void FillingSegmentedPicker::keyPressEvent(QKeyEvent* event) {
    const int step = event->key() == Qt::Key_Right ? 1 : event->key() == Qt::Key_Left ? -1 : 0;
    if (step == 0 || options_.empty()) {
        QWidget::keyPressEvent(event);
        return;
    }
    const int forward = layoutDirection() == Qt::RightToLeft ? -step : step;
    const int count = static_cast<int>(options_.size());
    const int next = std::clamp(selectedIndex().value_or(forward > 0 ? -1 : count) + forward, 0, count - 1);
    selection_ = options_[static_cast<std::size_t>(next)].value;
    refresh();
    Q_EMIT selectionChosen(selection_);
}

void FillingSegmentedPicker::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintInputSurface(p, QRectF(rect()), palette());
    if (hasFocus()) strokeInside(p, QRectF(rect()), kInputCornerRadius, systemColors(palette()).accent, 2);
}

}  // namespace vardel

#include "moc_pickers.cpp"
