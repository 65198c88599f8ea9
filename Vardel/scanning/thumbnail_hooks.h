#pragma once

// What indexing needs of the thumbnail service: removing the thumbnail of a deleted record and
// moving a record's thumbnail to a new content key. Implemented by the thumbnail service.

#include <QUuid>

#include <string>

namespace vardel {

class ThumbnailHooks {
public:
    virtual ~ThumbnailHooks() = default;
    // Deletes the record's thumbnail and key files and forgets it in the caches; never fails.
    virtual void removeThumbnail(const QUuid& id) = 0;
    // Moves the record's thumbnail from one content key to another; false when nothing changed.
    virtual bool rekeyThumbnail(const QUuid& id, const std::string& from, const std::string& to) = 0;
};

}  // namespace vardel
