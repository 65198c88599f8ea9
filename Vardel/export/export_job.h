#pragma once

// Turning a list of images into files in one folder: a name per image from the recipe, the planned
// names that would land on one of the export's own sources, a destination per image (an existing
// file kept by numbering the new name, or replaced), and the copies written in parallel, each
// through a temporary file in the folder that is flushed before it takes its name without
// replacing anything (an unnamed O_TMPFILE file linked in, or a named one renamed with renameat2
// RENAME_NOREPLACE), or replacing only a file that is no original. No copy has its name before its
// bytes are on the disk.
// A file counts as an original when its path (lower-cased, links resolved) or its device and inode
// equal those of a source, so a hard link or a second mount of the project folder is caught too.

#include "Vardel/export/export_geometry.h"
#include "Vardel/export/export_image_writer.h"
#include "Vardel/export/export_recipe.h"

#include <QString>
#include <QSet>
#include <QUuid>

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vardel {

struct ExportItem {
    QUuid id;
    std::filesystem::path source;
    std::optional<ExportRect> crop;
    friend bool operator==(const ExportItem&, const ExportItem&) = default;
};

struct ExportEntry {
    ExportItem item;
    std::filesystem::path destination;
    bool replacing = false;
    friend bool operator==(const ExportEntry&, const ExportEntry&) = default;
};

struct ExportFailure {
    QString name;    // the source's file name
    QString reason;  // one of the texts of failureReason
    friend bool operator==(const ExportFailure&, const ExportFailure&) = default;
};

struct ExportOutcome {
    int written = 0;
    std::vector<ExportFailure> failures;  // in entry order
    // The flush of a folder failed after its copies took their names: the files are whole, but
    // their names may not have reached the disk, so they may be gone after a crash.
    bool folderFlushFailed = false;
    friend bool operator==(const ExportOutcome&, const ExportOutcome&) = default;
};

// The sources of an export, by path key and by file identity.
class ExportOriginals {
public:
    ExportOriginals() = default;
    explicit ExportOriginals(const std::vector<ExportItem>& items);
    bool contains(const std::filesystem::path& file) const;
    // The same with the file's comparison key already known.
    bool contains(const std::filesystem::path& file, const std::string& key) const;
    bool containsIdentity(dev_t device, ino_t inode) const { return identities_.count({device, inode}) > 0; }

private:
    std::unordered_set<std::string> keys_;
    std::set<std::pair<dev_t, ino_t>> identities_;
};

namespace ExportJob {

// The lower-cased absolute path with links resolved.
std::string comparisonKey(const std::filesystem::path& file);

// One unique (case-insensitive) name per item; sequence names numbered by position with at least
// three digits. A name longer than a file name may be has its stem shortened.
std::vector<QString> plannedNames(const std::vector<ExportItem>& items, const ExportRecipe& recipe);
// The names whose destination in folder is one of the items' sources.
std::vector<QString> originalCollisions(const std::vector<QString>& names, const std::filesystem::path& folder,
                                        const std::vector<ExportItem>& items);
// Whether any item (a dangling link included) is at the path.
bool fileExists(const std::filesystem::path& file);

using FileTest = std::function<bool(const std::filesystem::path&)>;
// The destination of one item; taken holds lower-cased names and gains the numbered name chosen.
ExportEntry resolveDestination(const ExportItem& item, const QString& name, const std::filesystem::path& folder,
                               const FileTest& isOriginal, const FileTest& exists, bool replace,
                               QSet<QString>& taken);
// "name 2.ext", "name 3.ext", …, shortened to fit a file name.
QString numberedName(const QString& name, int n);

// Writes one copy; the failure, or none when written. threads: how many threads the copy's image
// pipeline may use (0: libvips' own number).
std::optional<ExportFailure> write(const ExportEntry& entry, const ExportRecipe& recipe, const ExportOriginals& originals,
                                   int threads = 0);

QString failureReason(ImageExportError error);
// The reason for a system error of the write (errno).
QString failureReasonForErrno(int error);

struct RunHooks {
    // Around the making of each entry's copy (its bytes written into the temporary file), on the
    // thread that makes it; the flush and the rename follow on another (tests count what is in flight).
    std::function<void(int index)> willWrite;
    std::function<void(int index)> didWrite;
    // Once every started entry has finished, right before the folders are flushed.
    std::function<void()> willFlushFolders;
};

// How many flushes of written copies a run waits for at once.
inline constexpr int flushThreads = 16;

// Writes the entries with at most permits copies being made at once, the next starting when one is
// written; each written copy is flushed and renamed into place on a flushing thread meanwhile.
// progress runs once per finished entry (in place, or failed), never twice at the same time. Once
// cancelled is set no further entry starts; those started finish and are counted. Returns when every
// started entry has finished and the folders are flushed (or their flush has failed, which the
// outcome says).
ExportOutcome run(const std::vector<ExportEntry>& entries, const ExportRecipe& recipe, int permits,
                  const std::function<void()>& progress, const std::atomic<bool>& cancelled, const RunHooks& hooks = {});

}  // namespace ExportJob
}  // namespace vardel
