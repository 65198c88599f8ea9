#pragma once

// The context menu of a media record, shared by every place that shows one (grid, filmstrip,
// table, viewer, compare tiles): built at the moment the menu opens from the clicked record and
// the window's selection, as a plain value of actions, then as ordered rows (ids unique across
// the whole menu, submenu children included) and as flat commands for accessibility actions. A
// row without a run is shown disabled, with its tool tip saying why. Targets of a selection are
// taken in the window's display order. GUI thread only.

#include <QString>
#include <QStringList>
#include <QUuid>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vardel {

class MediaEntity;
class ProjectEntity;
class ProjectWindowState;

enum class MediaMenuSurface { grid, list, table, viewer, compare };

struct CollectionMenuItems {
    struct Collection {
        QUuid id;
        QString name;
    };
    std::vector<Collection> collections;
    std::function<void(const Collection&)> onAdd;
    std::function<void()> onNew;
    std::optional<QString> openCollectionName;
    std::function<void()> onRemove;  // optional

    static CollectionMenuItems make(const std::vector<QUuid>& targets, ProjectWindowState& window);
};

struct MediaGridContextMenuEntry {
    enum class Kind { openWith, submenu, item, separator };
    int id = 0;
    Kind kind = Kind::item;
    QString title;
    std::function<void()> run;       // none: disabled
    std::optional<QString> toolTip;
    QString keyEquivalent;           // empty for none
    std::filesystem::path openWithFile;             // openWith: the file
    std::vector<MediaGridContextMenuEntry> children;  // submenu: its rows
};

struct MediaGridContextMenuCommand {
    QString title;
    std::function<void()> run;
};

// The titles of commands, in order: the names of the accessibility actions they become.
QStringList commandTitles(const std::vector<MediaGridContextMenuCommand>& commands);
// Runs the first command of that title that can run; false when there is none.
bool runCommand(const std::vector<MediaGridContextMenuCommand>& commands, const QString& title);

// What the caller supplies that the window state does not do itself.
struct MediaMenuHooks {
    std::function<void()> toggleQuickLook;
    std::function<void(const std::filesystem::path&)> openFile;     // in the default application
    std::function<void(const std::filesystem::path&)> revealFile;   // in the file manager
    std::function<void(const std::filesystem::path&)> chooseApplication;  // "Open With…"
};

struct MediaGridContextMenuContent {
    using Action = std::function<void()>;
    std::optional<std::string> prompt;
    std::optional<std::string> negativePrompt;
    std::optional<std::filesystem::path> mediaURL;
    int batchCount = 0;
    bool hasMetadataEdits = false;
    bool hasGenerationSettings = false;
    bool generationFirst = false;
    Action onQuickLook;
    Action onCompare;
    Action onUseGenerationSettings;
    Action onCopyPrompt;
    Action onCopyNegativePrompt;
    bool canUseAsStartingImage = false;
    Action onUseAsStartingImage;
    Action onRevertToFileMetadata;
    Action onRereadMetadata;
    std::optional<CollectionMenuItems> collectionItems;
    Action onExport;
    Action onUpscale;
    Action onTrash;
    Action onOpenFile;
    Action onRevealFile;
    Action onChooseApplication;

    // explicitTargets: the rows a table acts on; none: the window's selection decides.
    static MediaGridContextMenuContent make(const std::shared_ptr<MediaEntity>& media,
                                            const std::optional<std::filesystem::path>& mediaURL,
                                            MediaMenuSurface surface, ProjectWindowState& window,
                                            const MediaMenuHooks& hooks = {},
                                            const std::optional<std::vector<std::shared_ptr<MediaEntity>>>&
                                                explicitTargets = std::nullopt);
    static bool appliesToSelection(const MediaEntity& media, MediaMenuSurface surface, ProjectWindowState& window);

    // The rows in display order. defaultAppName: "Open in <name>"; none: "Open in Default App".
    std::vector<MediaGridContextMenuEntry> menuEntries(const std::optional<QString>& defaultAppName) const;
    // Enabled commands, flattened ("Add to Collection: New Collection…", "Open With…").
    std::vector<MediaGridContextMenuCommand> commands() const;
};

}  // namespace vardel
