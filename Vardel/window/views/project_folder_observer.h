#pragma once

// A window's link to its project's refresh coordinator for the views that show files: it
// announces a change when the coordinator resolves the project folder to another place (and when
// it is attached or detached), and turns a media record into its file in that folder, computed on
// every call so that relinks and remounts apply at once. GUI thread only.

#include <QObject>

#include <filesystem>
#include <memory>
#include <optional>

namespace vardel {

class MediaEntity;
class ProjectRefreshCoordinator;

class ProjectFolderObserver : public QObject {
    Q_OBJECT
public:
    explicit ProjectFolderObserver(QObject* parent = nullptr);

    // Held weakly; announces a change whatever the value, also the same coordinator again.
    void setCoordinator(const std::shared_ptr<ProjectRefreshCoordinator>& coordinator);
    ProjectRefreshCoordinator* coordinator() const { return coordinator_.lock().get(); }

    // The project folder while it is reachable.
    std::optional<std::filesystem::path> folder() const;
    // The record's file in the folder (the folder itself for a record without a path); none
    // without a resolved folder.
    std::optional<std::filesystem::path> fileURL(const MediaEntity& media) const;

Q_SIGNALS:
    void changed();

private:
    void look(std::uint64_t link);

    std::weak_ptr<ProjectRefreshCoordinator> coordinator_;
    std::optional<std::filesystem::path> lastFolder_;
    std::uint64_t link_ = 0;
};

}  // namespace vardel
