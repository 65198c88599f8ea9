#pragma once

// A finished generation as the Generate canvas shows it (a completed history row with at least one
// saved file), how long it took, its one-line description, and where its first file lies in the
// project folder. Stored output paths come from the library and are not trusted: a path that
// leaves the project folder gives no file at all.

#include "Vardel/workspace/history_grouping.h"

#include <QDateTime>
#include <QString>
#include <QUuid>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vardel {

struct GenerateResult {
    // The history row's id, which is the id of the job that made it.
    QUuid id;
    std::optional<QDateTime> createdAt;
    std::vector<std::string> outputPaths;  // never empty
    std::optional<double> seconds;
    bool canReuseSettings = false;
    std::optional<std::string> size;

    // Of a completed row with at least one output path; none otherwise.
    static std::optional<GenerateResult> of(const GenerationHistoryEntity& entry);
    // The results of the alive rows, in order, at most limit.
    static std::vector<GenerateResult> results(const std::vector<HistoryEntry>& entries, std::size_t limit);

    // The first file's name, the size and the time taken.
    QString subtitle() const;
    QString fileName() const;

    // The first file inside folder, by the path's text alone (no disk access): none without a
    // folder, or when the path is absolute or climbs out of the folder.
    std::optional<std::filesystem::path> fileURL(const std::optional<std::filesystem::path>& folder) const;
    // The first file when it exists and lies inside folder after resolving links. Touches the
    // disk: not for the GUI thread.
    std::optional<std::filesystem::path> existingFileURL(const std::optional<std::filesystem::path>& folder) const;

    friend bool operator==(const GenerateResult&, const GenerateResult&) = default;
};

// The path of a project-relative path inside folder by its text alone; none when it is empty,
// absolute or leaves the folder.
std::optional<std::filesystem::path> lexicallyContainedPath(const std::filesystem::path& folder,
                                                            const std::string& relativePath);
// The contained path when a regular file (links resolved, staying inside) exists there. Disk.
std::optional<std::filesystem::path> existingContainedFile(const std::filesystem::path& folder,
                                                           const std::string& relativePath);

// Seconds from the stored generation and load times, else from the two dates.
std::optional<double> generationSeconds(const std::optional<GenerationValues>& values,
                                        const std::optional<QDateTime>& createdAt,
                                        const std::optional<QDateTime>& completedAt);
// "42 s", "1 min", "1 min 15 s", "62 min 5 s"; never below 1 s.
QString durationText(double seconds);

}  // namespace vardel
