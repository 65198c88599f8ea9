#include "Vardel/sidebar/sidebar_item_model.h"

#include "Vardel/browsing/folder_drag_provider.h"
#include "Vardel/browsing/media_drag_provider.h"
#include "Vardel/sidebar/sidebar_view_model.h"
#include "Vardel/window/project_window_state.h"

#include <QMimeData>

namespace vardel {

namespace {

using Kind = SidebarItemModel::Kind;

quintptr encode(Kind kind, int index) {
    return (quintptr(kind) << 32) | quintptr(std::uint32_t(index + 1));
}
Kind kindPart(quintptr id) { return Kind(id >> 32); }
int indexPart(quintptr id) { return int(std::uint32_t(id & 0xffffffffu)) - 1; }

}  // namespace

SidebarItemModel::SidebarItemModel(SidebarViewModel& sidebar, QObject* parent)
    : QAbstractItemModel(parent), sidebar_(sidebar) {
    tree_ = sidebar_.tree();
    savedViews_ = sidebar_.savedViews().size();
    collections_ = sidebar_.collections().size();
    connect(&sidebar_, &SidebarViewModel::rowsChanged, this, &SidebarItemModel::reset);
    // Counts, busy states and highlights change in place; the view repaints what it shows.
    connect(&sidebar_, &SidebarViewModel::changed, this, [this] {
        const QModelIndex project = projectIndex();
        if (project.isValid()) Q_EMIT dataChanged(project, project);
    });
}

void SidebarItemModel::reset() {
    beginResetModel();
    tree_ = sidebar_.tree();
    savedViews_ = sidebar_.savedViews().size();
    collections_ = sidebar_.collections().size();
    fetched_.clear();
    endResetModel();
}

SidebarItemModel::Kind SidebarItemModel::kindOf(const QModelIndex& index) {
    if (!index.isValid()) return Kind::libraryHeader;
    return kindPart(index.internalId());
}

const std::vector<int>& SidebarItemModel::childList(int node) const {
    return node < 0 ? tree_->roots() : tree_->node(node).children;
}

int SidebarItemModel::childCount(int node) const {
    const int all = int(childList(node).size());
    const auto found = fetched_.find(node);
    return std::min(all, found == fetched_.end() ? std::min(all, batchSize) : found->second);
}

QModelIndex SidebarItemModel::index(int row, int column, const QModelIndex& parent) const {
    if (column != 0 || row < 0) return {};
    if (!parent.isValid()) {
        if (row > 1) return {};
        return createIndex(row, 0, encode(row == 0 ? Kind::libraryHeader : Kind::locationHeader, 0));
    }
    switch (kindOf(parent)) {
        case Kind::libraryHeader: {
            if (row == 0) return createIndex(row, 0, encode(Kind::allFiles, 0));
            const int view = row - 1;
            if (view < int(savedViews_)) return createIndex(row, 0, encode(Kind::savedView, view));
            const int collection = view - int(savedViews_);
            if (collection < int(collections_)) return createIndex(row, 0, encode(Kind::collection, collection));
            return {};
        }
        case Kind::locationHeader:
            return row == 0 ? createIndex(0, 0, encode(Kind::project, 0)) : QModelIndex();
        case Kind::project:
        case Kind::folder: {
            const int node = kindOf(parent) == Kind::project ? -1 : indexPart(parent.internalId());
            const auto& children = childList(node);
            if (row >= int(children.size())) return {};
            return createIndex(row, 0, encode(Kind::folder, children[std::size_t(row)]));
        }
        default: return {};
    }
}

QModelIndex SidebarItemModel::parent(const QModelIndex& child) const {
    if (!child.isValid()) return {};
    switch (kindOf(child)) {
        case Kind::libraryHeader:
        case Kind::locationHeader: return {};
        case Kind::allFiles:
        case Kind::savedView:
        case Kind::collection: return createIndex(0, 0, encode(Kind::libraryHeader, 0));
        case Kind::project: return createIndex(1, 0, encode(Kind::locationHeader, 0));
        case Kind::folder: {
            const auto& node = tree_->node(indexPart(child.internalId()));
            if (node.parent < 0) return projectIndex();
            return createIndex(tree_->node(node.parent).row, 0, encode(Kind::folder, node.parent));
        }
    }
    return {};
}

QModelIndex SidebarItemModel::projectIndex() const {
    if (!sidebar_.project()) return {};
    return createIndex(0, 0, encode(Kind::project, 0));
}

int SidebarItemModel::rowCount(const QModelIndex& parent) const {
    if (!parent.isValid()) return 2;
    switch (kindOf(parent)) {
        case Kind::libraryHeader: return 1 + int(savedViews_) + int(collections_);
        case Kind::locationHeader: return sidebar_.project() ? 1 : 0;
        case Kind::project: return childCount(-1);
        case Kind::folder: return childCount(indexPart(parent.internalId()));
        default: return 0;
    }
}

int SidebarItemModel::columnCount(const QModelIndex&) const { return 1; }

bool SidebarItemModel::hasChildren(const QModelIndex& parent) const {
    if (!parent.isValid()) return true;
    switch (kindOf(parent)) {
        case Kind::libraryHeader:
        case Kind::locationHeader: return rowCount(parent) > 0;
        case Kind::project: return !tree_->roots().empty();
        case Kind::folder: return !tree_->node(indexPart(parent.internalId())).children.empty();
        default: return false;
    }
}

bool SidebarItemModel::canFetchMore(const QModelIndex& parent) const {
    const Kind kind = kindOf(parent);
    if (!parent.isValid() || (kind != Kind::project && kind != Kind::folder)) return false;
    const int node = kind == Kind::project ? -1 : indexPart(parent.internalId());
    return childCount(node) < int(childList(node).size());
}

void SidebarItemModel::fetchMore(const QModelIndex& parent) {
    if (!canFetchMore(parent)) return;
    const int node = kindOf(parent) == Kind::project ? -1 : indexPart(parent.internalId());
    const int have = childCount(node);
    const int next = std::min(int(childList(node).size()), have + batchSize);
    beginInsertRows(parent, have, next - 1);
    fetched_[node] = next;
    endInsertRows();
}

std::optional<std::string> SidebarItemModel::folderPath(const QModelIndex& index) const {
    switch (kindOf(index)) {
        case Kind::project: return std::string();
        case Kind::folder: return tree_->path(indexPart(index.internalId()));
        default: return std::nullopt;
    }
}

std::optional<SidebarSelection> SidebarItemModel::selectionOf(const QModelIndex& index) const {
    if (!index.isValid()) return std::nullopt;
    switch (kindOf(index)) {
        case Kind::allFiles: return SidebarSelection{SidebarSelection::Library{LibraryScope::all()}};
        case Kind::savedView:
            return SidebarSelection{SidebarSelection::SavedView{sidebar_.savedViews()[std::size_t(indexPart(index.internalId()))].id}};
        case Kind::collection:
            return SidebarSelection{SidebarSelection::Library{
                LibraryScope::collection(sidebar_.collections()[std::size_t(indexPart(index.internalId()))].id)}};
        case Kind::project:
        case Kind::folder: return SidebarSelection{SidebarSelection::Folder{*folderPath(index)}};
        default: return std::nullopt;
    }
}

QModelIndex SidebarItemModel::folderIndex(const std::string& path) {
    if (path.empty()) return projectIndex();
    const int node = tree_->indexOf(path);
    if (node < 0) return {};
    // Every ancestor's batches up to this folder are handed out first.
    std::vector<int> chain;
    for (int n = node; n >= 0; n = tree_->node(n).parent) chain.push_back(n);
    QModelIndex parent = projectIndex();
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const auto& item = tree_->node(*it);
        while (item.row >= rowCount(parent) && canFetchMore(parent)) fetchMore(parent);
        parent = index(item.row, 0, parent);
    }
    return parent;
}

QModelIndex SidebarItemModel::indexOf(const SidebarSelection& selection) {
    const QModelIndex library = index(0, 0);
    if (const auto* folder = std::get_if<SidebarSelection::Folder>(&selection.value)) return folderIndex(folder->path);
    if (const auto* view = std::get_if<SidebarSelection::SavedView>(&selection.value)) {
        for (std::size_t i = 0; i < savedViews_; ++i)
            if (sidebar_.savedViews()[i].id == view->id) return index(int(i) + 1, 0, library);
        return {};
    }
    const auto& scope = std::get<SidebarSelection::Library>(selection.value).scope;
    if (scope == LibraryScope::all()) return index(0, 0, library);
    for (std::size_t i = 0; i < collections_; ++i)
        if (LibraryScope::collection(sidebar_.collections()[i].id) == scope)
            return index(int(savedViews_ + i) + 1, 0, library);
    return {};
}

QVariant SidebarItemModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    const Kind kind = kindOf(index);
    const int i = indexPart(index.internalId());
    if (role == KindRole) return int(kind);
    switch (kind) {
        case Kind::libraryHeader:
            if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return QStringLiteral("Library");
            return {};
        case Kind::locationHeader:
            if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return QStringLiteral("Location");
            return {};
        case Kind::allFiles:
            if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return QStringLiteral("All Files");
            if (role == SymbolRole) return QStringLiteral("square.grid.2x2");
            return {};
        case Kind::savedView: {
            const auto& row = sidebar_.savedViews()[std::size_t(i)];
            if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole || role == Qt::EditRole) return row.name;
            if (role == SymbolRole) return QStringLiteral("folder.badge.gearshape");
            if (role == IdRole) return row.id;
            return {};
        }
        case Kind::collection: {
            const auto& row = sidebar_.collections()[std::size_t(i)];
            if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole || role == Qt::EditRole) return row.name;
            if (role == SymbolRole) return QStringLiteral("rectangle.stack");
            if (role == IdRole) return row.id;
            if (role == DropTargetRole) return sidebar_.dropTargetCollection() == row.id;
            return {};
        }
        case Kind::project: {
            const bool broken = sidebar_.isFolderBroken();
            if (role == Qt::DisplayRole) return sidebar_.projectName();
            if (role == SymbolRole) return broken ? QStringLiteral("folder.badge.questionmark") : QStringLiteral("folder");
            if (role == CountTextRole) return sidebar_.rootCountText();
            if (role == BrokenRole) return broken;
            if (role == PathRole) return QString();
            if (role == DropTargetRole) return sidebar_.dropTargetPath() == std::string();
            if (role == Qt::AccessibleTextRole) {
                const auto total = sidebar_.totalCount();
                const QString items = total == 1 ? QStringLiteral("item") : QStringLiteral("items");
                QString count = QStringLiteral("%1 %2").arg(total).arg(items);
                if (const auto m = sidebar_.narrowedMatchingCount())
                    count = QStringLiteral("%1 of %2 %3").arg(*m).arg(total).arg(items);
                return sidebar_.projectName() + (broken ? QStringLiteral(", broken folder, ") : QStringLiteral(", ")) +
                       count;
            }
            return {};
        }
        case Kind::folder: {
            const auto& node = tree_->node(i);
            if (role == Qt::DisplayRole) return QString::fromStdString(node.name);
            if (role == SymbolRole) return QStringLiteral("folder");
            if (role == CountTextRole) return QString::number(node.imageCount);
            // The path is made only for the roles that need it.
            const std::string path = tree_->path(i);
            if (role == Qt::EditRole) {
                if (sidebar_.renamingPath() == path) return sidebar_.editingName();
                return QString::fromStdString(node.name);
            }
            if (role == PathRole) return QString::fromStdString(path);
            if (role == DropTargetRole) return sidebar_.dropTargetPath() == path;
            const auto operation = sidebar_.operationCovering(path);
            if (role == BusyVerbRole) {
                if (!operation) return {};
                return !operation->paths.empty() && operation->paths.front() == path
                           ? SidebarViewModel::verb(operation->kind)
                           : QString();
            }
            if (role == Qt::AccessibleTextRole) {
                const QString items = node.imageCount == 1 ? QStringLiteral("item") : QStringLiteral("items");
                QString text = QStringLiteral("%1, %2 %3").arg(QString::fromStdString(node.name)).arg(node.imageCount).arg(items);
                if (operation) text += QStringLiteral(", ") + SidebarViewModel::verb(operation->kind);
                return text;
            }
            return {};
        }
    }
    return {};
}

bool SidebarItemModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::EditRole || kindOf(index) != Kind::folder) return false;
    if (sidebar_.renamingPath() != tree_->path(indexPart(index.internalId()))) return false;
    sidebar_.setEditingName(value.toString());
    sidebar_.commitRename();
    return true;
}

Qt::ItemFlags SidebarItemModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    switch (kindOf(index)) {
        case Kind::libraryHeader:
        case Kind::locationHeader: return Qt::ItemIsEnabled;
        case Kind::folder: {
            Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled;
            if (sidebar_.renamingPath() && *sidebar_.renamingPath() == tree_->path(indexPart(index.internalId())))
                f |= Qt::ItemIsEditable;
            return f;
        }
        case Kind::project:
        case Kind::collection: return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDropEnabled;
        default: return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    }
}

Qt::DropActions SidebarItemModel::supportedDropActions() const { return Qt::MoveAction | Qt::CopyAction; }
Qt::DropActions SidebarItemModel::supportedDragActions() const { return Qt::MoveAction; }

QStringList SidebarItemModel::mimeTypes() const { return {FolderDragProvider::mimeType, QStringLiteral("text/uri-list")}; }

QMimeData* SidebarItemModel::mimeData(const QModelIndexList& indexes) const {
    if (indexes.size() != 1 || kindOf(indexes.front()) != Kind::folder) return nullptr;
    const auto path = folderPath(indexes.front());
    if (!path || sidebar_.isBusy(*path)) return nullptr;
    // A fresh token per drag; the path itself stays in this process.
    return FolderDragProvider::mimeData(sidebar_.window().activeProjectID(), *path).release();
}

bool SidebarItemModel::canDropOn(const QModelIndex& index, const QMimeData& data) const {
    switch (kindOf(index)) {
        case Kind::project:
        case Kind::folder: return sidebar_.canDrop(data, folderPath(index));
        case Kind::collection: return data.hasFormat(MediaDragProvider::tokenMimeType);
        default: return false;
    }
}

bool SidebarItemModel::dropOn(const QModelIndex& index, const QMimeData& data) {
    switch (kindOf(index)) {
        case Kind::project:
        case Kind::folder: return sidebar_.drop(data, folderPath(index));
        case Kind::collection:
            return sidebar_.dropOnCollection(sidebar_.collections()[std::size_t(indexPart(index.internalId()))].id, data);
        default: return false;
    }
}

}  // namespace vardel

#include "moc_sidebar_item_model.cpp"
