#pragma once

// Reads the metadata of stale records (metadata version 5 or below) from their files again and
// rewrites the content-derived fields, leaving the file identity (date, size, hash), the user's
// data and the user's edits alone. Files are read under background permits of the media work
// limiter; a stored relative path that leads outside the project folder is never opened.

#include "Vardel/scanning/cancellation_token.h"
#include "Vardel/scanning/media_file_reader.h"
#include "Vardel/scanning/media_work_limiter.h"
#include "Vardel/store/schema/media_metadata.h"

#include <QFuture>
#include <QUuid>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vardel {

class LibraryStore;

class MetadataReread {
public:
    struct Options {
        std::shared_ptr<LibraryStore> store;
        MediaWorkLimiter* limiter = nullptr;  // the shared limiter when null
        MediaReaders readers = MediaReaders::standard();
        std::size_t batchSize = 200;
        // Called once the re-read values are in their records and before they are saved (tests
        // change the records here).
        std::function<void()> beforeStore = {};
    };

    explicit MetadataReread(Options options);

    // Re-reads paths of the project in batches, on the calling thread; with force false records
    // already at the current version are skipped. Gives the number of records rewritten.
    int runPass(const QUuid& projectId, const std::filesystem::path& folder, const std::vector<std::string>& paths,
                bool force = false, const std::shared_ptr<CancellationToken>& cancellation = {});
    // The same on the background pass pool, with the thread's priority lowered.
    QFuture<int> startPass(const QUuid& projectId, const std::filesystem::path& folder,
                           std::vector<std::string> paths, std::shared_ptr<CancellationToken> cancellation = {});

    // Reads and stores one batch of paths; gives the number of records rewritten.
    int rereadBatch(const QUuid& projectId, const std::filesystem::path& folder, const std::vector<std::string>& paths,
                    bool force, const std::shared_ptr<CancellationToken>& cancellation = {});

    // The metadata of one file, or none when it is gone or lies outside folder.
    std::optional<MediaMetadata> rereadFile(const std::string& relativePath, const std::filesystem::path& folder,
                                            const std::shared_ptr<CancellationToken>& cancellation = {}) const;
    // Writes re-read metadata into the project's records; gives the number rewritten. A record is
    // written only while it still has the path, file date and size (and, without force, the
    // version) it had when read here, and no edit of the user came in between.
    int storeRereadMetadata(const std::vector<MediaMetadata>& metadata, const QUuid& projectId, bool force);

private:
    Options options_;
};

}  // namespace vardel
