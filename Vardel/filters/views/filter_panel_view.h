#pragma once

// The Filters panel of a project window's inspector: a header with the number of active facets,
// "Save as View…" and "Clear All", and a card with eight sections (media type, rating, colour
// label, platform, model, sampler, tags, date) whose options show how many of the project's media
// carry them. It shows "Loading filters…" until the first counts are in. The filter itself lives
// in the window's state; every control changes it through FilterPanelViewModel. A section's
// open or closed state is kept in the settings for every window.

#include "Vardel/filters/filter_option_counts.h"
#include "Vardel/store/schema/media_change_feed_clock.h"
#include "Vardel/browsing/media_filter_state.h"

#include <QPointer>
#include <QWidget>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class QAbstractButton;
class QCheckBox;
class QDateEdit;
class QLabel;
class QStackedWidget;
class QVBoxLayout;

namespace vardel {

class AppSettings;
class CollapsibleSection;
class FillingPopUpPicker;
class FilterCheckboxRow;
class FilterChip;
class FilterPanelViewModel;
class FilterStarButton;
class FilterSwatch;
class PanelHeader;
class PanelScrollContent;
class ProjectEntity;
class ProjectWindowState;

class FilterPanelView : public QWidget {
    Q_OBJECT
public:
    // Options lists longer than this show their first five (and the selected ones) until "Show All".
    static constexpr int kCollapsedLimit = 6;
    static constexpr int kCollapsedRows = 5;

    FilterPanelView(ProjectWindowState& window, std::shared_ptr<ProjectEntity> project, AppSettings& settings,
                    std::shared_ptr<FeedClock> clock = FeedClock::system(), QWidget* parent = nullptr);
    ~FilterPanelView() override;

    FilterPanelViewModel& model() const { return *model_; }
    // Shows what the window and the model hold now (changes are shown on the next turn otherwise).
    void refresh();

    // The shown parts.
    PanelHeader* header() const { return header_; }
    QAbstractButton* saveAsViewButton() const { return saveAsView_; }
    QAbstractButton* clearAllButton() const { return clearAll_; }
    bool isShowingLoading() const;
    CollapsibleSection* section(const QString& title) const;
    std::vector<FilterCheckboxRow*> rows(const QString& sectionTitle) const;
    QAbstractButton* showAllButton(const QString& sectionTitle) const;
    const std::vector<FilterStarButton*>& stars() const { return stars_; }
    FilterChip* andUpChip() const { return andUp_; }
    FilterChip* unratedChip() const { return unrated_; }
    FilterChip* noLabelChip() const { return noLabel_; }
    QLabel* ratingCaption() const { return ratingCaption_; }
    const std::vector<FilterSwatch*>& swatches() const { return swatches_; }
    FillingPopUpPicker* datePicker() const { return datePicker_; }
    QCheckBox* fromCheck() const { return fromCheck_; }
    QCheckBox* toCheck() const { return toCheck_; }
    QDateEdit* fromPicker() const { return fromPicker_; }
    QDateEdit* toPicker() const { return toPicker_; }
    // Whether the "From" and "To" rows of a custom range are shown.
    bool showsCustomRange() const;
    bool ratingAndUp() const { return ratingAndUp_; }

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    struct Section {
        CollapsibleSection* section = nullptr;
        QWidget* body = nullptr;
        QVBoxLayout* column = nullptr;
    };
    Section& addSection(const QString& title, const char* key, bool fallback);
    void scheduleRefresh();
    void clearBody(Section& section);
    void buildMediaTypes();
    void buildRating();
    void buildColorLabels();
    void buildLongList(const QString& title);
    void buildDate();

    QPointer<ProjectWindowState> window_;
    std::shared_ptr<ProjectEntity> project_;
    AppSettings& settings_;
    std::unique_ptr<FilterPanelViewModel> model_;
    PanelHeader* header_ = nullptr;
    QAbstractButton* saveAsView_ = nullptr;
    QAbstractButton* clearAll_ = nullptr;
    QStackedWidget* pages_ = nullptr;
    QWidget* loading_ = nullptr;
    PanelScrollContent* scroll_ = nullptr;
    std::map<QString, Section> sections_;
    std::map<QString, std::vector<FilterCheckboxRow*>> rows_;
    std::map<QString, QAbstractButton*> showAll_;
    std::set<QString> sectionsShowingAll_;
    bool ratingAndUp_ = false;
    std::vector<FilterStarButton*> stars_;
    FilterChip* andUp_ = nullptr;
    FilterChip* unrated_ = nullptr;
    FilterChip* noLabel_ = nullptr;
    QLabel* ratingCaption_ = nullptr;
    std::vector<FilterSwatch*> swatches_;
    FillingPopUpPicker* datePicker_ = nullptr;
    QWidget* customRows_ = nullptr;
    QCheckBox* fromCheck_ = nullptr;
    QCheckBox* toCheck_ = nullptr;
    QDateEdit* fromPicker_ = nullptr;
    QDateEdit* toPicker_ = nullptr;
    bool refreshPosted_ = false;
    // What the sections were last built from; they are built again only when it changes.
    struct Shown {
        MediaFilterState filter;
        FilterOptionCounts counts;
        std::set<QString> showingAll;
        bool ratingAndUp = false;
        friend bool operator==(const Shown&, const Shown&) = default;
    };
    std::optional<Shown> shown_;
    bool rebuildNeeded_ = false;
};

// The panel's texts that follow its state.
namespace filter_panel_texts {
QString starTitle(int stars, bool andUp);
QString countedTitle(const QString& title, std::int64_t count);  // "<title>, <n> item(s)"
QString valuesSummary(std::size_t n);                             // "<n> value(s)"
QString ratingsCaption(const std::set<std::int64_t>& ratings);    // "Matching 2 and 5 stars"
QString dateRangeTitle(int option);
}  // namespace filter_panel_texts

}  // namespace vardel
