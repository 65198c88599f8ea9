#pragma once

// The model of the inspector's tag editor: the tags of the window's settled selection (one record
// or a batch) as chips that say on how many of the selected records each tag is, the text of the
// tag field turned into additions (one undo step per name), removals, and at most five
// completions from the library's used tags. Every edit goes through the window's tag edit, which
// writes, registers the undo step and counts the use. Batches of more than 1000 records are counted
// in the background; a count whose selection changed meanwhile is dropped. GUI thread only.

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QUuid>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QUndoStack;

namespace vardel {

class MediaEntity;
class MediaService;
class ProjectWindowState;
class TagEntity;
class TagService;

struct TagChip {
    QUuid id;
    std::string name;
    std::int64_t count = 0;
    std::int64_t total = 0;
    bool isFull() const { return count >= total; }
    friend bool operator==(const TagChip&, const TagChip&) = default;
};

class TagsViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isLoadingTags READ isLoadingTags NOTIFY changed)
public:
    static constexpr int synchronousCountLimit = 1000;
    static constexpr std::size_t maximumSuggestions = 5;
    // Longer tag names are cut (at a character boundary): a paste of a whole document is no tag.
    static constexpr std::size_t maximumNameBytes = 255;

    TagsViewModel(MediaService& mediaService, TagService& tagService, QObject* parent = nullptr);
    ~TagsViewModel() override;

    // Set once by the view; then it starts observing and loads.
    void attach(ProjectWindowState& window);
    void setUndoStack(QUndoStack* stack);

    const std::string& newTag() const { return newTag_; }
    void setNewTag(const std::string& text);
    const std::vector<TagChip>& tagChips() const { return tagChips_; }
    bool isLoadingTags() const { return isLoadingTags_; }
    std::vector<std::string> suggestions() const;

    void reloadTags();
    void addTag();
    void selectSuggestion(const std::string& name);
    void removeTag(const QUuid& id);

    // The running background count, when there is one (tests wait on it).
    std::optional<QFuture<void>> largeRefresh() const { return largeRefresh_; }

Q_SIGNALS:
    void changed();

private:
    bool isBatch() const;
    std::vector<std::shared_ptr<MediaEntity>> targets(bool& ok, const char* nilMessage) const;
    void applyTagCounts(const std::vector<std::shared_ptr<TagEntity>>& tags,
                        const std::map<std::string, std::int64_t>& counts, std::int64_t total);

    MediaService& mediaService_;
    TagService& tagService_;
    QPointer<ProjectWindowState> window_;
    QPointer<QUndoStack> undoStack_;
    std::vector<QMetaObject::Connection> connections_;
    std::string newTag_;
    std::vector<TagChip> tagChips_;
    bool isLoadingTags_ = false;
    std::uint64_t refreshGeneration_ = 0;
    std::optional<QFuture<void>> largeRefresh_;
};

// The name cut to at most maxBytes bytes without splitting a UTF-8 character.
std::string cappedTagName(const std::string& name, std::size_t maxBytes);

}  // namespace vardel
