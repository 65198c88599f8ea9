#pragma once

// The sidebar's rows as one item model for a tree view: the "Library" header with All Files, the
// saved views and the collections, then the "Location" header with the project's row, whose
// children are the folder tree. Folder rows are handed out in batches as the view asks for them,
// so a folder of many thousands of subfolders costs only what is shown. Reads the sidebar's view
// model; resets when it has a new tree or new library rows. No widgets.

#include "Vardel/sidebar/sidebar_selection.h"

#include <QAbstractItemModel>
#include <QPointer>

#include <memory>
#include <optional>
#include <unordered_map>

namespace vardel {

class SidebarViewModel;
class SubfolderTree;

class SidebarItemModel : public QAbstractItemModel {
    Q_OBJECT
public:
    enum class Kind { libraryHeader, locationHeader, allFiles, savedView, collection, project, folder };
    enum Role {
        KindRole = Qt::UserRole + 1,
        SymbolRole,      // the symbol's name
        CountTextRole,   // the count at the right, empty for none
        BusyVerbRole,    // "Moving…" on the row acted on, "" on rows inside it; absent when idle
        DropTargetRole,  // a drag is over the row
        BrokenRole,      // the project's folder cannot be found
        PathRole,        // a folder's relative path ("" for the project)
        IdRole,          // a saved view's or collection's id
    };
    static constexpr int batchSize = 2000;

    explicit SidebarItemModel(SidebarViewModel& sidebar, QObject* parent = nullptr);

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    Qt::DropActions supportedDropActions() const override;
    Qt::DropActions supportedDragActions() const override;
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    // Drops onto a row (the view decides the row under the pointer).
    bool canDropOn(const QModelIndex& index, const QMimeData& data) const;
    bool dropOn(const QModelIndex& index, const QMimeData& data);

    static Kind kindOf(const QModelIndex& index);
    // The folder path of a project or folder row.
    std::optional<std::string> folderPath(const QModelIndex& index) const;
    std::optional<SidebarSelection> selectionOf(const QModelIndex& index) const;
    // The row of a selection, fetching the folder batches it needs.
    QModelIndex indexOf(const SidebarSelection& selection);
    QModelIndex projectIndex() const;
    QModelIndex folderIndex(const std::string& path);

private:
    void reset();
    int childCount(int node) const;  // node -1: the project's row
    std::vector<int> childrenOf(int node) const;
    const std::vector<int>& childList(int node) const;

    SidebarViewModel& sidebar_;
    std::shared_ptr<const SubfolderTree> tree_;
    std::size_t savedViews_ = 0;
    std::size_t collections_ = 0;
    // How many children of a node (-1: the project's row) the view has been given.
    mutable std::unordered_map<int, int> fetched_;
};

}  // namespace vardel
