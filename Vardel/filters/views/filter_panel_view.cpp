/*
 * Builds the filter controls once and then redraws them from the window's filter state and the
 * model's option counts. A click calls the model, and the change signals of the model and the
 * window come back through scheduleRefresh, which folds a burst of them into one refresh on the
 * next event loop turn. refresh updates the header, picks the loading or the content page, and
 * rebuilds the section bodies when the filter, the counts or the panel's own view choices differ
 * from what was last shown. The date controls are the exception: they are made in the constructor
 * and updated in place.
 */
#include "Vardel/filters/views/filter_panel_view.h"

#include "Vardel/components/collapsible_section.h"
#include "Vardel/components/panels.h"
#include "Vardel/components/pickers.h"
#include "Vardel/components/shared_colors.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/components/symbol_widgets.h"
#include "Vardel/components/text_styles.h"
#include "Vardel/filters/filter_panel_view_model.h"
#include "Vardel/filters/views/filter_controls.h"
#include "Vardel/support/color_label.h"
#include "Vardel/support/media_kind.h"
#include "Vardel/support/text_folding.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/saved_view_session.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace vardel {

namespace filter_panel_texts {

// Only exactly 1 takes the singular, so starTitle(1, true) gives "1 star and up" and starTitle(3,
// false) gives "3 stars".
QString starTitle(int stars, bool andUp) {
    QString title = QString::number(stars) + (stars == 1 ? QStringLiteral(" star") : QStringLiteral(" stars"));
    if (andUp) title += QStringLiteral(" and up");
    return title;
}

// Takes an already finished title, so calls can be nested: "3 stars and up" with 12 gives "3 stars
// and up, 12 items". A count of 0 reads "0 items".
QString countedTitle(const QString& title, std::int64_t count) {
    return title + QStringLiteral(", ") + QString::number(count) +
           (count == 1 ? QStringLiteral(" item") : QStringLiteral(" items"));
}

QString valuesSummary(std::size_t n) {
    return QString::number(n) + (n == 1 ? QStringLiteral(" value") : QStringLiteral(" values"));
}

// The set iterates in ascending order, so the numbers come out sorted: {2, 5} reads "2 and 5", {1,
// 3, 5} reads "1, 3, and 5". The text is meant for two or more ratings, and buildRating calls it
// only then.
QString ratingsCaption(const std::set<std::int64_t>& ratings) {
    QStringList numbers;
    for (std::int64_t r : ratings) numbers << QString::number(r);
    QString list;
    if (numbers.size() <= 2) {
        list = numbers.join(QStringLiteral(" and "));
    } else {
        // Must be taken off before the join below, otherwise the last number would appear twice.
        const QString last = numbers.takeLast();
        list = numbers.join(QStringLiteral(", ")) + QStringLiteral(", and ") + last;
    }
    return QStringLiteral("Matching ") + list + QStringLiteral(" stars");
}

QString dateRangeTitle(int option) {
    switch (static_cast<DateRangeOption>(option)) {
    case DateRangeOption::all: return QStringLiteral("Any Date");
    case DateRangeOption::today: return QStringLiteral("Today");
    case DateRangeOption::last7Days: return QStringLiteral("Last 7 Days");
    case DateRangeOption::last30Days: return QStringLiteral("Last 30 Days");
    case DateRangeOption::thisMonth: return QStringLiteral("This Month");
    case DateRangeOption::thisYear: return QStringLiteral("This Year");
    // Leaves the switch for the return below, which also covers an integer that matches none of
    // the options.
    case DateRangeOption::custom: break;
    }
    return QStringLiteral("Custom Range");
}

}  // namespace filter_panel_texts

namespace {

namespace texts = filter_panel_texts;

// These titles are both the visible headings and the keys of sections_, rows_, showAll_ and
// sectionsShowingAll_, and buildLongList compares against them to choose its data. Lookups from
// outside, such as section() and rows(), need exactly the same text.
const QString kMediaType = QStringLiteral("Media Type");
const QString kRating = QStringLiteral("Rating");
const QString kColorLabel = QStringLiteral("Color Label");
const QString kPlatform = QStringLiteral("Platform");
const QString kModel = QStringLiteral("Model");
const QString kSampler = QStringLiteral("Sampler");
const QString kTags = QStringLiteral("Tags");
const QString kDate = QStringLiteral("Date");

QString qs(const std::string& s) { return QString::fromStdString(s); }

// A value missing from the map counts as 0, which is a known count: an unselected row made with it
// is dimmed rather than shown without a number.
std::int64_t countIn(const std::map<std::string, std::int64_t>& counts, const std::string& key) {
    const auto found = counts.find(key);
    return found == counts.end() ? 0 : found->second;
}

template <typename Key>
std::int64_t countAt(const std::map<Key, std::int64_t>& counts, const Key& key) {
    const auto found = counts.find(key);
    return found == counts.end() ? 0 : found->second;
}

QString capitalised(const std::string& raw) {
    QString s = qs(raw);
    // Indexing the first character needs a non-empty string.
    if (!s.isEmpty()) s[0] = s[0].toUpper();
    return s;
}

QToolButton* headerButton(const QString& title, const char* symbol, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setText(title);
    // The tint is fixed into the icon here, so it does not follow a later palette change;
    // changeEvent sets the icons again for that.
    button->setIcon(SymbolIcons::icon(symbol, symbolTintColor(SymbolTint::secondary, parent->palette())));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setAutoRaise(true);
    button->setFont(textFont(TextStyle::callout));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

}  // namespace

// Makes the parts that last as long as the panel; the contents of the other sections come from
// refresh. The settings are held by reference and must outlive the panel, while the window is held
// by a QPointer that turns null when it is destroyed. The model is created here but attached to
// the window in showEvent.
FilterPanelView::FilterPanelView(ProjectWindowState& window, std::shared_ptr<ProjectEntity> project,
                                 AppSettings& settings, std::shared_ptr<FeedClock> clock, QWidget* parent)
    : QWidget(parent),
      window_(&window),
      project_(std::move(project)),
      settings_(settings),
      model_(std::make_unique<FilterPanelViewModel>(std::move(clock))) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    header_ = new PanelHeader(QStringLiteral("Filters"), 0, PanelBadgeTint::active, this);
    saveAsView_ = headerButton(QStringLiteral("Save as View…"), "folder.badge.gearshape", header_);
    saveAsView_->setToolTip(QStringLiteral("Save the search, filters and sort as a view in the sidebar"));
    connect(saveAsView_, &QAbstractButton::clicked, this, [this] {
        // The condition may have lapsed since the button was drawn.
        if (window_ && window_->isQueryNarrowed()) window_->savedViews().beginSavePrompt();
    });
    header_->addTrailing(saveAsView_);
    clearAll_ = headerButton(QStringLiteral("Clear All"), "xmark.circle.fill", header_);
    connect(clearAll_, &QAbstractButton::clicked, this, [this] { model_->clearAll(); });
    header_->addTrailing(clearAll_);
    column->addWidget(header_);

    pages_ = new QStackedWidget(this);
    loading_ = new QWidget(pages_);
    {
        auto* l = new QVBoxLayout(loading_);
        l->addStretch();
        auto* spinner = new QProgressBar(loading_);
        // A range of 0 to 0 makes the progress bar a busy indicator without a percentage.
        spinner->setRange(0, 0);
        spinner->setTextVisible(false);
        spinner->setFixedSize(120, 6);
        spinner->setAccessibleName(QStringLiteral("Loading filters…"));
        l->addWidget(spinner, 0, Qt::AlignHCenter);
        auto* text = new QLabel(QStringLiteral("Loading filters…"), loading_);
        text->setFont(textFont(TextStyle::callout));
        l->addWidget(text, 0, Qt::AlignHCenter);
        l->addStretch();
    }
    pages_->addWidget(loading_);
    scroll_ = new PanelScrollContent(16, pages_);
    pages_->addWidget(scroll_);
    column->addWidget(new PanelCard(pages_, nullptr, this), 1);

    // The order of these calls sets the order on screen, as sections_ itself is sorted by title.
    // They must come before the date setup below: sections_[kDate] would otherwise create an empty
    // Section with null pointers.
    addSection(kMediaType, "filter.section.mediaType.expanded", true);
    addSection(kRating, "filter.section.rating.expanded", true);
    addSection(kColorLabel, "filter.section.colorLabel.expanded", true);
    addSection(kPlatform, "filter.section.platform.expanded", true);
    addSection(kModel, "filter.section.model.expanded", true);
    addSection(kSampler, "filter.section.sampler.expanded", true);
    addSection(kTags, "filter.section.tags.expanded", false);
    addSection(kDate, "filter.section.date.expanded", false);
    scroll_->column()->addStretch();

    // The date picker stays while the panel lives, so that its menu is never pulled away.
    std::vector<PickerOption> options;
    // The option's integer value travels through the picker as its item value and is cast back to
    // DateRangeOption when a choice is made.
    for (DateRangeOption option : allDateRangeOptions())
        options.push_back({texts::dateRangeTitle(static_cast<int>(option)), static_cast<int>(option)});
    Section& date = sections_[kDate];
    datePicker_ = new FillingPopUpPicker(QStringLiteral("Date"), options, static_cast<int>(window.filterState().dateRange),
                                         std::nullopt, date.body);
    datePicker_->setFont(textFont(TextStyle::callout));
    connect(datePicker_, &FillingPopUpPicker::selectionChosen, this,
            [this](const QVariant& value) { model_->setDateRange(static_cast<DateRangeOption>(value.toInt())); });
    date.column->addWidget(datePicker_);
    customRows_ = new QWidget(date.body);
    auto* custom = new QVBoxLayout(customRows_);
    custom->setContentsMargins(0, 0, 0, 0);
    custom->setSpacing(8);
    // Makes one bound row and stores its two controls in the members passed by reference. The
    // handlers inside copy isFrom, because they run long after this lambda and its arguments are
    // gone.
    const auto boundRow = [&](const QString& title, QCheckBox*& check, QDateEdit*& picker, bool isFrom) {
        auto* row = new QWidget(customRows_);
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(8);
        check = new QCheckBox(title, row);
        check->setFont(textFont(TextStyle::callout));
        styleCheckBox(check, palette());
        picker = new QDateEdit(row);
        picker->setCalendarPopup(true);
        picker->setDisplayFormat(QStringLiteral("d MMM yyyy"));
        picker->setFont(textFont(TextStyle::callout));
        picker->setAccessibleName(title);
        h->addWidget(check);
        h->addWidget(picker);
        h->addStretch();
        custom->addWidget(row);
        // Uses clicked, which setChecked does not emit, so buildDate can update the box without
        // changing the filter. Ticking sets the bound to the current time, unticking clears it.
        connect(check, &QCheckBox::clicked, this, [this, isFrom](bool on) {
            const std::optional<QDateTime> bound =
                on ? std::optional<QDateTime>(QDateTime::currentDateTime()) : std::nullopt;
            if (isFrom) model_->setCustomDateFrom(bound);
            else model_->setCustomDateTo(bound);
        });
        // dateChanged, unlike clicked above, also fires when code sets the date, which is why
        // buildDate blocks it. The chosen day is stored as its midnight.
        connect(picker, &QDateEdit::dateChanged, this, [this, isFrom](QDate day) {
            const QDateTime bound(day, QTime(0, 0));
            if (isFrom) model_->setCustomDateFrom(bound);
            else model_->setCustomDateTo(bound);
        });
    };
    boundRow(QStringLiteral("From"), fromCheck_, fromPicker_, true);
    boundRow(QStringLiteral("To"), toCheck_, toPicker_, false);
    date.column->addWidget(customRows_);

    connect(model_.get(), &FilterPanelViewModel::changed, this, &FilterPanelView::scheduleRefresh);
    connect(&window, &ProjectWindowState::changed, this, &FilterPanelView::scheduleRefresh);
    refresh();
}

// Defined here, where FilterPanelViewModel is a complete type; the header only declares it, and
// the unique_ptr needs the full type to delete it.
FilterPanelView::~FilterPanelView() = default;

// Creates a section with an empty body and registers it under its title. The returned reference
// stays valid while more sections are added, because std::map does not move its elements.
FilterPanelView::Section& FilterPanelView::addSection(const QString& title, const char* key, bool fallback) {
    Section& s = sections_[title];
    s.body = new QWidget;
    s.column = new QVBoxLayout(s.body);
    s.column->setContentsMargins(0, 0, 0, 0);
    s.column->setSpacing(8);
    const QString settingsKey = QString::fromLatin1(key);
    s.section = new CollapsibleSection(title, settings_.boolValue(settingsKey, fallback), s.body, scroll_->widget());
    CollapsibleSection* section = s.section;
    // The section reports a wish to open or close; the handler applies it and stores it under the
    // section's key. It captures the widget and a copy of the key, not the local reference.
    connect(section, &CollapsibleSection::expandedChanged, this, [this, section, settingsKey](bool open) {
        section->setExpanded(open);
        settings_.setBool(settingsKey, open);
    });
    scroll_->addRow(section);
    return s;
}

// Show events can come many times, so the isAttached check keeps a panel that is hidden and shown
// again from attaching twice.
void FilterPanelView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (window_ && !model_->isAttached()) model_->attach(*window_, project_);
}

void FilterPanelView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::PaletteChange) return;
    saveAsView_->setIcon(SymbolIcons::icon("folder.badge.gearshape", symbolTintColor(SymbolTint::secondary, palette())));
    clearAll_->setIcon(SymbolIcons::icon("xmark.circle.fill", symbolTintColor(SymbolTint::secondary, palette())));
    // The From and To boxes are not recreated by a rebuild, so they have to be restyled here.
    styleCheckBox(fromCheck_, palette());
    styleCheckBox(toCheck_, palette());
    // Some colours are taken from the palette while the sections are built, such as those of the
    // rating caption and the "Show All" button. The comparison in refresh does not look at the
    // palette, so the rebuild has to be forced.
    rebuildNeeded_ = true;
    scheduleRefresh();
}

// Ten changes in one turn lead to one refresh. The delay also matters for clicks: a rebuild
// deletes the section's buttons, and doing that directly inside a button's own handler would
// destroy the button while its code is still running. With this as the context object, the call is
// dropped if the panel is destroyed first.
void FilterPanelView::scheduleRefresh() {
    if (refreshPosted_) return;
    refreshPosted_ = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the refresh, so that a change announced during it can post another one.
        refreshPosted_ = false;
        refresh();
    });
}

// Asks isHidden rather than isVisible, so the answer reflects what buildDate set even while the
// panel or the section around the rows is not on screen.
bool FilterPanelView::showsCustomRange() const { return !customRows_->isHidden(); }

bool FilterPanelView::isShowingLoading() const { return pages_->currentWidget() == loading_; }

CollapsibleSection* FilterPanelView::section(const QString& title) const {
    const auto found = sections_.find(title);
    return found == sections_.end() ? nullptr : found->second.section;
}

// Returns a copy of the list, empty for a title without rows. The pointers in it are good until
// the next rebuild, which deletes the rows.
std::vector<FilterCheckboxRow*> FilterPanelView::rows(const QString& sectionTitle) const {
    const auto found = rows_.find(sectionTitle);
    return found == rows_.end() ? std::vector<FilterCheckboxRow*>{} : found->second;
}

// Null also for a list short enough to be shown whole, since buildLongList then adds no button.
QAbstractButton* FilterPanelView::showAllButton(const QString& sectionTitle) const {
    const auto found = showAll_.find(sectionTitle);
    return found == showAll_.end() ? nullptr : found->second;
}

// Deletes the widgets at once, together with their children, so old and new rows do not share the
// layout. Deleting a layout item does not delete its widget, hence the two deletes. Each builder
// that calls this must then reset the members that pointed into the body, such as stars_,
// swatches_ or rows_. Not for the date section, whose widgets have to last.
void FilterPanelView::clearBody(Section& s) {
    while (QLayoutItem* item = s.column->takeAt(0)) {
        if (QWidget* w = item->widget()) delete w;
        delete item;
    }
}

void FilterPanelView::refresh() {
    if (!window_) return;
    const MediaFilterState& filter = window_->filterState();
    // The header is updated ahead of both early returns, so its count and buttons stay current
    // while the counts are loading.
    header_->setCount(filter.activeFilterCount(), PanelBadgeTint::active);
    saveAsView_->setVisible(window_->isQueryNarrowed());
    clearAll_->setVisible(!filter.isEmpty() || !window_->searchText().empty());
    pages_->setCurrentWidget(model_->isLoadingCounts() ? loading_ : static_cast<QWidget*>(scroll_));
    // Returns before rebuildNeeded_ is cleared, so a palette change during loading still leads to
    // a rebuild once the counts are there.
    if (model_->isLoadingCounts()) return;
    // The window announces many changes that leave the panel as it is (selection, zoom, ...).
    Shown shown{filter, model_->optionCounts(), sectionsShowingAll_, ratingAndUp_};
    // shown_ is empty until the first build, so the first refresh with counts gets past this
    // check. Any new panel state that affects the sections has to become part of Shown, or a
    // change to it would be ignored here.
    if (!rebuildNeeded_ && shown_ && *shown_ == shown) return;
    shown_ = std::move(shown);
    rebuildNeeded_ = false;
    buildMediaTypes();
    buildRating();
    buildColorLabels();
    for (const QString& title : {kPlatform, kModel, kSampler, kTags}) buildLongList(title);
    buildDate();
}

void FilterPanelView::buildMediaTypes() {
    Section& s = sections_[kMediaType];
    clearBody(s);
    auto& rows = rows_[kMediaType];
    rows.clear();
    const MediaFilterState& filter = window_->filterState();
    const auto kinds = model_->mediaTypeOptions();
    for (MediaKind kind : kinds) {
        // A string of its own for each kind: it is the key into the filter and the counts, and the
        // row's action keeps a copy of it.
        const std::string raw(rawValue(kind));
        const QString label = kind == MediaKind::image   ? QStringLiteral("Images")
                              : kind == MediaKind::video ? QStringLiteral("Videos")
                                                         : QStringLiteral("Audio");
        auto* row = new FilterCheckboxRow(label, filter.mediaTypes.count(raw) > 0,
                                          [this, raw] { model_->toggle(raw, FilterPanelViewModel::Facet::mediaTypes); },
                                          std::nullopt, countIn(model_->optionCounts().mediaTypes, raw), std::nullopt,
                                          s.body);
        s.column->addWidget(row);
        rows.push_back(row);
    }
    // Counts the selected types in the filter, not the rows offered.
    s.section->setCount(static_cast<int>(filter.mediaTypes.size()));
    s.section->setSummary(std::nullopt);
    s.section->setVisible(!kinds.empty());
}

// Draws one row of stars for two kinds of filter: a minimum rating, or a set of exact ratings.
void FilterPanelView::buildRating() {
    Section& s = sections_[kRating];
    clearBody(s);
    stars_.clear();
    const MediaFilterState& filter = window_->filterState();
    const FilterOptionCounts& counts = model_->optionCounts();
    // The star to fill up to: the minimum if there is one, else the highest exact rating, else 0
    // for none. With ratings {2, 5} it is 5, as the set is sorted and rbegin gives its largest.
    const int chosen = filter.minimumRating ? static_cast<int>(*filter.minimumRating)
                       : filter.ratings.empty() ? 0
                                                : static_cast<int>(*filter.ratings.rbegin());
    // The filter decides when it holds a rating: a minimum means on, exact ratings mean off. The
    // panel's own ratingAndUp_ counts only when neither is set, so the chip keeps its state before
    // a star is chosen.
    const bool andUp = filter.minimumRating.has_value() || (filter.ratings.empty() && ratingAndUp_);

    auto* line = new QWidget(s.body);
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    auto* starGroup = new QWidget(line);
    starGroup->setAccessibleName(kRating);
    auto* starRow = new QHBoxLayout(starGroup);
    starRow->setContentsMargins(0, 0, 0, 0);
    starRow->setSpacing(2);
    for (int k = 1; k <= 5; ++k) {
        // The number in the title follows the mode: items rated k or higher, or items rated
        // exactly k.
        const std::int64_t n = andUp ? countAt(counts.atLeast, k) : countAt(counts.ratings, k);
        // Filled and checked differ: with chosen at 3, stars 1 to 3 are filled but only star 3 is
        // checked.
        auto* star = new FilterStarButton(k <= chosen, texts::countedTitle(texts::starTitle(k, andUp), n), k == chosen,
                                          starGroup);
        connect(star, &QAbstractButton::clicked, this, [this, k, andUp] { model_->toggleRating(k, andUp); });
        starRow->addWidget(star);
        stars_.push_back(star);
    }
    row->addWidget(starGroup);
    andUp_ = new FilterChip(QStringLiteral("& up"), andUp, QStringLiteral("Match the chosen rating and every higher one"),
                            QStringLiteral("And higher ratings"),
                            [this, andUp] {
                                // ratingAndUp_ belongs to the panel, not to the filter, so the
                                // handler asks for the refresh itself. As the flag is part of
                                // Shown, that refresh notices the change.
                                ratingAndUp_ = !andUp;
                                model_->setIncludesHigherRatings(!andUp);
                                scheduleRefresh();
                            },
                            line);
    row->addWidget(andUp_);
    row->addStretch();
    unrated_ = new FilterChip(QStringLiteral("Unrated"), filter.includeUnrated,
                              texts::countedTitle(QStringLiteral("Unrated"), counts.unrated), std::nullopt,
                              [this] { model_->toggleUnrated(); }, line);
    row->addWidget(unrated_);
    s.column->addWidget(line);
    // clearBody has deleted the old label, so the pointer must not survive when no new caption is
    // made.
    ratingCaption_ = nullptr;
    // The stars show just the highest of several ratings, so from two ratings on the caption
    // spells them out.
    if (filter.ratings.size() >= 2) {
        ratingCaption_ = new QLabel(texts::ratingsCaption(filter.ratings), s.body);
        ratingCaption_->setFont(textFont(TextStyle::caption));
        QPalette p = ratingCaption_->palette();
        p.setColor(QPalette::WindowText, symbolTintColor(SymbolTint::secondary, palette()));
        ratingCaption_->setPalette(p);
        s.column->addWidget(ratingCaption_);
    }
    // The rating choice counts as one however many ratings it holds: {2, 5} together with
    // "Unrated" gives 2, not 3.
    const bool hasRating = filter.minimumRating.has_value() || !filter.ratings.empty();
    s.section->setCount((hasRating ? 1 : 0) + (filter.includeUnrated ? 1 : 0));
}

void FilterPanelView::buildColorLabels() {
    Section& s = sections_[kColorLabel];
    clearBody(s);
    swatches_.clear();
    const MediaFilterState& filter = window_->filterState();
    const FilterOptionCounts& counts = model_->optionCounts();
    auto* line = new QWidget(s.body);
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    for (ColorLabel label : {ColorLabel::red, ColorLabel::yellow, ColorLabel::green, ColorLabel::blue,
                             ColorLabel::purple}) {
        const std::string raw(rawValue(label));
        const std::int64_t n = countIn(counts.colorLabels, raw);
        const bool selected = filter.colorLabels.count(raw) > 0;
        // A selected label is not faded even at 0 items, so an active filter stays recognisable.
        auto* swatch = new FilterSwatch(colorLabelColor(label), selected, n <= 0 && !selected,
                                        texts::countedTitle(capitalised(raw), n), line);
        connect(swatch, &QAbstractButton::clicked, this,
                [this, raw] { model_->toggle(raw, FilterPanelViewModel::Facet::colorLabels); });
        row->addWidget(swatch);
        swatches_.push_back(swatch);
    }
    row->addStretch();
    noLabel_ = new FilterChip(QStringLiteral("No label"), filter.includeNoLabel,
                              texts::countedTitle(QStringLiteral("No label"), counts.noLabel), std::nullopt,
                              [this] { model_->toggleNoLabel(); }, line);
    row->addWidget(noLabel_);
    s.column->addWidget(line);
    // Here each label counts by itself, unlike the ratings: red, blue and "No label" give 3.
    s.section->setCount(static_cast<int>(filter.colorLabels.size()) + (filter.includeNoLabel ? 1 : 0));
}

// Fills the platform, model, sampler or tag section, chosen by title. The four share sorting,
// shortening and the "Show All" button, and differ in their options, counts, selected set and
// toggle call.
void FilterPanelView::buildLongList(const QString& title) {
    Section& s = sections_[title];
    clearBody(s);
    auto& shownRows = rows_[title];
    shownRows.clear();
    // Removed up front, since the button is deleted and a list that has become short gets no new
    // one.
    showAll_.erase(title);
    const MediaFilterState& filter = window_->filterState();
    const FilterOptionCounts& counts = model_->optionCounts();
    std::vector<std::string> options;
    const std::map<std::string, std::int64_t>* countMap = nullptr;
    const std::set<std::string>* selectedSet = nullptr;
    // Starts as platforms, so that branch need not set it. Tags leave it unused because they go
    // through toggleTag.
    FilterPanelViewModel::Facet facet = FilterPanelViewModel::Facet::platforms;
    const bool isTags = title == kTags;
    if (title == kPlatform) {
        options = model_->platformOptions();
        countMap = &counts.platforms;
        selectedSet = &filter.platforms;
    } else if (title == kModel) {
        options = model_->modelOptions();
        countMap = &counts.models;
        selectedSet = &filter.models;
        facet = FilterPanelViewModel::Facet::models;
    } else if (title == kSampler) {
        options = model_->samplerOptions();
        countMap = &counts.samplers;
        selectedSet = &filter.samplers;
        facet = FilterPanelViewModel::Facet::samplers;
    } else {
        options = model_->tagOptions();
        countMap = &counts.tags;
        selectedSet = &filter.tagNames;
    }
    // Tags are matched by the filter's containsTag instead of a plain set lookup.
    const auto isSelected = [&](const std::string& value) {
        return isTags ? filter.containsTag(value) : selectedSet->count(value) > 0;
    };
    // The sort is stable, so options that orderedByCount does not separate keep the order the
    // model gave them.
    std::stable_sort(options.begin(), options.end(), [&](const std::string& a, const std::string& b) {
        return FilterPanelViewModel::orderedByCount(a, b, *countMap);
    });
    const int n = static_cast<int>(options.size());
    // The limit is one more than the rows kept, so a list of six is shown whole instead of hiding
    // a single row behind a button. Shortening starts at seven.
    const bool showAll = n <= kCollapsedLimit || sectionsShowingAll_.count(title) > 0;
    for (int i = 0; i < n; ++i) {
        const std::string& value = options[static_cast<std::size_t>(i)];
        const bool selected = isSelected(value);
        // The top five by count, and every selected option, are never hidden.
        if (!showAll && i >= kCollapsedRows && !selected) continue;
        // Two different lambdas have no common type for the conditional operator, so both are
        // wrapped in std::function first. They copy value, because options is gone when the
        // function returns.
        std::function<void()> action = isTags ? std::function<void()>([this, value] { model_->toggleTag(value); })
                                              : std::function<void()>([this, value, facet] { model_->toggle(value, facet); });
        auto* row = new FilterCheckboxRow(qs(value), selected, std::move(action), std::nullopt,
                                          countIn(*countMap, value), std::nullopt, s.body);
        s.column->addWidget(row);
        shownRows.push_back(row);
    }
    if (n > kCollapsedLimit) {
        const bool all = sectionsShowingAll_.count(title) > 0;
        auto* more = new QToolButton(s.body);
        more->setText(all ? QStringLiteral("Show Fewer") : QStringLiteral("Show All ") + QString::number(n));
        more->setAutoRaise(true);
        more->setFont(textFont(TextStyle::callout));
        more->setCursor(Qt::PointingHandCursor);
        QPalette p = more->palette();
        p.setColor(QPalette::ButtonText, symbolTintColor(SymbolTint::accent, palette()));
        more->setPalette(p);
        connect(more, &QAbstractButton::clicked, this, [this, title] {
            // erase returns how many entries it removed; 0 means the title was not in the set, so
            // it is added. This toggles the list between short and full.
            if (!sectionsShowingAll_.erase(title)) sectionsShowingAll_.insert(title);
            // The set is panel state that no signal announces, so the refresh is requested here.
            scheduleRefresh();
        });
        s.column->addWidget(more, 0, Qt::AlignLeft);
        showAll_[title] = more;
    }
    s.section->setCount(static_cast<int>(selectedSet->size()));
    // Covers all options, including those hidden in a shortened list: nine options read "9 values"
    // even when five rows are shown.
    s.section->setSummary(texts::valuesSummary(options.size()));
    s.section->setVisible(n > 0);
}

// Writes the filter into the lasting date controls. There is no clearBody here, since it would
// delete the picker and the custom rows that the members still point to.
void FilterPanelView::buildDate() {
    Section& s = sections_[kDate];
    const MediaFilterState& filter = window_->filterState();
    datePicker_->setSelection(static_cast<int>(filter.dateRange));
    const bool custom = filter.dateRange == DateRangeOption::custom;
    customRows_->setVisible(custom);
    const auto show = [](QCheckBox* check, QDateEdit* picker, const std::optional<QDateTime>& bound) {
        check->setChecked(bound.has_value());
        // A bound that is not set has no date to show, so only its checkbox remains.
        picker->setVisible(bound.has_value());
        if (bound) {
            // Without the block, setDate would run the dateChanged handler and write the bound
            // back as midnight: one set by ticking the box at 14:30 would turn into 00:00 of that
            // day, and the filter would change just from being displayed.
            const QSignalBlocker block(picker);
            picker->setDate(bound->date());
        }
    };
    show(fromCheck_, fromPicker_, filter.customDateFrom);
    show(toCheck_, toPicker_, filter.customDateTo);
    // Any range other than "Any Date" counts as one, whether a custom range has both bounds, one
    // or none.
    s.section->setCount(filter.dateRange != DateRangeOption::all ? 1 : 0);
}

}  // namespace vardel

#include "moc_filter_panel_view.cpp"
