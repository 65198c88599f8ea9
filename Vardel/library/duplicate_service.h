#pragma once

// Duplicates: media records of one project that carry the same content hash. Finds the hashes
// that occur more than once, builds the groups that share them and decides which member to keep.

#include "Vardel/store/engine/predicate.h"

#include <QFuture>
#include <QUuid>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vardel {

class LibraryStore;
class MediaEntity;
class ObjectContext;

class DuplicateService {
public:
    struct DuplicateMember {
        QUuid id;
        std::shared_ptr<MediaEntity> media;
    };
    struct DuplicateGroup {
        std::string hash;                      // never empty
        std::vector<DuplicateMember> members;  // two or more, by relativePath
    };

    explicit DuplicateService(ObjectContext& context) : context_(context) {}

    ObjectContext& context() const { return context_; }

    // The project's media with a non-empty hash.
    static Predicate candidatePredicate(const QUuid& projectId);

    // Hashes shared by two or more candidates. With unsaved changes in the context the records are
    // counted in memory, so just-written hashes count; otherwise the store counts.
    std::set<std::string> duplicateHashes(const QUuid& projectId);
    // The same, counted by the store on a new background context; never touches context().
    static QFuture<std::set<std::string>> duplicateHashes(const QUuid& projectId, std::shared_ptr<LibraryStore> store);
    static std::set<std::string> storeDuplicateHashes(ObjectContext& context, const QUuid& projectId);
    static std::set<std::string> hashesSharedByTwoOrMore(const std::vector<std::optional<std::string>>& hashes);

    // How far the content hashes of a project's files are: its records, and those of them still
    // without a hash (the hash back-fill after a scan gives them one; until then they can be in
    // no group).
    struct HashProgress {
        std::int64_t total = 0;
        std::int64_t pending = 0;
        std::int64_t hashed() const { return total - pending; }
        bool isComplete() const { return pending <= 0; }
        friend bool operator==(const HashProgress&, const HashProgress&) = default;
    };
    // Counted by the store (unsaved changes of the context are not seen); nothing pending when
    // the count fails.
    static HashProgress storeHashProgress(ObjectContext& context, const QUuid& projectId);

    // Groups of the hashes, largest first (equal sizes by their first member's relativePath).
    std::vector<DuplicateGroup> groups(const QUuid& projectId, const std::set<std::string>& hashes);

    // The record to keep of two: higher rating, then a known colour label, then more tags, then the
    // later creation date, then the smaller id text (b when equal).
    static std::shared_ptr<MediaEntity> preferredKeeper(const std::shared_ptr<MediaEntity>& a,
                                                        const std::shared_ptr<MediaEntity>& b);
    static std::shared_ptr<MediaEntity> keeper(const std::vector<std::shared_ptr<MediaEntity>>& media);

    // Gives the keeper of two records of one file what the user gave the other before the other
    // is deleted: the higher rating, a known colour label when the keeper has none, and the tags
    // and collections it lacks. The searchable text is rebuilt when tags were added.
    static void mergeUserValues(MediaEntity& keeper, MediaEntity& loser);

private:
    ObjectContext& context_;
};

}  // namespace vardel
