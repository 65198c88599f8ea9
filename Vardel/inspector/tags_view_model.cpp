#include "Vardel/inspector/tags_view_model.h"

#include "Vardel/fileops/media_service.h"
#include "Vardel/inspector/inspector_texts.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/engine/predicate.h"
#include "Vardel/store/schema/tag_entity.h"
#include "Vardel/library/tag_service.h"
#include "Vardel/store/engine/managed_object.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"

#include <QString>
#include <QUndoStack>

#include <algorithm>
#include <set>

namespace vardel {

namespace {

std::string lowered(const std::string& name) { return QString::fromStdString(name).toLower().toStdString(); }

std::vector<std::string> splitKeepingEmpty(const std::string& text) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    while (true) {
        const auto comma = text.find(',', start);
        parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return parts;
}

}  // namespace

std::string cappedTagName(const std::string& name, std::size_t maxBytes) {
    if (name.size() <= maxBytes) return name;
    std::size_t end = maxBytes;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    return name.substr(0, end);
}

TagsViewModel::TagsViewModel(MediaService& mediaService, TagService& tagService, QObject* parent)
    : QObject(parent), mediaService_(mediaService), tagService_(tagService) {}

TagsViewModel::~TagsViewModel() {
    for (const auto& c : connections_) QObject::disconnect(c);
}

void TagsViewModel::attach(ProjectWindowState& window) {
    if (window_) return;
    window_ = &window;
    connections_.push_back(connect(&window.selection(), &SelectionModel::settledChange, this, [this] { reloadTags(); }));
    connections_.push_back(connect(&window, &ProjectWindowState::tagsDidChange, this, [this] { reloadTags(); }));
    reloadTags();
}

void TagsViewModel::setUndoStack(QUndoStack* stack) { undoStack_ = stack; }

void TagsViewModel::setNewTag(const std::string& text) {
    newTag_ = text;
    Q_EMIT changed();
}

bool TagsViewModel::isBatch() const { return window_ && window_->selection().settledSelectedMediaIDs().size() > 1; }

void TagsViewModel::reloadTags() {
    const std::uint64_t generation = ++refreshGeneration_;
    largeRefresh_.reset();
    if (isBatch()) {
        const QSet<QUuid> ids = window_->selection().settledSelectedMediaIDs();
        const std::set<QUuid> wanted(ids.begin(), ids.end());
        if (ids.size() > synchronousCountLimit) {
            tagChips_.clear();
            isLoadingTags_ = true;
            Q_EMIT changed();
            largeRefresh_ = mediaService_.selectionTags(wanted).then(
                this, [this, generation, ids](const MediaService::SelectionTags& result) {
                    if (generation != refreshGeneration_ || !isBatch() ||
                        window_->selection().settledSelectedMediaIDs() != ids)
                        return;
                    largeRefresh_.reset();
                    applyTagCounts(result.tags, result.counts, result.total);
                });
            return;
        }
        const auto result = mediaService_.selectionTagsNow(wanted);
        applyTagCounts(result.tags, result.counts, result.total);
        return;
    }
    std::shared_ptr<MediaEntity> media = window_ ? window_->selection().settledShownMedia() : nullptr;
    if (media && !isLive(media.get())) media.reset();
    std::map<std::string, std::shared_ptr<TagEntity>> representatives;
    std::map<std::string, std::int64_t> counts;
    if (media)
        for (const auto& tag : media->tags()) {
            const std::string key = lowered(tag->name());
            representatives.emplace(key, tag);
            ++counts[key];
        }
    std::vector<std::shared_ptr<TagEntity>> tags;
    for (const auto& [key, tag] : representatives) tags.push_back(tag);
    applyTagCounts(tags, counts, media ? 1 : 0);
}

void TagsViewModel::applyTagCounts(const std::vector<std::shared_ptr<TagEntity>>& tags,
                                   const std::map<std::string, std::int64_t>& counts, std::int64_t total) {
    isLoadingTags_ = false;
    tagChips_.clear();
    for (const auto& tag : tags) {
        const auto found = counts.find(lowered(tag->name()));
        tagChips_.push_back({tag->id(), tag->name(), found == counts.end() ? 0 : found->second, total});
    }
    Q_EMIT changed();
}

std::vector<std::shared_ptr<MediaEntity>> TagsViewModel::targets(bool& ok, const char* nilMessage) const {
    ok = true;
    if (isBatch()) {
        const QSet<QUuid> ids = window_->selection().settledSelectedMediaIDs();
        return mediaService_.fetchMedia(std::vector<QUuid>(ids.begin(), ids.end()));
    }
    auto media = window_ ? window_->selection().settledShownMedia() : nullptr;
    if (!media) {
        AppLogger::ui().error("{}", nilMessage);
        ok = false;
        return {};
    }
    return {media};
}

void TagsViewModel::addTag() {
    std::vector<std::string> names;
    for (auto& name : tagNames(newTag_)) {
        std::string capped = inspector_texts::trimmed(cappedTagName(name, maximumNameBytes));
        if (capped.empty()) continue;
        const bool seen = std::any_of(names.begin(), names.end(),
                                      [&](const std::string& n) { return lowered(n) == lowered(capped); });
        if (!seen) names.push_back(std::move(capped));
    }
    if (names.empty()) return;
    bool ok = false;
    const auto media = targets(ok, "Could not add tag: image is nil");
    if (!ok) return;
    bool saved = true;
    for (const auto& name : names)
        if (window_ && !window_->applyTagEdit(TagEdit::add, name, media, undoStack_.data())) saved = false;
    // Names that could not be saved stay in the field, to be added again.
    if (saved) newTag_.clear();
    reloadTags();
}

void TagsViewModel::selectSuggestion(const std::string& name) {
    auto parts = splitKeepingEmpty(newTag_);
    parts.back() = name;
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) joined += ", ";
        joined += parts[i];
    }
    newTag_ = joined;
    addTag();
}

void TagsViewModel::removeTag(const QUuid& id) {
    if (isLoadingTags_) return;
    bool ok = false;
    const auto media = targets(ok, "Could not remove tag: image is nil");
    if (!ok) return;
    const auto tag =
        mediaService_.context().fetchFirst<TagEntity>(Predicate::compare("id", CompareOp::equal, uuidBlob(id)));
    if (!tag) return;
    if (window_) window_->applyTagEdit(TagEdit::remove, tag->name(), media, undoStack_.data());
    reloadTags();
}

std::vector<std::string> TagsViewModel::suggestions() const {
    const auto comma = newTag_.rfind(',');
    const std::string fragment =
        inspector_texts::trimmed(comma == std::string::npos ? newTag_ : newTag_.substr(comma + 1));
    if (fragment.empty() || isLoadingTags_) return {};
    std::set<std::string> excluded;
    for (const auto& name : tagNames(newTag_)) excluded.insert(lowered(name));
    for (const auto& chip : tagChips_)
        if (chip.isFull()) excluded.insert(lowered(chip.name));
    const std::string prefix = lowered(fragment);
    std::vector<std::string> out;
    for (const auto& name : tagService_.usedTagNames()) {
        const std::string low = lowered(name);
        if (low.rfind(prefix, 0) != 0 || excluded.count(low)) continue;
        out.push_back(name);
        if (out.size() == maximumSuggestions) break;
    }
    return out;
}

}  // namespace vardel

#include "moc_tags_view_model.cpp"
