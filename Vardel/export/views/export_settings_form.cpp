/*
 * Builds the settings controls and ties them to an ExportSheetModel in both directions. A
 * control's signal copies the recipe, changes one field and sets it back, or calls one of the
 * model's own setters; refresh() goes the other way and sets controls, notes and row visibility
 * from the model. Combo and button positions double as enum values or list indices, so the order
 * in which entries are added matters. What refresh() writes must not come back as a user edit, so
 * it blocks signals or relies on ones that programmatic setters do not emit.
 */
#include "Vardel/export/views/export_settings_form.h"

#include "Vardel/export/export_sheet_model.h"
#include "Vardel/export/views/export_settings_rows.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QToolButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QStandardItemModel>
#include <QVBoxLayout>

namespace vardel {

namespace {

QLineEdit* numberField(const QString& label) {
    auto* f = new QLineEdit;
    f->setAccessibleName(label);
    f->setAlignment(Qt::AlignRight);
    f->setFixedWidth(64);
    // Takes an optional minus and up to nine digits, so a number always fits the 64-bit parse. An
    // empty field and a lone "-" pass as well; parsed() turns those into nullopt.
    f->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("-?[0-9]{0,9}")), f));
    return f;
}

std::optional<std::int64_t> parsed(const QLineEdit* f) {
    bool ok = false;
    const qlonglong v = f->text().toLongLong(&ok);
    return ok ? std::optional<std::int64_t>(v) : std::nullopt;
}

// Compares numbers, not text: with 7 in the model, a typed "007" is left as it is. An empty field
// parses to nullopt, which equals no number, so it is filled again from the model.
void showNumber(QLineEdit* f, std::int64_t v) {
    if (parsed(f) == v) return;  // keeps the cursor while typing
    const QSignalBlocker block(f);
    f->setText(QString::number(v));
}

QWidget* pair(QLineEdit* a, const QString& separator, QLineEdit* b) {
    auto* w = new QWidget;
    auto* h = new QHBoxLayout(w);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(4);
    h->addWidget(a);
    auto* s = new QLabel(separator);
    s->setForegroundRole(QPalette::PlaceholderText);
    h->addWidget(s);
    h->addWidget(b);
    return w;
}

// Button ids are the positions in titles, counted from 0; the click handlers and refresh() both
// rely on them.
QWidget* segmented(QButtonGroup* group, const QStringList& titles) {
    auto* w = new QWidget;
    auto* h = new QHBoxLayout(w);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(0);
    for (int i = 0; i < titles.size(); ++i) {
        auto* b = new QToolButton;
        b->setText(titles[i]);
        b->setCheckable(true);
        b->setToolButtonStyle(Qt::ToolButtonTextOnly);
        b->setFocusPolicy(Qt::TabFocus);
        group->addButton(b, i);
        h->addWidget(b);
    }
    group->setExclusive(true);
    return w;
}

// The combo gets its first two entries by hand under fixed captions and the rest from their
// title(), so the original and free aspects must stay at indices 0 and 1.
const std::vector<ExportAspect>& aspectEntries() {
    static const std::vector<ExportAspect> entries{ExportAspect::original(),   ExportAspect::freeForm(),
                                                   ExportAspect::ratio(1, 1),  ExportAspect::ratio(4, 5),
                                                   ExportAspect::ratio(3, 4),  ExportAspect::ratio(16, 9),
                                                   ExportAspect::ratio(9, 16)};
    return entries;
}

}  // namespace

ExportSettingsForm::ExportSettingsForm(ExportSheetModel& model, QWidget* parent) : QScrollArea(parent), model_(model) {
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A sheet made short by a small window scrolls its form rather than cutting rows off.
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The content takes the viewport's width, so in a narrow form the rows shorten their titles
    // instead of scrolling sideways.
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget;
    content->setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    auto* v = new QVBoxLayout(content);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(8);
    for (int i = 0; i < 5; ++i) {
        groups_.push_back(new ExportSettingsGroup);
        v->addWidget(groups_.back());
    }
    v->addStretch(1);
    setWidget(content);

    format_ = new QComboBox;
    // Entries must stand in the order of allExportFormats() and of the format enum: the handler
    // uses the position as an index into the first, and refresh() casts the second to a position.
    for (const QString& t : {QStringLiteral("Original"), QStringLiteral("PNG"), QStringLiteral("JPEG"), QStringLiteral("HEIC")})
        format_->addItem(t);
    format_->setAccessibleName(QStringLiteral("Format"));
    addRow(groups_[0], QStringLiteral("Format"), format_);
    auto* qualityBox = new QWidget;
    auto* qh = new QHBoxLayout(qualityBox);
    qh->setContentsMargins(0, 0, 0, 0);
    qh->setSpacing(8);
    quality_ = new QSlider(Qt::Horizontal);
    quality_->setRange(2, 20);  // steps of 0.05 from 0.1 to 1.0
    quality_->setFixedWidth(110);
    quality_->setAccessibleName(QStringLiteral("Quality"));
    qualityText_ = new QLabel;
    qualityText_->setFixedWidth(40);
    qualityText_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    qualityText_->setForegroundRole(QPalette::PlaceholderText);
    qh->addWidget(quality_);
    qh->addWidget(qualityText_);
    qualityRow_ = addRow(groups_[0], QStringLiteral("Quality"), qualityBox);

    aspect_ = new QComboBox;
    aspect_->setAccessibleName(QStringLiteral("Aspect ratio"));
    aspect_->addItem(QStringLiteral("Original"));
    aspect_->addItem(QStringLiteral("Free"));
    // The finished list is 0 Original, 1 Free, 2 separator, 3 to 7 the ratios, 8 separator, 9
    // Custom. From the first separator on, positions no longer match the indices of
    // aspectEntries(), hence the item data set further down.
    aspect_->insertSeparator(2);
    for (std::size_t i = 2; i < aspectEntries().size(); ++i) aspect_->addItem(aspectEntries()[i].title());
    aspect_->insertSeparator(aspect_->count());
    aspect_->addItem(QStringLiteral("Custom…"));
    aspectRow_ = addRow(groups_[1], QStringLiteral("Aspect ratio"), aspect_);
    ratioWidth_ = numberField(QStringLiteral("Width"));
    ratioHeight_ = numberField(QStringLiteral("Height"));
    ratioRow_ = addRow(groups_[1], QStringLiteral("Ratio"), pair(ratioWidth_, QStringLiteral(":"), ratioHeight_));
    fill_ = new QButtonGroup(this);
    fillRow_ = addRow(groups_[1], QStringLiteral("Fill"), segmented(fill_, {QStringLiteral("Crop"), QStringLiteral("Fit")}));
    padding_ = new QButtonGroup(this);
    paddingRow_ = addRow(groups_[1], QStringLiteral("Background"),
                         segmented(padding_, {QStringLiteral("Blur"), QStringLiteral("Black"), QStringLiteral("White")}));

    size_ = new QComboBox;
    size_->setAccessibleName(QStringLiteral("Size"));
    for (const QString& t : {QStringLiteral("Original"), QStringLiteral("Long Edge"), QStringLiteral("Exact")}) size_->addItem(t);
    addRow(groups_[2], QStringLiteral("Size"), size_);
    longEdge_ = numberField(QStringLiteral("Long edge"));
    longEdgeRow_ = addRow(groups_[2], QStringLiteral("Pixels"), longEdge_);
    exactWidth_ = numberField(QStringLiteral("Width"));
    exactHeight_ = numberField(QStringLiteral("Height"));
    exactRow_ = addRow(groups_[2], QStringLiteral("Pixels"), pair(exactWidth_, QStringLiteral("×"), exactHeight_));

    metadata_ = new QCheckBox;
    metadata_->setAccessibleName(QStringLiteral("Include generation metadata"));
    metadataRow_ = addRow(groups_[3], QStringLiteral("Include generation metadata"), metadata_);

    naming_ = new QComboBox;
    naming_->setAccessibleName(QStringLiteral("File names"));
    naming_->addItem(QStringLiteral("Original"));
    naming_->addItem(QStringLiteral("Name and Number"));
    addRow(groups_[4], QStringLiteral("File names"), naming_);
    name_ = new QLineEdit;
    name_->setAccessibleName(QStringLiteral("Name"));
    name_->setPlaceholderText(QStringLiteral("Sunset"));
    name_->setMinimumWidth(150);
    nameRow_ = addRow(groups_[4], QStringLiteral("Name"), name_);

    connect(format_, &QComboBox::activated, this, [this](int i) {
        ExportRecipe r = model_.recipe();
        r.format = allExportFormats()[std::size_t(i)];
        model_.setRecipe(r);
    });
    // valueChanged also fires when code moves the slider, unlike the activated signal of the
    // combos, so refresh() has to block it.
    connect(quality_, &QSlider::valueChanged, this, [this](int v) {
        ExportRecipe r = model_.recipe();
        r.quality = v * 0.05;
        model_.setRecipe(r);
    });
    connect(aspect_, &QComboBox::activated, this, [this](int i) {
        const QVariant data = aspect_->itemData(i);
        if (!data.isValid()) return;
        const int entry = data.toInt();
        if (entry < 0) model_.setAspectChoice(std::nullopt);
        else model_.setAspectChoice(aspectEntries()[std::size_t(entry)]);
    });
    // The entries' data: their index in aspectEntries, -1 for the custom entry.
    for (int i = 0, entry = 0; i < aspect_->count(); ++i) {
        if (aspect_->itemText(i).isEmpty()) continue;  // a separator
        // The counter advances on neither separators nor the custom entry: 4:5 at position 4 gets
        // 3, its index in aspectEntries().
        aspect_->setItemData(i, aspect_->itemText(i) == QStringLiteral("Custom…") ? -1 : entry++);
    }
    connect(ratioWidth_, &QLineEdit::textEdited, this, [this] {
        // The other half of the pair comes from the model, not from its field, so a neighbour that
        // is empty for the moment does not matter. While this field holds no number, the model
        // keeps its last one.
        if (const auto v = parsed(ratioWidth_)) model_.setCustomRatio({*v, model_.customRatio().second});
    });
    connect(ratioHeight_, &QLineEdit::textEdited, this, [this] {
        if (const auto v = parsed(ratioHeight_)) model_.setCustomRatio({model_.customRatio().first, *v});
    });
    connect(fill_, &QButtonGroup::idClicked, this, [this](int id) {
        ExportRecipe r = model_.recipe();
        r.fill = id == 0 ? ExportFill::crop : ExportFill::pad;
        model_.setRecipe(r);
    });
    connect(padding_, &QButtonGroup::idClicked, this, [this](int id) {
        ExportRecipe r = model_.recipe();
        r.padding = allExportPaddings()[std::size_t(id)];
        model_.setRecipe(r);
    });
    // The position is cast straight to SizeMode, so the enum's order must be that of the three
    // entries.
    connect(size_, &QComboBox::activated, this, [this](int i) { model_.setSizeMode(ExportSheetModel::SizeMode(i)); });
    connect(longEdge_, &QLineEdit::textEdited, this, [this] {
        if (const auto v = parsed(longEdge_)) model_.setLongEdge(*v);
    });
    connect(exactWidth_, &QLineEdit::textEdited, this, [this] {
        if (const auto v = parsed(exactWidth_)) model_.setExactSize({*v, model_.exactSize().second});
    });
    connect(exactHeight_, &QLineEdit::textEdited, this, [this] {
        if (const auto v = parsed(exactHeight_)) model_.setExactSize({model_.exactSize().first, *v});
    });
    connect(metadata_, &QCheckBox::toggled, this, [this](bool on) {
        ExportRecipe r = model_.recipe();
        r.metadata = on ? ExportMetadata::keep : ExportMetadata::strip;
        model_.setRecipe(r);
    });
    connect(naming_, &QComboBox::activated, this, [this](int i) { model_.setUsesSequence(i == 1); });
    connect(name_, &QLineEdit::textEdited, this, [this](const QString& t) { model_.setSequenceBase(t); });
    // Must come after all controls and rows exist, since it reaches into them; it also hides the
    // rows that do not apply at the start.
    refresh();
}

// The row goes to the group, which owns it and lays it out, and to rows_, whose creation order is
// what row() counts by.
ExportSettingsRow* ExportSettingsForm::addRow(ExportSettingsGroup* group, const QString& title, QWidget* control) {
    auto* row = new ExportSettingsRow(title, control);
    group->addRow(row);
    rows_.push_back(row);
    return row;
}

ExportSettingsRow* ExportSettingsForm::row(const QString& title, int which) const {
    for (auto* r : rows_)
        if (r->property("title").toString() == title) {
            // Counts down on matching titles only: for "Pixels", 0 gives the long edge row, 1 the
            // exact size row, and 2 runs out of matches and ends in null.
            if (which-- == 0) return r;
        }
    return nullptr;
}

// The index must be 0 to 4; it is not checked.
ExportSettingsGroup* ExportSettingsForm::group(int index) const { return groups_[std::size_t(index)]; }

void ExportSettingsForm::refresh() {
    const ExportRecipe& r = model_.recipe();
    const bool exact = r.size.kind == ExportSize::Kind::exact;
    {
        // The slider and the checkbox emit on programmatic changes too. Unblocked, the slider
        // would write its rounded value back: a quality of 0.87 would turn into 0.85 just by being
        // shown.
        const QSignalBlocker b1(format_), b2(quality_), b3(aspect_), b4(size_), b5(metadata_), b6(naming_);
        format_->setCurrentIndex(int(r.format));
        // 0.87 / 0.05 is 17.4, shown at position 17, while the label takes the quality itself and
        // says 87%. The two clamp differently: 0.05 puts the slider at its lowest step, 2, but the
        // label at 5%.
        quality_->setValue(int(std::lround(std::clamp(r.quality, 0.1, 1.0) / 0.05)));
        qualityText_->setText(QLocale().toString(int(std::lround(std::clamp(r.quality, 0.0, 1.0) * 100))) + QStringLiteral("%"));
        const auto choice = model_.aspectChoice();
        for (int i = 0; i < aspect_->count(); ++i) {
            const QVariant d = aspect_->itemData(i);
            if (!d.isValid()) continue;
            const int entry = d.toInt();
            if ((entry < 0 && !choice) || (entry >= 0 && choice && aspectEntries()[std::size_t(entry)] == *choice)) {
                aspect_->setCurrentIndex(i);
                break;
            }
        }
        size_->setCurrentIndex(int(model_.sizeMode()));
        metadata_->setChecked(r.metadata == ExportMetadata::keep);
        naming_->setCurrentIndex(model_.usesSequence() ? 1 : 0);
    }
    fill_->button(r.fill == ExportFill::crop ? 0 : 1)->setChecked(true);
    padding_->button(int(r.padding))->setChecked(true);
    showNumber(ratioWidth_, model_.customRatio().first);
    showNumber(ratioHeight_, model_.customRatio().second);
    showNumber(longEdge_, model_.longEdge());
    showNumber(exactWidth_, model_.exactSize().first);
    showNumber(exactHeight_, model_.exactSize().second);
    // Written only when different, because setText() would move the cursor to the end while the
    // user types.
    if (name_->text() != model_.sequenceBase()) {
        const QSignalBlocker block(name_);
        name_->setText(model_.sequenceBase());
    }

    qualityRow_->setVisible(r.usesQuality());
    // In exact mode the aspect row stays visible but disabled, with a note that says why, and the
    // custom ratio fields disappear.
    aspect_->setEnabled(!exact);
    aspectRow_->setNote(exact ? QStringLiteral("Set by the exact size.") : QString());
    ratioRow_->setVisible(model_.customAspect() && !exact);
    fillRow_->setVisible(r.aspectRatio().has_value());
    paddingRow_->setVisible(r.aspectRatio().has_value() && r.fill == ExportFill::pad);
    longEdgeRow_->setVisible(r.size.kind == ExportSize::Kind::longestEdge);
    exactRow_->setVisible(exact);
    metadataRow_->setNote(r.metadata == ExportMetadata::keep
                              ? QStringLiteral("The prompt, model and settings stay in each copy, as far as its format allows.")
                              : QStringLiteral("The prompt, model and settings are left out. The AI-generated marking stays."));
    nameRow_->setVisible(model_.usesSequence());
    // Groups do not notice a row being shown or hidden, so this has to follow the last
    // setVisible().
    for (auto* g : groups_) g->updateDividers();
}

}  // namespace vardel

#include "moc_export_settings_form.cpp"
