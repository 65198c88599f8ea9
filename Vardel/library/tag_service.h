#pragma once

#include "Vardel/store/engine/context_save.h"

#include <QUuid>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardel {

class MediaEntity;
class ObjectContext;
class TagEntity;

// Global tags on media records: one TagEntity per name (case-insensitively), removed when it
// leaves its last record. Runs on the main context; the case merge on the context it is given.
class TagService {
public:
    explicit TagService(ObjectContext& context) : context_(context) {}

    // Each saves the context; a failed save is rolled back (the records keep what is stored) and
    // its reason returned.
    std::optional<SaveFailure> addTag(std::string_view name, const std::vector<std::shared_ptr<MediaEntity>>& media);
    std::optional<SaveFailure> removeTag(const QUuid& tagId, const std::vector<std::shared_ptr<MediaEntity>>& media);
    // Names of the tags that some record carries, in file-manager order.
    std::vector<std::string> usedTagNames();
    // Folds tags whose names differ only in case into one; returns how many tags it deleted.
    static int mergeCaseDuplicates(ObjectContext& context);

    std::shared_ptr<TagEntity> existingTag(std::string_view name);
    bool isTagUsed(const std::shared_ptr<TagEntity>& tag, const std::vector<std::shared_ptr<MediaEntity>>& excluding);

private:
    ObjectContext& context_;
};

// Splits typed text at commas into trimmed, non-empty names, keeping the first form of names
// that differ only in case.
std::vector<std::string> tagNames(std::string_view commaSeparated);

}  // namespace vardel
