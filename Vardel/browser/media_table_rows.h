#pragma once

// The rows of the library table and the decisions made on sets of them: a row is a subfolder of
// the shown folder (keyed by its project-relative path) or a media record (keyed by its UUID);
// folder rows always come first, in the browser model's group order, then the shown folder's media
// in display order (the table's item model makes them on demand from the browser model). The table's selection, its menus, its primary action and its keys all work on
// sets of row keys. Pure values; GUI thread or not.

#include "Vardel/browser/media_grid_groups.h"

#include <QSet>
#include <QUuid>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vardel {

struct LibraryRow {
    // A folder path or a media UUID; a folder key never equals a media key, whatever its text.
    class Key {
    public:
        static Key folder(std::string path) { return Key(std::move(path)); }
        static Key media(const QUuid& id) { return Key(id); }

        bool isFolder() const { return std::holds_alternative<std::string>(value_); }
        bool isMedia() const { return std::holds_alternative<QUuid>(value_); }
        // The payloads; empty for the other kind.
        const std::string& path() const;
        QUuid mediaID() const { return isMedia() ? std::get<QUuid>(value_) : QUuid(); }

        friend bool operator==(const Key&, const Key&) = default;

    private:
        explicit Key(std::string path) : value_(std::move(path)) {}
        explicit Key(const QUuid& id) : value_(id) {}
        std::variant<std::string, QUuid> value_;
    };

    Key id;
    std::optional<MediaGroup> group;  // folder rows: the subfolder's group
    std::optional<QUuid> objectID;    // media rows: the record

    bool isFolder() const { return id.isFolder(); }
};

// Case index first, then the payload.
size_t qHash(const LibraryRow::Key& key, size_t seed = 0) noexcept;

using LibraryRowKeys = QSet<LibraryRow::Key>;

// The keys of a selection: one per selected media, plus the selected folder row.
LibraryRowKeys tableSelectionKeys(const QSet<QUuid>& mediaIDs, const std::optional<std::string>& folderPath);

// What a new set of selected keys means for the window: one folder row or a set of media, never
// both. Media win unless only folder rows were added; of several folder rows the newly added one
// with the smallest path stays (of all of them when none is new).
struct TableSelection {
    std::optional<std::string> folderPath;
    QSet<QUuid> mediaIDs;
    friend bool operator==(const TableSelection&, const TableSelection&) = default;
};
TableSelection resolveTableSelection(const LibraryRowKeys& next, const LibraryRowKeys& previous);

// The primary action (double click, Return) on a set of keys: a set of exactly one folder key
// opens that folder; otherwise the first media of the display order that is in the set opens.
struct TableOpenTarget {
    std::optional<std::string> folderPath;
    std::optional<QUuid> mediaID;
};
TableOpenTarget tableOpenTarget(const LibraryRowKeys& keys, const std::vector<QUuid>& displayOrder);

// The media of a set in display order (shown ones first, the others after in a stable order),
// and the path of its folder key when it has one (the smallest, should there be several).
struct TableMenuTargets {
    std::vector<QUuid> mediaIDs;
    std::optional<std::string> folderPath;
};
TableMenuTargets tableMenuTargets(const LibraryRowKeys& keys, const std::vector<QUuid>& displayOrder);

}  // namespace vardel
