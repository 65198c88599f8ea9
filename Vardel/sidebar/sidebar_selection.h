#pragma once

// What a row of the sidebar stands for: a library scope (All Files, a collection), a saved view,
// or a folder of the project ("" for the project folder itself).

#include "Vardel/browsing/library_scope.h"

#include <QUuid>

#include <string>
#include <variant>

namespace vardel {

struct SidebarSelection {
    struct Library {
        LibraryScope scope;
        friend bool operator==(const Library&, const Library&) = default;
    };
    struct SavedView {
        QUuid id;
        friend bool operator==(const SavedView&, const SavedView&) = default;
    };
    struct Folder {
        std::string path;
        friend bool operator==(const Folder&, const Folder&) = default;
    };
    std::variant<Library, SavedView, Folder> value;
    friend bool operator==(const SidebarSelection&, const SidebarSelection&) = default;
};

}  // namespace vardel
