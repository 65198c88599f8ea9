#include "Vardel/library/tag_service.h"

#include "Vardel/support/app_logger.h"
#include "Vardel/store/engine/context_save.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/tag_entity.h"
#include "Vardel/support/text_folding.h"

#include <algorithm>
#include <map>
#include <set>

namespace vardel {

std::shared_ptr<TagEntity> TagService::existingTag(std::string_view name) {
    auto tag = context_.fetchFirst<TagEntity>(
        Predicate::compare("name", CompareOp::equal, std::string(name), caseInsensitive));
    if (tag && !isTagUsed(tag, {})) tag->setName(name);
    return tag;
}

bool TagService::isTagUsed(const std::shared_ptr<TagEntity>& tag,
                           const std::vector<std::shared_ptr<MediaEntity>>& excluding) {
    std::vector<QUuid> excluded;
    for (const auto& m : excluding) excluded.push_back(m->id());
    FetchRequest request;
    request.entityName = "MediaEntity";
    request.predicate = Predicate::andOf(
        {Predicate::anyRelatedId("tags", tag->id()), Predicate::notOf(Predicate::idIn(std::move(excluded)))});
    request.fetchLimit = 1;
    try {
        return !context_.fetchValues(request, {"id"}).empty();
    } catch (const StoreError&) {
        return true;  // never delete a tag on a failed check
    }
}

std::optional<SaveFailure> TagService::addTag(std::string_view rawName,
                                              const std::vector<std::shared_ptr<MediaEntity>>& media) {
    const std::string name = trimmedWhitespace(rawName);
    if (name.empty() || media.empty()) return std::nullopt;
    auto tag = existingTag(name);
    if (!tag) {
        tag = context_.insert<TagEntity>();
        tag->setName(name);
    }
    for (const auto& m : media) {
        m->addTagsObject(tag);
        m->updateSearchableText();
    }
    return saveChanges(context_, "Core Data");
}

std::optional<SaveFailure> TagService::removeTag(const QUuid& tagId,
                                                 const std::vector<std::shared_ptr<MediaEntity>>& media) {
    auto tag = context_.fetchFirst<TagEntity>(Predicate::compare("id", CompareOp::equal, uuidBlob(tagId)));
    if (!tag) {
        AppLogger::coreData().error("Could not find tag: {}",
                                    tagId.toString(QUuid::WithoutBraces).toUpper().toStdString());
        return std::nullopt;
    }
    for (const auto& m : media) {
        m->removeTagsObject(tag);
        m->updateSearchableText();
    }
    if (!isTagUsed(tag, media)) context_.deleteObject(tag);
    return saveChanges(context_, "Core Data");
}

std::vector<std::string> TagService::usedTagNames() {
    FetchRequest request;
    request.entityName = "TagEntity";
    request.predicate = Predicate::count("media", CompareOp::greater, 0);
    request.sortDescriptors = {{"name", true, true}};
    std::vector<std::string> names;
    try {
        for (const auto& row : context_.fetchValues(request, {"name"}))
            if (const auto* s = std::get_if<std::string>(&row[0])) names.push_back(*s);
    } catch (const StoreError&) {
        return {};
    }
    return names;
}

int TagService::mergeCaseDuplicates(ObjectContext& context) {
    std::vector<std::shared_ptr<TagEntity>> tags;
    try {
        tags = context.fetch<TagEntity>(FetchRequest{});
    } catch (const StoreError&) {
        return 0;
    }
    std::map<std::string, std::vector<std::shared_ptr<TagEntity>>> groups;
    for (const auto& t : tags) groups[lowercased(t->name())].push_back(t);
    int removed = 0;
    for (auto& [key, group] : groups) {
        if (group.size() < 2) continue;
        std::vector<std::pair<std::size_t, std::shared_ptr<TagEntity>>> counted;
        for (const auto& t : group) counted.emplace_back(t->relatedCount("media"), t);
        std::stable_sort(counted.begin(), counted.end(), [](const auto& a, const auto& b) {
            if (a.first != b.first) return a.first > b.first;
            return a.second->name() < b.second->name();
        });
        const auto keeper = counted.front().second;
        for (std::size_t i = 1; i < counted.size(); ++i) {
            const auto& other = counted[i].second;
            for (const auto& object : other->related("media")) {
                auto media = std::static_pointer_cast<MediaEntity>(object);
                media->removeTagsObject(other);
                media->addTagsObject(keeper);
                media->updateSearchableText();
            }
            context.deleteObject(other);
            ++removed;
        }
    }
    if (removed > 0) saveIfChanged(context, "Core Data");
    return removed;
}

std::vector<std::string> tagNames(std::string_view text) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        const auto piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        const std::string name = trimmedWhitespace(piece);
        if (!name.empty() && seen.insert(lowercased(name)).second) out.push_back(name);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

}  // namespace vardel
