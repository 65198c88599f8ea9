#pragma once

// The answers toolbar buttons, menus and the inspector ask of the selection again and again (its
// ratings, its colour labels, whether any record carries user edits, the live record behind one
// target id), kept until a library save touches the attributes and records behind them. Every
// answer that is dropped announces shownChange, so that read-outs ask again. GUI thread only.

#include "Vardel/store/schema/media_change_feed.h"

#include <QObject>
#include <QSet>
#include <QUuid>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace vardel {

class MediaEntity;
class MediaService;
class SelectionModel;

class SelectionCaches : public QObject {
    Q_OBJECT
public:
    struct Ratings {
        QSet<QUuid> ids;
        std::set<std::int16_t> ratings;
        std::set<QUuid> records;
    };
    struct ColorLabels {
        QSet<QUuid> ids;
        std::set<std::optional<std::string>> labels;
        std::set<QUuid> records;
    };
    struct Edits {
        QSet<QUuid> ids;
        bool edited = false;
        std::set<QUuid> records;
    };

    // The attributes whose change can alter the edited state.
    static const std::set<std::string>& editRelevantKeys();

    // Follows every save of the media service's store.
    SelectionCaches(MediaService& mediaService, SelectionModel& selection, QObject* parent = nullptr);
    ~SelectionCaches() override;

    std::set<std::int16_t> ratings(const QSet<QUuid>& ids);
    std::set<std::optional<std::string>> colorLabels(const QSet<QUuid>& ids);
    bool hasEdits(const QSet<QUuid>& ids);
    // The live record of the project with that id, or null.
    std::shared_ptr<MediaEntity> generationTarget(const QUuid& id, const QUuid& projectID);

    // Drops the answers the change can have altered.
    void invalidate(const MediaChange& change);

    const std::optional<Ratings>& ratingCache() const { return ratingCache_; }
    const std::optional<ColorLabels>& colorLabelCache() const { return colorLabelCache_; }
    const std::optional<Edits>& editsCache() const { return editsCache_; }

Q_SIGNALS:
    void shownChange();

private:
    MediaService& mediaService_;
    SelectionModel& selection_;
    std::optional<Ratings> ratingCache_;
    std::optional<ColorLabels> colorLabelCache_;
    std::optional<Edits> editsCache_;
    std::optional<std::pair<QUuid, std::shared_ptr<MediaEntity>>> generationTargetCache_;
};

}  // namespace vardel
