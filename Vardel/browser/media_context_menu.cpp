#include "Vardel/browser/media_context_menu.h"

#include "Vardel/store/schema/collection_entity.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/schema/metadata_field.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/app/accessibility_labels.h"
#include "Vardel/window/collections_model.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"

#include <algorithm>

namespace vardel {

namespace {

// The ids in the window's display order; ids it does not show follow in a stable order.
std::vector<QUuid> inDisplayOrder(const QSet<QUuid>& ids, const SelectionModel& selection) {
    std::vector<QUuid> ordered(ids.begin(), ids.end());
    std::sort(ordered.begin(), ordered.end(), [&selection](const QUuid& a, const QUuid& b) {
        const auto pa = selection.displayPosition(a), pb = selection.displayPosition(b);
        if (pa && pb) return *pa < *pb;
        if (pa.has_value() != pb.has_value()) return pa.has_value();
        return a.toString() < b.toString();
    });
    return ordered;
}

bool hasEdits(const MediaEntity& media) {
    return media.hasUserEdits() || !metadata_field::filter(metadata_field::allFields(), media.editedFields()).empty();
}

}  // namespace

CollectionMenuItems CollectionMenuItems::make(const std::vector<QUuid>& targets, ProjectWindowState& window) {
    CollectionMenuItems items;
    CollectionsModel& model = window.collections();
    for (const auto& c : model.collectionsOfActiveProject())
        items.collections.push_back({c->id(), QString::fromStdString(c->name())});
    QPointer<ProjectWindowState> w(&window);
    items.onAdd = [w, targets](const Collection& c) {
        if (w) w->collections().addSelection(targets, c.id);
    };
    items.onNew = [w, targets] {
        if (w) w->collections().setPrompt(CollectionPrompt{CollectionPrompt::Create{targets}});
    };
    if (auto active = model.activeCollection()) {
        items.openCollectionName = QString::fromStdString(active->name());
        const QUuid id = active->id();
        items.onRemove = [w, targets, id] {
            if (w) w->collections().removeMedia(targets, id);
        };
    }
    return items;
}

bool MediaGridContextMenuContent::appliesToSelection(const MediaEntity& media, MediaMenuSurface surface,
                                                     ProjectWindowState& window) {
    if (surface == MediaMenuSurface::viewer || surface == MediaMenuSurface::compare) return false;
    const QSet<QUuid>& selected = window.selection().selectedMediaIDs();
    return selected.size() >= 2 && selected.contains(media.id());
}

MediaGridContextMenuContent MediaGridContextMenuContent::make(
    const std::shared_ptr<MediaEntity>& media, const std::optional<std::filesystem::path>& mediaURL,
    MediaMenuSurface surface, ProjectWindowState& window, const MediaMenuHooks& hooks,
    const std::optional<std::vector<std::shared_ptr<MediaEntity>>>& explicitTargets) {
    MediaGridContextMenuContent c;
    if (!media) return c;
    SelectionModel& selection = window.selection();
    QSet<QUuid> targetIDs;
    bool onSelection = false;
    if (explicitTargets) {
        for (const auto& m : *explicitTargets)
            if (m) targetIDs.insert(m->id());
        onSelection = explicitTargets->size() > 1;
    } else {
        targetIDs = selection.selectedMediaIDs();
        onSelection = appliesToSelection(*media, surface, window);
    }
    c.batchCount = onSelection ? static_cast<int>(targetIDs.size()) : 0;
    const std::vector<QUuid> ordered = onSelection ? inDisplayOrder(targetIDs, selection) : std::vector<QUuid>{media->id()};

    c.prompt = media->prompt();
    c.negativePrompt = media->negativePrompt();
    c.mediaURL = mediaURL;
    c.hasMetadataEdits = hasEdits(*media);
    c.hasGenerationSettings = window.generationSettings(*media).has_value();
    c.generationFirst = surface == MediaMenuSurface::viewer;
    c.canUseAsStartingImage = window.isInActiveProject(*media);

    QPointer<ProjectWindowState> w(&window);
    if (window.isGenerationVisible()) {
        c.onUseGenerationSettings = [w, media] {
            if (w) w->useGenerationSettings(media);
        };
        c.onUseAsStartingImage = [w, media] {
            if (w) w->startGeneration(media);
        };
    }
    c.onCopyPrompt = [w, media] {
        if (w) w->copyPromptText(*media);
    };
    c.onCopyNegativePrompt = [w, media] {
        if (w) w->copyNegativePrompt(*media);
    };
    if (surface == MediaMenuSurface::grid || surface == MediaMenuSurface::table) {
        const bool table = surface == MediaMenuSurface::table;
        const QUuid clicked = media->id();
        auto selectStep = [w, table, clicked, targetIDs, media] {
            if (!w) return;
            SelectionModel& s = w->selection();
            if (table) {
                if (s.selectedMediaIDs().contains(targetIDs)) return;
                s.performBatch(false, [&] {
                    s.setSelectionAnchorID(clicked);
                    s.setSelectedMediaIDs(targetIDs);
                });
            } else if (!s.selectedMediaIDs().contains(clicked)) {
                s.select(clicked);
            }
        };
        c.onQuickLook = [selectStep, toggle = hooks.toggleQuickLook] {
            selectStep();
            if (toggle) toggle();
        };
        c.onCompare = [w, selectStep, table] {
            if (table) selectStep();
            if (w) w->compareSelection();
        };
    }
    if (surface != MediaMenuSurface::viewer) {
        // Both drop the user's edits of the targets: with edits, the window confirms first.
        auto targets = [w, onSelection, explicitTargets, targetIDs, media] {
            std::vector<std::shared_ptr<MediaEntity>> out;
            if (!w) return out;
            if (!onSelection) return std::vector<std::shared_ptr<MediaEntity>>{media};
            if (explicitTargets) return *explicitTargets;
            return w->actionTargetMedia(targetIDs);
        };
        c.onRevertToFileMetadata = [w, targets] {
            if (w) w->confirmRevertToFileMetadata(targets(), metadata_field::allFields());
        };
        c.onRereadMetadata = [w, targets] {
            if (!w) return;
            auto records = targets();
            if (records.empty()) return;
            if (std::any_of(records.begin(), records.end(), [](const auto& m) { return m && hasEdits(*m); }))
                w->confirmRevertToFileMetadata(records, metadata_field::allFields());
            else
                w->rereadMetadataFromFile(records);
        };
    }
    if (const WindowExporter* exporter = window.exporter(); exporter && exporter->isExportable(*media, onSelection)) {
        const QSet<QUuid> exportIDs = onSelection ? targetIDs : QSet<QUuid>{media->id()};
        c.onExport = [w, exportIDs] {
            if (w && w->exporter()) w->exporter()->exportSelection(exportIDs);
        };
    }
    if (const WindowUpscaler* upscaler = window.upscaler(); upscaler && upscaler->isUpscalable(*media)) {
        const QSet<QUuid> upscaleIDs = onSelection ? targetIDs : QSet<QUuid>{media->id()};
        c.onUpscale = [w, upscaleIDs] {
            if (w && w->upscaler()) w->upscaler()->upscaleSelection(upscaleIDs);
        };
    }
    c.collectionItems = CollectionMenuItems::make(ordered, window);
    c.onTrash = [w, onSelection, ordered, clicked = media->id()] {
        if (!w) return;
        if (onSelection) w->setActiveConfirmation(AppConfirmation{AppConfirmation::TrashImages{ordered}});
        else w->setActiveConfirmation(AppConfirmation{AppConfirmation::TrashImage{clicked}});
    };
    if (mediaURL) {
        const auto url = *mediaURL;
        if (hooks.openFile) c.onOpenFile = [f = hooks.openFile, url] { f(url); };
        if (hooks.revealFile) c.onRevealFile = [f = hooks.revealFile, url] { f(url); };
        if (hooks.chooseApplication) c.onChooseApplication = [f = hooks.chooseApplication, url] { f(url); };
    }
    return c;
}

std::vector<MediaGridContextMenuEntry> MediaGridContextMenuContent::menuEntries(
    const std::optional<QString>& defaultAppName) const {
    using Entry = MediaGridContextMenuEntry;
    std::vector<Entry> rows;
    int nextID = 0;
    const auto item = [&](QString title, Action run, std::optional<QString> tip = std::nullopt, QString key = {}) {
        Entry e;
        e.id = nextID++;
        e.kind = Entry::Kind::item;
        e.title = std::move(title);
        e.run = std::move(run);
        e.toolTip = std::move(tip);
        e.keyEquivalent = std::move(key);
        rows.push_back(std::move(e));
    };
    const auto separator = [&] {
        Entry e;
        e.id = nextID++;
        e.kind = Entry::Kind::separator;
        rows.push_back(std::move(e));
    };

    if (onQuickLook) item(QStringLiteral("Quick Look"), onQuickLook, std::nullopt, QStringLiteral(" "));
    if (batchCount > 1 && onCompare) item(compareCommandTitle(batchCount), onCompare);
    if (!rows.empty()) separator();

    const auto generationRows = [&] {
        if (!onUseGenerationSettings || batchCount > 1) return;
        if (hasGenerationSettings) item(QStringLiteral("Reuse Settings"), onUseGenerationSettings);
        else item(QStringLiteral("Reuse Settings"), {}, QStringLiteral("This image has no generation metadata to load."));
        if (onUseAsStartingImage) {
            if (canUseAsStartingImage) item(QStringLiteral("Use as Starting Image"), onUseAsStartingImage);
            else item(QStringLiteral("Use as Starting Image"), {}, QStringLiteral("Only a still image can be a starting image."));
        }
        separator();
    };

    if (batchCount <= 1) {
        const bool hasPrompt = prompt && !prompt->empty();
        const bool hasNegative = negativePrompt && !negativePrompt->empty();
        if (hasPrompt) item(QStringLiteral("Copy Prompt"), onCopyPrompt);
        if (hasNegative) item(QStringLiteral("Copy Negative Prompt"), onCopyNegativePrompt);
        if (hasPrompt || hasNegative) separator();
        if (generationFirst) generationRows();
        if (mediaURL) {
            item(defaultAppName ? QStringLiteral("Open in ") + *defaultAppName : QStringLiteral("Open in Default App"),
                 onOpenFile);
            Entry openWith;
            openWith.id = nextID++;
            openWith.kind = Entry::Kind::openWith;
            openWith.openWithFile = *mediaURL;
            rows.push_back(std::move(openWith));
            item(QStringLiteral("Show in File Manager"), onRevealFile);
            separator();
        }
    }
    if (!generationFirst) generationRows();

    if (onExport) {
        item(exportCommandTitle(batchCount), onExport);
        if (onUpscale) item(batchCount < 2 ? QStringLiteral("Upscale\u2026") : QStringLiteral("Upscale Images\u2026"), onUpscale);
        separator();
    }

    if (collectionItems) {
        Entry sub;
        sub.id = nextID++;
        sub.kind = Entry::Kind::submenu;
        sub.title = QStringLiteral("Add to Collection");
        const auto child = [&](Entry::Kind kind, QString title, Action run) {
            Entry e;
            e.id = nextID++;
            e.kind = kind;
            e.title = std::move(title);
            e.run = std::move(run);
            sub.children.push_back(std::move(e));
        };
        child(Entry::Kind::item, QStringLiteral("New Collection\u2026"), collectionItems->onNew);
        if (!collectionItems->collections.empty()) {
            child(Entry::Kind::separator, {}, {});
            for (const auto& collection : collectionItems->collections)
                child(Entry::Kind::item, collection.name, [add = collectionItems->onAdd, collection] {
                    if (add) add(collection);
                });
        }
        rows.push_back(std::move(sub));
        if (collectionItems->onRemove && collectionItems->openCollectionName)
            item(QStringLiteral("Remove from \u201C") + *collectionItems->openCollectionName + QStringLiteral("\u201D"),
                 collectionItems->onRemove);
        separator();
    }

    if (onRevertToFileMetadata && (batchCount > 1 || hasMetadataEdits))
        item(QStringLiteral("Revert to File Metadata"), onRevertToFileMetadata);
    if (onRereadMetadata) item(QStringLiteral("Re-read Metadata from File"), onRereadMetadata);
    if (onRevertToFileMetadata || onRereadMetadata) separator();

    item(batchCount < 2 ? QStringLiteral("Move to Trash")
                        : QStringLiteral("Move %1 Items to Trash").arg(batchCount),
         onTrash);
    return rows;
}

std::vector<MediaGridContextMenuCommand> MediaGridContextMenuContent::commands() const {
    std::vector<MediaGridContextMenuCommand> out;
    for (const auto& row : menuEntries(std::nullopt)) {
        switch (row.kind) {
        case MediaGridContextMenuEntry::Kind::item:
            if (row.run) out.push_back({row.title, row.run});
            break;
        case MediaGridContextMenuEntry::Kind::submenu:
            for (const auto& child : row.children)
                if (child.kind == MediaGridContextMenuEntry::Kind::item && child.run)
                    out.push_back({row.title + QStringLiteral(": ") + child.title, child.run});
            break;
        case MediaGridContextMenuEntry::Kind::openWith:
            if (onChooseApplication) out.push_back({QStringLiteral("Open With\u2026"), onChooseApplication});
            break;
        case MediaGridContextMenuEntry::Kind::separator:
            break;
        }
    }
    return out;
}

QStringList commandTitles(const std::vector<MediaGridContextMenuCommand>& commands) {
    QStringList titles;
    for (const auto& command : commands) titles.push_back(command.title);
    return titles;
}

bool runCommand(const std::vector<MediaGridContextMenuCommand>& commands, const QString& title) {
    for (const auto& command : commands)
        if (command.title == title && command.run) {
            command.run();
            return true;
        }
    return false;
}

}  // namespace vardel
