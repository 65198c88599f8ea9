#pragma once

// The "New" badges of a project window: files that a generation has just saved into the project
// carry one until the user selects or opens them. One item may keep its badge while it stays
// selected or open (the file the window was asked to show). In memory only; GUI thread.

#include <QMetaObject>
#include <QObject>
#include <QSet>
#include <QUuid>

#include <optional>

namespace vardel {

class GenerationService;
class MediaService;
class SelectionModel;
struct SavedGenerationOutputs;

class NewMediaBadges : public QObject {
    Q_OBJECT
public:
    NewMediaBadges(MediaService& mediaService, const QUuid& projectID, SelectionModel& selection,
                   QObject* parent = nullptr);

    const QSet<QUuid>& mediaIDs() const { return mediaIDs_; }
    bool hasBadge(const QUuid& id) const { return mediaIDs_.contains(id); }
    const std::optional<QUuid>& keptID() const { return keptID_; }
    // The shown file's id when it has a badge, else none.
    void setKeptID(const std::optional<QUuid>& id) { keptID_ = id; }

    // Follows the service's saved outputs; later calls do nothing.
    void observeSavedOutputs(GenerationService& generation);
    bool isObservingSavedOutputs() const { return static_cast<bool>(savedOutputsObserver_); }
    // Badges the records of the project's saved outputs that are in the library now.
    void outputsSaved(const SavedGenerationOutputs& outputs);
    // Clears the badges of what is selected or open (the window calls it on every selection change).
    void selectionDidChange();

Q_SIGNALS:
    void shownChange();

private:
    MediaService& mediaService_;
    QUuid projectID_;
    SelectionModel& selection_;
    QSet<QUuid> mediaIDs_;
    std::optional<QUuid> keptID_;
    QMetaObject::Connection savedOutputsObserver_;
};

}  // namespace vardel
