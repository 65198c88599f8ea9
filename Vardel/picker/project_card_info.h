#pragma once

// What a card or list row of the start window says in words about one project: its name, whether
// its folder can be reached, a line that places the folder, a summary of its items and last
// opening, and its pinned and read-only marks; with the text rules these are built from.

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QUuid>

#include <optional>
#include <variant>
#include <vector>

namespace vardel {

// The reachability of a project folder as the last probe found it.
enum class FolderState { ok, broken, notConnected };

struct ProjectCardStatus {
    FolderState folder = FolderState::ok;
    bool isReadOnly = false;
    std::optional<QString> volumeName;
    friend bool operator==(const ProjectCardStatus&, const ProjectCardStatus&) = default;
};

struct ProjectCardInfo {
    enum class Availability { available, folderNotFound, driveNotConnected };
    struct PathSubtitle {
        QString path;
        friend bool operator==(const PathSubtitle&, const PathSubtitle&) = default;
    };
    struct NestedSubtitle {
        QString parentName;
        friend bool operator==(const NestedSubtitle&, const NestedSubtitle&) = default;
    };
    struct VolumeSubtitle {
        QString name;
        friend bool operator==(const VolumeSubtitle&, const VolumeSubtitle&) = default;
    };
    using Subtitle = std::variant<PathSubtitle, NestedSubtitle, VolumeSubtitle>;

    QString name;
    Availability availability = Availability::available;
    std::optional<Subtitle> subtitle;
    QString summary;
    std::optional<qint64> itemCount;
    std::optional<QString> openedLabel;
    std::optional<QString> fullPath;
    bool isPinned = false;
    bool isReadOnly = false;

    // The path itself; "↳ Inside " and the parent's name; "On “name”"; none without a subtitle.
    std::optional<QString> subtitleText() const;
    // The parts that are there, joined by ", ": ("Opening ") name, "Folder not found" or "Drive not
    // connected", "Pinned", "Read-only", the subtitle, the summary.
    QString accessibilityLabel(bool isOpening) const;

    friend bool operator==(const ProjectCardInfo&, const ProjectCardInfo&) = default;
};

namespace ProjectCardText {

struct FolderRef {
    QUuid id;
    QString name;
    std::optional<QByteArray> path;  // the folder path as stored, bytes
    friend bool operator==(const FolderRef&, const FolderRef&) = default;
};

// The user's home folder from the password database (else $HOME), read once.
const QByteArray& homeDirectory();
// "~" for the home folder itself, "~/rest" inside it, any other path unchanged. Paths are bytes:
// two folders whose names differ only in their Unicode form are two folders.
QByteArray abbreviatingHome(const QByteArray& path, QByteArray home);
// Four path components or more keep the first two and the last: ~/Pictures/…/Portraits.
QString shortenedPath(const QString& path);
// The project of the list whose folder holds this one's most closely.
std::optional<FolderRef> enclosingProject(const FolderRef& ref, const std::vector<FolderRef>& among);
// For each project inside another's folder, that project's name.
QHash<QUuid, QString> parentNames(const std::vector<FolderRef>& refs);
// "No items yet" for a count of 0; else "1 item", "1,234 items · Opened yesterday", "Opened 3 days
// ago" or "". Counts in the user's locale.
QString summary(std::optional<qint64> itemCount, const std::optional<QString>& openedLabel);
// The time from date to now in words of the user's locale ("yesterday", "3 days ago").
QString relativeDate(const QDateTime& date, const QDateTime& now);

}  // namespace ProjectCardText

}  // namespace vardel
