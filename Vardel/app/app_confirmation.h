#pragma once

// The confirmations a project window asks for before a destructive action, as values: the case
// and the items it acts on. The main view shows one and calls the window back when it is confirmed.

#include "Vardel/store/schema/metadata_field.h"

#include <QUuid>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vardel {

// What a duplicate resolution keeps and moves to the Trash, for the confirmation's text only.
struct DuplicateResolutionPlan {
    struct File {
        std::string name;  // the last component of path
        std::string path;  // relative to the project folder
        friend bool operator==(const File&, const File&) = default;
    };
    std::vector<File> kept;     // one per group being resolved
    std::vector<File> trashed;  // every other member, in group then member order
    friend bool operator==(const DuplicateResolutionPlan&, const DuplicateResolutionPlan&) = default;
};

struct AppConfirmation {
    struct RemoveProject {
        QUuid projectID;
        friend bool operator==(const RemoveProject&, const RemoveProject&) = default;
    };
    struct TrashImage {
        QUuid id;
        friend bool operator==(const TrashImage&, const TrashImage&) = default;
    };
    struct TrashImages {
        std::vector<QUuid> ids;
        friend bool operator==(const TrashImages&, const TrashImages&) = default;
    };
    struct TrashDuplicates {
        DuplicateResolutionPlan plan;
        std::optional<QUuid> keptID;
        std::vector<QUuid> trashIDs;
        friend bool operator==(const TrashDuplicates&, const TrashDuplicates&) = default;
    };
    struct TrashFolder {
        QUuid projectID;
        std::string path;  // relative to the project folder
        friend bool operator==(const TrashFolder&, const TrashFolder&) = default;
    };
    struct RevertFileMetadata {
        std::vector<QUuid> ids;  // in order
        MetadataFieldSet fields;
        friend bool operator==(const RevertFileMetadata&, const RevertFileMetadata&) = default;
    };

    using Case = std::variant<RemoveProject, TrashImage, TrashImages, TrashDuplicates, TrashFolder, RevertFileMetadata>;
    Case value;

    template <typename T>
    const T* as() const { return std::get_if<T>(&value); }

    friend bool operator==(const AppConfirmation&, const AppConfirmation&) = default;
};

}  // namespace vardel
