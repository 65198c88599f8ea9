#pragma once

// What a browser shows when it is not the folder view of a project: one collection, or all media
// of the project.

#include <QUuid>

namespace vardel {

struct LibraryScope {
    enum class Kind { collection, all };

    Kind kind = Kind::all;
    // The collection's id; only meaningful for Kind::collection.
    QUuid collectionID;

    static LibraryScope all() { return {}; }
    static LibraryScope collection(const QUuid& id) { return {Kind::collection, id}; }

    bool isCollection() const { return kind == Kind::collection; }

    friend bool operator==(const LibraryScope& a, const LibraryScope& b) {
        if (a.kind != b.kind) return false;
        return a.kind == Kind::all || a.collectionID == b.collectionID;
    }
};

}  // namespace vardel
