#pragma once

// The rows under the grid's and the table's item models: the browser model's subfolders first,
// then the shown folder's media in display order. Only the folder groups and the media count are
// kept; a media row's id is read from the browser model's order when asked.

#include "Vardel/browser/media_grid_groups.h"

#include <QPointer>
#include <QUuid>

#include <optional>
#include <vector>

namespace vardel {

class MediaGridViewModel;
class ProjectWindowState;

class BrowserItemRows {
public:
    MediaGridViewModel& gridModel() const { return model_; }
    ProjectWindowState* window() const { return window_; }
    int folderCount() const { return static_cast<int>(folders_.size()); }
    bool isFolder(int row) const { return row >= 0 && row < folderCount(); }
    const MediaGroup& folder(int row) const { return folders_[static_cast<std::size_t>(row)]; }
    const std::vector<MediaGroup>& folders() const { return folders_; }
    QUuid mediaID(int row) const;

protected:
    BrowserItemRows(MediaGridViewModel& model, ProjectWindowState& window);
    ~BrowserItemRows() = default;

    // Takes the browser model's subfolders and media count (inside the model's reset).
    void takeRows();
    int rowTotal() const { return folderCount() + mediaCount_; }
    // The row of a shown media record.
    std::optional<int> mediaRow(const QUuid& id) const;

    MediaGridViewModel& model_;
    QPointer<ProjectWindowState> window_;
    std::vector<MediaGroup> folders_;

private:
    int mediaCount_ = 0;
};

}  // namespace vardel
