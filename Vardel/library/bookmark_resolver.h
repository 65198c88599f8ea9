#pragma once

// Resolving the bookmark of a project folder (ProjectBookmark) back into the folder. The resolver
// touches no library record: it takes bookmark bytes and returns an outcome, and the caller applies
// that outcome to the project (storing a renewed bookmark, following a renamed folder).

#include "Vardel/support/folder_identity.h"
#include "Vardel/support/mount_table.h"
#include "Vardel/library/project_bookmark_access.h"
#include "Vardel/support/trash_locations.h"

#include <QByteArray>
#include <QByteArrayView>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace vardel {

// How a bookmark is resolved. Only withoutMounting changes the outcome: with it, a folder on a
// volume that is not mounted gives volumeNotMounted instead of bookmarkInvalid.
struct BookmarkResolutionOptions {
    static constexpr unsigned withoutUI = 1u << 8;
    static constexpr unsigned withoutMounting = 1u << 9;
    static constexpr unsigned withSecurityScope = 1u << 10;

    unsigned rawValue = withSecurityScope;

    bool contains(unsigned option) const { return (rawValue & option) == option; }
    friend bool operator==(const BookmarkResolutionOptions&, const BookmarkResolutionOptions&) = default;
};

struct ResolvedFolderBookmark {
    std::filesystem::path url;                 // the folder; one access of it is started for the caller
    QByteArray bookmark;                       // the bookmark that was resolved
    std::optional<QByteArray> renewedBookmark; // a new bookmark when the folder moved (stale)
    std::string path;                          // canonical path of the folder
    std::optional<FolderIdentity> identity;
    bool stale = false;                        // the folder is no longer where the bookmark says

    friend bool operator==(const ResolvedFolderBookmark&, const ResolvedFolderBookmark&) = default;
};

class BookmarkResolution {
public:
    enum class Kind {
        resolved,          // the folder was found and one access of it started
        bookmarkInvalid,   // the bookmark cannot be read or its folder is gone
        accessDenied,      // the folder is there but this process may not read it
        volumeNotMounted,  // the volume holding the folder is not mounted (withoutMounting only)
        folderInTrash,     // the folder lies in a trash; no access is left started
    };

    static BookmarkResolution resolved(ResolvedFolderBookmark folder);
    static BookmarkResolution bookmarkInvalid() { return BookmarkResolution(Kind::bookmarkInvalid); }
    static BookmarkResolution accessDenied() { return BookmarkResolution(Kind::accessDenied); }
    static BookmarkResolution volumeNotMounted() { return BookmarkResolution(Kind::volumeNotMounted); }
    static BookmarkResolution folderInTrash() { return BookmarkResolution(Kind::folderInTrash); }

    Kind kind() const { return kind_; }
    bool isResolved() const { return kind_ == Kind::resolved; }
    // The folder of a resolved outcome; absent for every other kind.
    const std::optional<ResolvedFolderBookmark>& folder() const { return folder_; }

    friend bool operator==(const BookmarkResolution&, const BookmarkResolution&) = default;

private:
    explicit BookmarkResolution(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::optional<ResolvedFolderBookmark> folder_;
};

const char* toString(BookmarkResolution::Kind kind);

class BookmarkResolver {
public:
    BookmarkResolver(std::shared_ptr<const MountTable> mounts, TrashLocations trash,
                     std::shared_ptr<ProjectBookmarkAccess> access = ProjectBookmarkAccess::shared());

    // The resolver of the running system: /proc/self/mountinfo, the user's trash, shared counters.
    static const BookmarkResolver& system();

    // A new bookmark of the folder at folder (links resolved); absent with ec set when the folder
    // cannot be reached or is not a folder.
    std::optional<QByteArray> makeBookmark(const std::filesystem::path& folder, std::error_code& ec) const;

    // Finds the folder: at its recorded path (also when its volume is now mounted elsewhere), else
    // renamed within its parent folder (stale), else replaced by another folder at the recorded path
    // (stale). A folder found in a trash gives folderInTrash. A resolved outcome has started one
    // access of the folder.
    BookmarkResolution resolveBookmark(QByteArrayView bookmark, BookmarkResolutionOptions options) const;

    // Whether the volume recorded in the bookmark is missing from the mount table; false for bytes
    // that are not a bookmark. A table that lists no mount holding the folder (a chroot's, or an
    // empty one) cannot tell: the volume is then missing only when its recorded mount point is gone
    // or is a plain folder of the file system below, and the folder is not at its recorded path.
    bool bookmarkVolumeIsUnmounted(QByteArrayView bookmark) const;

    ProjectBookmarkAccess& access() const { return *access_; }
    const std::shared_ptr<ProjectBookmarkAccess>& sharedAccess() const { return access_; }
    const MountTable& mountTable() const { return *mounts_; }
    const TrashLocations& trash() const { return trash_; }

private:
    std::shared_ptr<const MountTable> mounts_;
    TrashLocations trash_;
    std::shared_ptr<ProjectBookmarkAccess> access_;
};

}  // namespace vardel
