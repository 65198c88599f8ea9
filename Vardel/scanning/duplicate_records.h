#pragma once

// A project may come to hold several records with one relative path. The scan reduces them to
// one per path: the most valuable record survives and takes in what the user gave the others
// (the highest rating, a colour label, their tags and collections), the others are deleted and,
// once that is saved, their thumbnails removed.

#include "Vardel/scanning/scan_records.h"
#include "Vardel/scanning/thumbnail_hooks.h"

#include <memory>
#include <unordered_map>

namespace vardel {

class MediaEntity;
class ObjectContext;

bool containsDuplicatePaths(const std::vector<ExistingImageSnapshot>& records);

// One record per relative path of the project's records. The keeper of each path is the library's
// (DuplicateService::preferredKeeper); the others are merged into it, deleted and saved. Throws
// StoreError when the records cannot be fetched.
std::unordered_map<std::string, std::shared_ptr<MediaEntity>> deduplicatedRecords(
    const QUuid& projectId, ObjectContext& context, const std::shared_ptr<ThumbnailHooks>& thumbnails);

}  // namespace vardel
