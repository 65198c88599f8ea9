#pragma once

// Whether a context or a saved change set concerns media records: what the change feed and the
// browsing queries both ask before they deliver or read.

namespace vardel {

class ObjectContext;
struct ChangeSet;

namespace BrowsingQueries {

// Whether the context holds unsaved inserted, changed or deleted media records.
bool hasUnsavedMediaChanges(const ObjectContext& context);
bool changeSetTouchesMedia(const ChangeSet& changes);

}  // namespace BrowsingQueries

}  // namespace vardel
