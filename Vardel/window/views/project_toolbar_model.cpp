#include "Vardel/window/views/project_toolbar_model.h"

#include "Vardel/components/shared_colors.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/app/app_shortcuts.h"
#include "Vardel/app/toolbar_migration.h"
#include "Vardel/window/collections_model.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_caches.h"
#include "Vardel/window/selection_model.h"

#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <algorithm>

namespace vardel {

namespace tm = toolbar_migration;
using ID = ToolbarItemID;

const std::vector<ToolbarItemSpec>& projectToolbarItems() {
    static const std::vector<ToolbarItemSpec> items{
        {ID::back, true, true, QStringLiteral("Back")},
        {ID::quickLook, true, false, QStringLiteral("Quick Look")},
        {ID::sort, true, false, QStringLiteral("Sort By")},
        {ID::trash, false, false, QStringLiteral("Move to Trash")},
        {ID::originalSize, false, false, QStringLiteral("Toggle Original Size")},
        {ID::layout, false, true, QStringLiteral("Layout")},
        {ID::rating, false, true, QStringLiteral("Rating")},
        {ID::colorLabel, false, true, QStringLiteral("Color Label")},
        {ID::collections, false, true, QStringLiteral("Add to Collection")},
        {ID::share, false, true, QStringLiteral("Share")},
        {ID::exportItem, false, true, QStringLiteral("Export")},
        {ID::more, false, true, QStringLiteral("More")},
        {ID::inspector, false, true, QStringLiteral("Inspector")},
    };
    return items;
}

const ToolbarItemSpec& toolbarItemSpec(ToolbarItemID id) {
    const auto& items = projectToolbarItems();
    const auto it = std::find_if(items.begin(), items.end(), [id](const ToolbarItemSpec& s) { return s.id == id; });
    return it != items.end() ? *it : items.front();
}

namespace {

bool isOnToolbar(ToolbarItemID id) {
    const auto& items = projectToolbarItems();
    return std::any_of(items.begin(), items.end(), [id](const ToolbarItemSpec& s) { return s.id == id; });
}

QString raw(ToolbarItemID id) {
    const auto text = rawValue(id);
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

std::vector<ToolbarItemID> defaultToolbarArrangement() {
    std::vector<ToolbarItemID> ids;
    for (const auto& spec : projectToolbarItems())
        if (spec.shownByDefault) ids.push_back(spec.id);
    return ids;
}

std::vector<ToolbarItemID> loadToolbarArrangement(const AppSettings& defaults) {
    const auto layout = defaults.mapValue(tm::configurationKey);
    if (!layout || !layout->contains(tm::itemIdentifiersKey)) return defaultToolbarArrangement();
    std::vector<ToolbarItemID> ids;
    for (const QVariant& v : layout->value(tm::itemIdentifiersKey).toList()) {
        const auto id = toolbarItemIDFromRaw(v.toString().toStdString());
        if (!id || !isOnToolbar(*id) || std::find(ids.begin(), ids.end(), *id) != ids.end()) continue;
        ids.push_back(*id);
    }
    return ids;
}

void saveToolbarArrangement(AppSettings& defaults, const std::vector<ToolbarItemID>& items) {
    QVariantMap layout = defaults.mapValue(tm::configurationKey).value_or(QVariantMap());
    QStringList names;
    for (ToolbarItemID id : items) names << raw(id);
    layout.insert(tm::itemIdentifiersKey, names);
    defaults.setValue(tm::configurationKey, layout);
}

void restoreDefaultToolbarArrangement(AppSettings& defaults) {
    auto layout = defaults.mapValue(tm::configurationKey);
    if (!layout) return;
    layout->remove(tm::itemIdentifiersKey);
    defaults.setValue(tm::configurationKey, *layout);
}

QString tooltipWithShortcut(const QString& title, const QString& keyText) {
    return QStringLiteral("%1 (%2)").arg(title, keyText);
}

const ToolbarItemLook& ToolbarLook::item(ToolbarItemID id) const {
    switch (id) {
    case ID::back: return back;
    case ID::quickLook: return quickLook;
    case ID::sort: return sort;
    case ID::trash: return trash;
    case ID::originalSize: return originalSize;
    case ID::layout: return layout;
    case ID::rating: return rating;
    case ID::colorLabel: return colorLabel;
    case ID::collections: return collections;
    case ID::share: return share;
    case ID::exportItem: return exportItem;
    case ID::more: return more;
    case ID::inspector:
    case ID::section:
    case ID::generationProgress: break;
    }
    return inspector;
}

bool isSingleTargetInACollection(ProjectWindowState& state) {
    const QSet<QUuid> targets = state.actionTargetIDs();
    if (targets.size() != 1) return false;
    return !state.collections().lookups().collectionIDs(targets, state.activeProjectID()).isEmpty();
}

ToolbarLook toolbarLook(ProjectWindowState& state, bool canExport) {
    ToolbarLook look;
    look.hidden = state.unavailableToolbarItems();
    const window_rules::Gates gates = state.gates();
    const bool library = state.isLibrarySectionActive();

    look.back = {state.isBrowsingNarrowed(), tooltipWithShortcut("Back", AppShortcuts::back.displayText()), "Back",
                 "chevron.left", {}};
    look.quickLook = {gates.hasBulkSelection, tooltipWithShortcut("Quick Look", AppShortcuts::quickLook.displayText()),
                      "Quick Look", "eye", {}};
    look.sort = {library, "Sort By", "Sort By", "arrow.up.arrow.down", {}};
    look.trash = {gates.hasSelectionOrFolder, tooltipWithShortcut("Move to Trash", QKeySequence(Qt::Key_Delete).toString(QKeySequence::NativeText)),
                  "Move to Trash", "trash", {}};
    look.originalSize = {gates.hasSingleSelection,
                         tooltipWithShortcut("Toggle Original Size", AppShortcuts::toggleOriginalSize.displayText()),
                         "Toggle Original Size",
                         state.mediaScalingMode() == MediaScalingMode::originalSize ? "arrow.down.right.and.arrow.up.left"
                                                                                     : "arrow.up.left.and.arrow.down.right",
                         {}};
    look.layout = {true, "Browse as Grid or List", "Layout", {}, {}};

    const auto rating = state.selectionRating().value_or(0);
    look.rating = {true, "Rating", "Rating", rating > 0 ? "star.fill" : "star",
                   rating > 0 ? std::optional<QColor>(ratingColor()) : std::nullopt};
    const auto label = state.selectionColorLabel();
    look.colorLabel = {true, "Color Label", "Color Label", labelSymbol(label), labelColor(label)};
    const bool inACollection = isSingleTargetInACollection(state);
    look.collections = {true, "Add to Collection", "Add to Collection",
                        inACollection ? "rectangle.stack.fill" : "rectangle.stack", {}};
    if (inACollection) look.collectionsValue = QStringLiteral("In a collection");
    look.share = {state.hasSelection(), "Share", "Share", "square.and.arrow.up", {}};
    look.exportItem = {canExport, tooltipWithShortcut("Export", AppShortcuts::exportItems.displayText()), "Export",
                       "photo.badge.arrow.down", {}};
    look.more = {true, "More", "More", "ellipsis", {}};
    const QString verb = state.isSidePanelShown() ? QStringLiteral("Hide") : QStringLiteral("Show");
    look.inspector = {true, tooltipWithShortcut(verb + " Inspector", AppShortcuts::toggleInspector.displayText()),
                      verb + " Inspector", "sidebar.right", {}};
    return look;
}

std::vector<MoreMenuEntry> moreMenuEntries(const MoreMenuInputs& in) {
    std::vector<MoreMenuEntry> entries;
    const auto add = [&entries](MoreSection section, QString title) {
        entries.push_back({section, std::move(title), !entries.empty()});
    };
    if (in.hasBulkSelection) add(MoreSection::quickLook, "Quick Look");
    if (in.librarySectionActive && !in.hasOpenMedia) add(MoreSection::sortBy, "Sort By");
    if (in.isQueryNarrowed) add(MoreSection::saveAsView, QStringLiteral("Save as View…"));
    if (in.hasMultipleSelection)
        add(MoreSection::compare, in.selectedCount < 2 ? QStringLiteral("Compare Items")
                                                       : QStringLiteral("Compare %1 Items").arg(in.selectedCount));
    if (in.hasSelectionOrFolder) add(MoreSection::trash, "Move to Trash");
    return entries;
}

MoreMenuInputs moreMenuInputs(ProjectWindowState& state) {
    const auto gates = state.gates();
    MoreMenuInputs in;
    in.hasBulkSelection = gates.hasBulkSelection;
    in.librarySectionActive = state.isLibrarySectionActive();
    in.hasOpenMedia = state.selection().selectedMedia() != nullptr;
    in.isQueryNarrowed = state.isQueryNarrowed();
    in.hasMultipleSelection = gates.hasMultipleSelection;
    in.hasSelectionOrFolder = gates.hasSelectionOrFolder;
    in.selectedCount = static_cast<int>(state.selection().selectedMediaIDs().size());
    return in;
}

QString sortTitle(MediaSortField field) {
    switch (field) {
    case MediaSortField::dateModified: return "Date Modified";
    case MediaSortField::dateAdded: return "Date Added";
    case MediaSortField::name: return "Name";
    case MediaSortField::size: return "Size";
    case MediaSortField::dimensions: return "Dimensions";
    case MediaSortField::rating: return "Rating";
    case MediaSortField::colorLabel: return "Label";
    case MediaSortField::model: return "Model";
    case MediaSortField::platform: break;
    }
    return "Platform";
}

std::vector<SortRow> sortRows(MediaSortField current, bool ascending) {
    std::vector<SortRow> rows;
    for (MediaSortField field : allMediaSortFields()) {
        std::optional<std::string> chevron;
        if (field == current) chevron = ascending ? "chevron.up" : "chevron.down";
        rows.push_back({field, sortTitle(field), chevron});
    }
    return rows;
}

std::vector<RatingRow> ratingRows(std::optional<std::int16_t> selectionRating) {
    std::vector<RatingRow> rows;
    rows.push_back({0, "None", "None", selectionRating == std::int16_t(0), false});
    for (std::int16_t r = 5; r >= 1; --r) {
        const QString name = r == 1 ? QStringLiteral("1 Star") : QStringLiteral("%1 Stars").arg(r);
        rows.push_back({r, QString(r, QChar(0x2605)), name, selectionRating == r, r == 5});
    }
    return rows;
}

bool labelNoneChecked(std::optional<ColorLabel> selectionLabel, int targetCount, int distinctLabels) {
    return !selectionLabel && (targetCount < 2 || distinctLabels <= 1);
}

std::vector<LabelRow> labelRows(std::optional<ColorLabel> selectionLabel, bool noneChecked) {
    std::vector<LabelRow> rows;
    rows.push_back({std::nullopt, "None", noneChecked, false});
    bool first = true;
    for (ColorLabel label : allColorLabels()) {
        QString title = QString::fromUtf8(rawValue(label).data(), static_cast<qsizetype>(rawValue(label).size()));
        title[0] = title[0].toUpper();
        rows.push_back({label, title, selectionLabel == label, first});
        first = false;
    }
    return rows;
}

std::string labelSymbol(std::optional<ColorLabel> label) {
    if (!label) return "circle";
    return std::string(style(*label).symbol);
}

std::optional<QColor> labelColor(std::optional<ColorLabel> label) {
    if (!label) return std::nullopt;
    return colorLabelColor(*label);
}

QColor ratingColor() { return QColor::fromHsvF(0.12f, 0.7f, 0.92f); }

}  // namespace vardel
